/*
 * Exercises reference-counted frame buffers and the pooled memory blocks their planes point into.
 * A buffer is acquired from one pool with one reference, gets its memory from a block pool
 * attached to it, is filled by CopyFrom or Reserve, and goes back to its pool when the last
 * reference is released. Its blocks are released at the same moment, so the tests watch FreeCount
 * and CreatedCount on both pools to see whether objects came home. A plain CDataBufferImpl often
 * serves as the copy source; its memory belongs to the test, which frees it by hand.
 */
#include "ave/framework/ref_data_buffer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ave/framework/data_block_pool_holder.h"
#include "tests/support/log_capture.h"

using VAV::CDataBufferImpl;
using VAV::CRefDataBuffer;
using VAV::DataBlockAllocator;
using VAV::DataBlockPoolHolder;
using VAV::DataBufferAllocator;
using Block = VAV::CDataBlockPool_<false>::CDataBlock;

namespace {

struct Counter {
    int created = 0;
    int released = 0;
    int OnCreate(CRefDataBuffer*) { return ++created; }
    int OnRelease(CRefDataBuffer*) { return ++released; }
};

// A heap frame with `bytes` bytes of a known pattern.
void FillFrame(CDataBufferImpl* f, int bytes, uint8_t seed)
{
    ASSERT_EQ(f->ReserveMemory(bytes), 0);
    for (int i = 0; i < bytes; ++i) {
        f->plane[0][i] = static_cast<uint8_t>(seed + i);
    }
    f->planeLength[0] = bytes;
}

// A holder and a buffer allocator wired as the muxer wires them.
struct BufferPools {
    // The delegate below keeps the address of this member, so a BufferPools must stay where it was
    // built. The holder also outlives `buffers`, because the destructor body runs before members
    // are destroyed.
    DataBlockPoolHolder holder;
    DataBufferAllocator* buffers = nullptr;
    BufferPools()
    {
        EXPECT_EQ(holder.Init(0), 0);
        EXPECT_EQ(DataBufferAllocator::Create(&buffers, DataBufferAllocator::NodeDelegate::Bind(
                                                            &holder, &DataBlockPoolHolder::AttachAllocator)),
                  0);
    }
    ~BufferPools() { VAV::ClearRef(buffers); }
};

}  // namespace

TEST(RefObj, CountsAndDeletesAtZero)
{
    struct Obj : VAV::CRefObj {
        bool* gone;
        explicit Obj(bool* g) : gone(g) {}
        ~Obj() override { *gone = true; }
    };
    bool gone = false;
    auto* o = new Obj(&gone);
    // A new object starts at zero, so its creator must call AddRef before the first Release.
    // AddRef and Release both return the count after the change: 1, 2, then 1, 0.
    EXPECT_EQ(o->RefCount(), 0);
    EXPECT_EQ(o->AddRef(), 1);
    EXPECT_EQ(o->AddRef(), 2);
    EXPECT_EQ(o->Release(), 1);
    EXPECT_FALSE(gone);
    EXPECT_EQ(o->Release(), 0);
    EXPECT_TRUE(gone);
}

