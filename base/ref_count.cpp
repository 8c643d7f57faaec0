/*
 * Counts references with compare-and-swap loops, where a failed exchange reloads the current count
 * for the next try.
 */
#include "base/ref_count.h"

int32_t CRefCountSafe::AddRef()
{
    int32_t old = count_.load(std::memory_order_relaxed);
    while (
        !count_.compare_exchange_weak(old, old + 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {}
    return old + 1;
}

bool CRefCountSafe::Release()
{
    // From 2 the count drops to 1 and the object stays; from 1 it is deleted.
    int32_t old = count_.load(std::memory_order_relaxed);
    while (
        !count_.compare_exchange_weak(old, old - 1, std::memory_order_acq_rel, std::memory_order_relaxed)) {}
    if (old - 1 == 0) {
        delete this;  // the count is the object's owner: the last reference frees it
        return true;
    }
    return false;
}
