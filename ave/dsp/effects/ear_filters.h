// Ear filters of the 3D panner: for each horizontal angle 0, 5, ..., 180 degrees (entry =
// angle / 5) two 256-point spectra, output channel 0 then channel 1, in the packed layout of
// the FFT object (DC, Nyquist, then re and im of bins 1..127) holding the plain DFT of a causal
// impulse response of at most 128 taps, so block filtering is X * conj(H). 90 degrees is in
// front (both channels equal), 0 degrees at channel 1's side, 180 at channel 0's side; channel
// 0 of entry a equals channel 1 of entry (180 - a). Plus the 128-point cross-fade ramps.
// Built once on first use (thread-safe), read-only afterwards.
#pragma once

constexpr int kEarFilterAngles = 37;
constexpr int kEarFilterSize = 256;
constexpr int kEarFadeLength = 128;

// Spectrum for angle in 0..180 (clamped) and channel 0 or 1.
const float* EarFilter(int angle, int channel);
// fadeIn[i] = 0.5 - 0.5 cos(pi i / 128); fadeOut[i] = 1 - fadeIn[i].
const float* EarFadeIn();
const float* EarFadeOut();
