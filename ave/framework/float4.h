// Four float lanes for the filter and correlation kernels: SSE on x86, NEON on ARM, and a plain
// array elsewhere (or with QEP_FLOAT4_PORTABLE defined, to check that path on any machine).
// Only what the kernels use; Load wants 16-byte aligned data, LoadU any. Each operation rounds lane by lane like its scalar counterpart, so
// the paths differ at most where a compiler fuses a multiply and an add (ARM). Comparisons give a
// Mask per path; Select, Bits, And and Or are the only things done with one.
#pragma once

#include <cstdint>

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
// Four 16-bit samples as floats, and four lanes within the 16-bit range back, each toward zero as
// static_cast<int16_t> gives it.
inline Vec LoadInt16(const int16_t* p)
{
    const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
}
inline void StoreInt16(int16_t* p, Vec a)
{
    const __m128i v = _mm_cvttps_epi32(a);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v, v));
}

// Lane masks: all bits set where a comparison holds. Select takes a where the mask is set, else b.
using Mask = __m128;
inline Mask Gt(Vec a, Vec b)
{
    return _mm_cmpgt_ps(a, b);
}
inline Mask Lt(Vec a, Vec b)
{
    return _mm_cmplt_ps(a, b);
}
inline Mask Le(Vec a, Vec b)
{
    return _mm_cmple_ps(a, b);
}
inline Mask Or(Mask a, Mask b)
{
    return _mm_or_ps(a, b);
}
inline Mask And(Mask a, Mask b)
{
    return _mm_and_ps(a, b);
}
// Lane i's truth as bit i.
inline int Bits(Mask m)
{
    return _mm_movemask_ps(m);
}
inline Vec Select(Mask m, Vec a, Vec b)
{
    return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b));
}
inline Vec Abs(Vec a)
{
    return _mm_andnot_ps(_mm_set1_ps(-0.0f), a);
}
inline Vec Neg(Vec a)
{
    return _mm_xor_ps(_mm_set1_ps(-0.0f), a);
}
// std::ceil: below 2^23 in magnitude through a truncation to integer, above that already whole;
// a result of zero takes the sign of a, as std::ceil gives -0 for -1 < a <= -0.
inline Vec Ceil(Vec a)
{
    const Vec t = _mm_cvtepi32_ps(_mm_cvttps_epi32(a));
    const Vec up = Select(_mm_cmplt_ps(t, a), _mm_add_ps(t, _mm_set1_ps(1.0f)), t);
    const Vec signedUp = _mm_or_ps(up, _mm_and_ps(a, _mm_set1_ps(-0.0f)));
    return Select(_mm_cmplt_ps(Abs(a), _mm_set1_ps(8388608.0f)), signedUp, a);
}
// Four interleaved pairs from p as the vector of their first and the vector of their second
// members (the real and imaginary parts of four complex values), and back.
inline void LoadPairs(const float* p, Vec* first, Vec* second)
{
    const Vec a = _mm_loadu_ps(p);
    const Vec b = _mm_loadu_ps(p + 4);
    *first = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
    *second = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}
