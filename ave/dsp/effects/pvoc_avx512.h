// The vocoder's lag search sums for sixteen lags at once, on the sixteen-lane path
// (ave/framework/wide_lanes.h). Call only when wide::Available().
#pragma once

namespace VAV {
namespace wide {

// For the sixteen lags k * d, k < 16 (d = 1, 2 or 4), from x: xy[4k..4k+3] = the four lane sums of
// x[k * d + i + j] * wy[i + j] and xx[4k..4k+3] those of (w[i + j] * x[k * d + i + j])^2, over
// i = 0, 4d, 8d, ... < n and lanes j < 4, each lane summed in order like the four-lane search.
// Only the values those lags read are read.
void LagSumsLanes(const float* x, const float* w, const float* wy, int n, int d, float* xy, float* xx);

}  // namespace wide
}  // namespace VAV
