/*
 * Keeps several views of the frame peak: a decaying one, running maxima, an atomic maximum held
 * until polled, and a windowed class sent through the delegate.
 */
#include "ave/engine/capture/prep_levels.h"

#include <algorithm>
#include <cstdlib>

namespace VAV {

void PrepLevels::Measure(const int16_t* samples, int total, uint32_t requests,
                         const LevelClassDelegate& levelClass)
{
    int peak = 0;
    for (int i = 0; i < total; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
    const float p = static_cast<float>(peak);
    decayedPeak_ = std::max(p, 0.94f * decayedPeak_);
    for (float& m : maxPeak_) m = std::max(m, p);
    if (p > captureLevel_.load(std::memory_order_relaxed)) captureLevel_.store(p, std::memory_order_relaxed);
    // Comparing counts merges requests made between two frames into one report; a request during a
    // running window restarts it.
    if (requests != levelClassDone_) {
        levelClassDone_ = requests;
        levelClassRunning_ = true;
        levelClassCount_ = 0;
        levelClassMax_ = 0;
    }
    if (levelClassRunning_) UpdateLevelClass(peak, levelClass);
}

void PrepLevels::UpdateLevelClass(int peak, const LevelClassDelegate& levelClass)
{
    ++levelClassCount_;
    if (levelClassCount_ <= 200) {
        levelClassMax_ = std::max(levelClassMax_, peak);
        return;
    }
    // Reached on frame 201, whose own peak is not counted; a maximum of 159 gives 1, 160 gives 0.
    levelClass(levelClassMax_ <= 2 ? 2 : levelClassMax_ <= 159 ? 1 : 0);
    levelClassRunning_ = false;
    levelClassCount_ = 0;
    levelClassMax_ = 0;
}

float PrepLevels::TakeCaptureLevel()
{
    // Reading also clears the maximum; a peak of 16384 reads as about 50.
    return captureLevel_.exchange(0.0f, std::memory_order_relaxed) * 0.00305f;
}

void PrepLevels::Reset()
{
    decayedPeak_ = 0.0f;
    maxPeak_[0] = 0.0f;
}

}  // namespace VAV
