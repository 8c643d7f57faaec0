// The scalefactor bands of AAC frames of 1024 samples.
#pragma once

#include <cstdint>

namespace VAV {

// Sampling frequency indexes with bands: 96 kHz (0) to 7.35 kHz (12).
constexpr int kAacRateIndexes = 13;

// The offsets of the bands of a long window (1024 lines) or of one short window (128 lines) at
// `rateIndex`: `*bands` bands, and one entry more closing the last. Null for another index.
const uint16_t* AacBandOffsets(int rateIndex, bool shortWindows, int* bands);

}  // namespace VAV
