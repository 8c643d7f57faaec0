// The device's mode and status, which every part of the device reads: the work mode chosen from
// the requested mode and the route, whether the device works or is paused (and by whom), whether
// it is started, whether the app is in the background, and the clock of the monitors. The owner
// writes them on the proxy thread; the stream threads read the atomic ones.
#pragma once

#include <atomic>
#include <cstdint>

#include "ave/framework/engine_timer.h"

namespace VAV {

// Work modes.
constexpr int kWorkModeVoip = 0;
constexpr int kWorkModeMusic = 1;
constexpr int kWorkModeRecord = 2;
constexpr int kWorkModeVoipPlay = 3;

// Working status.
constexpr int kWorkingActive = 0;
constexpr int kWorkingPausedBySystem = 2;
constexpr int kWorkingPausedByUser = 3;

inline bool CapturesIn(int workMode)
{
    return workMode == kWorkModeVoip || workMode == kWorkModeRecord;
}

inline bool VoiceMode(int workMode)
{
    return workMode == kWorkModeVoip || workMode == kWorkModeVoipPlay;
}

struct DeviceStatus {
    using MsClock = int64_t (*)();

    int workMode = -1;
    int configMode = -1;
    int wantedCaptureChannels = 1;
    std::atomic<int> working{kWorkingActive};
    std::atomic<bool> started{false};
    std::atomic<bool> inBackground{false};
    std::atomic<MsClock> clock{&MonotonicMs};  // read by the stream threads too

    int64_t NowMs() const { return clock.load(std::memory_order_relaxed)(); }
};

}  // namespace VAV
