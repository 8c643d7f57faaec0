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
// Butterflies four at a time where the lanes round as the scalar code does. On ARM the compiler
// fuses the scalar butterflies' multiplies and adds in a pattern of its own that the lanes would
// not repeat, so there the scalar loops stay and the output with them.
#if defined(QEP_FLOAT4_NEON)
constexpr bool kLaneButterflies = false;
#else
constexpr bool kLaneButterflies = true;
#endif

using SetupOp = int (*)(int size, FftWorkspace* fft);
using TransformOp = int (*)(const float* in, float* out, int size, FftWorkspace* fft);

}  // namespace

struct FftWorkspace {
    // setup[0]: size in floats the tables were built for (0: none); setup[1]: complex count.
    int setup[2];
    // The bit-reversal permutation as the index pairs (i, j), i < j, it swaps.
    int swaps[kMaxComplex];
    int swapCount;
    // Quarter circle e^(+2 pi i p/N), p < N/4, as (cos, sin) pairs.
    float w[kMaxFloats / 4];
    // Real modes: c[m] = cos(2 pi m/n) / 2, m < n/4.
    float c[kMaxRealSize / 4];
    // e^(+2 pi i m/N) for m < 3N/4, unfolded from w so the butterflies index it directly.
    float twiddle[2 * (3 * kMaxComplex / 4)];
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
    int bits = 0;
    while ((1 << bits) < count) {
        ++bits;
    }
    int pairs = 0;
    for (int i = 0; i < count; ++i) {
        int r = 0;
        for (int b = 0; b < bits; ++b) {
            r |= ((i >> b) & 1) << (bits - 1 - b);
        }
        if (i < r) {
            fft->swaps[2 * pairs] = i;
            fft->swaps[2 * pairs + 1] = r;
            ++pairs;
        }
    }
    fft->swapCount = pairs;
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

// One radix-4 butterfly on four lanes: each lane runs the scalar butterfly's operations in
// order (see ComplexTransform), so the result is the same.
struct Lanes4 {
    VAV::f4::Vec r[4];
    VAV::f4::Vec i[4];
};
inline __attribute__((always_inline)) void Butterfly4(Lanes4* x, const VAV::f4::Vec* w, VAV::f4::Vec sv,
                                                      VAV::f4::Vec minusS)
{
    using namespace VAV::f4;
    const Vec t1r = Sub(Mul(w[0], x->r[2]), Mul(w[1], x->i[2]));
    const Vec t1i = Add(Mul(w[0], x->i[2]), Mul(w[1], x->r[2]));
    const Vec t2r = Sub(Mul(w[2], x->r[1]), Mul(w[3], x->i[1]));
    const Vec t2i = Add(Mul(w[2], x->i[1]), Mul(w[3], x->r[1]));
    const Vec t3r = Sub(Mul(w[4], x->r[3]), Mul(w[5], x->i[3]));
    const Vec t3i = Add(Mul(w[4], x->i[3]), Mul(w[5], x->r[3]));
    const Vec u0r = Add(x->r[0], t2r), u0i = Add(x->i[0], t2i);
    const Vec u1r = Sub(x->r[0], t2r), u1i = Sub(x->i[0], t2i);
    const Vec u2r = Add(t1r, t3r), u2i = Add(t1i, t3i);
    const Vec dr = Sub(t1r, t3r), di = Sub(t1i, t3i);
    const Vec u3r = Mul(minusS, di), u3i = Mul(sv, dr);
    x->r[0] = Add(u0r, u2r);
    x->i[0] = Add(u0i, u2i);
    x->r[1] = Add(u1r, u3r);
    x->i[1] = Add(u1i, u3i);
    x->r[2] = Sub(u0r, u2r);
    x->i[2] = Sub(u0i, u2i);
    x->r[3] = Sub(u1r, u3r);
    x->i[3] = Sub(u1i, u3i);
}

// In-place complex DFT of `count` interleaved values: e^(+2 pi i mk/N) forward, e^(-...) inverse,
// unscaled. Bit reversal, radix-4 stages, and one radix-2 stage when log2(count) is odd.
template <bool kInverse>
inline __attribute__((always_inline)) void ComplexTransform(float* a, int count, const int* swaps,
                                                            int swapCount, const float* tw)
{
    // Each swap moves whole values (both floats at once), from a list without the branch of
    // testing every index.
    for (int p = 0; p < swapCount; ++p) {
        float* x = a + 2 * swaps[2 * p];
        float* y = a + 2 * swaps[2 * p + 1];
        float t[2];
        std::memcpy(t, x, sizeof(t));
        std::memcpy(x, y, sizeof(t));
        std::memcpy(y, t, sizeof(t));
    }
    const float s = kInverse ? -1.0f : 1.0f;
    using namespace VAV::f4;
    const Vec sv = Set(s);
    const Vec minusS = Set(-s);
    int span = 1;
    while (4 * span <= count) {
        const int stride = count / (4 * span);
        int k = 0;
        if (kLaneButterflies && span == 1 && count >= 16) {
            // The first stage: four butterflies of neighbouring groups at once, their values
            // gathered into lanes by transposing, with the one twiddle of k = 0.
            const Vec w[6] = {Set(tw[0]),     Set(s * tw[1]), Set(tw[0]),
                              Set(s * tw[1]), Set(tw[0]),     Set(s * tw[1])};
            for (int base = 0; base < count; base += 16) {
                float* p = a + 2 * base;
                Lanes4 x;
                Vec lo[4];
                Vec hi[4];
                for (int l = 0; l < 4; ++l) {
                    lo[l] = LoadU(p + 8 * l);
                    hi[l] = LoadU(p + 8 * l + 4);
                }
                Transpose(&lo[0], &lo[1], &lo[2], &lo[3]);
                Transpose(&hi[0], &hi[1], &hi[2], &hi[3]);
                // Lanes are the four groups: lo held each group's p0 and p1, hi its p2 and p3.
                x.r[0] = lo[0];
                x.i[0] = lo[1];
                x.r[1] = lo[2];
                x.i[1] = lo[3];
                x.r[2] = hi[0];
                x.i[2] = hi[1];
                x.r[3] = hi[2];
                x.i[3] = hi[3];
                Butterfly4(&x, w, sv, minusS);
                Transpose(&x.r[0], &x.i[0], &x.r[1], &x.i[1]);
                Transpose(&x.r[2], &x.i[2], &x.r[3], &x.i[3]);
                // Back to rows: group l's p0 and p1, then its p2 and p3.
                StoreU(p, x.r[0]);
                StoreU(p + 4, x.r[2]);
                StoreU(p + 8, x.i[0]);
                StoreU(p + 12, x.i[2]);
                StoreU(p + 16, x.r[1]);
                StoreU(p + 20, x.r[3]);
                StoreU(p + 24, x.i[1]);
                StoreU(p + 28, x.i[3]);
            }
            k = span;
        }
        // Four neighbouring butterflies at once (their values lie side by side).
        for (; kLaneButterflies && k + 3 < span; k += 4) {
            float wt[6][4];
            for (int l = 0; l < 4; ++l) {
                const int at = 2 * (k + l) * stride;
                wt[0][l] = tw[at];
                wt[1][l] = s * tw[at + 1];
                wt[2][l] = tw[2 * at];
                wt[3][l] = s * tw[2 * at + 1];
                wt[4][l] = tw[3 * at];
                wt[5][l] = s * tw[3 * at + 1];
            }
            const Vec w[6] = {LoadU(wt[0]), LoadU(wt[1]), LoadU(wt[2]),
                              LoadU(wt[3]), LoadU(wt[4]), LoadU(wt[5])};
            for (int base = 0; base < count; base += 4 * span) {
                float* p0 = a + 2 * (base + k);
                Lanes4 x;
                for (int q = 0; q < 4; ++q) {
                    LoadPairs(p0 + 2 * span * q, &x.r[q], &x.i[q]);
                }
                Butterfly4(&x, w, sv, minusS);
                for (int q = 0; q < 4; ++q) {
                    StorePairs(p0 + 2 * span * q, x.r[q], x.i[q]);
                }
            }
        }
        for (; k < span; ++k) {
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
        for (; kLaneButterflies && k + 3 < span; k += 4) {
            Vec wr, wi, x0r, x0i, x1r, x1i;
            LoadPairs(tw + 2 * k, &wr, &wi);
            wi = Mul(sv, wi);
            float* p0 = a + 2 * k;
            float* p1 = p0 + 2 * span;
            LoadPairs(p0, &x0r, &x0i);
            LoadPairs(p1, &x1r, &x1i);
            const Vec tr = Sub(Mul(wr, x1r), Mul(wi, x1i));
            const Vec ti = Add(Mul(wr, x1i), Mul(wi, x1r));
            StorePairs(p1, Sub(x0r, tr), Sub(x0i, ti));
            StorePairs(p0, Add(x0r, tr), Add(x0i, ti));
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

// Four bins k..k+3 and their mirrors m..m-3 (m = n/2 - k) of a packed real spectrum, in lanes:
// the twiddles' cosines and sines and the bins' sums and differences that both the packing and
// the unpacking start from.
struct MirrorQuad {
    VAV::f4::Vec ch, sh, sr, si, dr, di;
};

inline __attribute__((always_inline)) MirrorQuad LoadMirrorQuad(const float* a, const float* c, int k, int m,
                                                                int nc)
{
    using namespace VAV::f4;
    MirrorQuad q;
    q.ch = LoadU(c + k);
    q.sh = Reverse(LoadU(c + nc - k - 3));
    Vec kr, ki, mr, mi;
    LoadPairs(a + 2 * k, &kr, &ki);
    LoadPairs(a + 2 * (m - 3), &mr, &mi);
    mr = Reverse(mr);
    mi = Reverse(mi);
    q.sr = Add(kr, mr);
    q.si = Sub(ki, mi);
    q.dr = Sub(kr, mr);
    q.di = Add(ki, mi);
    return q;
}

// One bin k and its mirror m, as LoadMirrorQuad for the bins the lanes leave.
struct MirrorPair {
    float ch, sh, sr, si, dr, di;
};

inline __attribute__((always_inline)) MirrorPair LoadMirrorPair(const float* a, const float* c, int k, int m,
                                                                int nc)
{
    // The twiddles: cos(2 pi k/n) / 2 and sin(2 pi k/n) / 2.
    return MirrorPair{c[k],
                      c[nc - k],
                      a[2 * k] + a[2 * m],
                      a[2 * k + 1] - a[2 * m + 1],
                      a[2 * k] - a[2 * m],
                      a[2 * k + 1] + a[2 * m + 1]};
}

// Unpacks the half-size complex transform into the packed real spectrum. Bins k and half - k
// pair up: four of each at once (the upper four in reverse lane order) where the lanes round as
// the scalar code, which then finishes the middle.
inline __attribute__((always_inline)) void RealPostProcess(float* a, int n, const float* c)
{
    const float a0 = a[0];
    const float a1 = a[1];
    a[0] = a0 + a1;
    a[1] = a0 - a1;
    const int half = n / 2;
    const int nc = n / 4;
    int k = 1;
    using namespace VAV::f4;
    const Vec halfV = Set(0.5f);
    for (; kLaneButterflies && k + 3 < half / 2; k += 4) {
        const int m = half - k;
        const MirrorQuad q = LoadMirrorQuad(a, c, k, m, nc);
        const Vec tr = Add(Mul(q.ch, q.di), Mul(q.sh, q.dr));
        const Vec ti = Sub(Mul(q.sh, q.di), Mul(q.ch, q.dr));
        StorePairs(a + 2 * k, Add(Mul(halfV, q.sr), tr), Add(Mul(halfV, q.si), ti));
        StorePairs(a + 2 * (m - 3), Reverse(Sub(Mul(halfV, q.sr), tr)), Reverse(Sub(ti, Mul(halfV, q.si))));
    }
    for (; k < half / 2; ++k) {
        const int m = half - k;
        const auto [ch, sh, sr, si, dr, di] = LoadMirrorPair(a, c, k, m, nc);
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
    int k = 1;
    using namespace VAV::f4;
    const Vec halfV = Set(0.5f);
    for (; kLaneButterflies && k + 3 < half / 2; k += 4) {
        const int m = half - k;
        const MirrorQuad q = LoadMirrorQuad(a, c, k, m, nc);
        const Vec orr = Add(Mul(q.ch, q.dr), Mul(q.sh, q.di));
        const Vec oi = Sub(Mul(q.ch, q.di), Mul(q.sh, q.dr));
        StorePairs(a + 2 * k, Sub(Mul(halfV, q.sr), oi), Add(Mul(halfV, q.si), orr));
        StorePairs(a + 2 * (m - 3), Reverse(Add(Mul(halfV, q.sr), oi)), Reverse(Sub(orr, Mul(halfV, q.si))));
    }
    for (; k < half / 2; ++k) {
        const int m = half - k;
        const auto [ch, sh, sr, si, dr, di] = LoadMirrorPair(a, c, k, m, nc);
        const float orr = ch * dr + sh * di;
        const float oi = ch * di - sh * dr;
        a[2 * k] = 0.5f * sr - oi;
        a[2 * k + 1] = 0.5f * si + orr;
        a[2 * m] = 0.5f * sr + oi;
        a[2 * m + 1] = orr - 0.5f * si;
    }
}

// Lane by lane: a scaled copy is exact whatever the grouping, so every path takes four at once.
void ScaleInto(const float* in, float* out, int size)
{
    const float scale = 1.0f / static_cast<float>(size / 2);
    const VAV::f4::Vec scaleV = VAV::f4::Set(scale);
    int i = 0;
    for (; i + 3 < size; i += 4) {
        VAV::f4::StoreU(out + i, VAV::f4::Mul(VAV::f4::LoadU(in + i), scaleV));
    }
    for (; i < size; ++i) {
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
    ComplexTransform<false>(out, size / 2, fft->swaps, fft->swapCount, fft->twiddle);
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
    ComplexTransform<true>(out, size / 2, fft->swaps, fft->swapCount, fft->twiddle);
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
    ComplexTransform<false>(out, 64, fft->swaps, fft->swapCount, fft->twiddle);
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
    ComplexTransform<true>(out, 64, fft->swaps, fft->swapCount, fft->twiddle);
    return 0;
}

int ForwardComplex(const float* in, float* out, int size, FftWorkspace* fft)
{
    if (size <= 0 || size != fft->setup[0]) {
        return -1;
    }
    ScaleInto(in, out, size);
    ComplexTransform<false>(out, size / 2, fft->swaps, fft->swapCount, fft->twiddle);
    return 0;
}

int InverseComplex(const float* in, float* out, int size, FftWorkspace* fft)
{
    if (size <= 0 || size != fft->setup[0]) {
        return -1;
    }
    CopyInto(in, out, size);
    ComplexTransform<true>(out, size / 2, fft->swaps, fft->swapCount, fft->twiddle);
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
