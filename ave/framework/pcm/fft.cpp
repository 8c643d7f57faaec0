#include "ave/framework/pcm/fft.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ave/framework/ave_log.h"
#include "ave/framework/float4.h"

namespace {

constexpr int kMaxFloats = 8192;  // complex mode: 4096 complex values
constexpr int kMaxComplex = kMaxFloats / 2;
constexpr int kMaxRealSize = 2048;
constexpr float kQuarterPi = 0.7853982f;

using SetupOp = int (*)(int size, FftWorkspace* fft);
using TransformOp = int (*)(const float* in, float* out, int size, FftWorkspace* fft);

}  // namespace

struct FftWorkspace {
    // setup[0]: size in floats the tables were built for (0: none); setup[1]: complex count.
    int setup[2];
    int bitrev[kMaxComplex];
    // Quarter circle e^(+2 pi i p/N), p < N/4, as (cos, sin) pairs.
    float w[kMaxFloats / 4];
    // Real modes: c[m] = cos(2 pi m/n) / 2, m < n/4.
    float c[kMaxRealSize / 4];
    // e^(+2 pi i m/N) for m < 3N/4, unfolded from w so the butterflies index it directly.
    float twiddle[2 * (3 * kMaxComplex / 4)];
    // The same twiddles for each radix-4 stage of four or more butterflies per group, in the
    // order the four-lane butterflies read them: per stage w1 re, w1 im, w2 re, w2 im, w3 re,
    // w3 im, `span` values each.
    float stageTwiddle[2 * kMaxComplex];  // six times spans 4, 16, ... up to count/4: below 2 * count
    SetupOp setupOp;
    TransformOp forwardOp;
    TransformOp inverseOp;
    void* raw;
};

namespace {

bool IsPowerOfTwo(int v)
{
    return v > 0 && (v & (v - 1)) == 0;
}

// Twiddles for a complex transform of `count` values (count >= 4, power of two).
void BuildTwiddles(FftWorkspace* fft, int count)
{
    const int nw = count / 2;  // floats in w: count/4 complex pairs
    float* w = fft->w;
    w[0] = 1.0f;
    w[1] = 0.0f;
    if (nw > 2) {
        const int nwh = nw / 2;
        const float delta = kQuarterPi / static_cast<float>(nwh);
        w[nwh] = std::cos(delta * static_cast<float>(nwh));
        w[nwh + 1] = w[nwh];
        for (int j = 2; j < nwh; j += 2) {
            const float x = std::cos(delta * static_cast<float>(j));
            const float y = std::sin(delta * static_cast<float>(j));
            w[j] = x;
            w[j + 1] = y;
            w[nw - j] = y;
            w[nw - j + 1] = x;
        }
    }
    const int quarter = count / 4;
    for (int m = 0; m < 3 * quarter; ++m) {
        const int q = m / quarter;
        const int r = m % quarter;
        const float re = w[2 * r];
        const float im = w[2 * r + 1];
        float* t = fft->twiddle + 2 * m;
        switch (q) {
            case 0:
                t[0] = re;
                t[1] = im;
                break;
            case 1:
                t[0] = -im;
                t[1] = re;
                break;  // times i
            default:
                t[0] = -re;
                t[1] = -im;
                break;  // times -1
        }
    }
    float* st = fft->stageTwiddle;
    for (int span = 4; 4 * span <= count; span *= 4) {
        const int stride = count / (4 * span);
        for (int k = 0; k < span; ++k) {
            for (int j = 1; j <= 3; ++j) {
                st[(2 * j - 2) * span + k] = fft->twiddle[2 * j * k * stride];
                st[(2 * j - 1) * span + k] = fft->twiddle[2 * j * k * stride + 1];
            }
        }
        st += 6 * span;
    }
    int bits = 0;
    while ((1 << bits) < count) {
        ++bits;
    }
    for (int i = 0; i < count; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b) {
            r |= ((i >> b) & 1) << (bits - 1 - b);
        }
        fft->bitrev[i] = r;
    }
    fft->setup[1] = count;
}

void BuildCosines(FftWorkspace* fft, int n)
{
    const int nc = n / 4;
    const int nch = nc / 2;
    const float delta = kQuarterPi / static_cast<float>(nch);
    float* c = fft->c;
    c[0] = std::cos(delta * static_cast<float>(nch));
    c[nch] = 0.5f * c[0];
    for (int j = 1; j < nch; ++j) {
        c[j] = 0.5f * std::cos(delta * static_cast<float>(j));
        c[nc - j] = 0.5f * std::sin(delta * static_cast<float>(j));
    }
}

