// Signal meters for audio tests. dBFS is RMS relative to 32768; silence reads -200 dB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qeptest {

using Pcm = std::vector<int16_t>;

double RmsDbfs(const int16_t* x, size_t n);
double RmsDbfs(const Pcm& x, size_t begin = 0, size_t end = SIZE_MAX);
double PeakDbfs(const Pcm& x, size_t begin = 0, size_t end = SIZE_MAX);
int PeakAbs(const Pcm& x);
// RMS over the samples where mask is true (mask is sample-aligned with x).
double MaskedRmsDbfs(const Pcm& x, const std::vector<bool>& mask, bool want = true);
// Signal-to-noise ratio of `test` against `reference` (noise = test - reference), in dB.
double SnrDb(const Pcm& reference, const Pcm& test, size_t lag = 0);
// Segmental SNR over frames of `frame` samples, frames clamped to [-10, 35] dB as usual.
double SegmentalSnrDb(const Pcm& reference, const Pcm& test, size_t frame, size_t lag = 0);
// Level of one frequency (Goertzel), as dBFS of the sine it corresponds to.
double ToneDbfs(const Pcm& x, int rate, double hz, size_t begin = 0, size_t end = SIZE_MAX);
// Fundamental estimate from the autocorrelation peak within [minHz, maxHz]; 0 if unvoiced.
double PitchHz(const Pcm& x, int rate, double minHz = 60.0, double maxHz = 1000.0, size_t begin = 0,
               size_t end = SIZE_MAX);
// Frequency of a steady tone from its rising zero crossings (interpolated between samples); 0
// when fewer than two crossings. Finer than PitchHz for pure tones.
double ZeroCrossingHz(const Pcm& x, int rate, size_t begin = 0, size_t end = SIZE_MAX);
// Lag (in samples, within +-maxLag) that best aligns `test` to `reference`: test[i+lag] ~ reference[i].
long CrossCorrelationLag(const Pcm& reference, const Pcm& test, long maxLag);
// Strongest frequency found by a coarse scan with Goertzel (step hz).
double DominantHz(const Pcm& x, int rate, double lowHz, double highHz, double stepHz);

}  // namespace qeptest
