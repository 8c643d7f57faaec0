/*
 * Builds synthetic echoes: RoomResponse makes the impulse response, and Convolve or DriftedEcho
 * applies it to a far-end signal. DriftedEcho first resamples the far end onto the near clock,
 * then convolves, so the taps of h are spaced in near samples.
 */
#include "tests/support/echo_path.h"

#include <algorithm>
#include <ostream>
#include <cmath>
#include <random>

namespace qeptest {

std::vector<double> RoomResponse(int taps, double gainDb, uint32_t seed, double sign)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> g(0.0, 1.0);
    std::vector<double> h(taps);
    double energy = 0.0;
    for (int k = 0; k < taps; ++k) {
        // The envelope falls to 1/e after a fifth of the taps and to about 0.007 by the end.
        h[k] = g(rng) * std::exp(-k / (taps / 5.0));
        energy += h[k] * h[k];
    }
    // Dividing by the root of the energy makes the squared taps sum to 10^(gainDb / 10), whatever
    // the seed: -20 dB gives 0.01.
    const double scale = std::pow(10.0, gainDb / 20.0) / std::sqrt(energy) * sign;
    for (double& v : h) {
        v *= scale;
    }
    return h;
}

Pcm Convolve(const Pcm& x, const std::vector<double>& h, size_t delay)
{
    Pcm y(x.size(), 0);
    // Output before `delay` stays zero, and the echo's tail past the end of x is cut off.
    for (size_t i = delay; i < x.size(); ++i) {
        double acc = 0.0;
        for (size_t k = 0; k < h.size() && k + delay <= i; ++k) {
            acc += h[k] * x[i - delay - k];
        }
        y[i] = static_cast<int16_t>(std::clamp(std::lround(acc), -32768L, 32767L));
    }
    return y;
}

size_t FarSamplesBy(size_t nearSamples, double ppm)
{
    // At 100 ppm, 16000 near samples give 16001.6, floored to 16001 whole far samples.
    return static_cast<size_t>(std::floor(static_cast<double>(nearSamples) * (1.0 + ppm * 1e-6)));
}

Pcm DriftedEcho(const Pcm& far, const std::vector<double>& h, double delaySamples, double ppm, size_t count)
{
    // The far end as the microphone hears it, resampled onto the near clock.
    std::vector<double> heard(count, 0.0);
    for (size_t n = 0; n < count; ++n) {
        // With 100 ppm and a delay of 160, near sample 16000 reads far position 15841.6: 0.4 of
        // sample 15841 plus 0.6 of the next.
        const double pos = static_cast<double>(n) * (1.0 + ppm * 1e-6) - delaySamples;
        // The echo has not arrived yet, and a negative position must not reach the unsigned
        // conversion below.
        if (pos < 0.0) {
            continue;
        }
        const size_t k = static_cast<size_t>(pos);
        const double f = pos - static_cast<double>(k);
        const double a = k < far.size() ? far[k] : 0.0;
        const double b = k + 1 < far.size() ? far[k + 1] : 0.0;
        heard[n] = a + f * (b - a);
    }
    Pcm y(count, 0);
    for (size_t i = 0; i < count; ++i) {
        double acc = 0.0;
        for (size_t k = 0; k < h.size() && k <= i; ++k) {
            acc += h[k] * heard[i - k];
        }
        y[i] = static_cast<int16_t>(std::clamp(std::lround(acc), -32768L, 32767L));
    }
    return y;
}

std::string EchoCaseName(const EchoCase& c)
{
    const char* drift = c.ppm < 0 ? "slower" : c.ppm > 0 ? "faster" : "locked";
    return "type" + std::to_string(c.type) + "_" + std::to_string(c.rate) + "Hz_" + drift;
}

void PrintTo(const EchoCase& c, std::ostream* os)
{
    *os << EchoCaseName(c);
}

}  // namespace qeptest
