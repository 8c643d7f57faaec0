#include "ave/dsp/effects/pvoc_avx512.h"

#include "ave/framework/wide_lanes.h"

#if defined(QEP_WIDE_LANES)
#include "ave/framework/wide_intrinsics.h"

namespace VAV {
namespace wide {
namespace {

// Four values in each quarter. (The masked form: GCC 12 warns on the plain broadcast's undefined
// source.)
inline __m512 Quarters(const float* p)
{
    return _mm512_maskz_broadcast_f32x4(static_cast<__mmask16>(0xffff), _mm_loadu_ps(p));
}

// A sum takes four values out of every 4 * D, so one load at x + lag holds the four of lags lag,
// lag + 4, lag + 8 and lag + 12, one to a quarter; 4 / D such loads side by side cover sixteen
// samples of lags, and four registers sixteen lags. The registers' sums run side by side, each
// lane a chain of its own, so that the additions overlap. Without Squares only the products with
// w * y are summed.
template <int D, bool Squares>
void Sums(const float* x, const float* w, const float* wy, int n, float* xy, float* xx)
{
    constexpr int kPer = 4 / D;  // registers per sixteen samples of lags
    constexpr int kStride = 4 * D;
    __m512 sxy[4];
    __m512 sxx[4];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        sxy[r] = _mm512_setzero_ps();
        sxx[r] = _mm512_setzero_ps();
    }
    for (int i = 0; i < n; i += kStride) {
        const __m512 wv = Quarters(w + i);
        const __m512 wyv = Quarters(wy + i);
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            const __m512 xv = _mm512_loadu_ps(x + (r % kPer) * D + (r / kPer) * 16 + i);
            sxy[r] = _mm512_add_ps(sxy[r], _mm512_mul_ps(xv, wyv));
            if (Squares) {
                const __m512 a = _mm512_mul_ps(wv, xv);
                sxx[r] = _mm512_add_ps(sxx[r], _mm512_mul_ps(a, a));
            }
        }
    }
    // Register r, quarter q holds lag (r % kPer) * D + (r / kPer) * 16 + 4q: lag k * D sits in
    // quarter (k * D % 16) / 4 of register (k * D / 16) * kPer + k * D % 4 / D.
    alignas(64) float lanesXy[4][16];
    alignas(64) float lanesXx[4][16];
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
        _mm512_store_ps(lanesXy[r], sxy[r]);
        _mm512_store_ps(lanesXx[r], sxx[r]);
    }
    for (int k = 0; k < 16; ++k) {
        const int s = k * D;
        const int r = (s / 16) * kPer + (s % 4) / D;
        const int q = (s % 16) / 4;
        for (int j = 0; j < 4; ++j) {
            xy[4 * k + j] = lanesXy[r][4 * q + j];
            if (Squares) {
                xx[4 * k + j] = lanesXx[r][4 * q + j];
            }
        }
    }
}

template <bool Squares>
void AnySums(const float* x, const float* w, const float* wy, int n, int d, float* xy, float* xx)
{
    switch (d) {
        case 1: Sums<1, Squares>(x, w, wy, n, xy, xx); break;
        case 2: Sums<2, Squares>(x, w, wy, n, xy, xx); break;
        default: Sums<4, Squares>(x, w, wy, n, xy, xx); break;
    }
}

