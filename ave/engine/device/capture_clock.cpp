// Capture clock: running time from frame durations, with the pause gap added on the first
// frame after a start or a reset.
#include "ave/engine/device/capture_clock.h"

#include "ave/framework/ave_log.h"
#include "ave/framework/engine_timer.h"

namespace VAV {

namespace {
constexpr int32_t kFlagStamped = 1;
constexpr int64_t kUnitsPerMs = 10000;
}  // namespace

CCaptureClock::CCaptureClock() : CModuleBase("CapClock") {}

int CCaptureClock::StartModule()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    flags_ = 0;
    running_ = false;
    runningTime_ = 0;
    gapTotal_ = 0;
    lastWallMs_ = static_cast<uint32_t>(MonotonicMs());
    return 0;
}

int64_t CCaptureClock::Stamp(int64_t duration)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const uint32_t now = static_cast<uint32_t>(MonotonicMs());
    if ((flags_ & kFlagStamped) == 0) {
        // Unsigned difference: the 32-bit ms clock may wrap between two stamps.
        const int64_t gap = static_cast<int64_t>(static_cast<uint32_t>(now - lastWallMs_));
        if (gap > duration / kUnitsPerMs) {
            const int64_t add = gap * kUnitsPerMs - duration;
            runningTime_ += add;
            gapTotal_ += add;
            AveLog("[Info] CaptureClock -- Adjust the clock[A]: %lld\n", static_cast<long long>(add));
        }
    }
    flags_ |= kFlagStamped;
    running_ = true;
    lastDuration_ = duration;
    runningTime_ += duration;
    lastWallMs_ = now;
    return runningTime_;
}

void CCaptureClock::Reset()
{
    // The proxy thread resets the clock (a stall, a stop) while the capture thread may stamp.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    running_ = false;
    flags_ &= ~kFlagStamped;
}

int64_t CCaptureClock::RunningTime()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return runningTime_;
}

int64_t CCaptureClock::GapTotal()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return gapTotal_;
}

}  // namespace VAV
