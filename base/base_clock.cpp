/*
 * Reads the POSIX clocks and sleeps; the wall clock can jump when the system time is set, the
 * monotonic one does not.
 */
#include "base/base_clock.h"

#include <cerrno>
#include <ctime>

void ThreadSleepMs(uint32_t ms)
{
    // 1500 ms becomes 1 s and 500000000 ns, as nanosleep refuses a full second of nanoseconds. It
    // writes the unslept time back into rest, from which the loop resumes.
    struct timespec rest = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // Sleep the whole time even when a signal interrupts it.
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {}
}

int64_t WallClockMs()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return 0;
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t WallClockUs()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec / 1000);
}

int64_t MonotonicMs()
{
    struct timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
    }
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
