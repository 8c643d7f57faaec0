#include "ave/dsp/effects/td_stretch_avx512.h"

#include <algorithm>

#include "ave/framework/wide_lanes.h"

#if defined(QEP_WIDE_LANES)
#include "ave/framework/wide_intrinsics.h"

namespace VAV {
namespace wide {
namespace {

// Four aligned values in each quarter.
inline __m512 Quarters(const float* p)
{
    return _mm512_broadcast_f32x4(_mm_load_ps(p));
}

// Each quarter's four lanes summed ((l0 + l1) + l2) + l3, into the quarter's first lane.
inline __m512 QuarterSums(__m512 v)
{
    __m512 sum = _mm512_add_ps(v, _mm512_shuffle_ps(v, v, 0x55));
    sum = _mm512_add_ps(sum, _mm512_shuffle_ps(v, v, 0xaa));
    return _mm512_add_ps(sum, _mm512_shuffle_ps(v, v, 0xff));
}

// G groups of four candidates, each group's candidates in the four 128-bit quarters of one
// register: with Contiguous (candidates four values apart, the quick search's first pass over mono
// input) one load fills it, otherwise four loads are put together. With sq (contiguous groups only)
// the squares come from sq[g], the group's values squared beforehand, one multiply less a value;
// with Energies false the energies are known already and only the correlations are summed.
// The groups run side by side so that the additions, each lane a chain of its own, overlap.
template <int G, bool Contiguous, bool Squared, bool Energies = true>
void Groups(const float* const* pos, const float* const* sq, const float* ref, int end, float* corr,
            float* norm)
{
    __m512 c[G];
    __m512 n[G];
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        c[g] = _mm512_setzero_ps();
        n[g] = _mm512_setzero_ps();
    }
    for (int i = 0; i < end; i += 4) {
        const __m512 r = Quarters(ref + i);
#pragma GCC unroll 4
        for (int g = 0; g < G; ++g) {
            const float* const* q = pos + 4 * g;
            __m512 x;
            if (Contiguous) {
                x = _mm512_loadu_ps(q[0] + i);
            } else {
                x = _mm512_castps128_ps512(_mm_loadu_ps(q[0] + i));
                x = _mm512_insertf32x4(x, _mm_loadu_ps(q[1] + i), 1);
                x = _mm512_insertf32x4(x, _mm_loadu_ps(q[2] + i), 2);
                x = _mm512_insertf32x4(x, _mm_loadu_ps(q[3] + i), 3);
            }
            c[g] = _mm512_add_ps(c[g], _mm512_mul_ps(x, r));
            if (Energies) {
                n[g] = _mm512_add_ps(n[g], Squared ? _mm512_loadu_ps(sq[g] + i) : _mm512_mul_ps(x, x));
            }
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        _mm512_storeu_ps(corr + 16 * g, QuarterSums(c[g]));
        _mm512_storeu_ps(norm + 16 * g, QuarterSums(n[g]));
    }
}

template <bool Contiguous, bool Squared, bool Energies = true>
void AnyGroups(int groups, const float* const* pos, const float* const* sq, const float* ref, int end,
               float* corr, float* norm)
{
    switch (groups) {
        case 0: break;
        case 1: Groups<1, Contiguous, Squared, Energies>(pos, sq, ref, end, corr, norm); break;
        case 2: Groups<2, Contiguous, Squared, Energies>(pos, sq, ref, end, corr, norm); break;
        case 3: Groups<3, Contiguous, Squared, Energies>(pos, sq, ref, end, corr, norm); break;
        default: Groups<4, Contiguous, Squared, Energies>(pos, sq, ref, end, corr, norm); break;
    }
}

}  // namespace

void Square(const float* begin, const float* end, float* squares)
{
    const long n = end - begin;
    long i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 x = _mm512_loadu_ps(begin + i);
        _mm512_storeu_ps(squares + i, _mm512_mul_ps(x, x));
    }
    for (; i < n; ++i) {
        squares[i] = begin[i] * begin[i];
    }
}

void Energies(const float* x, const float* r, int L, double* xr, double* xx, double* rr)
{
    __m512d a = _mm512_setzero_pd();
    __m512d b = _mm512_setzero_pd();
    __m512d c = _mm512_setzero_pd();
    int i = 0;
    for (; i + 8 <= L; i += 8) {
        const __m512d xd = _mm512_cvtps_pd(_mm256_loadu_ps(x + i));
        const __m512d rd = _mm512_cvtps_pd(_mm256_loadu_ps(r + i));
        a = _mm512_add_pd(a, _mm512_mul_pd(xd, rd));
        b = _mm512_add_pd(b, _mm512_mul_pd(xd, xd));
        c = _mm512_add_pd(c, _mm512_mul_pd(rd, rd));
    }
    alignas(64) double la[8];
    alignas(64) double lb[8];
    alignas(64) double lc[8];
    _mm512_store_pd(la, a);
    _mm512_store_pd(lb, b);
    _mm512_store_pd(lc, c);
    double sa = 0;
    double sb = 0;
    double sc = 0;
    for (int k = 0; k < 8; ++k) {
        sa += la[k];
        sb += lb[k];
        sc += lc[k];
    }
    for (; i < L; ++i) {
        sa += static_cast<double>(x[i]) * r[i];
        sb += static_cast<double>(x[i]) * x[i];
        sc += static_cast<double>(r[i]) * r[i];
    }
    *xr = sa;
    *xx = sb;
    *rr = sc;
}

void CrossCorr(const float* const* pos, int count, const float* ref, int L, const Span& span,
               const float* knownNorms, int known, double* corr, float* norms)
{
    const int end = L / 16 * 16;
    const int groups = (count + 3) / 4;
    // A short last group continues four values apart when those windows can be read (their
    // results are dropped), else repeats its first candidate.
    const float* all[16];
    for (int k = 0; k < 16; ++k) {
        all[k] = k < count ? pos[k] : ((k & ~3) < count ? pos[k & ~3] : pos[0]);
    }
    if (count % 4 != 0 && span.end != nullptr) {
        const int first = count & ~3;
        const float* p = pos[first];
        bool apart = p + 12 + end <= span.end;
        for (int k = first + 1; k < count; ++k) {
            apart = apart && pos[k] == p + 4 * (k - first);
        }
        for (int k = count; apart && k < first + 4; ++k) {
            all[k] = p + 4 * (k - first);
        }
    }
    // The leading groups whose candidates lie four values apart take the one-load path.
    int contiguous = 0;
    while (contiguous < groups) {
        const float* const* q = all + 4 * contiguous;
        if (q[1] != q[0] + 4 || q[2] != q[0] + 8 || q[3] != q[0] + 12) {
            break;
        }
        ++contiguous;
    }
    alignas(64) float c[64];
    alignas(64) float n[64];
    // Squares from the span's table where it covers the contiguous groups' windows.
    const float* sq[4] = {};
    bool squared = span.squares != nullptr;
    for (int g = 0; g < contiguous && squared; ++g) {
        const float* p = all[4 * g];
        squared = p >= span.begin && p + 12 + end <= span.end;
        sq[g] = squared ? span.squares + (p - span.begin) : nullptr;
    }
    // Leading contiguous groups whose energies are known sum correlations only.
    const int knownGroups = knownNorms != nullptr ? std::min(known / 4, contiguous) : 0;
    AnyGroups<true, false, false>(knownGroups, all, sq, ref, end, c, n);
    if (squared) {
        AnyGroups<true, true>(contiguous - knownGroups, all + 4 * knownGroups, sq + knownGroups, ref, end,
                              c + 16 * knownGroups, n + 16 * knownGroups);
    } else {
        AnyGroups<true, false>(contiguous - knownGroups, all + 4 * knownGroups, sq, ref, end,
                               c + 16 * knownGroups, n + 16 * knownGroups);
    }
    AnyGroups<false, false>(groups - contiguous, all + 4 * contiguous, sq, ref, end, c + 16 * contiguous,
                            n + 16 * contiguous);
    // Each candidate's sums (the first lane of its quarter), then in double, eight at a time:
    // corr / sqrt(norm), with a silent window's root energy read as 1.
    alignas(64) float cs[16];
    alignas(64) float ns[16];
    for (int k = 0; k < 16; ++k) {
        cs[k] = c[4 * k];
        ns[k] = k < 4 * knownGroups ? knownNorms[k] : n[4 * k];
    }
    for (int k = 0; k < count; ++k) {
        norms[k] = ns[k];
    }
    for (int k = 0; k < count; k += 8) {
        const __m512d nd = _mm512_cvtps_pd(_mm256_load_ps(ns + k));
        const __mmask8 silent = _mm512_cmp_pd_mask(nd, _mm512_set1_pd(1e-9), _CMP_LT_OQ);
        const __m512d root = _mm512_sqrt_pd(_mm512_mask_mov_pd(nd, silent, _mm512_set1_pd(1.0)));
        const __m512d r = _mm512_div_pd(_mm512_cvtps_pd(_mm256_load_ps(cs + k)), root);
        alignas(64) double out[8];
        _mm512_store_pd(out, r);
        for (int j = 0; j < 8 && k + j < count; ++j) {
            corr[k + j] = out[j];
        }
    }
}

}  // namespace wide
}  // namespace VAV

#endif