// In-place complex DFT of `count` interleaved values: e^(+2 pi i mk/N) forward, e^(-...) inverse,
// unscaled. Bit reversal, radix-4 stages, and one radix-2 stage when log2(count) is odd.
#if defined(QEP_FLOAT4_NEON)
constexpr bool kFourLaneButterflies = false;
#else
constexpr bool kFourLaneButterflies = true;
#endif

// Four radix-4 butterflies side by side (groups k..k+3 of one stage): each lane does the scalar
// butterfly's operations in its order, so the results are the same to the bit.
template <bool kInverse>
inline __attribute__((always_inline)) void FourButterflies(float* p0, int span, const float* st, int k)
{
    using namespace VAV;
    const f4::Vec s = f4::Set(kInverse ? -1.0f : 1.0f);
    const f4::Vec minusS = f4::Set(kInverse ? 1.0f : -1.0f);
    const f4::Vec w1r = f4::LoadU(st + k), w1i = f4::Mul(s, f4::LoadU(st + span + k));
    const f4::Vec w2r = f4::LoadU(st + 2 * span + k), w2i = f4::Mul(s, f4::LoadU(st + 3 * span + k));
    const f4::Vec w3r = f4::LoadU(st + 4 * span + k), w3i = f4::Mul(s, f4::LoadU(st + 5 * span + k));
    float* p1 = p0 + 2 * span;
    float* p2 = p1 + 2 * span;
    float* p3 = p2 + 2 * span;
    f4::Vec x0r, x0i, x1r, x1i, x2r, x2i, x3r, x3i;
    f4::Deinterleave(f4::LoadU(p0), f4::LoadU(p0 + 4), x0r, x0i);
    f4::Deinterleave(f4::LoadU(p1), f4::LoadU(p1 + 4), x1r, x1i);
    f4::Deinterleave(f4::LoadU(p2), f4::LoadU(p2 + 4), x2r, x2i);
    f4::Deinterleave(f4::LoadU(p3), f4::LoadU(p3 + 4), x3r, x3i);
    const f4::Vec t1r = f4::Sub(f4::Mul(w1r, x2r), f4::Mul(w1i, x2i));
    const f4::Vec t1i = f4::Add(f4::Mul(w1r, x2i), f4::Mul(w1i, x2r));
    const f4::Vec t2r = f4::Sub(f4::Mul(w2r, x1r), f4::Mul(w2i, x1i));
    const f4::Vec t2i = f4::Add(f4::Mul(w2r, x1i), f4::Mul(w2i, x1r));
    const f4::Vec t3r = f4::Sub(f4::Mul(w3r, x3r), f4::Mul(w3i, x3i));
    const f4::Vec t3i = f4::Add(f4::Mul(w3r, x3i), f4::Mul(w3i, x3r));
    const f4::Vec u0r = f4::Add(x0r, t2r), u0i = f4::Add(x0i, t2i);
    const f4::Vec u1r = f4::Sub(x0r, t2r), u1i = f4::Sub(x0i, t2i);
    const f4::Vec u2r = f4::Add(t1r, t3r), u2i = f4::Add(t1i, t3i);
    const f4::Vec dr = f4::Sub(t1r, t3r), di = f4::Sub(t1i, t3i);
    const f4::Vec u3r = f4::Mul(minusS, di), u3i = f4::Mul(s, dr);
    f4::Vec lo, hi;
    f4::Interleave(f4::Add(u0r, u2r), f4::Add(u0i, u2i), lo, hi);
    f4::StoreU(p0, lo);
    f4::StoreU(p0 + 4, hi);
    f4::Interleave(f4::Add(u1r, u3r), f4::Add(u1i, u3i), lo, hi);
    f4::StoreU(p1, lo);
    f4::StoreU(p1 + 4, hi);
    f4::Interleave(f4::Sub(u0r, u2r), f4::Sub(u0i, u2i), lo, hi);
    f4::StoreU(p2, lo);
    f4::StoreU(p2 + 4, hi);
    f4::Interleave(f4::Sub(u1r, u3r), f4::Sub(u1i, u3i), lo, hi);
    f4::StoreU(p3, lo);
    f4::StoreU(p3 + 4, hi);
}

