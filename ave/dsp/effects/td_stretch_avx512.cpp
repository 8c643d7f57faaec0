#include "ave/dsp/effects/td_stretch_avx512.h"

#include "ave/framework/wide_lanes.h"

#if defined(QEP_WIDE_LANES)
#include <immintrin.h>

namespace VAV {
namespace wide {
namespace {

// Four aligned values in each quarter. (The masked form: GCC 12 warns on the plain broadcast's
// undefined source.)
inline __m512 Quarters(const float* p)
{
    return _mm512_maskz_broadcast_f32x4(static_cast<__mmask16>(0xffff), _mm_load_ps(p));
}

// G groups of four candidates, each group's candidates in the four 128-bit quarters of one
// register: with Contiguous (candidates four values apart, the quick search's first pass over mono
// input) one load fills it, otherwise four loads are put together. The groups run side by side so
// that the additions, each lane a chain of its own, overlap.
template <int G, bool Contiguous>
void Groups(const float* const* pos, const float* ref, int end, float* corr, float* norm)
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
            n[g] = _mm512_add_ps(n[g], _mm512_mul_ps(x, x));
        }
    }
#pragma GCC unroll 4
    for (int g = 0; g < G; ++g) {
        _mm512_storeu_ps(corr + 16 * g, c[g]);
        _mm512_storeu_ps(norm + 16 * g, n[g]);
    }
}

template <bool Contiguous>
void AnyGroups(int groups, const float* const* pos, const float* ref, int end, float* corr, float* norm)
{
    switch (groups) {
        case 0: break;
        case 1: Groups<1, Contiguous>(pos, ref, end, corr, norm); break;
        case 2: Groups<2, Contiguous>(pos, ref, end, corr, norm); break;
        case 3: Groups<3, Contiguous>(pos, ref, end, corr, norm); break;
        default: Groups<4, Contiguous>(pos, ref, end, corr, norm); break;
    }
}

}  // namespace

void CrossCorrLanes(const float* const* pos, int count, const float* ref, int L, float* corr, float* norm)
{
    // A short last group repeats its first candidate, so nothing past a candidate is read.
    const float* all[16];
    for (int k = 0; k < 16; ++k) {
        all[k] = k < count ? pos[k] : ((k & ~3) < count ? pos[k & ~3] : pos[0]);
    }
    const int groups = (count + 3) / 4;
    // The leading groups whose candidates lie four values apart take the one-load path.
    int contiguous = 0;
    while (contiguous < groups) {
        const float* const* q = all + 4 * contiguous;
        if (q[1] != q[0] + 4 || q[2] != q[0] + 8 || q[3] != q[0] + 12) {
            break;
        }
        ++contiguous;
    }
    const int end = L / 16 * 16;
    AnyGroups<true>(contiguous, all, ref, end, corr, norm);
    AnyGroups<false>(groups - contiguous, all + 4 * contiguous, ref, end, corr + 16 * contiguous,
                     norm + 16 * contiguous);
}

}  // namespace wide
}  // namespace VAV

#endif
