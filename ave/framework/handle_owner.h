// Owners for C-style handles (`X_Create` / `X_Free`): a std::unique_ptr whose deleter is the
// handle's free function, so a handle is freed exactly once on every path out of its owner.
//
//   auto agc = MakeHandle<Agc_Free>(Agc_Create);            // int Agc_Create(AgcState** out)
//   auto ring = MakeHandle<RingBuffer_Free>(RingBuffer_Create, count, size);
//   auto limiter = MakeHandle<Limiter_Free>(Limiter_Create);  // Limiter* Limiter_Create()
//   HandleOwner<Limiter, Limiter_Free> member;                 // as a member, filled later
//
// Free functions may take the handle (`int Agc_Free(AgcState*)`) or its address
// (`int FFT_Free(FftWorkspace**)`); their result is ignored, as a destructor cannot report it.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace VAV {

template <auto FreeFn>
struct HandleFree {
    template <typename T>
    void operator()(T* handle) const
    {
        if constexpr (std::is_invocable_v<decltype(FreeFn), T*>) {
            FreeFn(handle);
        } else {
            T* h = handle;
            FreeFn(&h);
        }
    }
};

template <typename T, auto FreeFn>
using HandleOwner = std::unique_ptr<T, HandleFree<FreeFn>>;

// Runs a create function and owns what it made: `int X_Create(T** out, args...)`, where a
// nonzero result leaves the owner empty (a handle stored before the failure is freed), or
// `T* X_Create()`. Test the owner for null.
template <auto FreeFn, typename T, typename... Params, typename... Args>
HandleOwner<T, FreeFn> MakeHandle(int (*create)(T**, Params...), Args&&... args)
{
    T* raw = nullptr;
    const int result = create(&raw, std::forward<Args>(args)...);
    HandleOwner<T, FreeFn> owner(raw);
    if (result != 0) owner.reset();
    return owner;
}

template <auto FreeFn, typename T>
HandleOwner<T, FreeFn> MakeHandle(T* (*create)())
{
    return HandleOwner<T, FreeFn>(create());
}

}  // namespace VAV
