// Clocks and sleeping. A clock that cannot be read gives 0.
#pragma once

#include <cstdint>

void ThreadSleepMs(uint32_t ms);
// Wall-clock time since the epoch.
int64_t WallClockMs();
uint64_t WallClockUs();
// Monotonic milliseconds, for due times and intervals.
int64_t MonotonicMs();
