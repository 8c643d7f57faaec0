// The stretcher's correlation sums for up to sixteen candidate windows at once, on the sixteen-lane
// path (ave/framework/wide_lanes.h). Call only when wide::Available().
#pragma once

namespace VAV {
namespace wide {

// For each candidate k < count (count 1..16): corr[4k..4k+3] = the four lane sums of pos[k] * ref
// and norm[4k..4k+3] those of pos[k]^2 over the first L / 16 * 16 values, each lane summed in
// order like the four-lane kernel. ref is 16-byte aligned. Only the candidates' own values are read.
void CrossCorrLanes(const float* const* pos, int count, const float* ref, int L, float* corr, float* norm);

}  // namespace wide
}  // namespace VAV
