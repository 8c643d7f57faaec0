// Conversions between 16-bit test signals and the float streams of the voice-effect stages
// (16-bit scale kept; back to 16 bits saturates and rounds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qeptest {

std::vector<float> ToFloat(const std::vector<int16_t>& x);
std::vector<int16_t> ToPcm(const std::vector<float>& x);
std::vector<int16_t> ToPcm(const float* x, size_t n);

}  // namespace qeptest