// The vocoder's per-bin phase arithmetic on sixteen lanes: each function does the operations of
// its four-lane counterpart in pvoc.cpp in the same order, lane by lane (a NaN or an infinity
// takes the same selects, and each operation rounds once, as there).
namespace bins {

using Vec = __m512;
using Mask = __mmask16;

constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 6.28318530717959f;
constexpr float kHalfPi = 1.57079632679490f;

inline Vec Set(float x)
{
    return _mm512_set1_ps(x);
}
inline Vec Neg(Vec a)
{
    return _mm512_castsi512_ps(
        _mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
}
inline Mask Gt(Vec a, Vec b)
{
    return _mm512_cmp_ps_mask(a, b, _CMP_GT_OS);
}
inline Mask Lt(Vec a, Vec b)
{
    return _mm512_cmp_ps_mask(a, b, _CMP_LT_OS);
}
inline Mask Le(Vec a, Vec b)
{
    return _mm512_cmp_ps_mask(a, b, _CMP_LE_OS);
}
// a where m is set, else b.
inline Vec Select(Mask m, Vec a, Vec b)
{
    return _mm512_mask_blend_ps(m, b, a);
}

// Sixteen interleaved pairs (complex bins) as the vector of their first and of their second members,
// and back.
inline void LoadPairs(const float* p, Vec* first, Vec* second)
{
    const Vec a = _mm512_loadu_ps(p);
    const Vec b = _mm512_loadu_ps(p + 16);
    const __m512i even = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
    const __m512i odd = _mm512_set_epi32(31, 29, 27, 25, 23, 21, 19, 17, 15, 13, 11, 9, 7, 5, 3, 1);
    *first = _mm512_permutex2var_ps(a, even, b);
    *second = _mm512_permutex2var_ps(a, odd, b);
}
inline void StorePairs(float* p, Vec first, Vec second)
{
    const __m512i lo = _mm512_set_epi32(23, 7, 22, 6, 21, 5, 20, 4, 19, 3, 18, 2, 17, 1, 16, 0);
    const __m512i hi = _mm512_set_epi32(31, 15, 30, 14, 29, 13, 28, 12, 27, 11, 26, 10, 25, 9, 24, 8);
    _mm512_storeu_ps(p, _mm512_permutex2var_ps(first, lo, second));
    _mm512_storeu_ps(p + 16, _mm512_permutex2var_ps(first, hi, second));
}

// The masked forms with every lane set: GCC 12 warns on the plain forms' undefined source.
constexpr Mask kAll = static_cast<Mask>(0xffff);
inline Vec Ceil(Vec a)
{
    return _mm512_maskz_roundscale_ps(kAll, a, _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC);
}
inline Vec Sqrt(Vec a)
{
    return _mm512_maskz_sqrt_ps(kAll, a);
}
// min(hi, max(lo, a)) as the four-lane Clamp (a NaN lane gives lo).
inline Vec Clamp(Vec a, Vec lo, Vec hi)
{
    return _mm512_maskz_min_ps(kAll, _mm512_maskz_max_ps(kAll, a, lo), hi);
}

inline Vec Wrap(Vec x)
{
    const Vec pi = Set(kPi);
    const Vec twoPi = Set(kTwoPi);
    const Mask out = Gt(x, pi) | Le(x, Neg(pi));
    const Vec q = _mm512_div_ps(_mm512_sub_ps(x, pi), twoPi);
    Vec y = _mm512_sub_ps(x, _mm512_mul_ps(twoPi, Ceil(q)));
    y = Select(Le(y, Neg(pi)), _mm512_add_ps(y, twoPi), Select(Gt(y, pi), _mm512_sub_ps(y, twoPi), y));
    return Select(out, y, x);
}

inline Vec FastPhase(Vec re, Vec im)
{
    const Vec zero = _mm512_setzero_ps();
    const Vec halfPi = Set(kHalfPi);
    const Vec re2 = _mm512_mul_ps(re, re);
    const Vec im2 = _mm512_mul_ps(im, im);
    const Mask silent = Lt(_mm512_add_ps(re2, im2), Set(1e-18f));
    const Mask steep = Lt(re2, im2);
    const Vec small = Select(steep, re2, im2);
    const Vec large = Select(steep, im2, re2);
    const Vec t = _mm512_div_ps(
        _mm512_mul_ps(_mm512_mul_ps(re, im), _mm512_add_ps(_mm512_mul_ps(Set(0.43157974f), small), large)),
        _mm512_mul_ps(_mm512_add_ps(_mm512_mul_ps(Set(0.08595542f), small), large),
                      _mm512_add_ps(_mm512_mul_ps(Set(0.678484f), small), large)));
    const Vec steepPhase = _mm512_add_ps(Select(Gt(im, zero), Neg(halfPi), halfPi), t);
    const Vec o = _mm512_mul_ps(Neg(re), im);
    const Vec flatPhase = _mm512_sub_ps(_mm512_add_ps(Select(Le(im, zero), halfPi, Neg(halfPi)), Neg(t)),
                                        Select(Lt(o, zero), Neg(halfPi), halfPi));
    return Select(silent, zero, Select(steep, steepPhase, flatPhase));
}

inline void FastSinCos(Vec t, Vec* s, Vec* c)
{
    const Vec at = _mm512_abs_ps(t);
    Vec v = _mm512_sub_ps(_mm512_mul_ps(Set(1.2732395f), t),
                          _mm512_mul_ps(_mm512_mul_ps(Set(0.40528473f), t), at));
    v = _mm512_add_ps(v, _mm512_mul_ps(Set(0.225f), _mm512_sub_ps(_mm512_mul_ps(v, _mm512_abs_ps(v)), v)));
    const Vec one = Set(1.0f);
    v = Clamp(v, Set(-1.0f), one);
    *s = v;
    Vec r = _mm512_sub_ps(one, _mm512_mul_ps(v, v));
    r = Select(Lt(_mm512_setzero_ps(), r), r, _mm512_setzero_ps());
    const Vec cv = Sqrt(r);
    *c = Select(Gt(at, Set(kHalfPi)), Neg(cv), cv);
}

inline void Rotate(Vec* re, Vec* im, Vec s, Vec c)
{
    const Vec r = *re;
    const Vec i = *im;
    *re = _mm512_add_ps(_mm512_mul_ps(r, c), _mm512_mul_ps(i, s));
    *im = _mm512_sub_ps(_mm512_mul_ps(i, c), _mm512_mul_ps(r, s));
}

// Sixteen stored bins (value pairs from pairs) rotated by theta.
inline void RotateBins(float* pairs, Vec theta)
{
    Vec s;
    Vec co;
    FastSinCos(theta, &s, &co);
    Vec re;
    Vec im;
    LoadPairs(pairs, &re, &im);
    Rotate(&re, &im, s, co);
    StorePairs(pairs, re, im);
}

}  // namespace bins

}  // namespace

