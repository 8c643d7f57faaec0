// Simple test-side filters.
#pragma once

#include <cstdint>
#include <vector>

namespace qeptest {

// Second-order Butterworth high-pass at `cutoffHz` (as a microphone path's DC and rumble filter).
std::vector<int16_t> HighPass(const std::vector<int16_t>& x, int rate, double cutoffHz);

// The capture chain's high-pass in front of noise suppression: Butterworth, 50 Hz. Noise that
// reaches the suppressor in the product has passed it.
inline std::vector<int16_t> CaptureHighPass(const std::vector<int16_t>& x, int rate)
{
    return HighPass(x, rate, 50.0);
}

}  // namespace qeptest
