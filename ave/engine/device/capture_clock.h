// The capture clock "CapClock": timestamps for captured PCM frames, in 100 ns units. Every
// stamp adds the frame's duration to a running time. The first stamp after a start or a
// Reset also adds the wall-clock time that passed beyond one frame, so timestamps stay close
// to real time across pauses while consecutive frames stay exactly one duration apart.
// Stamp runs on the capture thread under the lock; Reset and StartModule on control threads.
#pragma once

#include <cstdint>
#include <mutex>

#include "ave/framework/module_base.h"

namespace VAV {

class CCaptureClock : public CModuleBase {
public:
    static constexpr int64_t kFrame10ms = 100000;  // one 10 ms frame in 100 ns units

    CCaptureClock();

    // Resets the clock: running time and gaps 0, the wall clock taken now.
    int StartModule() override;

    // Running time after a frame of `duration` (100 ns units).
    int64_t Stamp(int64_t duration);
    // The next stamp compares with the wall clock again (capture paused).
    void Reset();

    int64_t RunningTime();
    int64_t GapTotal();
    bool IsRunning() const { return running_; }

private:
    std::recursive_mutex mutex_;
    bool running_ = false;
    int64_t runningTime_ = 0;
    int64_t lastDuration_ = 0;
    int64_t gapTotal_ = 0;
    uint32_t lastWallMs_ = 0;
    int32_t flags_ = 0;
};

}  // namespace VAV
