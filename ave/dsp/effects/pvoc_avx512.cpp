#include "ave/dsp/effects/pvoc_avx512.h"

#include "ave/framework/wide_lanes.h"

#if defined(QEP_WIDE_LANES)
#include <immintrin.h>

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
// lane a chain of its own, so that the additions overlap.
template <int D>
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
            const __m512 a = _mm512_mul_ps(wv, xv);
            sxy[r] = _mm512_add_ps(sxy[r], _mm512_mul_ps(xv, wyv));
            sxx[r] = _mm512_add_ps(sxx[r], _mm512_mul_ps(a, a));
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
            xx[4 * k + j] = lanesXx[r][4 * q + j];
        }
    }
}

}  // namespace

void LagSumsLanes(const float* x, const float* w, const float* wy, int n, int d, float* xy, float* xx)
{
    switch (d) {
        case 1: Sums<1>(x, w, wy, n, xy, xx); break;
        case 2: Sums<2>(x, w, wy, n, xy, xx); break;
        default: Sums<4>(x, w, wy, n, xy, xx); break;
    }
}

}  // namespace wide
}  // namespace VAV

#endif
