// A bound member-function call: an object and one of its members. Delegate<Args...> returns
// int, as almost every engine callback does; a query that answers another type (a float level)
// uses ValueDelegate<R, Args...>. Trivially copyable, so delegates live inside plain records;
// zeroed memory reads as unbound.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace VAV {

constexpr uint64_t kDelegateTag = 0x123456789abcdef0ULL;

template <typename R, typename... Args>
struct ValueDelegate {
    using Stub = R (*)(void* object, const unsigned char* member, Args... args);

    uint64_t tag = kDelegateTag;
    void* object = nullptr;
    // The member-function pointer, kept bitwise: on this ABI it is the function (or virtual
    // slot) and the this-adjustment, so virtual members reach the dynamic class's override.
    alignas(void*) unsigned char member[2 * sizeof(void*)] = {};
    // Casts the member back to its type and calls it; null when no member is bound.
    Stub stub = nullptr;

    template <typename T, typename C>
    static ValueDelegate Bind(T* obj, R (C::*fn)(Args...))
    {
        static_assert(sizeof(fn) <= sizeof(member), "member pointer does not fit");
        static_assert(std::is_base_of<C, T>::value || std::is_same<C, T>::value, "member of another class");
        ValueDelegate d;
        d.object = static_cast<C*>(obj);
        std::memcpy(d.member, &fn, sizeof(fn));
        d.stub = fn != nullptr ? &Trampoline<C> : nullptr;
        return d;
    }

    bool IsBound() const { return tag == kDelegateTag && object != nullptr && stub != nullptr; }

    // Unguarded call: the caller knows the delegate is bound.
    R Invoke(Args... args) const { return stub(object, member, args...); }

    // Guarded call: an unbound delegate does nothing and yields 0 (R's zero).
    R operator()(Args... args) const { return IsBound() ? stub(object, member, args...) : R{}; }

    bool operator==(const ValueDelegate& other) const
    {
        return object == other.object && stub == other.stub &&
               std::memcmp(member, other.member, sizeof(member)) == 0;
    }
    bool operator!=(const ValueDelegate& other) const { return !(*this == other); }

private:
    template <typename C>
    static R Trampoline(void* object, const unsigned char* member, Args... args)
    {
        R (C::*fn)(Args...);
        std::memcpy(&fn, member, sizeof(fn));
        return (static_cast<C*>(object)->*fn)(args...);
    }
};

template <typename... Args>
using Delegate = ValueDelegate<int, Args...>;

}  // namespace VAV
