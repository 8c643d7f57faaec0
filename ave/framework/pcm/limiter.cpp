/*
 * Turns loud float audio down so that it fits the 16-bit range. Limiter_Process cuts the input
 * into 10 ms pieces for ProcessBlock, which measures peaks over the channels together, smooths
 * them, asks Limiter_GainForLevel for a gain per sub-frame and multiplies the samples by a curve
 * drawn through those gains. The Limiter record carries the smoothed level and the last gain from
 * block to block, so one record belongs to one stream, fed in order. It has to pass through
 * Limiter_InitRecord, which Limiter_Create calls, before its first use.
 */
#include "ave/framework/pcm/limiter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Must equal the x of kKnots[0]: Limiter_GainForLevel steps back one knot from its search result,
// and this bound keeps that step inside the table.
constexpr double kKneeLevel = 21900.29297;
constexpr double kFullLimitLevel = 130451.766;
// Applied once per sub-frame. With 0.5 ms sub-frames that is 2000 times a second, and
// 0.9998849^2000 is about 0.794, a fall of 2 dB.
constexpr float kDecay = 0.9998849f;
constexpr int kMaxChannels = 8;

struct Knot {
    double x, m, q;
};
// Continuous piecewise-linear gain between the knee (-3.5 dB) and +12 dB.
const Knot kKnots[32] = {
    {21900.29297, -7.691808864e-07, 1.016845287},  {22445.20645, -2.235335101e-06, 1.049753421},
    {22990.11992, -4.21882662e-06, 1.095354129},   {24079.94688, -6.540725165e-06, 1.151265322},
    {25169.77383, -8.510404551e-06, 1.200841707},  {26259.60078, -1.01724732e-05, 1.244486966},
    {27349.42773, -1.156318132e-05, 1.282522037},  {28439.25469, -1.27149422e-05, 1.315277258},
    {29529.08164, -1.365960984e-05, 1.343172426},  {30618.90859, -1.442124691e-05, 1.366492922},
    {31708.73555, -1.50251638e-05, 1.385642363},   {32798.5625, -1.549117325e-05, 1.400926803},
    {33888.38945, -1.583733357e-05, 1.412657619},  {34978.21641, -1.60795214e-05, 1.421128917},
    {36068.04336, -1.623302138e-05, 1.426665361},  {37157.87031, -1.630864463e-05, 1.42947536},
    {38247.69727, -1.631811923e-05, 1.429837742},  {39337.52422, -1.627075021e-05, 1.427974362},
    {40427.35117, -1.617462131e-05, 1.424088125},  {41517.17813, -1.603774982e-05, 1.418405607},
    {42607.00508, -1.586567682e-05, 1.411074092},  {43696.83203, -1.57696213e-05, 1.40687677},
    {46251.64616, -1.253873869e-05, 1.25744313},   {51690.18477, -1.021228203e-05, 1.137188156},
    {57125.64828, -8.480986563e-06, 1.03828678},   {62558.75252, -7.157455862e-06, 0.9554883504},
    {70398.05189, -5.298307082e-06, 0.824607898},  {81296.83245, -4.082430483e-06, 0.7257609819},
    {92182.83566, -3.243447091e-06, 0.6484211137}, {103060.131, -2.639974969e-06, 0.5862271978},
    {113931.1937, -2.191277606e-06, 0.5351065717}, {124797.5691, -1.848507624e-06, 0.4923297111},
};

inline float ClampS16(float v)
{
    return std::min(32767.0f, std::max(-32768.0f, v));
}

inline int16_t TruncS16(float v)
{
    // Tested before the clamp, which would turn NaN into -32768. The clamp in turn comes before
    // the cast, as converting a float outside the 16-bit range is undefined.
    if (std::isnan(v)) {
        return 0;
    }
    return static_cast<int16_t>(ClampS16(v));
}

// The last sub-frame takes what the integer division leaves over: 44100 Hz gives 441 samples, 19
// sub-frames of 22 and a last one of 23. Below 2000 Hz sub is 0 and the last one covers the whole
// block. Level and gain are not touched, so they survive a rate change.
void SetUp(Limiter* l, int rate)
{
    l->sampleRate = rate;
    l->samplesPerBlock = rate / 100;
    const int sub = rate / 2000;
    const int last = rate / 100 - (Limiter::kSubFrames - 1) * sub;
    l->blockSubFrameLength = sub;
    l->blockLastSubFrameLength = last;
    l->estimator.subFrameLength = sub;
    l->estimator.lastSubFrameLength = last;
}