TEST(RefDataBuffer, LastReleaseReturnsTheBufferToItsPoolReset)
{
    Counter counter;
    BufferPools pools;
    DataBufferAllocator* alloc = nullptr;
    ASSERT_EQ(DataBufferAllocator::Create(
                  &alloc, DataBufferAllocator::NodeDelegate::Bind(&counter, &Counter::OnCreate),
                  DataBufferAllocator::NodeDelegate::Bind(&counter, &Counter::OnRelease)),
              0);
    EXPECT_EQ(counter.created, 1);  // one preallocated
    EXPECT_EQ(alloc->FreeCount(), 1);

    CRefDataBuffer* buf = alloc->Acquire();
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->RefCount(), 1);
    EXPECT_EQ(buf->voiceMark, 1);
    EXPECT_EQ(buf->blockBacked, 1);
    // This allocator's on-create delegate is the counter, not the holder's AttachAllocator, so the
    // block allocator has to be set by hand before CopyFrom needs a block.
    buf->SetBlockAllocator(pools.holder.Allocator());

    CDataBufferImpl src;
    FillFrame(&src, 100, 3);
    src.flags = VAV::kFrameFlagsCapturePcm;
    src.pts = 100000;
    ASSERT_EQ(buf->CopyFrom(&src), 0);
    EXPECT_EQ(buf->planeLength[0], 100);
    EXPECT_EQ(std::memcmp(buf->plane[0], src.plane[0], 100), 0);
    EXPECT_EQ(buf->pts, 100000);
    ASSERT_NE(buf->block[0], nullptr);

    // A second reference shows that a Release which leaves 1 does not send the buffer home; the
    // one that reaches 0 does.
    buf->AddRef();
    EXPECT_EQ(buf->Release(), 1);
    EXPECT_EQ(alloc->FreeCount(), 0);
    EXPECT_EQ(buf->Release(), 0);
    EXPECT_EQ(alloc->FreeCount(), 1);
    // Reading the buffer after its last Release works here because the idle object stays alive in
    // the pool and nobody else acquires from it.
    EXPECT_EQ(buf->flags, 0u);
    for (int i = 0; i < VAV::kFramePlanes; ++i) {
        EXPECT_EQ(buf->block[i], nullptr);
        EXPECT_EQ(buf->plane[i], nullptr);
        EXPECT_EQ(buf->planeLength[i], 0);
    }
    EXPECT_EQ(buf->blockAllocator, pools.holder.Allocator());  // kept for the next user

    CRefDataBuffer* again = alloc->Acquire();
    EXPECT_EQ(again, buf);
    EXPECT_EQ(counter.created, 1);
    again->Release();
    src.FreeMemory();

    VAV::ClearRef(alloc);  // the idle buffer is destroyed through the on-release delegate
    EXPECT_EQ(counter.released, 1);
}

TEST(RefDataBuffer, AllocatorOutlivesItsOwnerUntilEveryBufferIsBack)
{
    Counter counter;
    DataBufferAllocator* alloc = nullptr;
    ASSERT_EQ(
        DataBufferAllocator::Create(&alloc, DataBufferAllocator::NodeDelegate(),
                                    DataBufferAllocator::NodeDelegate::Bind(&counter, &Counter::OnRelease)),
        0);
    // The first Acquire takes the preallocated buffer; the second finds the pool empty and creates
    // another, which gives 2 created.
    CRefDataBuffer* a = alloc->Acquire();
    CRefDataBuffer* b = alloc->Acquire();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(alloc->CreatedCount(), 2);
    EXPECT_EQ(alloc->RefCount(), 3);  // owner + two buffers

    // Dropping the owner's reference takes the count from 3 to 2, so the allocator lives on. An
    // idle buffer holds no reference, and the two returns bring the count to 0.
    VAV::ClearRef(alloc);
    EXPECT_EQ(counter.released, 0);
    a->Release();
    EXPECT_EQ(counter.released, 0);
    b->Release();  // the last buffer home destroys the allocator and both idle buffers
    EXPECT_EQ(counter.released, 2);
}

