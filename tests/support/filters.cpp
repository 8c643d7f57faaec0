/*
 * Applies a second-order Butterworth high-pass to 16-bit samples, starting from a zero state.
 */
#include "tests/support/filters.h"

#include <algorithm>
#include <cmath>

namespace qeptest {

std::vector<int16_t> HighPass(const std::vector<int16_t>& x, int rate, double cutoffHz)
{
    const double pi = 3.14159265358979323846;
    // The tangent pre-warps the cutoff so that the bilinear transform puts the -3 dB point exactly
    // at cutoffHz, which must lie below rate / 2.
    const double k = std::tan(pi * cutoffHz / rate);
    const double q = std::sqrt(0.5);
    const double norm = 1.0 / (1.0 + k / q + k * k);
    const double a0 = norm, a1 = -2.0 * norm, a2 = norm;
    const double b1 = 2.0 * (k * k - 1.0) * norm, b2 = (1.0 - k / q + k * k) * norm;
    std::vector<int16_t> y(x.size());
    double z1 = 0.0, z2 = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double in = x[i];
        const double out = in * a0 + z1;
        // The state takes the unrounded output, so rounding and clipping never feed back.
        z1 = in * a1 + z2 - b1 * out;
        z2 = in * a2 - b2 * out;
        y[i] = static_cast<int16_t>(std::max(-32768.0, std::min(32767.0, std::round(out))));
    }
    return y;
}

}  // namespace qeptest