// One block of at most samplesPerBlock samples per channel.
void ProcessBlock(Limiter* l, float* const* planes, int channels, int n)
{
    const int sub = l->blockSubFrameLength;
    const int last = l->blockLastSubFrameLength;
    float envelope[Limiter::kSubFrames] = {};
    for (int c = 0; c < channels; ++c) {
        const float* x = planes[c];
        for (int j = 0; j < Limiter::kSubFrames; ++j) {
            const int length = j == Limiter::kSubFrames - 1 ? last : sub;
            if (length <= 0) {
                continue;
            }
            int start = j * sub;
            if (start >= n) {
                start = 0;
            }
            const int end = std::min(start + length, n);
            for (int i = start; i < end; ++i) {
                // The channels share one envelope, so they get the same gain and keep their
                // balance. A NaN sample compares false and leaves the peak as it was.
                envelope[j] = std::max(envelope[j], std::fabs(x[i]));
            }
        }
    }
    // Look-ahead of one sub-frame: the level rises before the peak arrives, so the gain is down in
    // time. Going upward compares with a neighbour not yet raised; going downward would spread one
    // peak over the whole block before it.
    for (int j = 0; j + 1 < Limiter::kSubFrames; ++j) {
        if (envelope[j] < envelope[j + 1]) {
            envelope[j] = envelope[j + 1];
        }
    }
    float s = l->estimator.envelopeState;
    for (int j = 0; j < Limiter::kSubFrames; ++j) {
        if (!(envelope[j] > s)) {
            envelope[j] = envelope[j] * (1.0f - kDecay) + s * kDecay;
        }
        s = envelope[j];
    }
    l->estimator.envelopeState = s;

    float* sf = l->scalingFactors;
    sf[0] = l->lastScalingFactor;
    for (int j = 0; j < Limiter::kSubFrames; ++j) {
        sf[j + 1] = Limiter_GainForLevel(envelope[j]);
    }

    float* factor = l->perSampleFactors;
    // A gain that falls in the first sub-frame follows an eighth-power curve instead of a line:
    // half way through, 0.5^8 leaves 0.4 % of the drop to go, so a peak early in the block is
    // already turned down.
    const bool attack = sf[1] < sf[0];
    if (attack) {
        const int m = std::min(n, sub);
        for (int i = 0; i < m; ++i) {
            const float w = 1.0f - static_cast<float>(i) / static_cast<float>(m);
            factor[i] = std::pow(w, 8.0f) * (sf[0] - sf[1]) + sf[1];
        }
    }
    for (int i = attack ? 1 : 0; i < Limiter::kSubFrames; ++i) {
        const int length = i == Limiter::kSubFrames - 1 ? last : sub;
        if (length <= 0) {
            continue;
        }
        const float d = (sf[i + 1] - sf[i]) / static_cast<float>(length);
        float* f = factor + i * sub;
        for (int k = 0; k < length; ++k) {
            f[k] = sf[i] + static_cast<float>(k) * d;
        }
    }
    for (int c = 0; c < channels; ++c) {
        float* x = planes[c];
        for (int i = 0; i < n; ++i) {
            x[i] = ClampS16(x[i] * factor[i]);
        }
    }
    l->lastScalingFactor = sf[Limiter::kSubFrames];
}

}  // namespace

float Limiter_GainForLevel(float level)
{
    const double x = level;
    if (!(x > kKneeLevel)) {
        return 1.0f;
    }
    if (x >= kFullLimitLevel) {
        return static_cast<float>(32768.0 / x);
    }
    // Finds the first knot at or above x and uses the one before it. For 30000 that is the segment
    // from 29529.08: 1.343172 - 0.409788 = 0.933384, so such a peak leaves at about 28000. Above
    // the last knot the search returns the table's end, and the last segment applies.
    const Knot* it = std::lower_bound(std::begin(kKnots), std::end(kKnots), x,
                                      [](const Knot& k, double v) { return k.x < v; });
    const Knot& piece = *(it - 1);
    return static_cast<float>(piece.m * x + piece.q);
}

Limiter* Limiter_Create()
{
    auto* l = static_cast<Limiter*>(std::malloc(sizeof(Limiter)));
    if (l == nullptr) {
        std::abort();
    }
    Limiter_InitRecord(l);
    return l;
}

void Limiter_Free(Limiter* limiter)
{
    std::free(limiter);
}

// The rate of -1 matches no accepted sampleRate, so the first Limiter_Process call runs SetUp
// before the lengths are used.
void Limiter_InitRecord(Limiter* l)
{
    std::memset(static_cast<void*>(l), 0, sizeof(*l));
    l->estimator.subFrameLength = -1;
    l->estimator.lastSubFrameLength = -1;
    l->lastScalingFactor = 1.0f;
    l->sampleRate = -1;
    l->samplesPerBlock = -1;
    l->blockSubFrameLength = -1;
    l->blockLastSubFrameLength = -1;
}

int Limiter_Reset(Limiter* limiter)
{
    if (limiter == nullptr) {
        return -1;
    }
    Limiter_ResetState(limiter);
    return 0;
}

void Limiter_ResetState(Limiter* limiter)
{
    limiter->estimator.envelopeState = 0.0f;
}

int Limiter_Process(Limiter* limiter, float* const* planes, LimiterFrame frame, int sampleRate)
{
    // The fixed arrays and the loop rest on these bounds: 48000 Hz fills perSampleFactors, 8
    // channels fill piece, and below 100 Hz a block would have 0 samples and the loop would not
    // advance.
    if (limiter == nullptr || sampleRate > 48000 || sampleRate < 100 || frame.channels > kMaxChannels) {
        return -1;
    }
    if (frame.channels <= 0 || frame.samplesPerChannel <= 0 || planes == nullptr) {
        return 0;
    }
    if (sampleRate != limiter->sampleRate) {
        SetUp(limiter, sampleRate);
    }
    const int block = limiter->samplesPerBlock;
    float* piece[kMaxChannels];
    const int channels = frame.channels;
    for (int offset = 0; offset < frame.samplesPerChannel; offset += block) {
        for (int c = 0; c < channels; ++c) {
            piece[c] = planes[c] + offset;
        }
        ProcessBlock(limiter, piece, channels, std::min(block, frame.samplesPerChannel - offset));
    }
    return 0;
}

int Limiter_ProcessFloatToS16(Limiter* limiter, float* in, int samplesPerChannel, int sampleRate,
                              int channels, int16_t* out)
{
    if (samplesPerChannel <= 0 || channels <= 0) {
        return 0;
    }
    const int64_t total = int64_t{samplesPerChannel} * channels;
    if (limiter != nullptr && sampleRate <= 48000 && channels <= 2) {
        float* planes[2] = {in, in + samplesPerChannel};
        Limiter_Process(limiter, planes, LimiterFrame{channels, samplesPerChannel}, sampleRate);
    }
    for (int64_t i = 0; i < total; ++i) {
        out[i] = TruncS16(in[i]);
    }
    return 0;
}
