// The virtual microphone: the adapted microphone level applied as a digital gain before the
// analysis, cross-faded over the frame when it changes and limited back to 16 bits.
#include "ave/dsp/speech/agc.h"
#include "ave/dsp/speech/agc_internal.h"
#include "ave/dsp/speech/agc_tables.h"
#include "ave/framework/pcm/limiter.h"

// Works in place: on return the channels hold the gained and limited samples, and AgcAnalyseFrame,
// whose result is returned, sees those same samples. Bad arguments give -1 before state or audio
// is touched.
int Agc_VirtualMic(AgcState* agc, Limiter* limiter, int16_t* const* channels, int16_t channelCount,
                   int16_t samples, const int16_t* vadInput, int32_t micLevelIn, int32_t* micLevelOut,
                   int16_t musicFlag)
{
    constexpr int kMaxSamples = 480;
    if (agc == nullptr || channels == nullptr || micLevelOut == nullptr || channelCount < 1 ||
        channelCount > 2 || samples > kMaxSamples)
        return -1;
    const int N = samples;
    const int chCount = channelCount;
    for (int c = 0; c < chCount; ++c)
        if (channels[c] == nullptr) return -1;

    float fresh[2 * kMaxSamples] = {};
    float old[2 * kMaxSamples] = {};
    int16_t limited[2 * kMaxSamples] = {};

    // The capped value is stored back into micVol further down, so the cap outlasts this frame.
    int32_t level = agc->micVol < agc->maxAnalog ? agc->micVol : agc->maxAnalog;
    if (micLevelIn != agc->micRef) {
        // The caller's level moved (or this is the first frame): start over from the
        // configured level.
        agc->micRef = micLevelIn;
        agc->micVol = agc->initialMicLevel;
        *micLevelOut = agc->initialMicLevel;
        agc->micGainIdx = agc->micVol;
        level = agc->micVol;
    }
    const int32_t gain = AgcMicLevelGain(level);
    const int32_t previous = agc->virtualMicGain;

    // The product fits 32 bits (32768 * 18210 is about 597 million) but can pass the 16-bit range
    // after the shift, so float planes carry it to the limiter.
    for (int c = 0; c < chCount; ++c)
        for (int n = 0; n < N; ++n) fresh[c * N + n] = static_cast<float>((channels[c][n] * gain) >> 10);
    if (gain != previous) {
        for (int c = 0; c < chCount; ++c) {
            for (int n = 0; n < N; ++n) {
                old[c * N + n] = static_cast<float>((channels[c][n] * previous) >> 10);
                // The new gain's weight runs from 0 to (N - 1) / N: a frame of 160 starts at
                // exactly the old gain and is halfway at sample 80, which avoids a step at the
                // frame edge.
                const float w = static_cast<float>(n) / static_cast<float>(N);
                const double mixed = static_cast<double>(old[c * N + n]) * (1.0f - w) +
                                     static_cast<double>(fresh[c * N + n]) * w;
                fresh[c * N + n] = static_cast<float>(mixed);
            }
        }
    }
    Limiter_ProcessFloatToS16(limiter, fresh, N, static_cast<int>(agc->sampleRate), chCount, limited);
    for (int c = 0; c < chCount && N > 0; ++c)
        for (int n = 0; n < N; ++n) channels[c][n] = limited[c * N + n];

    agc->micGainIdx = agc->micVol = level;
    *micLevelOut = level;
    // Reported for a rise only, and before virtualMicGain is overwritten with the new value.
    if (gain > previous) AgcAnalyser_OnGainChange(&agc->analyser, gain, previous);
    agc->virtualMicGain = static_cast<uint16_t>(gain);

    return AgcAnalyseFrame(agc, channels, chCount, N, vadInput ? vadInput : channels[0], musicFlag);
}
