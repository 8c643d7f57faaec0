// Reverberation decay meter: RT60 from the Schroeder backward-integrated energy decay curve,
// fitted by least squares between -5 and -25 dB (T20) and extrapolated to 60 dB.
#pragma once

#include <cstdint>
#include <vector>

namespace qeptest {

// Seconds; 0 when the curve never falls 25 dB. `tail` starts where the excitation stopped.
double SchroederRt60(const std::vector<double>& tail, int rate);
double SchroederRt60(const std::vector<int16_t>& tail, int rate);

}  // namespace qeptest
