/*
 * Counts heap allocations by sitting on the way to the allocator: through a hook the sanitizer
 * calls, or else through its own malloc, calloc and realloc in front of glibc's. Both ways end in
 * Note, which adds to a global count only while counting is switched on. As that state is shared,
 * a second AllocationCounter would reset the first one's total, and its end would stop the
 * counting for both.
 */
#include "tests/support/alloc_counter.h"
#include "tests/support/sanitizers.h"

#include <atomic>
#include <cstdlib>

namespace {
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_count{0};

inline void Note()
{
    if (g_counting.load(std::memory_order_relaxed)) {
        g_count.fetch_add(1, std::memory_order_relaxed);
    }
}
}  // namespace

#if defined(QEPTEST_ASAN) || defined(QEPTEST_TSAN)
// The sanitizer owns malloc; it reports every allocation to this hook.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, size_t),
                                                         void (*freeHook)(const volatile void*));

namespace {
void MallocHook(const volatile void*, size_t)
{
    Note();
}
void FreeHook(const volatile void*) {}
[[maybe_unused]] const int g_installed = __sanitizer_install_malloc_and_free_hooks(MallocHook, FreeHook);
}  // namespace
#else
// Forward to glibc's allocator and count on the way.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);

void* malloc(size_t size)
{
    Note();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size)
{
    Note();
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size)
{
    Note();
    return __libc_realloc(p, size);
}
}
#endif

namespace qeptest {

AllocationCounter::AllocationCounter()
{
    // Zeroed before counting starts, so no allocation is counted and then wiped.
    g_count.store(0);
    g_counting.store(true);
}

AllocationCounter::~AllocationCounter()
{
    g_counting.store(false);
}

size_t AllocationCounter::Count() const
{
    return g_count.load();
}

}  // namespace qeptest
