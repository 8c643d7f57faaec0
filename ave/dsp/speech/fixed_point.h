// Two's-complement 32-bit arithmetic without undefined behaviour: sums, products and left
// shifts wrap, right shifts of negatives are arithmetic. The fixed-point DSP relies on it.
#pragma once

#include <cstdint>

namespace fxp {

inline int32_t Wrap(int64_t v)
{
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}
inline int32_t Add(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t Sub(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t Mul(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// Left shift by 0..31 (the count is taken modulo 32, as the x86 shift instruction does).
inline int32_t Shl(int32_t a, int n)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) << (n & 31));
}
// Arithmetic right shift by 0..31.
inline int32_t Shr(int32_t a, int n)
{
    return a >> (n & 31);
}
// Shift left for n >= 0, right for n < 0.
inline int32_t Shift(int32_t a, int n)
{
    return n >= 0 ? Shl(a, n) : Shr(a, -n);
}
inline int16_t To16(int32_t v)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v)));
}

inline int16_t Sat16(int64_t v)
{
    return v > 32767 ? int16_t{32767} : v < -32768 ? int16_t{-32768} : static_cast<int16_t>(v);
}
inline int32_t Sat32(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// Leading zeros of a 32-bit word; 0 for 0 (so callers decide what an empty level means).
inline int NormU32(uint32_t a)
{
    return a == 0 ? 0 : __builtin_clz(a);
}
// Left shifts that normalise a signed word; 0 for 0.
inline int NormW32(int32_t a)
{
    if (a == 0) return 0;
    uint32_t u = a < 0 ? ~static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
    return u == 0 ? 31 : __builtin_clz(u) - 1;
}

}  // namespace fxp