template <bool kInverse>
inline __attribute__((always_inline)) void ComplexTransform(float* a, int count, const int* bitrev,
                                                            const float* tw, const float* stageTw)
{
    for (int i = 0; i < count; ++i) {
        const int j = bitrev[i];
        if (i < j) {
            const float re = a[2 * i];
            const float im = a[2 * i + 1];
            a[2 * i] = a[2 * j];
            a[2 * i + 1] = a[2 * j + 1];
            a[2 * j] = re;
            a[2 * j + 1] = im;
        }
    }
    const float s = kInverse ? -1.0f : 1.0f;
    int span = 1;
    while (4 * span <= count) {
        // Not on NEON: there the compiler fuses the scalar butterfly's multiplies and adds in
        // other places than the lanes', and the transforms would change in the last bits.
        if (kFourLaneButterflies && span >= 4) {
            for (int k = 0; k < span; k += 4) {
                for (int base = 0; base < count; base += 4 * span) {
                    FourButterflies<kInverse>(a + 2 * (base + k), span, stageTw, k);
                }
            }
            stageTw += 6 * span;
            span *= 4;
            continue;
        }
        const int stride = count / (4 * span);
        for (int k = 0; k < span; ++k) {
            const float w1r = tw[2 * k * stride], w1i = s * tw[2 * k * stride + 1];
            const float w2r = tw[4 * k * stride], w2i = s * tw[4 * k * stride + 1];
            const float w3r = tw[6 * k * stride], w3i = s * tw[6 * k * stride + 1];
            for (int base = 0; base < count; base += 4 * span) {
                float* p0 = a + 2 * (base + k);
                float* p1 = p0 + 2 * span;  // sub-transform of indices = 2 (mod 4)
                float* p2 = p1 + 2 * span;  // = 1 (mod 4)
                float* p3 = p2 + 2 * span;  // = 3 (mod 4)
                const float t1r = w1r * p2[0] - w1i * p2[1];
                const float t1i = w1r * p2[1] + w1i * p2[0];
                const float t2r = w2r * p1[0] - w2i * p1[1];
                const float t2i = w2r * p1[1] + w2i * p1[0];
                const float t3r = w3r * p3[0] - w3i * p3[1];
                const float t3i = w3r * p3[1] + w3i * p3[0];
                const float u0r = p0[0] + t2r, u0i = p0[1] + t2i;
                const float u1r = p0[0] - t2r, u1i = p0[1] - t2i;
                const float u2r = t1r + t3r, u2i = t1i + t3i;
                const float dr = t1r - t3r, di = t1i - t3i;
                // (+/- i) * d
                const float u3r = -s * di, u3i = s * dr;
                p0[0] = u0r + u2r;
                p0[1] = u0i + u2i;
                p1[0] = u1r + u3r;
                p1[1] = u1i + u3i;
                p2[0] = u0r - u2r;
                p2[1] = u0i - u2i;
                p3[0] = u1r - u3r;
                p3[1] = u1i - u3i;
            }
        }
        span *= 4;
    }
    if (2 * span == count) {
        int k = 0;
        if (kFourLaneButterflies) {
            using namespace VAV;
            const f4::Vec sv = f4::Set(s);
            for (; k + 4 <= span; k += 4) {
                f4::Vec wr, wi, x0r, x0i, x1r, x1i;
                f4::Deinterleave(f4::LoadU(tw + 2 * k), f4::LoadU(tw + 2 * k + 4), wr, wi);
                wi = f4::Mul(sv, wi);
                float* p0 = a + 2 * k;
                float* p1 = p0 + 2 * span;
                f4::Deinterleave(f4::LoadU(p0), f4::LoadU(p0 + 4), x0r, x0i);
                f4::Deinterleave(f4::LoadU(p1), f4::LoadU(p1 + 4), x1r, x1i);
                const f4::Vec tr = f4::Sub(f4::Mul(wr, x1r), f4::Mul(wi, x1i));
                const f4::Vec ti = f4::Add(f4::Mul(wr, x1i), f4::Mul(wi, x1r));
                f4::Vec lo, hi;
                f4::Interleave(f4::Sub(x0r, tr), f4::Sub(x0i, ti), lo, hi);
                f4::StoreU(p1, lo);
                f4::StoreU(p1 + 4, hi);
                f4::Interleave(f4::Add(x0r, tr), f4::Add(x0i, ti), lo, hi);
                f4::StoreU(p0, lo);
                f4::StoreU(p0 + 4, hi);
            }
        }
        for (; k < span; ++k) {
            const float wr = tw[2 * k], wi = s * tw[2 * k + 1];
            float* p0 = a + 2 * k;
            float* p1 = p0 + 2 * span;
            const float tr = wr * p1[0] - wi * p1[1];
            const float ti = wr * p1[1] + wi * p1[0];
            p1[0] = p0[0] - tr;
            p1[1] = p0[1] - ti;
            p0[0] += tr;
            p0[1] += ti;
        }
    }
}