TEST(DataBlock, ReserveKeepsOrReplacesMemoryAsSized)
{
    std::vector<uint8_t> outside(100, 9);
    struct Case {
        const char* name;
        bool external;
        int size;
        int result;
        bool keepsData;
        int capacityAfter;
    } cases[] = {
        {"fits", false, 80, 0, true, 100},
        {"grows", false, 120, 0, false, 120},
        {"zero keeps", false, 0, 0, true, 100},
        {"external fits", true, 80, 0, true, 100},
        {"external cannot grow", true, 120, -1, false, 0},
    };
    // With 100 bytes in place, asking for 80 or 0 changes nothing, while 120 replaces memory the
    // block owns. An external block cannot replace memory it does not own, so the same request
    // returns -1 and leaves it with capacity 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* blk = new Block();
        blk->AddRef();
        if (c.external) {
            blk->external = 1;
            blk->data = outside.data();
            blk->capacity = 100;
        } else {
            ASSERT_EQ(blk->Reserve(100), 0);
            std::memset(blk->data, 0x33, 100);
        }
        uint8_t* before = blk->Data();
        EXPECT_EQ(blk->Reserve(c.size), c.result);
        EXPECT_EQ(blk->Capacity(), c.capacityAfter);
        EXPECT_EQ(blk->Data() == before, c.keepsData);
        // Data() may be null after the failed external growth. Elsewhere, writing the full
        // capacity lets a memory checker catch a capacity larger than the memory behind it.
        if (blk->Data() != nullptr) {
            std::memset(blk->Data(), 1, static_cast<size_t>(blk->Capacity()));
        }
        blk->Release();
    }
    EXPECT_EQ(outside[0], 1);         // written through the fitting external block
    EXPECT_EQ(outside.size(), 100u);  // and never freed (ASan)
}

TEST(RefDataBuffer, CopyKeepsTheSourceBlockSize)
{
    BufferPools pools;
    CRefDataBuffer* src = pools.buffers->Acquire();
    ASSERT_EQ(src->Reserve(4096), 0);
    EXPECT_EQ(src->block[0]->Capacity(), 4096);
    std::memset(src->plane[0], 0x42, 100);
    // Just 100 of the 4096 reserved bytes are valid, so the copy shows that the new block takes
    // its size from the source block and not from planeLength.
    src->planeLength[0] = 100;

    CRefDataBuffer* dst = pools.buffers->Acquire();
    ASSERT_EQ(dst->CopyFrom(src), 0);
    ASSERT_NE(dst->block[0], nullptr);
    EXPECT_NE(dst->block[0], src->block[0]);
    EXPECT_EQ(dst->block[0]->Capacity(), 4096);
    EXPECT_EQ(dst->planeLength[0], 100);
    EXPECT_EQ(dst->plane[0][99], 0x42);
    for (int i = 1; i < VAV::kFramePlanes; ++i) {
        EXPECT_EQ(dst->block[i], nullptr);
    }
    EXPECT_EQ(dst->CopyFrom(nullptr), -1);
    src->Release();
    dst->Release();
    // Both blocks are back in the block pool, each keeping its memory.
    EXPECT_EQ(pools.holder.Allocator()->FreeCount(), 2);
}

TEST(RefDataBuffer, ReserveOnSharedBlocksNeverWritesIntoThem)
{
    BufferPools pools;
    CRefDataBuffer* a = pools.buffers->Acquire();
    ASSERT_EQ(a->Reserve(256), 0);
    std::memset(a->plane[0], 0x61, 256);
    a->planeLength[0] = 256;

    // b shares a's block without copying.
    CRefDataBuffer* b = pools.buffers->Acquire();
    // AssignRef takes a reference for b, so the block is released once by each buffer. The plane
    // pointer and length are copied by hand, and both buffers are marked shared because each now
    // sees the other's memory.
    VAV::AssignRef(b->block[0], a->block[0]);
    b->plane[0] = a->plane[0];
    b->planeLength[0] = a->planeLength[0];
    a->shared = 1;
    b->shared = 1;
    EXPECT_EQ(a->block[0]->RefCount(), 2);

    // 128 bytes would fit in the 256-byte block, but the block is shared, so b must get its own.
    // Otherwise the 0x62 fill below would overwrite a's 0x61 bytes.
    ASSERT_EQ(b->Reserve(128), 0);
    ASSERT_NE(b->block[0], a->block[0]);
    EXPECT_EQ(b->shared, 0);
    // The new block holds none of the old content, so the valid length falls to 0. b's reference
    // on a's block is dropped too, taking its count from 2 to 1.
    EXPECT_EQ(b->planeLength[0], 0);
    std::memset(b->plane[0], 0x62, 128);
    EXPECT_EQ(a->plane[0][0], 0x61);
    EXPECT_EQ(a->block[0]->RefCount(), 1);

    // Without sharing, a reservation that fits keeps the block and its content.
    {
        VAV::IRefDataBlock* own = b->block[0];
        b->planeLength[0] = 128;
        EXPECT_EQ(b->Reserve(64), 0);
        EXPECT_EQ(b->block[0], own);
        EXPECT_EQ(b->plane[0][0], 0x62);
    }
    a->Release();
    b->Release();
}

