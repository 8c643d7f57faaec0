// NTP offset tracker: first-call offset and drift re-measured at most once a second of stream.
#include "ave/engine/capture/dormant/ntp_offset_tracker.h"

#include <chrono>
#include <cstdlib>

#include "ave/framework/ave_log.h"

namespace VAV {

namespace {

constexpr int64_t kCheckInterval = 10000000;  // 1 s in 100 ns units
constexpr int64_t kDriftStep = 300000;        // 30 ms

int64_t WallClock100ns()
{
    using namespace std::chrono;
    // The system clock can be set while running, and such a step shows up in MapAt as drift.
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
}

}  // namespace

NtpOffsetTracker::NtpOffsetTracker(const char* module, int index)
    : name_(std::string(module != nullptr ? module : "") + std::to_string(index) + "|ntp")
{}

void NtpOffsetTracker::SetEnabled(bool on)
{
    // Leaves first_ and the base values alone, so switching off and on again continues with the
    // old offset.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    enabled_ = on;
}

bool NtpOffsetTracker::Enabled() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return enabled_;
}

void NtpOffsetTracker::SetUtcOffset(int64_t offset)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    utcOffset_ = offset;
}

int64_t NtpOffsetTracker::Offset() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return offset_;
}

int64_t NtpOffsetTracker::Drift() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return drift_;
}

int64_t NtpOffsetTracker::Map(int64_t timestamp, bool adjust)
{
    // Saves reading the clock when disabled. MapAt tests again under its own lock, as the flag may
    // change in between.
    if (!Enabled()) return timestamp;
    return MapAt(timestamp, adjust, WallClock100ns());
}

int64_t NtpOffsetTracker::MapAt(int64_t timestamp, bool adjust, int64_t wallClock)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!enabled_) return timestamp;
    if (first_) {
        first_ = false;
        baseTimestamp_ = timestamp;
        baseTime_ = wallClock;
        // Makes the first timestamp map exactly to wall clock plus UTC offset; a later
        // SetUtcOffset no longer changes the result.
        offset_ = baseTime_ + utcOffset_ - timestamp;
        lastCheck_ = timestamp;
        AveLog("[INFO] %s -- ntp utc %lld, utc_offset %lld, offset %lld\n", name_.c_str(),
               static_cast<long long>(baseTime_), static_cast<long long>(utcOffset_),
               static_cast<long long>(offset_));
    } else if (adjust && timestamp - lastCheck_ >= kCheckInterval) {
        // Drift is the total since the first call, so it replaces the stored value instead of
        // being added. Example: 10.05 s of wall time against 10 s of stream gives 500000, which is
        // stored; a later 600000 differs by only 100000 and is ignored.
        const int64_t drift = (wallClock - baseTime_) - (timestamp - baseTimestamp_);
        if (std::llabs(drift - drift_) > kDriftStep) {
            AveLog("[INFO] %s -- ntp diff %lld, adjust %lld\n", name_.c_str(),
                   static_cast<long long>(drift - drift_), static_cast<long long>(drift));
            drift_ = drift;
        }
        // Moves on even when the drift was kept, so the next comparison again waits a full second
        // of stream.
        lastCheck_ = timestamp;
    }
    return timestamp + offset_ + drift_;
}

}  // namespace VAV
