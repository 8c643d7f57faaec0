// The level stage of the capture chain: the processed frame's peak feeds the decayed peak, the
// running maxima and the capture level the engine polls; on request, the peaks of the next 200
// frames are classed (0 loud enough, 1 quiet, 2 digital silence).
#pragma once

#include <atomic>
#include <cstdint>

#include "ave/framework/delegate.h"

namespace VAV {

class PrepLevels {
public:
    using LevelClassDelegate = Delegate<int>;

    // Capture thread: `total` samples of all channels; a level-class request counted in
    // `requests` starts the report.
    void Measure(const int16_t* samples, int total, uint32_t requests, const LevelClassDelegate& levelClass);
    // Any thread.
    float TakeCaptureLevel();
    float DecayedPeak() const { return decayedPeak_; }
    void Reset();

private:
    void UpdateLevelClass(int peak, const LevelClassDelegate& levelClass);

    std::atomic<float> captureLevel_{0.0f};
    float decayedPeak_ = 0.0f;
    float maxPeak_[2] = {0.0f, 0.0f};
    uint32_t levelClassDone_ = 0;  // requests started
    bool levelClassRunning_ = false;
    int32_t levelClassCount_ = 0;
    int32_t levelClassMax_ = 0;
};

}  // namespace VAV