TEST(RefDataBuffer, AllocationFailuresLogTheirLines)
{
    qeptest::LogCapture log;

    // A buffer with no block allocator.
    DataBufferAllocator* plain = nullptr;
    ASSERT_EQ(DataBufferAllocator::Create(&plain), 0);
    CRefDataBuffer* orphan = plain->Acquire();
    EXPECT_EQ(orphan->AllocPlaneBlock(0, 64), -1);
    EXPECT_EQ(log.Count("[ERROR] data-buffer: cannot allocate block without allocator\n"), 1u);
    EXPECT_EQ(orphan->ReallocBlocks(64), -1);
    EXPECT_EQ(log.Count("[ERROR] data-buffer: cannot allocate blocks without allocator\n"), 1u);
    EXPECT_EQ(orphan->AllocPlaneBlock(4, 64), -1);  // no such plane
    orphan->Release();
    VAV::ClearRef(plain);

    // Blocks marked external can never get memory of their own.
    DataBlockPoolHolder holder;
    ASSERT_EQ(holder.Init(1), 0);
    EXPECT_EQ(holder.Allocator()->FreeCount(), 0);  // created on demand
    DataBufferAllocator* buffers = nullptr;
    ASSERT_EQ(DataBufferAllocator::Create(&buffers, DataBufferAllocator::NodeDelegate::Bind(
                                                        &holder, &DataBlockPoolHolder::AttachAllocator)),
              0);
    CRefDataBuffer* buf = buffers->Acquire();
    log.Clear();
    EXPECT_EQ(buf->Reserve(32), -1);
    EXPECT_EQ(log.Count("[ERROR] data-buffer: cannot allocate block memory\n"), 1u);
    EXPECT_EQ(holder.Allocator()->FreeCount(), 1);  // the block was given back

    CDataBufferImpl src;
    FillFrame(&src, 16, 0);
    src.pts = 777;
    log.Clear();
    EXPECT_EQ(buf->CopyFrom(&src), -1);
    EXPECT_EQ(buf->pts, 777);  // properties travel in every case
    EXPECT_EQ(buf->plane[0], nullptr);
    // One failed CopyFrom writes the line twice. The log was cleared just before, so the line from
    // the failed Reserve is not counted.
    EXPECT_EQ(log.Count("[ERROR] data-buffer: cannot allocate block memory\n"), 2u);
    src.FreeMemory();
    buf->Release();
    VAV::ClearRef(buffers);
}

