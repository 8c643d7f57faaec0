// Counts heap allocations (malloc, calloc, realloc, operator new) made while a counter is alive.
// One counter at a time; counts every thread, so keep other threads quiet meanwhile.
#pragma once

#include <cstddef>

namespace qeptest {

class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;
    size_t Count() const;
};

}  // namespace qeptest
