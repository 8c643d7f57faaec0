// A word shared between threads that needs no ordering, only freedom from tearing and data
// races: every access is a relaxed atomic load or store, so statistics and flags read like
// plain fields. Read-modify-write forms (+=, -=) are single atomic operations.
#pragma once

#include <atomic>

namespace VAV {

template <typename T>
class Relaxed {
public:
    Relaxed(T v = T{}) : v_(v) {}
    Relaxed(const Relaxed& other) : v_(other.load()) {}
    Relaxed& operator=(const Relaxed& other)
    {
        store(other.load());
        return *this;
    }
    Relaxed& operator=(T v)
    {
        store(v);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return v_.load(std::memory_order_relaxed); }
    void store(T v) { v_.store(v, std::memory_order_relaxed); }
    Relaxed& operator+=(T d)
    {
        v_.fetch_add(d, std::memory_order_relaxed);
        return *this;
    }
    Relaxed& operator-=(T d)
    {
        v_.fetch_sub(d, std::memory_order_relaxed);
        return *this;
    }
    Relaxed& operator++()
    {
        v_.fetch_add(1, std::memory_order_relaxed);
        return *this;
    }

private:
    std::atomic<T> v_;
};

}  // namespace VAV
