// Harmonic enhancer: spectral comparison of the input with its half-wave-rectified companion,
// windowed overlap-add on the noise suppressor's geometry, then the presence equaliser.
#include "ave/dsp/effects/harmonic_enhancer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ave/framework/ave_log.h"
#include "ave/framework/pcm/analysis_window.h"
#include "ave/framework/pcm/fft.h"

// Keeps, per channel, sliding histories of the input and its rectified companion plus an
// overlap-add output buffer, all in the HarmonicEnhancer record. Process sends the channels one at
// a time through EnhanceChannel, which turns two spectra into per-bin gains for the input, then
// runs the equaliser over the whole output in place. Init sets the geometry and the window pointer
// that Process relies on, and it needs the FFT object that Setup creates.
const float kHarmonicEnhancePreset[Equalizer::kMaxBands] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                            0, 0, 0, 3, 6, 6, 6, 6, 3, 0, 0, 0, 0, 0, 0};

namespace {

// Peak search range in bins of 62.5 Hz (937.5 Hz to 6937.5 Hz), cut to the bins a rate has.
constexpr int kFirstPeakBin = 15;
constexpr int kLastPeakBin = 111;
// An amplitude factor: the cap is reached when the smoothed companion power is 16 times the
// input's.
constexpr float kMaxGain = 4.0f;

// Power per bin of a packed spectrum of n points.
void Power(const float* spectrum, int n, float* power)
{
    // The packed layout holds the two real-valued end bins, DC and Nyquist, in slots 0 and 1, so
    // they are handled apart from the loop.
    const int bins = n / 2 + 1;
    power[0] = spectrum[0] * spectrum[0];
    power[bins - 1] = spectrum[1] * spectrum[1];
    for (int k = 1; k < bins - 1; ++k) {
        power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
    }
}

// Averages old and new equally: from a cleared state, a steady power of 8 gives 4, 6, 7 and so on.
void Smooth(float* state, const float* power, int bins)
{
    for (int k = 0; k < bins; ++k) {
        state[k] =
            static_cast<float>(0.5 * static_cast<double>(state[k]) + 0.5 * static_cast<double>(power[k]));
    }
}

int16_t SaturateTruncate(float v)
{
    // Range and NaN are dealt with before the cast, because converting such floats to an integer
    // is undefined. The cast drops the fraction towards zero: -1.7 becomes -1.
    if (v >= 32767.0f) return 32767;
    if (v <= -32768.0f) return -32768;
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(v);
}

// Stage one for one channel; -1 when a transform fails.
int EnhanceChannel(HarmonicEnhancer* e, int c, const int16_t* in, int16_t* out)
{
    const int n = e->fftSize;
    const int b = e->block;
    const int bins = e->bins;
    const float* w = e->window;
    float* input = e->inputAnalysis[c];
    float* companion = e->companionAnalysis[c];
    float* synthesis = e->synthesis[c];

    float frame[kHarmonicEnhancerMaxFft];
    float x[kHarmonicEnhancerMaxFft];
    float r[kHarmonicEnhancerMaxFft];
    float p[kHarmonicEnhancerMaxFft / 2 + 1];
    float q[kHarmonicEnhancerMaxFft / 2 + 1];
    float g[kHarmonicEnhancerMaxFft / 2 + 1] = {};

    // The first n - b places still hold the newest earlier samples, moved there by the last call:
    // at 8000 Hz, 48 old ones precede 80 new ones.
    for (int i = 0; i < b; ++i) input[n - b + i] = static_cast<float>(in[i]);
    for (int i = 0; i < n; ++i) frame[i] = input[i] * w[i];
    if (FFT_Forward(frame, x, n, e->fft) != 0) return -1;
    Power(x, n, p);
    Smooth(e->inputPower[c], p, bins);

    for (int i = 0; i < b; ++i) companion[n - b + i] = static_cast<float>(std::max<int16_t>(in[i], 0));
    for (int i = 0; i < n; ++i) frame[i] = companion[i] * w[i];
    if (FFT_Forward(frame, r, n, e->fft) != 0) return -1;
    Power(r, n, q);

    // Where the input is the stronger, the companion takes the input's bin.
    if (p[0] > q[0]) r[0] = x[0];
    if (p[bins - 1] > q[bins - 1]) r[1] = x[1];
    for (int k = 1; k < bins - 1; ++k) {
        if (p[k] > q[k]) {
            r[2 * k] = x[2 * k];
            r[2 * k + 1] = x[2 * k + 1];
        }
    }
    // Taken again because bins were replaced: q is now the larger of the two powers at each bin.
    // With equal smoothing from the same cleared start, t does not fall below s, so peaks are
    // lifted rather than cut, apart from the effect of the tiny 1e-6 term.
    Power(r, n, q);
    Smooth(e->companionPower[c], q, bins);

    const float* s = e->inputPower[c];
    const float* t = e->companionPower[c];
    std::fill(g, g + bins, 1.0f);
    // Bin k + 1 is read below, so the search stops short of Nyquist: with the 65 bins of 8000 Hz
    // it ends at 63.
    const int last = std::min(kLastPeakBin, bins - 2);
    for (int k = kFirstPeakBin; k <= last; ++k) {
        // Peaks are judged on this frame's power, gains on the smoothed ones. The root turns a
        // power ratio into an amplitude ratio: t = 9 and s = 1 give about 3. The 1e-6 avoids
        // dividing by zero in silence.
        if (q[k] > q[k - 1] && q[k] > q[k + 1]) {
            g[k] = std::min(kMaxGain, static_cast<float>(std::sqrt(t[k] / (s[k] + 1e-6))));
        }
    }

    x[0] *= g[0];
    x[1] *= g[bins - 1];
    for (int k = 1; k < bins - 1; ++k) {
        x[2 * k] *= g[k];
        x[2 * k + 1] *= g[k];
    }
    if (FFT_Inverse(x, frame, n, e->fft) != 0) return -1;
    for (int i = 0; i < n; ++i) synthesis[i] += frame[i] * w[i];

    // The first b samples are final, as the next frame starts b later. This channel's input has
    // been read in full by now, which is what lets out be the same buffer.
    for (int i = 0; i < b; ++i) out[i] = SaturateTruncate(synthesis[i]);
    std::memmove(synthesis, synthesis + b, sizeof(float) * (n - b));
    std::memset(synthesis + n - b, 0, sizeof(float) * b);
    std::memmove(input, input + b, sizeof(float) * (n - b));
    std::memmove(companion, companion + b, sizeof(float) * (n - b));
    return 0;
}

}  // namespace

