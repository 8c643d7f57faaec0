#include "ave/dsp/speech/spl_routines.h"

#include "ave/dsp/speech/fixed_point.h"

namespace speech {

int32_t DivW32W16(int32_t num, int16_t den)
{
    if (den == 0) return 0x7FFFFFFF;
    // INT32_MIN / -1 traps on x86; the wrapped quotient is INT32_MIN again.
    return fxp::Wrap(static_cast<int64_t>(num) / den);
}

int16_t DivW32W16ResW16(int32_t num, int16_t den)
{
    if (den == 0) return 0x7FFF;
    return fxp::To16(fxp::Wrap(static_cast<int64_t>(num) / den));
}

int32_t DotProductWithScale(const int16_t* a, const int16_t* b, size_t length, int scale)
{
    int32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum = fxp::Add(sum, (a[i] * b[i]) >> scale);
    return sum;
}

namespace {

// state + the upper 32 bits of coefficient * diff (coefficient unsigned 16-bit), wrapped.
// 32 bits suffice: |diff >> 16| <= 32768 and coef <= 65535 keep the high product below 2^31,
// the low product is below 2^32 unsigned, and the sum is taken modulo 2^32 anyway.
inline int32_t ScaleDiff(uint16_t coef, int32_t diff, int32_t state)
{
    const int32_t high = (diff >> 16) * coef;
    const uint32_t low = (static_cast<uint32_t>(diff) & 0xFFFFu) * coef >> 16;
    return static_cast<int32_t>(static_cast<uint32_t>(state) + static_cast<uint32_t>(high) + low);
}

constexpr uint16_t kUpper[3] = {3284, 24441, 49528};
constexpr uint16_t kLower[3] = {12199, 37471, 60255};

}  // namespace

void DownsampleBy2(const int16_t* in, size_t len, int16_t* out, int32_t* state)
{
    int32_t s[8];
    for (int i = 0; i < 8; ++i) s[i] = state[i];
    for (size_t i = 0; i < len / 2; ++i) {
        // Even samples run through the lower branch, odd ones through the upper branch.
        int32_t x = in[2 * i] * 1024;
        int32_t t1 = ScaleDiff(kLower[0], fxp::Sub(x, s[1]), s[0]);
        s[0] = x;
        int32_t t2 = ScaleDiff(kLower[1], fxp::Sub(t1, s[2]), s[1]);
        s[1] = t1;
        s[3] = ScaleDiff(kLower[2], fxp::Sub(t2, s[3]), s[2]);
        s[2] = t2;

        x = in[2 * i + 1] * 1024;
        t1 = ScaleDiff(kUpper[0], fxp::Sub(x, s[5]), s[4]);
        s[4] = x;
        t2 = ScaleDiff(kUpper[1], fxp::Sub(t1, s[6]), s[5]);
        s[5] = t1;
        s[7] = ScaleDiff(kUpper[2], fxp::Sub(t2, s[7]), s[6]);
        s[6] = t2;

        out[i] = fxp::Sat16(fxp::Add(fxp::Add(s[3], s[7]), 1024) >> 11);
    }
    for (int i = 0; i < 8; ++i) state[i] = s[i];
}

namespace {

// sqrt of a normalised Q31 value in [0.5, 1): 1 + h - h^2/2 + h^3/2 - 5h^4/8 + 7h^5/8 with
// h = (in - 1) / 2, all in Q31 and truncated (and wrapped) the same way at every step.
int32_t SqrtSeries(int32_t in)
{
    int32_t b = fxp::Sub(in / 2, 0x40000000);
    const int32_t h = static_cast<int16_t>(b >> 16);
    b = fxp::Add(b, 0x40000000);
    b = fxp::Add(b, 0x40000000);

    const int32_t h2 = fxp::Mul(h * h, 2);
    int32_t a = fxp::Sub(0, h2);
    b = fxp::Add(b, a >> 1);

    a >>= 16;
    a = fxp::Mul(a * a, 2);
    int32_t t = static_cast<int16_t>(a >> 16);
    b = fxp::Add(b, fxp::Mul(-20480 * t, 2));

    a = fxp::Mul(h * t, 2);
    t = static_cast<int16_t>(a >> 16);
    b = fxp::Add(b, fxp::Mul(28672 * t, 2));

    t = static_cast<int16_t>(h2 >> 16);
    a = fxp::Mul(h * t, 2);
    b = fxp::Add(b, a >> 1);
    return fxp::Add(b, 32768);
}

}  // namespace

int32_t Sqrt(int32_t value)
{
    // Negative inputs are not mirrored: they run through the same steps and give what the
    // published routine gives.
    if (value == 0) return 0;
    const int sh = fxp::NormW32(value);
    int32_t a = fxp::Shl(value, sh);
    a = a < INT32_MAX - 32767 ? a + 32768 : INT32_MAX;
    const int32_t norm = static_cast<int16_t>(a >> 16);
    const int half = sh >> 1;
    a = fxp::Shl(norm, 16);
    if (a < 0) a = fxp::Sub(0, a);
    a = SqrtSeries(a);
    if (2 * half == sh) {
        // An even shift leaves a factor 1/sqrt(2) to apply.
        const int32_t t = static_cast<int16_t>(a >> 16);
        a = fxp::Mul(23170 * t, 2);
        a = fxp::Add(a, 32768) & 0x7FFF0000;
        a >>= 15;
    } else {
        a >>= 16;
    }
    a &= 0xFFFF;
    return a >> half;
}

void MemSetW32(int32_t* dst, int32_t value, size_t length)
{
    for (size_t i = 0; i < length; ++i) dst[i] = value;
}

}  // namespace speech
