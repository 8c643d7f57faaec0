// The vocoder's lag search sums for sixteen lags at once and its per-bin phase loops sixteen bins
// at once, on the sixteen-lane path (ave/framework/wide_lanes.h). Call only when wide::Available().
#pragma once

namespace VAV {
namespace wide {

// For the sixteen lags k * d, k < 16 (d = 1, 2 or 4), from x: xy[4k..4k+3] = the four lane sums of
// x[k * d + i + j] * wy[i + j] and xx[4k..4k+3] those of (w[i + j] * x[k * d + i + j])^2, over
// i = 0, 4d, 8d, ... < n and lanes j < 4, each lane summed in order like the four-lane search.
// Only the values those lags read are read. With xx null only xy is summed.
void LagSumsLanes(const float* x, const float* w, const float* wy, int n, int d, float* xy, float* xx);

// The per-bin loops of the vocoder over the first bins / 16 * 16 bins, sixteen at a time; each
// returns how many bins it did, the caller's four-lane loop going on from there. The spectrum holds
// bin b at 2b, 2b + 1; each bin gets the four-lane loop's result to the bit.
// Phase advance of the analysis: phase and prevPhase become the bins' phases, rotation the turn
// from them to the propagated phase.
int AdvanceBinsLanes(const float* spectrum, const float* expected, const float* synthPhase, float hScale,
                     int bins, float* prevPhase, float* phase, float* rotation);
// The bins' phases.
int PhaseBinsLanes(const float* spectrum, int bins, float* phase);
// Phase locking: each bin turned by its theta, synthPhase = phase + theta.
int TurnBinsLanes(const float* theta, const float* phase, int bins, float* spectrum, float* synthPhase);
// Synchronisation: each bin turned a quarter of the way from synthPhase towards target.
int PullBinsLanes(const float* target, int bins, float* spectrum, float* synthPhase);

}  // namespace wide
}  // namespace VAV
