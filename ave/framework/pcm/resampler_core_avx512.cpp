#include "ave/framework/pcm/resampler_core_avx512.h"

#include "ave/framework/pcm/resampler_core.h"
#include "ave/framework/wide_lanes.h"

#if defined(QEP_WIDE_LANES)
#include "ave/framework/wide_intrinsics.h"

namespace VAV {
namespace wide {
namespace {

// Per lane (x * c) >> 16 with c a 16-bit value, as the scalar Smulwb: the 48-bit products of
// the even and the odd lanes, each lane's bits 16..47 put back in place.
inline __m512i MulW(__m512i x, __m512i c)
{
    const __m512i even = _mm512_srli_epi64(_mm512_mul_epi32(x, c), 16);
    const __m512i odd =
        _mm512_slli_epi64(_mm512_mul_epi32(_mm512_srli_epi64(x, 32), _mm512_srli_epi64(c, 32)), 16);
    return _mm512_mask_blend_epi32(0xAAAA, even, odd);
}

inline __m512i Lanes()
{
    return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Sixteen outputs' first window values sit at s + rel. Reach 1: all within 32 values of s,
// taken from two plain loads; reach 2: within 48, from three.
template <int Reach>
inline __m512i Fetch(const int32_t* s, __m512i rel, int j)
{
    const __m512i v =
        _mm512_permutex2var_epi32(_mm512_loadu_si512(s + j), rel, _mm512_loadu_si512(s + j + 16));
    if (Reach == 1) {
        return v;
    }
    const __m512i far = _mm512_permutexvar_epi32(rel, _mm512_loadu_si512(s + j + 32));
    return _mm512_mask_mov_epi32(v, _mm512_cmpge_epi32_mask(rel, _mm512_set1_epi32(32)), far);
}

// The same over 16-bit values, reach 0 or 1.
template <int Reach>
inline __m512i Fetch(const int16_t* s, __m512i rel, int j)
{
    if (Reach != 0) {
        const __m512i lo = _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j)));
        const __m512i hi =
            _mm512_cvtepi16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j + 16)));
        return _mm512_permutex2var_epi32(lo, rel, hi);
    }
    // Two values per lane, the first kept and sign-extended.
    const __m512i pair = _mm512_i32gather_epi32(_mm512_add_epi32(rel, _mm512_set1_epi32(j)), s, 2);
    return _mm512_srai_epi32(_mm512_slli_epi32(pair, 16), 16);
}

// Sat16(RshiftRound(r, shift)) of each lane, stored.
template <int Shift>
inline void Store(int16_t* out, __m512i r)
{
    const __m512i y =
        _mm512_srai_epi32(_mm512_add_epi32(_mm512_srai_epi32(r, Shift - 1), _mm512_set1_epi32(1)), 1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtsepi32_epi16(y));
}

template <int Reach>
__m512i DownFirGroup(const int32_t* s, __m512i rel, __m512i pos, int fracs, const __m512i* c0,
                     const __m512i* c1)
{
    __m512i r = _mm512_setzero_si512();
    if (fracs == 1) {
        for (int j = 0; j < 6; ++j) {
            r = _mm512_add_epi32(
                r, MulW(_mm512_add_epi32(Fetch<Reach>(s, rel, j), Fetch<Reach>(s, rel, 11 - j)), c0[j]));
        }
        return r;
    }
    const __m512i ph = _mm512_srai_epi32(
        _mm512_mullo_epi32(_mm512_and_si512(pos, _mm512_set1_epi32(0xFFFF)), _mm512_set1_epi32(fracs)), 16);
    for (int j = 0; j < 6; ++j) {
        r = _mm512_add_epi32(r, MulW(Fetch<Reach>(s, rel, j), _mm512_permutexvar_epi32(ph, c0[j])));
        r = _mm512_add_epi32(r, MulW(Fetch<Reach>(s, rel, 11 - j), _mm512_permutexvar_epi32(ph, c1[j])));
    }
    return r;
}

// The interpolation table for one gather per tap pair: entry t of pair j holds row t's tap j in
// its low half and row 143 - t's tap j (the mirrored tap 5 - j) in its high half.
struct InterpTable {
    int32_t pair[3][144];
};

