/*
 * Checks how the node pool and the reference-counted allocator behave when memory runs out: they
 * log an error and hand out null, and objects already made stay usable. The test types inherit an
 * operator new that fails on demand, driven by one global counter shared by both tests. Each test
 * sets the counter just before an allocation that uses it up, so it is back at zero for the next
 * step.
 */
#include <gtest/gtest.h>

#include <new>

#include "ave/framework/generic_queue.h"
#include "ave/framework/ref_obj_allocator.h"
#include "tests/support/log_capture.h"

namespace {

// Objects whose next allocations can be made to fail.
int gFailAllocations = 0;

// Declaring only the nothrow form hides the global operator new for derived types, so they must be
// created with new (std::nothrow). A null from it makes the new expression yield null without
// running a constructor.
struct Failing {
    static void* operator new(size_t size, const std::nothrow_t& tag) noexcept
    {
        if (gFailAllocations > 0) {
            --gFailAllocations;
            return nullptr;
        }
        return ::operator new(size, tag);
    }
    static void operator delete(void* p) noexcept { ::operator delete(p); }
};

struct PlainNode : Failing, VAV::GenericQueue::CNodeBase {
    int value = 0;
};

struct Pooled : VAV::CRefObj, Failing {
    int uses = 0;
    // Counts returns to the pool, so the test can tell that Release recycled the object.
    void OnReturnToPool() { ++uses; }
};

}  // namespace

TEST(ObjPool, NodeAllocationFailuresAreLoggedAndReportedAsNull)
{
    qeptest::LogCapture log;
    VAV::GenericQueue::NodePool<PlainNode> pool;
    pool.Preallocate(2);
    EXPECT_EQ(pool.FreeCount(), 2);

    gFailAllocations = 1;
    pool.Preallocate(4);  // the third node fails: preallocation stops
    EXPECT_EQ(log.Count("[ERROR] obj pool: failed to allocate object [requested=4, allocated=2]\n"), 1u);
    EXPECT_EQ(pool.CreatedCount(), 2);

    // Taking both nodes empties the pool, so the next Get has to allocate and meets the forced
    // failure.
    PlainNode* a = pool.Get();
    PlainNode* b = pool.Get();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    gFailAllocations = 1;
    EXPECT_EQ(pool.Get(), nullptr);
    EXPECT_EQ(log.Count("[ERROR] obj pool: failed to allocate object [allocated=2]\n"), 1u);
    pool.Put(a);
    pool.Put(b);
    EXPECT_EQ(pool.Get(), b);  // last in, first out
    pool.Put(b);
}

TEST(ObjPool, AllocatorHandsOutNullWhenMemoryRunsOut)
{
    qeptest::LogCapture log;
    using Allocator = VAV::CGenericRefObjAllocator<Pooled>;
    Allocator* alloc = nullptr;
    ASSERT_EQ(Allocator::Create(&alloc), 0);
    Pooled* first = alloc->Acquire();  // the preallocated one
    ASSERT_NE(first, nullptr);
    gFailAllocations = 1;
    EXPECT_EQ(alloc->Acquire(), nullptr);
    EXPECT_EQ(log.Count("[ERROR] obj pool: failed to allocate object [allocated=1]\n"), 1u);
    // Dropping the last reference puts the object back in the pool, so its counter can still be
    // read.
    first->Release();
    EXPECT_EQ(first->uses, 1);
    Pooled* again = alloc->Acquire();  // no allocation needed
    EXPECT_EQ(again, first);
    again->Release();
    VAV::ClearRef(alloc);
}
