// Acoustic echo paths for echo-canceller and delay-estimator tests: a room-like impulse
// response, its convolution with the far end, and the echo as a microphone on another clock
// hears it (render/capture drift).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace qeptest {

using Pcm = std::vector<int16_t>;

// Seeded Gaussian taps under an exponential decay (time constant taps / 5), scaled to an
// overall gain of gainDb; sign -1 flips the path.
std::vector<double> RoomResponse(int taps, double gainDb, uint32_t seed, double sign = 1.0);

// y[i] = sum over k of h[k] x[i - delay - k], rounded and saturated to 16 bits.
Pcm Convolve(const Pcm& x, const std::vector<double>& h, size_t delay = 0);

// `count` near-end samples of the far end's echo through h behind `delaySamples`, with the far
// end played `ppm` parts per million faster than the near end is captured: near sample n holds
// the echo of far position n (1 + ppm / 1e6) - delaySamples (linearly interpolated).
Pcm DriftedEcho(const Pcm& far, const std::vector<double>& h, double delaySamples, double ppm, size_t count);

// Far-end samples rendered by the end of near sample `nearSamples` at that drift.
size_t FarSamplesBy(size_t nearSamples, double ppm);

// A delay-estimation case: estimator type, rate and render/capture drift in ppm.
struct EchoCase {
    int type;
    int rate;
    double ppm;
};
// Its test name, such as "type2_16000Hz_slower" ("locked" in step, "faster" for a faster far end).
std::string EchoCaseName(const EchoCase& c);
// GoogleTest prints a case by its name.
void PrintTo(const EchoCase& c, std::ostream* os);

}  // namespace qeptest
