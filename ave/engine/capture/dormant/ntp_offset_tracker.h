// Maps capture timestamps (100 ns units, capture clock) onto wall-clock time for an external
// processor: the offset is fixed by the first mapped timestamp; later, when asked to adjust and
// at least a second of stream after the last check, a drift between elapsed wall time and
// elapsed stream time of more than 30 ms replaces the stored drift. Disabled, it maps a
// timestamp onto itself. The first-call set-up is under the tracker's own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace VAV {

class NtpOffsetTracker {
public:
    // Named "<module><index>|ntp".
    NtpOffsetTracker(const char* module, int index);

    void SetEnabled(bool on);
    bool Enabled() const;
    // Offset applied to the wall clock (100 ns units) before the first mapping.
    void SetUtcOffset(int64_t offset);

    int64_t Map(int64_t timestamp, bool adjust);
    // As Map, with the wall clock given (100 ns units).
    int64_t MapAt(int64_t timestamp, bool adjust, int64_t wallClock);

    int64_t Offset() const;
    int64_t Drift() const;
    const std::string& Name() const { return name_; }

private:
    mutable std::recursive_mutex mutex_;
    std::string name_;
    bool enabled_ = false;
    bool first_ = true;
    int64_t offset_ = 0;
    int64_t utcOffset_ = 0;
    int64_t drift_ = 0;
    int64_t baseTimestamp_ = 0;
    int64_t baseTime_ = 0;
    int64_t lastCheck_ = 0;
};

}  // namespace VAV