int AdvanceBinsLanes(const float* spectrum, const float* expected, const float* synthPhase, float hScale,
                     int bins, float* prevPhase, float* phase, float* rotation)
{
    using namespace bins;
    const Vec hScaleV = Set(hScale);
    // Bin b's lane advance, b % 4 quarter turns.
    const Vec laneAdvance =
        _mm512_mul_ps(Set(kHalfPi), _mm512_set_ps(3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 0, 3, 2, 1, 0));
    int b = 0;
    for (; b + 16 <= bins; b += 16) {
        Vec re;
        Vec im;
        LoadPairs(spectrum + 2 * b, &re, &im);
        const Vec phi = FastPhase(re, im);
        const Vec delta = Wrap(
            _mm512_sub_ps(_mm512_sub_ps(phi, _mm512_loadu_ps(prevPhase + b)), _mm512_loadu_ps(expected + b)));
        const Vec advance = _mm512_add_ps(laneAdvance, _mm512_mul_ps(delta, hScaleV));
        _mm512_storeu_ps(rotation + b,
                         Wrap(_mm512_sub_ps(_mm512_add_ps(_mm512_loadu_ps(synthPhase + b), advance), phi)));
        _mm512_storeu_ps(phase + b, phi);
        _mm512_storeu_ps(prevPhase + b, phi);
    }
    return b;
}

int PhaseBinsLanes(const float* spectrum, int bins, float* phase)
{
    using namespace bins;
    int b = 0;
    for (; b + 16 <= bins; b += 16) {
        Vec re;
        Vec im;
        LoadPairs(spectrum + 2 * b, &re, &im);
        _mm512_storeu_ps(phase + b, FastPhase(re, im));
    }
    return b;
}

int TurnBinsLanes(const float* theta, const float* phase, int bins, float* spectrum, float* synthPhase)
{
    using namespace bins;
    int b = 0;
    for (; b + 16 <= bins; b += 16) {
        const Vec t = _mm512_loadu_ps(theta + b);
        RotateBins(spectrum + 2 * b, t);
        _mm512_storeu_ps(synthPhase + b, _mm512_add_ps(_mm512_loadu_ps(phase + b), t));
    }
    return b;
}

int PullBinsLanes(const float* target, int bins, float* spectrum, float* synthPhase)
{
    using namespace bins;
    const Vec quarterV = Set(0.25f);
    int b = 0;
    for (; b + 16 <= bins; b += 16) {
        const Vec theta = _mm512_mul_ps(
            quarterV, Wrap(_mm512_sub_ps(_mm512_loadu_ps(target + b), _mm512_loadu_ps(synthPhase + b))));
        _mm512_storeu_ps(synthPhase + b, _mm512_add_ps(_mm512_loadu_ps(synthPhase + b), theta));
        RotateBins(spectrum + 2 * b, theta);
    }
    return b;
}

void LagSumsLanes(const float* x, const float* w, const float* wy, int n, int d, float* xy, float* xx)
{
    if (xx != nullptr) {
        AnySums<true>(x, w, wy, n, d, xy, xx);
    } else {
        AnySums<false>(x, w, wy, n, d, xy, xx);
    }
}

}  // namespace wide
}  // namespace VAV

#endif