const InterpTable& Table()
{
    static const InterpTable table = [] {
        InterpTable t{};
        for (int j = 0; j < 3; ++j) {
            for (int k = 0; k < 144; ++k) {
                const uint32_t lo = static_cast<uint16_t>(kResamplerInterpTable[k][j]);
                const uint32_t hi = static_cast<uint16_t>(kResamplerInterpTable[143 - k][j]);
                t.pair[j][k] = static_cast<int32_t>(lo | hi << 16);
            }
        }
        return t;
    }();
    return table;
}

template <int Reach>
__m512i InterpGroup(const int16_t* s, __m512i rel, __m512i pos, const InterpTable& table)
{
    const __m512i t = _mm512_srai_epi32(
        _mm512_mullo_epi32(_mm512_and_si512(pos, _mm512_set1_epi32(0xFFFF)), _mm512_set1_epi32(144)), 16);
    // Six products of 16-bit values summed with wrap-around: the low 32 bits of the scalar
    // loop's 64-bit sum.
    __m512i r = _mm512_setzero_si512();
    for (int j = 0; j < 3; ++j) {
        const __m512i ab = _mm512_i32gather_epi32(t, table.pair[j], 4);
        const __m512i a = _mm512_srai_epi32(_mm512_slli_epi32(ab, 16), 16);
        const __m512i b = _mm512_srai_epi32(ab, 16);
        r = _mm512_add_epi32(r, _mm512_mullo_epi32(Fetch<Reach>(s, rel, j), a));
        r = _mm512_add_epi32(r, _mm512_mullo_epi32(Fetch<Reach>(s, rel, 5 - j), b));
    }
    return r;
}

// Where sixteen outputs from position p (Q16, stepping by step) read: their positions, the first
// input value any of them reads, each one's offset from it and the span they cover.
struct Group {
    Group(int32_t p, int32_t step, __m512i offsets)
        : pos(_mm512_add_epi32(_mm512_set1_epi32(p), offsets)),
          first(p >> 16),
          rel(_mm512_sub_epi32(_mm512_srai_epi32(pos, 16), _mm512_set1_epi32(first))),
          span(((p + 15 * step) >> 16) - first)
    {}
    __m512i pos;
    int32_t first;
    __m512i rel;
    int32_t span;
};

}  // namespace

int DownFirLanes(const int32_t* work, int32_t origin, int32_t p, int32_t step, int count, int fracs,
                 const int16_t* fir, int16_t* out)
{
    // Coefficients per tap: fracs == 1 one value; otherwise lane q holds phase q's (c0) and
    // the mirrored phase's (c1), picked per output.
    __m512i c0[6];
    __m512i c1[6];
    for (int j = 0; j < 6; ++j) {
        alignas(64) int32_t a[16] = {};
        alignas(64) int32_t b[16] = {};
        for (int q = 0; q < fracs; ++q) {
            a[q] = fir[6 * q + j];
            b[q] = fir[6 * (fracs - 1 - q) + j];
        }
        c0[j] = fracs == 1 ? _mm512_set1_epi32(fir[j]) : _mm512_load_si512(a);
        c1[j] = _mm512_load_si512(b);
    }
    const __m512i offsets = _mm512_mullo_epi32(Lanes(), _mm512_set1_epi32(step));
    int done = 0;
    for (; done + 16 <= count; done += 16, p += 16 * step) {
        const Group g(p, step, offsets);
        if (g.span >= 48) {
            break;  // steps above three input values: none of the stage's ratios
        }
        const int32_t* s = work + (g.first - origin);
        const __m512i r = g.span < 32 ? DownFirGroup<1>(s, g.rel, g.pos, fracs, c0, c1)
                                      : DownFirGroup<2>(s, g.rel, g.pos, fracs, c0, c1);
        Store<6>(out + done, r);
    }
    return done;
}

int InterpLanes(const int16_t* work, int32_t origin, int32_t p, int32_t step, int count, int16_t* out)
{
    const InterpTable& table = Table();
    const __m512i offsets = _mm512_mullo_epi32(Lanes(), _mm512_set1_epi32(step));
    int done = 0;
    for (; done + 16 <= count; done += 16, p += 16 * step) {
        const Group g(p, step, offsets);
        const int16_t* s = work + (g.first - origin);
        const __m512i r =
            g.span < 32 ? InterpGroup<1>(s, g.rel, g.pos, table) : InterpGroup<0>(s, g.rel, g.pos, table);
        Store<15>(out + done, r);
    }
    return done;
}

}  // namespace wide
}  // namespace VAV

#endif
