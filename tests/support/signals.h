// Seeded test signals, 16-bit mono unless stated. Levels are dBFS RMS relative to 32768
// (a full-scale sine reads -3.01 dBFS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qeptest {

constexpr double kPi = 3.14159265358979323846;

using Pcm = std::vector<int16_t>;

Pcm Sine(int rate, double seconds, double hz, double dbfs, double phase = 0.0);
// Harmonic tone: `harmonics` partials of f0 with amplitudes 1/k, scaled to `dbfs` RMS.
Pcm HarmonicTone(int rate, double seconds, double f0, double dbfs, int harmonics = 5);
// Exponential sweep from f0 to f1 Hz at `dbfs` RMS: one tone at a time, so a codec keeps it
// closely, and no two instants alike, so cross-correlation finds a unique lag.
Pcm Sweep(int rate, double seconds, double f0, double f1, double dbfs);
Pcm WhiteNoise(int rate, double seconds, double dbfs, uint32_t seed = 1);
Pcm PinkNoise(int rate, double seconds, double dbfs, uint32_t seed = 1);
Pcm Silence(int rate, double seconds);
// Clicks of `width` samples at `dbfs` peak, `perSecond` per second, at seeded positions.
Pcm Clicks(int rate, double seconds, double perSecond, double peakDbfs, int width = 8, uint32_t seed = 1);
// Key clicks: broadband bursts (seeded white noise under an exponential decay, `burstSeconds`
// long) at `peakDbfs` peak, one every `period` seconds from `first`; their start samples go to
// `starts`.
Pcm KeyClicks(int rate, double seconds, double period, double peakDbfs, std::vector<size_t>& starts,
              double first = 0.5, double burstSeconds = 0.002, uint32_t seed = 3);

// Every field but dbfs shapes the voice: a new one must join SpeechLikeSource::Matches (signals.cpp),
// which tells the voices made once per program apart.
struct SpeechLikeOptions {
    double dbfs = -26.0;      // RMS over the voiced parts
    double syllableHz = 4.0;  // syllable rate
    double pauseEvery = 2.5;  // seconds of talk between pauses (0: none)
    double pauseSeconds = 0.6;
    double f0Low = 95.0, f0High = 210.0;
    uint32_t seed = 7;
};
// Voiced, formant-shaped harmonic source with syllable envelope and pauses.
Pcm SpeechLike(int rate, double seconds, const SpeechLikeOptions& options = {});
// Same as SpeechLike, and the per-sample mask of where speech is active (envelope > 5 %).
Pcm SpeechLikeWithMask(int rate, double seconds, const SpeechLikeOptions& options, std::vector<bool>& active);

// Sample-wise saturating mix and gain helpers.
Pcm Mix(const Pcm& a, const Pcm& b);
Pcm Scale(const Pcm& x, double gainDb);
Pcm Concat(const Pcm& a, const Pcm& b);
// Interleaves equal-length channels.
Pcm Interleave(const Pcm& left, const Pcm& right);
Pcm Channel(const Pcm& interleaved, int channels, int index);

}  // namespace qeptest
