// The stretcher's correlation for up to sixteen candidate windows at once, on the sixteen-lane
// path (ave/framework/wide_lanes.h). Call only when wide::Available().
#pragma once

namespace VAV {
namespace wide {

// corr[k] = calcCrossCorr's result for the window at pos[k], k < count (count 1..16): the sums of
// pos[k] * ref and pos[k]^2 over the first L / 16 * 16 values in four lanes, each summed in order
// like the four-lane kernel, the lanes added in order, then the correlation over the root energy in
// double. ref is 16-byte aligned. Nothing at or past readEnd is read (with null, nothing past the
// candidates' own windows).
void CrossCorr(const float* const* pos, int count, const float* ref, int L, const float* readEnd,
               double* corr);

}  // namespace wide
}  // namespace VAV
