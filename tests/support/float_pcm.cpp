// Float/16-bit conversions for tests; see the header.
#include "tests/support/float_pcm.h"

#include <algorithm>
#include <cmath>

namespace qeptest {

std::vector<float> ToFloat(const std::vector<int16_t>& x)
{
    return std::vector<float>(x.begin(), x.end());
}

std::vector<int16_t> ToPcm(const float* x, size_t n)
{
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        // Clamping comes before rounding, since a value outside 16 bits would not survive the
        // cast: 40000.0 gives 32767. Halves round away from zero, so 0.5 gives 1 and -0.5 gives
        // -1.
        out[i] = static_cast<int16_t>(std::lround(std::min(32767.0f, std::max(-32768.0f, x[i]))));
    }
    return out;
}

std::vector<int16_t> ToPcm(const std::vector<float>& x)
{
    return ToPcm(x.data(), x.size());
}

}  // namespace qeptest
