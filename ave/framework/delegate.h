// A bound member-function call: an object and one of its members returning int.
// Trivially copyable, so delegates live inside plain records; zeroed memory reads as unbound.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace VAV {

constexpr uint64_t kDelegateTag = 0x123456789abcdef0ULL;

template <typename... Args>
struct Delegate {
    using Stub = int (*)(void* object, const unsigned char* member, Args... args);

    uint64_t tag = kDelegateTag;
    void* object = nullptr;
    // The member-function pointer, kept bitwise: on this ABI it is the function (or virtual
    // slot) and the this-adjustment, so virtual members reach the dynamic class's override.
    alignas(void*) unsigned char member[2 * sizeof(void*)] = {};
    // Casts the member back to its type and calls it; null when no member is bound.
    Stub stub = nullptr;

    template <typename T, typename C>
    static Delegate Bind(T* obj, int (C::*fn)(Args...))
    {
        static_assert(sizeof(fn) <= sizeof(member), "member pointer does not fit");
        static_assert(std::is_base_of<C, T>::value || std::is_same<C, T>::value, "member of another class");
        Delegate d;
        d.object = static_cast<C*>(obj);
        std::memcpy(d.member, &fn, sizeof(fn));
        d.stub = fn != nullptr ? &Trampoline<C> : nullptr;
        return d;
    }

    bool IsBound() const { return tag == kDelegateTag && object != nullptr && stub != nullptr; }

    // Unguarded call: the caller knows the delegate is bound.
    int Invoke(Args... args) const { return stub(object, member, args...); }

    // Guarded call: an unbound delegate does nothing and yields 0.
    int operator()(Args... args) const { return IsBound() ? stub(object, member, args...) : 0; }

    bool operator==(const Delegate& other) const
    {
        return object == other.object && stub == other.stub &&
               std::memcmp(member, other.member, sizeof(member)) == 0;
    }
    bool operator!=(const Delegate& other) const { return !(*this == other); }

private:
    template <typename C>
    static int Trampoline(void* object, const unsigned char* member, Args... args)
    {
        int (C::*fn)(Args...);
        std::memcpy(&fn, member, sizeof(fn));
        return (static_cast<C*>(object)->*fn)(args...);
    }
};

}  // namespace VAV
