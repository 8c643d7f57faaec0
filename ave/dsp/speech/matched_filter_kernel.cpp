/*
 * Predicts near samples from the far history with an adaptive filter and corrects the taps in
 * place, once in a plain loop and once with four SSE2 lanes. For each sample both forms gather the
 * prediction and the far energy, let StepFor turn the error into a limited step, and add that step
 * times the history to the taps, so each sample is predicted with the taps its predecessor left.
 * The caller owns history and taps. MatchedFilterHasSse2 says whether the vector form can run; a
 * build without SSE2 routes that entry to the plain loop.
 */
#include "ave/dsp/speech/matched_filter_kernel.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// e and the limited step of one sample.
float StepFor(const MatchedFilterPass& p, float y, float s, float x2, float& e, bool& update)
{
    e = std::clamp(y - s, -32768.0f, 32767.0f);
    // A weak far signal says little about the echo path, and a near sample close to full scale may
    // be clipped; neither may move the taps. The threshold also keeps x2 above zero for the
    // division below.
    update = x2 > p.excitationThreshold && y > -32000.0f && y < 32000.0f;
    if (!update) {
        return 0.0f;
    }
    float g = e / x2;
    // Caps the magnitude and keeps the sign: e = 6144 with x2 = 614400 gives 0.01, which a limit
    // of 1e-5 and smoothing 0.7 turn into a step of 7e-6.
    if (std::fabs(g) > p.stepLimit) {
        g *= p.stepLimit / std::fabs(g);
    }
    return p.smoothing * g;
}

}  // namespace

MatchedFilterResult MatchedFilterRunScalar(const MatchedFilterPass& p)
{
    MatchedFilterResult r{0.0f, false};
    int start = p.start;
    for (int i = 0; i < p.count; ++i) {
        float s = 0.0f;
        float x2 = 0.0f;
        int idx = start;
        for (int k = 0; k < kMatchedFilterTaps; ++k) {
            const float x = p.history[idx];
            s += p.taps[k] * x;
            x2 += x * x;
            idx = idx + 1 == p.historySize ? 0 : idx + 1;
        }
        float e = 0.0f;
        bool update = false;
        const float step = StepFor(p, p.y[i], s, x2, e, update);
        // Counted even when the taps are held, so the caller can still judge the fit.
        r.errorSum += e * e;
        if (update) {
            idx = start;
            for (int k = 0; k < kMatchedFilterTaps; ++k) {
                p.taps[k] += step * p.history[idx];
                idx = idx + 1 == p.historySize ? 0 : idx + 1;
            }
            r.updated = true;
        }
        // One index down is one sample newer, which keeps pace with the next y.
        start = start == 0 ? p.historySize - 1 : start - 1;
    }
    return r;
}

#if defined(__SSE2__)

namespace {

float HorizontalSum(__m128 v)
{
    alignas(16) float f[4];
    _mm_store_ps(f, v);
    return (f[0] + f[1]) + (f[2] + f[3]);
}

}  // namespace

MatchedFilterResult MatchedFilterRunSse2(const MatchedFilterPass& p)
{
    MatchedFilterResult r{0.0f, false};
    int start = p.start;
    for (int i = 0; i < p.count; ++i) {
        // The taps run over the history in at most two contiguous pieces.
        const int first = std::min(kMatchedFilterTaps, p.historySize - start);
        const int pieces[2][3] = {{start, 0, first}, {0, first, kMatchedFilterTaps - first}};
        __m128 sv = _mm_setzero_ps();
        __m128 xv = _mm_setzero_ps();
        float s = 0.0f;
        float x2 = 0.0f;
        for (const auto& piece : pieces) {
            const float* x = p.history + piece[0];
            const float* h = p.taps + piece[1];
            const int len = piece[2];
            int k = 0;
            for (; k + 4 <= len; k += 4) {
                const __m128 xs = _mm_loadu_ps(x + k);
                sv = _mm_add_ps(sv, _mm_mul_ps(_mm_loadu_ps(h + k), xs));
                xv = _mm_add_ps(xv, _mm_mul_ps(xs, xs));
            }
            // Either piece can end in up to three taps that fill no vector, so they are summed
            // apart.
            for (; k < len; ++k) {
                s += h[k] * x[k];
                x2 += x[k] * x[k];
            }
        }
        s += HorizontalSum(sv);
        x2 += HorizontalSum(xv);
        float e = 0.0f;
        bool update = false;
        const float step = StepFor(p, p.y[i], s, x2, e, update);
        r.errorSum += e * e;
        if (update) {
            const __m128 g = _mm_set1_ps(step);
            for (const auto& piece : pieces) {
                const float* x = p.history + piece[0];
                float* h = p.taps + piece[1];
                const int len = piece[2];
                int k = 0;
                for (; k + 4 <= len; k += 4) {
                    _mm_storeu_ps(h + k, _mm_add_ps(_mm_loadu_ps(h + k), _mm_mul_ps(g, _mm_loadu_ps(x + k))));
                }
                for (; k < len; ++k) {
                    h[k] += step * x[k];
                }
            }
            r.updated = true;
        }
        start = start == 0 ? p.historySize - 1 : start - 1;
    }
    return r;
}

bool MatchedFilterHasSse2()
{
    return __builtin_cpu_supports("sse2");
}

#else

MatchedFilterResult MatchedFilterRunSse2(const MatchedFilterPass& p)
{
    return MatchedFilterRunScalar(p);
}

bool MatchedFilterHasSse2()
{
    return false;
}

#endif