// Unpacks the half-size complex transform into the packed real spectrum.
inline __attribute__((always_inline)) void RealPostProcess(float* a, int n, const float* c)
{
    const float a0 = a[0];
    const float a1 = a[1];
    a[0] = a0 + a1;
    a[1] = a0 - a1;
    const int half = n / 2;
    const int nc = n / 4;
    for (int k = 1; k < half / 2; ++k) {
        const int m = half - k;
        const float ch = c[k];       // cos(2 pi k/n) / 2
        const float sh = c[nc - k];  // sin(2 pi k/n) / 2
        const float sr = a[2 * k] + a[2 * m];
        const float si = a[2 * k + 1] - a[2 * m + 1];
        const float dr = a[2 * k] - a[2 * m];
        const float di = a[2 * k + 1] + a[2 * m + 1];
        const float tr = ch * di + sh * dr;
        const float ti = sh * di - ch * dr;
        a[2 * k] = 0.5f * sr + tr;
        a[2 * k + 1] = 0.5f * si + ti;
        a[2 * m] = 0.5f * sr - tr;
        a[2 * m + 1] = ti - 0.5f * si;
    }
}

// Inverse of RealPostProcess.
inline __attribute__((always_inline)) void RealPreProcess(float* a, int n, const float* c)
{
    a[1] = 0.5f * (a[0] - a[1]);
    a[0] -= a[1];
    const int half = n / 2;
    const int nc = n / 4;
    for (int k = 1; k < half / 2; ++k) {
        const int m = half - k;
        const float ch = c[k];
        const float sh = c[nc - k];
        const float sr = a[2 * k] + a[2 * m];
        const float si = a[2 * k + 1] - a[2 * m + 1];
        const float dr = a[2 * k] - a[2 * m];
        const float di = a[2 * k + 1] + a[2 * m + 1];
        const float orr = ch * dr + sh * di;
        const float oi = ch * di - sh * dr;
        a[2 * k] = 0.5f * sr - oi;
        a[2 * k + 1] = 0.5f * si + orr;
        a[2 * m] = 0.5f * sr + oi;
        a[2 * m + 1] = orr - 0.5f * si;
    }
}

void ScaleInto(const float* in, float* out, int size)
{
    const float scale = 1.0f / static_cast<float>(size / 2);
    for (int i = 0; i < size; ++i) {
        out[i] = in[i] * scale;
    }
}

void CopyInto(const float* in, float* out, int size)
{
    if (in != out) {
        std::memmove(out, in, sizeof(float) * static_cast<size_t>(size));
    }
}

// 64 points serve the phase vocoder's onset detector at 8 kHz.
bool IsRealSize(int size)
{
    return size == 32 || size == 64 || size == 128 || size == 256 || size == 512 || size == 1024 ||
           size == 2048;
}

int SetupReal(int size, FftWorkspace* fft)
{
    fft->setup[0] = 0;
    if (!IsRealSize(size)) {
        return -1;
    }
    BuildTwiddles(fft, size / 2);
    BuildCosines(fft, size);
    fft->setup[0] = size;
    return 0;
}

int Setup128(int size, FftWorkspace* fft)
{
    fft->setup[0] = 0;
    return size == 128 ? SetupReal(size, fft) : -1;
}

int SetupComplex(int size, FftWorkspace* fft)
{
    fft->setup[0] = 0;
    // Only the powers of two from 8 to 8192 floats: the twiddle and bit-reversal tables are
    // sized for 8192, and a size outside them would read or write past them.
    if (!IsPowerOfTwo(size) || size < 8 || size > kMaxFloats) {
        return -1;
    }
    BuildTwiddles(fft, size / 2);
    fft->setup[0] = size;
    return 0;
}

// Every transform checks its size against the one the tables were built for and refuses
// another: the tables of a smaller size would be read out of step, or past their end for a
// larger one, with no sign of it in the output.
int ForwardReal(const float* in, float* out, int size, FftWorkspace* fft)
{
    if (size <= 0 || size != fft->setup[0]) {
        return -1;
    }
    ScaleInto(in, out, size);
    ComplexTransform<false>(out, size / 2, fft->bitrev, fft->twiddle, fft->stageTwiddle);
    RealPostProcess(out, size, fft->c);
    return 0;
}