inline void StorePairs(float* p, Vec first, Vec second)
{
    _mm_storeu_ps(p, _mm_unpacklo_ps(first, second));
    _mm_storeu_ps(p + 4, _mm_unpackhi_ps(first, second));
}
// The lanes in reverse order.
inline Vec Reverse(Vec a)
{
    return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 1, 2, 3));
}
// Rows a, b, c, d become the columns.
inline void Transpose(Vec* a, Vec* b, Vec* c, Vec* d)
{
    _MM_TRANSPOSE4_PS(*a, *b, *c, *d);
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
inline Vec LoadInt16(const int16_t* p)
{
    return vcvtq_f32_s32(vmovl_s16(vld1_s16(p)));
}
inline void StoreInt16(int16_t* p, Vec a)
{
    vst1_s16(p, vmovn_s32(vcvtq_s32_f32(a)));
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

using Mask = uint32x4_t;
inline Mask Gt(Vec a, Vec b)
{
    return vcgtq_f32(a, b);
}
inline Mask Lt(Vec a, Vec b)
{
    return vcltq_f32(a, b);
}
inline Mask Le(Vec a, Vec b)
{
    return vcleq_f32(a, b);
}
inline Mask Or(Mask a, Mask b)
{
    return vorrq_u32(a, b);
}
inline Mask And(Mask a, Mask b)
{
    return vandq_u32(a, b);
}
inline int Bits(Mask m)
{
    uint32_t x[4];
    vst1q_u32(x, m);
    return static_cast<int>((x[0] & 1u) | (x[1] & 2u) | (x[2] & 4u) | (x[3] & 8u));
}
inline Vec Select(Mask m, Vec a, Vec b)
{
    return vbslq_f32(m, a, b);
}
inline Vec Abs(Vec a)
{
    return vabsq_f32(a);
}
inline Vec Neg(Vec a)
{
    return vnegq_f32(a);
}
#if defined(__aarch64__)
inline Vec Ceil(Vec a)
{
    return vrndpq_f32(a);
}
#else
inline Vec Ceil(Vec a)
{
    float x[4];
    vst1q_f32(x, a);
    for (float& v : x) v = __builtin_ceilf(v);
    return vld1q_f32(x);
}
#endif
inline void LoadPairs(const float* p, Vec* first, Vec* second)
{
    const float32x4x2_t v = vld2q_f32(p);
    *first = v.val[0];
    *second = v.val[1];
}
inline void StorePairs(float* p, Vec first, Vec second)
{
    float32x4x2_t v;
    v.val[0] = first;
    v.val[1] = second;
    vst2q_f32(p, v);
}
inline Vec Reverse(Vec a)
{
    const Vec r = vrev64q_f32(a);
    return vcombine_f32(vget_high_f32(r), vget_low_f32(r));
}
inline void Transpose(Vec* a, Vec* b, Vec* c, Vec* d)
{
    const float32x4x2_t ab = vtrnq_f32(*a, *b);
    const float32x4x2_t cd = vtrnq_f32(*c, *d);
    *a = vcombine_f32(vget_low_f32(ab.val[0]), vget_low_f32(cd.val[0]));
    *b = vcombine_f32(vget_low_f32(ab.val[1]), vget_low_f32(cd.val[1]));
    *c = vcombine_f32(vget_high_f32(ab.val[0]), vget_high_f32(cd.val[0]));
    *d = vcombine_f32(vget_high_f32(ab.val[1]), vget_high_f32(cd.val[1]));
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
inline Vec LoadInt16(const int16_t* p)
{
    return Vec{{static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2]),
                static_cast<float>(p[3])}};
}
inline void StoreInt16(int16_t* p, Vec a)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<int16_t>(a.v[i]);
    }
}

struct Mask {
    bool m[4];
};
inline Mask Gt(Vec a, Vec b)
{
    return Mask{{a.v[0] > b.v[0], a.v[1] > b.v[1], a.v[2] > b.v[2], a.v[3] > b.v[3]}};
}
inline Mask Lt(Vec a, Vec b)
{
    return Gt(b, a);
}
inline Mask Le(Vec a, Vec b)
{
    return Mask{{a.v[0] <= b.v[0], a.v[1] <= b.v[1], a.v[2] <= b.v[2], a.v[3] <= b.v[3]}};
}
inline Mask Or(Mask a, Mask b)
{
    return Mask{{a.m[0] || b.m[0], a.m[1] || b.m[1], a.m[2] || b.m[2], a.m[3] || b.m[3]}};
}
inline Mask And(Mask a, Mask b)
{
    return Mask{{a.m[0] && b.m[0], a.m[1] && b.m[1], a.m[2] && b.m[2], a.m[3] && b.m[3]}};
}
inline int Bits(Mask m)
{
    return (m.m[0] ? 1 : 0) | (m.m[1] ? 2 : 0) | (m.m[2] ? 4 : 0) | (m.m[3] ? 8 : 0);
}
inline Vec Select(Mask m, Vec a, Vec b)
{
    Vec r;
    for (int i = 0; i < 4; ++i) r.v[i] = m.m[i] ? a.v[i] : b.v[i];
    return r;
}
inline Vec Abs(Vec a)
{
    for (float& v : a.v) v = __builtin_fabsf(v);
    return a;
}
inline Vec Neg(Vec a)
{
    for (float& v : a.v) v = -v;
    return a;
}
inline Vec Ceil(Vec a)
{
    for (float& v : a.v) v = __builtin_ceilf(v);
    return a;
}
inline void LoadPairs(const float* p, Vec* first, Vec* second)
{
    for (int i = 0; i < 4; ++i) {
        first->v[i] = p[2 * i];
        second->v[i] = p[2 * i + 1];
    }
}
inline void StorePairs(float* p, Vec first, Vec second)
{
    for (int i = 0; i < 4; ++i) {
        p[2 * i] = first.v[i];
        p[2 * i + 1] = second.v[i];
    }
}
inline Vec Reverse(Vec a)
{
    return Vec{{a.v[3], a.v[2], a.v[1], a.v[0]}};
}
inline void Transpose(Vec* a, Vec* b, Vec* c, Vec* d)
{
    const Vec r[4] = {*a, *b, *c, *d};
    for (int i = 0; i < 4; ++i) {
        a->v[i] = r[i].v[0];
        b->v[i] = r[i].v[1];
        c->v[i] = r[i].v[2];
        d->v[i] = r[i].v[3];
    }
}

}  // namespace portable
#endif

}  // namespace f4
}  // namespace VAV
