// Yin pitch detector: direct difference function, cumulative-mean normalisation, dip scan,
// trend check against the last four lags and a preference for 80..640 Hz.
#include "ave/dsp/effects/yin.h"

#include <algorithm>
#include <cmath>

#include "ave/framework/ave_log.h"
#include "ave/framework/handle_owner.h"
#include "ave/framework/pcm/fft.h"

namespace VAV {

struct YinDifference {
    int32_t minLag = 0;
    int32_t maxLag = 0;
    int32_t history[4] = {0, 0, 0, 0};  // newest first; zero until four lags are stored
    int32_t halfFrame = 0;
    HandleOwner<FftWorkspace, FFT_Free> fft;
    std::vector<float> work;  // d[] then v[], W floats
};

namespace {

constexpr int kFirstLag = 4;
constexpr float kStartValue = 1000.0f;
constexpr float kDipLimit = 0.6f;
constexpr float kPreference = 0.8f;

}  // namespace

Yin::Yin() = default;

Yin::~Yin() = default;

int Yin::Configure(int newFrameSize, int newSampleRate, float newThreshold)
{
    // The scan starts at lag 4 and reads v[4], so fewer than 5 lags cannot be examined.
    if (newFrameSize < 10 || newSampleRate <= 0) {
        AveLogLevel(kAveLogError, "[ERROR] Yin -- bad config framesize:%d, SR:%d\n", newFrameSize,
                    newSampleRate);
        return -1;
    }
    const int32_t w = newFrameSize / 2;
    if (engine == nullptr || engine->halfFrame != w) {
        engine.reset();
        engine = std::make_unique<YinDifference>();
        engine->minLag = newSampleRate / 640;
        engine->maxLag = newSampleRate / 80;
        engine->halfFrame = w;
        engine->work.assign(static_cast<size_t>(w), 0.0f);
        // The transform is never used (the difference is computed directly); the workspace is
        // still set up for 2W points, which refuses the 30 ms sizes and logs it.
        engine->fft = MakeHandle<FFT_Free>(FFT_Create);
        if (engine->fft != nullptr) {
            FFT_Init(engine->fft.get(), 2 * w, 1);
        }
    }
    frameSize = newFrameSize;
    sampleRate = newSampleRate;
    threshold = newThreshold;
    halfFrame = w;
    useFft = false;
    return 0;
}

YinResult Yin::Detect(const float* frame)
{
    YinResult result;
    if (engine == nullptr || frame == nullptr) {
        return result;
    }
    const int w = engine->halfFrame;
    float* v = engine->work.data();

    // Difference function, window of W pairs centred for every lag.
    v[0] = 0.0f;
    for (int t = 1; t < w; ++t) {
        const int s = w / 2 - t / 2;
        float sum = 0.0f;
        for (int j = s; j < s + w; ++j) {
            const float diff = frame[j + t] - frame[j];
            sum += diff * diff;
        }
        v[t] = sum;
    }
    // Cumulative-mean normalisation in place.
    v[0] = 1.0f;
    float total = 0.0f;
    for (int t = 1; t < w; ++t) {
        total += v[t];
        v[t] = total == 0.0f ? 1.0f : v[t] * (static_cast<float>(t) / total);
    }

    // Phase 1: scan for the first dip, tracking the falling minimum (c) and a distant best (a).
    int c = kFirstLag, a = kFirstLag;
    float vc = kStartValue, va = kStartValue;
    for (int t = kFirstLag; t < w; ++t) {
        if (v[t] < threshold) {
            while (t + 1 < w && v[t + 1] < v[t]) {
                ++t;
            }
            a = c = t;
            va = vc = v[t];
            result.voiced = 1;
            break;
        }
        const int g = std::max(20, static_cast<int>(0.1f * static_cast<float>(t)));
        if (v[t] < vc) {
            if (std::abs(t - c) >= g) {
                a = c;
                va = vc;
            }
            c = t;
            vc = v[t];
        } else if (v[t] < va && std::abs(t - c) >= g) {
            a = t;
            va = v[t];
        }
    }

    // Phase 2: trend check against the history. With an empty history the ratio is undefined
    // (NaN) and rule 1 takes the track lag.
    int32_t* h = engine->history;
    const float mean = static_cast<float>(h[0] + h[1] + h[2] + h[3]) / 4.0f;
    const float ratio = static_cast<float>(h[0]) / mean;
    const float p = static_cast<float>(h[0]) * ratio;
    // P is NaN with an empty history; never convert it to an integer.
    const float tol = std::isfinite(p) ? static_cast<float>(std::max(2, static_cast<int>(0.15f * p))) : 2.0f;
    auto near = [&](float lag, bool strict) {
        const float dist = std::fabs(p - lag);
        return strict ? dist < tol : dist <= tol;
    };
    int lag = c;
    bool plain = false;
    if (!(ratio > 0.9f && ratio < 1.1f) || near(static_cast<float>(c), false)) {
        lag = c;
        plain = true;
    } else if (near(static_cast<float>(a), true)) {
        lag = a;
    } else {
        // Octave corrections of a candidate x (< W, so v[x] is valid).
        auto correct = [&](int x, int& out) {
            const float fx = static_cast<float>(x);
            if (fx > p && v[x] < kDipLimit) {
                if (near(0.5f * fx, true)) {
                    out = static_cast<int>(0.5f * fx);
                    return true;
                }
                if (near(0.333f * fx, true)) {
                    out = static_cast<int>(0.333f * fx);
                    return true;
                }
            }
            if (fx < p && v[x] < kDipLimit) {
                if (near(2.0f * fx, true)) {
                    out = 2 * x;
                    return true;
                }
                if (near(3.0f * fx, true)) {
                    out = 3 * x;
                    return true;
                }
            }
            return false;
        };
        if (!correct(c, lag) && !correct(a, lag)) {
            if (std::fabs(p - static_cast<float>(c)) > std::fabs(p - static_cast<float>(a))) {
                lag = a;
            } else {
                lag = c;
                plain = true;
            }
        }
    }

    // Phase 3: prefer lags inside the open range (minLag, maxLag).
    const int lo = engine->minLag, hi = engine->maxLag;
    const bool aInside = a > lo && a < hi;
    if ((lag < lo || lag > hi) && aInside) {
        lag = a;
    } else if (plain && lag > lo && lag < hi && aInside) {
        // A plain lag is always c < W, so v[lag] is valid.
        if (std::fabs(p - static_cast<float>(lag)) > std::fabs(p - static_cast<float>(a)) &&
            v[lag] > kPreference * v[a]) {
            lag = a;
        }
    }
    h[3] = h[2];
    h[2] = h[1];
    h[1] = h[0];
    h[0] = lag;

    // Refinement kept as this detector has always done it: applies only where v[L] is above the mean of
    // its neighbours, so at a dip the period stays the integer lag.
    float period = static_cast<float>(lag);
    if (lag >= 1 && lag < w - 1) {
        const float va1 = v[lag - 1], vc1 = v[lag], vb1 = v[lag + 1];
        const float k = 2.0f * vc1 - vb1 - va1;
        float offset = k >= 1e-6f ? (vb1 - va1) / (2.0f * k) : 0.0f;
        if (std::fabs(offset) > 1.0f) {
            offset = 0.0f;
        }
        period = static_cast<float>(lag) + offset;
    }
    result.period = period;
    result.frequency = static_cast<float>(1.0 / static_cast<double>(period) * sampleRate);
    return result;
}

}  // namespace VAV
