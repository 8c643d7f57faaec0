// Simple test-side filters.
#pragma once

#include <cstdint>
#include <vector>

namespace qeptest {

// Second-order Butterworth high-pass at `cutoffHz` (as a microphone path's DC and rumble filter).
std::vector<int16_t> HighPass(const std::vector<int16_t>& x, int rate, double cutoffHz);

}  // namespace qeptest
