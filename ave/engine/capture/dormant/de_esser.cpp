// De-esser: crossover + high-band compressor (mode 0) or one-pole split + envelope limiter
// (mode 1), re-initialised whenever the stream's rate or channel count changes.
#include "ave/engine/capture/dormant/de_esser.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ave/framework/ave_log.h"

namespace VAV {

namespace {

// Splits each channel into a low and a high band, turns the high band down as its level rises, and
// adds the bands back into 16-bit output. The mode, threshold and cut-off setters store a value
// and raise a flag; Process sees the flag, or a new rate or channel count, and runs Init to derive
// coefficients and clear filter and envelope state before it filters a sample. It then takes
// either the crossover and Compress, or Limit, which works in place on dst. Filter state carries
// over from frame to frame, so frames must come in order and setters must not run alongside
// Process.
constexpr float kDbPerNeper = 8.68588924f;  // 20 / ln 10
constexpr float kOverScale = 2.0813689f;
constexpr float kNeperPerDb = 0.11512925f;  // ln 10 / 20
// Sizes the stack buffers in Process: two bands of two channels of 960 floats take 15360 bytes, so
// raising it costs stack on the calling thread.
constexpr int kMaxMode0 = 960;
constexpr int kMaxMode1 = 480;
constexpr float kPi = 3.14159265358979f;
// 1/sqrt(2), the Butterworth value: two such sections in cascade give low and high bands whose sum
// keeps a flat magnitude.
constexpr float kQ = 0.70710677f;

// The limits are tested before the cast because converting an out-of-range float to int16_t is
// undefined. Inside the range the fraction is dropped towards zero: 1.9 gives 1 and -1.9 gives -1.
int16_t ClampTruncate(float v)
{
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    return static_cast<int16_t>(v);
}

}  // namespace

float DeEsser::Section::Run(const Biquad& q, float x)
{
    // Uses the two previous inputs and outputs, so each cascade stage of each channel needs its
    // own Section.
    const float y = q.b0 * x + q.b1 * x1 + q.b2 * x2 - q.a1 * y1 - q.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

void DeEsser::SetMode(int mode)
{
    mode_ = mode;
    configChanged_ = true;
}

void DeEsser::SetThreshold(float db)
{
    thresh_ = db;
    configChanged_ = true;
}

void DeEsser::SetCutoff(int hz)
{
    freqCutoff_ = hz;
    configChanged_ = true;
}

// Returns -1 while rate and channel count still hold their initial -1, so a Configure before the
// first frame leaves the object uninitialised; Process stores both and calls again.
int DeEsser::Init()
{
    initialised_ = false;
    if (rate_ < 0 || channels_ < 0) return -1;
    if (mode_ == 0) {
        const float t = std::min(0.0f, std::max(-60.0f, thresh_));
        thresholdDb_ = t;
        Compressor& c = compressor_;
        // The default 0.005 gives 0.01 s, which at 48 kHz makes the coefficient exp(-1/480), about
        // 0.998. Release 0 gives 0.02 s.
        const float attackTime = c.attack * 2000.0f / 1000.0f;
        const float releaseTime = (c.release * 980.0f + 20.0f) / 1000.0f;
        c.attackCoef = std::exp(-1.0f / (static_cast<float>(rate_) * attackTime));
        c.releaseCoef = std::exp(-1.0f / (static_cast<float>(rate_) * releaseTime));
        // Maps 0..1 to a ratio of 1..30; the default 0.13793103 gives 5.
        c.ratioValue = c.ratio * 29.0f + 1.0f;
        c.thresholdDb = t;
        c.thresholdLin = std::exp(t * kNeperPerDb);
        // Maps 0..1 to -12..+20 dB; the default 0.375 gives 7.5 - 7.5 = 0 dB, a gain of 1.
        c.makeupLin = std::pow(10.0f, (c.makeup * 20.0f + (1.0f - c.makeup) * -12.0f) / 20.0f);
        c.envelope[0] = c.envelope[1] = 0.0f;
        for (Crossover& x : crossover_) {
            // Angular cut-off per sample: 4000 Hz at 48 kHz is 2 pi / 12, about 0.524. Both bands
            // share the denominator terms a1 and a2.
            const float w0 = static_cast<float>(freqCutoff_) / static_cast<float>(rate_) * 2.0f * kPi;
            const float cs = std::cos(w0);
            const float alpha = std::sin(w0) / (2.0f * kQ);
            const float a0 = 1.0f + alpha;
            x.low.b0 = x.low.b2 = (1.0f - cs) / 2.0f / a0;
            x.low.b1 = (1.0f - cs) / a0;
            x.high.b0 = x.high.b2 = (1.0f + cs) / 2.0f / a0;
            x.high.b1 = -(1.0f + cs) / a0;
            x.low.a1 = x.high.a1 = -2.0f * cs / a0;
            x.low.a2 = x.high.a2 = (1.0f - alpha) / a0;
            for (int s = 0; s < 2; ++s) x.lowState[s] = x.highState[s] = Section{};
            x.rate = rate_;
            x.cutoff = freqCutoff_;
        }
    } else if (mode_ == 1) {
        BandLimiter& l = limiter_;
        for (int c = 0; c < kMaxChannels; ++c) l.u[c] = l.l[c] = l.w[c] = 0.0f;
        l.c0 = (thresh_ + 60.0f) / 120.0f;
        l.c1 = static_cast<float>(freqCutoff_ - 1000) / 10100.0f;
        // The default -27 gives c0 = 33 / 120 = 0.275 and a threshold of 10^-2.175, about 0.0067
        // of full scale. Mode 1 takes thresh_ without the clamp of mode 0.
        l.thresholdLin = std::pow(10.0f, 3.0f * l.c0 - 3.0f);
        l.attack = 0.01f;
        l.release = 0.962f;
        l.smoothing = 0.94f * l.c1 * l.c1 + 0.05f;
        l.highGain = 1.0f - std::pow(10.0f, (l.x * 20.0f + (1.0f - l.x) * -20.0f) / 20.0f);
    }
    AveLog("[INFO] DeEsser: Init: [Set Params] freqCutoff:%d, thresh:%f, mode:%d\n", freqCutoff_,
           static_cast<double>(thresh_), mode_);
    initialised_ = true;
    return 0;
}

int DeEsser::Process(const int16_t* src, int16_t* dst, int rate, int channels, int n)
{
    if (src == nullptr || dst == nullptr || n <= 0) return -1;
    const bool sizeOk =
        channels >= 1 && channels <= kMaxChannels && n <= (mode_ == 1 ? kMaxMode1 : kMaxMode0);
    // Returns before the stored format is compared, so a refused frame leaves filter state and
    // settings as they were.
    if (!sizeOk) {
        // Outside what the filters hold: the frame passes as it is.
        if (src != dst && channels >= 1) std::memmove(dst, src, sizeof(int16_t) * n * channels);
        return -1;
    }
    // Runs even while disabled, and on the first frame, since rate_ starts at -1.
    if (configChanged_ || rate != rate_ || channels != channels_) {
        rate_ = rate;
        channels_ = channels;
        Init();
        configChanged_ = false;
        AveLog("[INFO] DeEsser: Config changed! Inited!\n");
    }
    const size_t bytes = sizeof(int16_t) * static_cast<size_t>(n) * channels;
    if (!enable_ || !initialised_ || (mode_ != 0 && mode_ != 1)) {
        // An unknown mode passes the frame too: dst never keeps stale samples.
        if (src != dst) std::memmove(dst, src, bytes);
        return 0;
    }
    if (mode_ == 1) {
        if (src != dst) std::memmove(dst, src, bytes);
        Limit(dst, channels, n);
        return 0;
    }
    // The bands are held apart from dst because src may be the same buffer. The low band stays in
    // 16-bit scale, while the high band is scaled to +-1 to match the compressor's threshold.
    float lowBuf[kMaxChannels][kMaxMode0];
    float highBuf[kMaxChannels][kMaxMode0];
    float* high[kMaxChannels] = {highBuf[0], highBuf[1]};
    for (int c = 0; c < channels; ++c) {
        Crossover& x = crossover_[c];
        const int16_t* in = src + static_cast<size_t>(c) * n;
        for (int i = 0; i < n; ++i) {
            const float s = static_cast<float>(in[i]);
            lowBuf[c][i] = x.lowState[1].Run(x.low, x.lowState[0].Run(x.low, s));
            highBuf[c][i] = x.highState[1].Run(x.high, x.highState[0].Run(x.high, s)) * (1.0f / 32768.0f);
        }
    }
    Compress(high, channels, n);
    for (int c = 0; c < channels; ++c) {
        int16_t* out = dst + static_cast<size_t>(c) * n;
        for (int i = 0; i < n; ++i) out[i] = ClampTruncate(highBuf[c][i] * 32768.0f + lowBuf[c][i]);
    }
    return 0;
}

void DeEsser::Compress(float* const* high, int channels, int n)
{
    Compressor& c = compressor_;
    const float width = 10.0f * c.knee;
    const bool linked = c.linked && channels >= 2;
    auto gainFor = [&](float& env, float x) {
        const float p = x * x;
        // The envelope follows power: a rise uses the attack coefficient, a fall the release one.
        const float coef = p <= env ? c.releaseCoef : c.attackCoef;
        env = std::max(0.0f, p + (env - p) * coef);
        const float level = std::sqrt(env);
        // Silence gets unity gain, since the logarithm of zero is not finite.
        if (level <= 0.0f) return 1.0f;
        const float l = kDbPerNeper * std::log(level);
        const float ln = std::log(level / c.thresholdLin);
        const float over = kDbPerNeper * kOverScale * ln;
        float target;
        // With knee 0.95 width is 9.5; as over is the dB distance times kOverScale, the knee
        // covers about 4.6 dB on either side of the threshold.
        if (over < -width) {
            target = l;
        } else if (std::fabs(over) <= width) {
            target = l + (1.0f / c.ratioValue - 1.0f) * kDbPerNeper * kOverScale *
                             (ln + 0.5f * width * kNeperPerDb) / (2.0f * width);
        } else {
            // Above the knee, a level of -12 dB with threshold -27 and ratio 5 aims at -27 + 15 /
            // 5 = -24 dB, a gain of -12 dB.
            target = c.thresholdDb + (l - c.thresholdDb) / c.ratioValue;
        }
        return std::exp((target - l) * kNeperPerDb);
    };
    if (linked) {
        for (int i = 0; i < n; ++i) {
            // One envelope on the average of both channels gives them the same gain, which keeps
            // the stereo balance.
            const float m = 0.5f * (high[0][i] + high[1][i]);
            const float g = gainFor(c.envelope[0], m);
            if (!c.apply) continue;
            for (int ch = 0; ch < 2; ++ch) {
                const float x = high[ch][i];
                high[ch][i] = x * g * c.makeupLin * c.mix + (1.0f - c.mix) * x;
            }
        }
        return;
    }
    for (int ch = 0; ch < channels && ch < 2; ++ch) {
        for (int i = 0; i < n; ++i) {
            const float x = high[ch][i];
            const float g = gainFor(c.envelope[ch], x);
            if (c.apply) high[ch][i] = x * g * c.makeupLin * c.mix + (1.0f - c.mix) * x;
        }
    }
}

void DeEsser::Limit(int16_t* dst, int channels, int n)
{
    BandLimiter& lim = limiter_;
    const float s = lim.smoothing;
    for (int c = 0; c < channels; ++c) {
        float u = lim.u[c], l = lim.l[c], w = lim.w[c];
        int16_t* p = dst + static_cast<size_t>(c) * n;
        for (int i = 0; i < n; ++i) {
            const float t = static_cast<float>(p[i]) * (1.0f / 32768.0f);
            u = u * (1.0f - s) + s * t;
            l = l * (1.0f - s) + s * (t - u);
            // u is a one-pole low-pass of the input and l a second one of what u leaves; the
            // remainder is the band that gets limited.
            float v = (t - u - l) * lim.highGain;
            w = w < v ? w + (v - w) * lim.attack : lim.release * w;
            // Dividing by w cannot hit zero, as w is above a positive threshold here. A w of twice
            // the threshold halves v.
            if (lim.thresholdLin < w) v = v * lim.thresholdLin / w;
            p[i] = ClampTruncate((v + u + l) * 32768.0f);
        }
        // Clears tiny leftovers between frames so that decaying state does not linger as denormal
        // floats, which many processors handle slowly.
        auto flush = [](float x) { return std::fabs(x) < 1e-10f ? 0.0f : x; };
        lim.u[c] = flush(u);
        lim.l[c] = flush(l);
        lim.w[c] = flush(w);
    }
}

}  // namespace VAV
