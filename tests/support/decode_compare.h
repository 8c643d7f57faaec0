// How one decode of a file lines up with a reference decode of the same file (FFmpeg's): lag
// by cross-correlation, length, level, and the first and last 50 ms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/media.h"

namespace qeptest {

struct DecodeComparison {
    double lagMs = 0;         // how late the test runs behind the reference (first channel), a quarter in
    double endLagMs = 0;      // the same three quarters in: a long file that drifts or drops a frame differs
    double lengthDiffMs = 0;  // test minus reference
    double levelDiffDb = 0;   // whole decode, test minus reference
    double headDiffDb = 0;    // first 50 ms (0 when both are silent)
    double tailDiffDb = 0;    // last 50 ms (0 when both are silent)
    double snrDb = 0;         // test against reference sample by sample, as they stand
    std::string Describe() const;
};

// `test` is interleaved at the reference's rate and channel count.
DecodeComparison CompareDecodes(const DecodedAudio& reference, const std::vector<int16_t>& test,
                                double maxLagMs = 250.0);

// The SNR of `test` against `reference` (first channel) lined up at the best lag within
// +-maxLagMs: two decoders' resamplers a fraction of a sample apart, whose upper octave
// correlates as well a few samples off, are not taken for noise.
double LinedUpSnrDb(const DecodedAudio& reference, const std::vector<int16_t>& test, double maxLagMs = 1.0);

}  // namespace qeptest
