// Harmonic enhancer for 10 ms planar voice frames at 8000, 16000 or 32000 Hz, one or two
// channels. Stage one compares the spectrum of the input with that of its half-wave-rectified
// companion (rich in harmonics) and raises the input at the companion's spectral peaks between
// 937.5 Hz and 6937.5 Hz by up to 12 dB; it uses the noise suppressor's frame geometry and
// windows and delays the signal by N - B samples (6 ms). Stage two runs the result through an
// embedded 30-band equaliser holding a presence preset (up to +6 dB from 2.5 to 5 kHz) scaled by
// the mode in tenths.
//
// The owner creates the FFT object (HarmonicEnhancer_Setup does that and writes the preset),
// then HarmonicEnhancer_Init, then SetHarmonicEnhanceEQMode, then one HarmonicEnhancer_Process
// per frame. One thread at a time; the equaliser's gains may be changed from another thread.
#pragma once

#include <cstdint>

#include "ave/dsp/effects/equalizer.h"

struct FftWorkspace;

constexpr int kHarmonicEnhancerMaxFft = 512;
constexpr int kHarmonicEnhancerMaxChannels = 2;

// Gains in dB of the 30 equaliser bands at mode 10: +3 at 2 kHz, +6 at 2.5-5 kHz, +3 at 6.3 kHz.
extern const float kHarmonicEnhancePreset[Equalizer::kMaxBands];

struct HarmonicEnhancer {
    float synthesis[kHarmonicEnhancerMaxChannels][kHarmonicEnhancerMaxFft];
    float inputAnalysis[kHarmonicEnhancerMaxChannels][kHarmonicEnhancerMaxFft];
    float companionAnalysis[kHarmonicEnhancerMaxChannels][kHarmonicEnhancerMaxFft];
    float inputPower[kHarmonicEnhancerMaxChannels][kHarmonicEnhancerMaxFft];      // smoothed, per bin
    float companionPower[kHarmonicEnhancerMaxChannels][kHarmonicEnhancerMaxFft];  // smoothed, per bin
    const float* window = nullptr;
    FftWorkspace* fft = nullptr;  // owned by the owner of the record
    uint16_t rate = 0;
    uint16_t channels = 0;
    uint16_t block = 0;
    uint16_t fftSize = 0;
    uint16_t bins = 0;
    Equalizer equalizer;
    float preset[Equalizer::kMaxBands] = {};
};

// The owner's part: creates the FFT object into the record and writes the preset. 0 or -1.
int HarmonicEnhancer_Setup(HarmonicEnhancer* enhancer);
// Releases the FFT object. Null is ignored.
void HarmonicEnhancer_Teardown(HarmonicEnhancer* enhancer);
// Rate 8000, 16000 or 32000 and 1 or 2 channels; clears all history and initialises the
// equaliser. -1 (nothing changed) for another rate or channel count, or without an FFT object;
// -1 when the transform cannot be set up.
int HarmonicEnhancer_Init(HarmonicEnhancer* enhancer, int rate, int channels);
// Equaliser gains = preset x mode / 10 (mode 0 turns the equaliser off). 0, or -1 for null.
int SetHarmonicEnhanceEQMode(HarmonicEnhancer* enhancer, int mode);
// One frame of exactly rate / 100 samples per channel, planar (channel c at c x n); out may
// equal in. 0; -1 before a successful Init, for null buffers or another n (out untouched), or
// when a transform fails (then the remaining channels and the equaliser are skipped).
int HarmonicEnhancer_Process(HarmonicEnhancer* enhancer, const int16_t* in, int n, int16_t* out);
