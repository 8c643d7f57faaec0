// Four float lanes for the filter and correlation kernels: SSE on x86, NEON on ARM, and a plain
// array elsewhere (or with QEP_FLOAT4_PORTABLE defined, to check that path on any machine).
// Only what the kernels use; Load wants 16-byte aligned data, LoadU any. Each operation rounds lane by lane like its scalar counterpart, so
// the paths differ at most where a compiler fuses a multiply and an add (ARM).
#pragma once

#if !defined(QEP_FLOAT4_PORTABLE) && defined(__SSE2__)
#include <emmintrin.h>
#define QEP_FLOAT4_SSE 1
#elif !defined(QEP_FLOAT4_PORTABLE) && defined(__ARM_NEON)
#include <arm_neon.h>
#define QEP_FLOAT4_NEON 1
#endif

namespace VAV {
namespace f4 {
// Each path in a namespace of its own, so objects built with different paths never share a definition.
#if defined(QEP_FLOAT4_SSE)
inline namespace sse {

using Vec = __m128;
constexpr const char* kKind = "sse";

inline Vec Zero()
{
    return _mm_setzero_ps();
}
inline Vec Load(const float* p)
{
    return _mm_load_ps(p);
}
inline Vec LoadU(const float* p)
{
    return _mm_loadu_ps(p);
}
inline void StoreU(float* p, Vec v)
{
    _mm_storeu_ps(p, v);
}
inline Vec Add(Vec a, Vec b)
{
    return _mm_add_ps(a, b);
}
inline Vec Mul(Vec a, Vec b)
{
    return _mm_mul_ps(a, b);
}
inline Vec Set(float x)
{
    return _mm_set1_ps(x);
}
inline Vec Sub(Vec a, Vec b)
{
    return _mm_sub_ps(a, b);
}
inline Vec Div(Vec a, Vec b)
{
    return _mm_div_ps(a, b);
}
inline Vec Sqrt(Vec a)
{
    return _mm_sqrt_ps(a);
}
// min(hi, max(lo, a)) as std::min and std::max give it lane by lane (a NaN lane gives lo).
inline Vec Clamp(Vec a, Vec lo, Vec hi)
{
    return _mm_min_ps(_mm_max_ps(a, lo), hi);
}
// Toward zero, as std::trunc (the sign of a zero kept), for lanes within the int32 range.
inline Vec Trunc(Vec a)
{
    const __m128 sign = _mm_and_ps(a, _mm_set1_ps(-0.0f));
    return _mm_or_ps(_mm_cvtepi32_ps(_mm_cvttps_epi32(a)), sign);
}
// Four interleaved pairs (x0 y0 x1 y1, x2 y2 x3 y3) to x0..x3 and y0..y3, and back.
inline void Deinterleave(Vec lo, Vec hi, Vec& x, Vec& y)
{
    x = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    y = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}
inline void Interleave(Vec x, Vec y, Vec& lo, Vec& hi)
{
    lo = _mm_unpacklo_ps(x, y);
    hi = _mm_unpackhi_ps(x, y);
}

}  // namespace sse
#elif defined(QEP_FLOAT4_NEON)
inline namespace neon {

using Vec = float32x4_t;
constexpr const char* kKind = "neon";

inline Vec Zero()
{
    return vdupq_n_f32(0.0f);
}
inline Vec Load(const float* p)
{
    return vld1q_f32(p);
}
inline Vec LoadU(const float* p)
{
    return vld1q_f32(p);
}
inline void StoreU(float* p, Vec v)
{
    vst1q_f32(p, v);
}
inline Vec Add(Vec a, Vec b)
{
    return vaddq_f32(a, b);
}
inline Vec Mul(Vec a, Vec b)
{
    return vmulq_f32(a, b);
}
inline Vec Set(float x)
{
    return vdupq_n_f32(x);
}
inline Vec Sub(Vec a, Vec b)
{
    return vsubq_f32(a, b);
}
#if defined(__aarch64__)
inline Vec Div(Vec a, Vec b)
{
    return vdivq_f32(a, b);
}
inline Vec Sqrt(Vec a)
{
    return vsqrtq_f32(a);
}
#else
// 32-bit NEON has neither: lane by lane, correctly rounded as on the other paths.
inline Vec Div(Vec a, Vec b)
{
    float x[4];
    float y[4];
    vst1q_f32(x, a);
    vst1q_f32(y, b);
    for (int i = 0; i < 4; ++i) x[i] /= y[i];
    return vld1q_f32(x);
}
inline Vec Sqrt(Vec a)
{
    float x[4];
    vst1q_f32(x, a);
    for (float& v : x) v = __builtin_sqrtf(v);
    return vld1q_f32(x);
}
#endif
inline Vec Clamp(Vec a, Vec lo, Vec hi)
{
    const Vec m = vbslq_f32(vcltq_f32(lo, a), a, lo);
    return vbslq_f32(vcltq_f32(m, hi), m, hi);
}
#if defined(__aarch64__)
inline Vec Trunc(Vec a)
{
    return vrndq_f32(a);
}
#else
inline Vec Trunc(Vec a)
{
    const uint32x4_t sign = vandq_u32(vreinterpretq_u32_f32(a), vdupq_n_u32(0x80000000u));
    const Vec t = vcvtq_f32_s32(vcvtq_s32_f32(a));
    return vreinterpretq_f32_u32(vorrq_u32(vreinterpretq_u32_f32(t), sign));
}
#endif
inline void Deinterleave(Vec lo, Vec hi, Vec& x, Vec& y)
{
    const float32x4x2_t u = vuzpq_f32(lo, hi);
    x = u.val[0];
    y = u.val[1];
}
inline void Interleave(Vec x, Vec y, Vec& lo, Vec& hi)
{
    const float32x4x2_t z = vzipq_f32(x, y);
    lo = z.val[0];
    hi = z.val[1];
}

}  // namespace neon
#else
inline namespace portable {

struct Vec {
    float v[4];
};
constexpr const char* kKind = "portable";

inline Vec Zero()
{
    return Vec{{0.0f, 0.0f, 0.0f, 0.0f}};
}
inline Vec LoadU(const float* p)
{
    return Vec{{p[0], p[1], p[2], p[3]}};
}
inline Vec Load(const float* p)
{
    return LoadU(p);
}
inline void StoreU(float* p, Vec a)
{
    for (int i = 0; i < 4; ++i) p[i] = a.v[i];
}
inline Vec Add(Vec a, Vec b)
{
    return Vec{{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}};
}
inline Vec Mul(Vec a, Vec b)
{
    return Vec{{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}};
}
inline Vec Set(float x)
{
    return Vec{{x, x, x, x}};
}
inline Vec Sub(Vec a, Vec b)
{
    return Vec{{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}};
}
inline Vec Div(Vec a, Vec b)
{
    return Vec{{a.v[0] / b.v[0], a.v[1] / b.v[1], a.v[2] / b.v[2], a.v[3] / b.v[3]}};
}
inline Vec Sqrt(Vec a)
{
    return Vec{
        {__builtin_sqrtf(a.v[0]), __builtin_sqrtf(a.v[1]), __builtin_sqrtf(a.v[2]), __builtin_sqrtf(a.v[3])}};
}
inline Vec Clamp(Vec a, Vec lo, Vec hi)
{
    Vec r;
    for (int i = 0; i < 4; ++i) {
        const float m = lo.v[i] < a.v[i] ? a.v[i] : lo.v[i];
        r.v[i] = m < hi.v[i] ? m : hi.v[i];
    }
    return r;
}
inline Vec Trunc(Vec a)
{
    return Vec{{__builtin_truncf(a.v[0]), __builtin_truncf(a.v[1]), __builtin_truncf(a.v[2]),
                __builtin_truncf(a.v[3])}};
}
inline void Deinterleave(Vec lo, Vec hi, Vec& x, Vec& y)
{
    x = Vec{{lo.v[0], lo.v[2], hi.v[0], hi.v[2]}};
    y = Vec{{lo.v[1], lo.v[3], hi.v[1], hi.v[3]}};
}
inline void Interleave(Vec x, Vec y, Vec& lo, Vec& hi)
{
    lo = Vec{{x.v[0], y.v[0], x.v[1], y.v[1]}};
    hi = Vec{{x.v[2], y.v[2], x.v[3], y.v[3]}};
}

}  // namespace portable
#endif

}  // namespace f4
}  // namespace VAV
