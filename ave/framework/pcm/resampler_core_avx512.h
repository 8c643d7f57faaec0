// The resampler's FIR stages sixteen outputs at a time, on the sixteen-lane path
// (ave/framework/wide_lanes.h). Call only when wide::Available(). Each output gets the scalar
// loop's integer operations, wrap-around included, so both give the same samples.
#pragma once

#include <cstdint>

namespace VAV {
namespace wide {

// Values the work arrays must hold past the last one a stage uses (any contents): whole
// registers are loaded around each group of windows.
constexpr int kResamplerWindowPad = 48;

// Outputs of the down-sampling FIR at positions p, p + step, ... (Q16, from the window start
// `origin` values into work), up to count / 16 * 16 of them (steps over three values are left
// to the caller); returns how many it wrote. fir is the stage's FIR half (fracs phases of six
// taps).
int DownFirLanes(const int32_t* work, int32_t origin, int32_t p, int32_t step, int count, int fracs,
                 const int16_t* fir, int16_t* out);

// The same for the six-tap interpolating FIR over 16-bit work.
int InterpLanes(const int16_t* work, int32_t origin, int32_t p, int32_t step, int count, int16_t* out);

}  // namespace wide
}  // namespace VAV