TEST(RefDataBuffer, TrimmingAPoolDestroysIdleBuffersAndTheirBlocksBeyondWhatItKeeps)
{
    BufferPools pools;
    CDataBufferImpl src;
    FillFrame(&src, 100, 3);
    std::vector<CRefDataBuffer*> held;
    // Holding the twelve buffers together prevents reuse, so each pool has to grow to twelve.
    for (int i = 0; i < 12; ++i) {  // a backlog: twelve buffers in use at once
        held.push_back(pools.buffers->Acquire());
        ASSERT_NE(held.back(), nullptr);
        ASSERT_EQ(held.back()->CopyFrom(&src), 0);
    }
    for (CRefDataBuffer* b : held) b->Release();
    DataBlockAllocator* blocks = pools.holder.Allocator();
    EXPECT_EQ(pools.buffers->FreeCount(), 12);
    EXPECT_EQ(blocks->FreeCount(), 12);
    // Each pool is trimmed on its own: destroying an idle buffer does not shrink the block pool,
    // whose blocks were given back earlier. Eight objects go from each, four stay.
    pools.buffers->TrimIdle(4);
    blocks->TrimIdle(4);
    EXPECT_EQ(pools.buffers->FreeCount(), 4);
    EXPECT_EQ(blocks->FreeCount(), 4);
    // What is left still works, and the pools grow again when asked.
    held.clear();
    for (int i = 0; i < 6; ++i) {
        held.push_back(pools.buffers->Acquire());
        ASSERT_NE(held.back(), nullptr);
        ASSERT_EQ(held.back()->CopyFrom(&src), 0);
        EXPECT_EQ(std::memcmp(held.back()->plane[0], src.plane[0], 100), 0);
    }
    for (CRefDataBuffer* b : held) b->Release();
    EXPECT_EQ(pools.buffers->FreeCount(), 6);
    pools.buffers->TrimIdle(0);
    EXPECT_EQ(pools.buffers->FreeCount(), 0);
    src.FreeMemory();
}

TEST(RefDataBuffer, BuffersCrossThreadsAndComeHome)
{
    BufferPools pools;
    constexpr int kRounds = 100000;
    constexpr size_t kInFlight = 8;
    std::mutex m;
    std::condition_variable cv;
    std::deque<CRefDataBuffer*> queue;
    // A plain bool is enough: the consumer thread writes it and the test reads it after join(),
    // which orders the two.
    bool ok = true;

    std::thread consumer([&] {
        for (int expect = 0; expect < kRounds; ++expect) {
            CRefDataBuffer* buf = nullptr;
            {
                std::unique_lock<std::mutex> lock(m);
                // The same condition variable signals both "not empty" and "not full", so each
                // side rechecks its own predicate and each change notifies all waiters.
                cv.wait(lock, [&] { return !queue.empty(); });
                buf = queue.front();
                queue.pop_front();
            }
            cv.notify_all();
            int32_t seq = -1;
            std::memcpy(&seq, buf->plane[0], sizeof(seq));
            // The round number travels in the first plane bytes and in pts; a mismatch means a
            // lost, reordered or overwritten buffer.
            if (seq != expect || buf->pts != expect) {
                ok = false;
            }
            buf->Release();  // returns to the pool from this thread
        }
    });

    CDataBufferImpl src;
    ASSERT_EQ(src.ReserveMemory(160), 0);
    src.planeLength[0] = 160;
    for (int i = 0; i < kRounds; ++i) {
        std::memcpy(src.plane[0], &i, sizeof(i));
        src.pts = i;
        CRefDataBuffer* buf = pools.buffers->Acquire();
        ASSERT_NE(buf, nullptr);
        ASSERT_EQ(buf->CopyFrom(&src), 0);
        {
            std::unique_lock<std::mutex> lock(m);
            // Without this bound a fast producer would make the pools grow with the backlog, and
            // the size checks at the end could not hold.
            cv.wait(lock, [&] { return queue.size() < kInFlight; });
            queue.push_back(buf);
        }
        cv.notify_all();
    }
    consumer.join();
    src.FreeMemory();
    EXPECT_TRUE(ok);
    // The pools stay small and every object is home.
    EXPECT_LE(pools.buffers->CreatedCount(), static_cast<int>(kInFlight) + 3);
    EXPECT_EQ(pools.buffers->FreeCount(), pools.buffers->CreatedCount());
    DataBlockAllocator* blocks = pools.holder.Allocator();
    EXPECT_LE(blocks->CreatedCount(), static_cast<int>(kInFlight) + 3);
    EXPECT_EQ(blocks->FreeCount(), blocks->CreatedCount() - 1);  // the holder dropped its preallocated block
}