int HarmonicEnhancer_Setup(HarmonicEnhancer* enhancer)
{
    if (enhancer == nullptr) return -1;
    std::copy(kHarmonicEnhancePreset, kHarmonicEnhancePreset + Equalizer::kMaxBands, enhancer->preset);
    // A repeated call refreshes the preset but keeps the existing FFT object, so fft must be null
    // or valid on entry.
    if (enhancer->fft != nullptr) return 0;
    if (FFT_Create(&enhancer->fft) != 0 || enhancer->fft == nullptr) {
        enhancer->fft = nullptr;
        return -1;
    }
    return 0;
}

void HarmonicEnhancer_Teardown(HarmonicEnhancer* enhancer)
{
    if (enhancer == nullptr || enhancer->fft == nullptr) return;
    FFT_Free(&enhancer->fft);
    enhancer->fft = nullptr;
}

int HarmonicEnhancer_Init(HarmonicEnhancer* enhancer, int rate, int channels)
{
    if (enhancer == nullptr || enhancer->fft == nullptr) return -1;
    const int n = AnalysisWindow_Size(rate);
    if (n == 0 || channels < 1 || channels > kHarmonicEnhancerMaxChannels) return -1;
    for (int c = 0; c < kHarmonicEnhancerMaxChannels; ++c) {
        std::fill(std::begin(enhancer->synthesis[c]), std::end(enhancer->synthesis[c]), 0.0f);
        std::fill(std::begin(enhancer->inputAnalysis[c]), std::end(enhancer->inputAnalysis[c]), 0.0f);
        std::fill(std::begin(enhancer->companionAnalysis[c]), std::end(enhancer->companionAnalysis[c]), 0.0f);
        std::fill(std::begin(enhancer->inputPower[c]), std::end(enhancer->inputPower[c]), 0.0f);
        std::fill(std::begin(enhancer->companionPower[c]), std::end(enhancer->companionPower[c]), 0.0f);
    }
    enhancer->rate = static_cast<uint16_t>(rate);
    enhancer->channels = static_cast<uint16_t>(channels);
    enhancer->block = static_cast<uint16_t>(rate / 100);
    enhancer->fftSize = static_cast<uint16_t>(n);
    enhancer->bins = static_cast<uint16_t>(n / 2 + 1);
    enhancer->window = AnalysisWindow_ForRate(rate);
    if (FFT_Init(enhancer->fft, n, 1) != 0) {
        enhancer->window = nullptr;  // refuses Process until a good Init
        return -1;
    }
    enhancer->equalizer.Init(channels, static_cast<float>(rate));
    return 0;
}

int SetHarmonicEnhanceEQMode(HarmonicEnhancer* enhancer, int mode)
{
    if (enhancer == nullptr) return -1;
    // Mode 5 gives 0.5, turning a +6 dB band into +3 dB. The factor is not limited here, so mode
    // 20 doubles the preset.
    const float factor = static_cast<float>(static_cast<double>(mode) / 10.0);
    for (int i = 0; i < Equalizer::kMaxBands; ++i) {
        enhancer->equalizer.SetBandGain(i, Equalizer::kMaxBands, enhancer->preset[i] * factor);
    }
    AveLog("[INFO] CPrep --  SetHarmonicEnhanceEQMode : %d\n", mode);
    return 0;
}

int HarmonicEnhancer_Process(HarmonicEnhancer* enhancer, const int16_t* in, int n, int16_t* out)
{
    if (enhancer == nullptr || enhancer->window == nullptr || in == nullptr || out == nullptr ||
        n != enhancer->block) {
        return -1;
    }
    for (int c = 0; c < enhancer->channels; ++c) {
        if (EnhanceChannel(enhancer, c, in + c * n, out + c * n) != 0) return -1;
    }
    enhancer->equalizer.Process(out, out, n);
    return 0;
}
