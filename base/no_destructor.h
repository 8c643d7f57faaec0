// A T built in place in static storage and never destroyed: for the few process-wide objects
// that threads still use while the process exits, after the exit-time destructors have run.
//
//   static NoDestructor<TlsRegistry> registry;   // at function scope: built on first use
//   return *registry;
#pragma once

#include <new>
#include <utility>

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args)
    {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    // No destructor: the object outlives every exit-time destructor, on purpose.

    T& operator*() { return *get(); }
    T* operator->() { return get(); }
    T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};
