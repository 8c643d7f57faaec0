// Measures a noise suppressor on a (clean, noisy, processed) triple, in 10 ms frames classified
// by the clean signal's level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qeptest {

using Pcm = std::vector<int16_t>;

struct SuppressionFigures {
    double noiseAttenuationDb = 0.0;   // noisy minus processed level in noise-only frames
    double speechLevelChangeDb = 0.0;  // processed minus clean level in speech frames
    size_t noiseFrames = 0;
    size_t speechFrames = 0;
};

// `processed` lags `noisy` and `clean` by `lag` samples. Frames before `skipSeconds` are left
// out (estimator start-up). Speech frames: clean level within 20 dB of the clean's loudest
// frames' typical level; noise-only frames: clean below -70 dBFS for 100 ms on either side.
SuppressionFigures MeasureSuppression(const Pcm& clean, const Pcm& noisy, const Pcm& processed, int rate,
                                      size_t lag, double skipSeconds);

}  // namespace qeptest