int InverseReal(const float* in, float* out, int size, FftWorkspace* fft)
{
    if (size <= 0 || size != fft->setup[0]) {
        return -1;
    }
    CopyInto(in, out, size);
    RealPreProcess(out, size, fft->c);
    ComplexTransform<true>(out, size / 2, fft->bitrev, fft->twiddle, fft->stageTwiddle);
    return 0;
}

// 128 points: the same arithmetic with the size fixed at compile time, so the compiler
// unrolls and the results equal the generic path bit for bit.
int Forward128(const float* in, float* out, int size, FftWorkspace* fft)
{
    if (size != 128 || fft->setup[0] != 128) {
        return -1;
    }
    ScaleInto(in, out, 128);
    ComplexTransform<false>(out, 64, fft->bitrev, fft->twiddle, fft->stageTwiddle);
    RealPostProcess(out, 128, fft->c);
    return 0;
}

int Inverse128(const float* in, float* out, int size, FftWorkspace* fft)
{
    if (size != 128 || fft->setup[0] != 128) {
        return -1;
    }
    CopyInto(in, out, 128);
    RealPreProcess(out, 128, fft->c);
    ComplexTransform<true>(out, 64, fft->bitrev, fft->twiddle, fft->stageTwiddle);
    return 0;
}

int ForwardComplex(const float* in, float* out, int size, FftWorkspace* fft)
{
    if (size <= 0 || size != fft->setup[0]) {
        return -1;
    }
    ScaleInto(in, out, size);
    ComplexTransform<false>(out, size / 2, fft->bitrev, fft->twiddle, fft->stageTwiddle);
    return 0;
}

int InverseComplex(const float* in, float* out, int size, FftWorkspace* fft)
{
    if (size <= 0 || size != fft->setup[0]) {
        return -1;
    }
    CopyInto(in, out, size);
    ComplexTransform<true>(out, size / 2, fft->bitrev, fft->twiddle, fft->stageTwiddle);
    return 0;
}

}  // namespace

int FFT_Create(FftWorkspace** out)
{
    if (out == nullptr) {
        return -1;
    }
    void* raw = std::malloc(sizeof(FftWorkspace) + 15);
    if (raw == nullptr) {
        *out = nullptr;
        return -1;
    }
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + 15) & ~static_cast<uintptr_t>(15);
    FftWorkspace* fft = new (reinterpret_cast<void*>(aligned)) FftWorkspace;
    std::memset(static_cast<void*>(fft), 0, sizeof(FftWorkspace));
    fft->raw = raw;
    *out = fft;
    return 0;
}

int FFT_Init(FftWorkspace* fft, int size, int vectorFlag)
{
    if (fft == nullptr) {
        return -1;
    }
    if (vectorFlag != 0) {
        AveLog("[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size=%d\n", size);
    } else {
        AveLog("[Info] NEON OPT Close! FFT Init with C,fft_size=%d\n", size);
    }
    if (size == 128) {
        fft->setupOp = Setup128;
        fft->forwardOp = Forward128;
        fft->inverseOp = Inverse128;
    } else {
        fft->setupOp = SetupReal;
        fft->forwardOp = ForwardReal;
        fft->inverseOp = InverseReal;
    }
    return fft->setupOp(size, fft);
}

int FFT_InitLarge(FftWorkspace* fft, int size)
{
    if (fft == nullptr) {
        return -1;
    }
    fft->setupOp = SetupComplex;
    fft->forwardOp = ForwardComplex;
    fft->inverseOp = InverseComplex;
    return fft->setupOp(size, fft);
}

int FFT_Forward(const float* in, float* out, int size, FftWorkspace* fft)
{
    if (fft == nullptr || in == nullptr || out == nullptr || fft->forwardOp == nullptr) {
        return -1;
    }
    return fft->forwardOp(in, out, size, fft);
}

int FFT_Inverse(const float* in, float* out, int size, FftWorkspace* fft)
{
    if (fft == nullptr || in == nullptr || out == nullptr || fft->inverseOp == nullptr) {
        return -1;
    }
    return fft->inverseOp(in, out, size, fft);
}

int FFT_Free(FftWorkspace** fft)
{
    if (fft != nullptr && *fft != nullptr) {
        void* raw = (*fft)->raw;
        (*fft)->~FftWorkspace();
        std::free(raw);
        *fft = nullptr;
    }
    return 0;
}
