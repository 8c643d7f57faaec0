// Capture clock: frame durations add up exactly; only the first stamp after a start or a
// reset adds the wall-clock gap beyond one frame.
#include <gtest/gtest.h>

#include <thread>

#include "ave/engine/device/capture_clock.h"
#include "ave/framework/engine_timer.h"
#include "tests/support/log_capture.h"

namespace {

using VAV::CCaptureClock;

TEST(CaptureClockTest, ConsecutiveStampsAdvanceByTheirDurationAlone)
{
    CCaptureClock clock;
    EXPECT_STREQ(clock.GetName(), "CapClock");
    clock.StartModule();
    const int64_t first = clock.Stamp(CCaptureClock::kFrame10ms);
    EXPECT_GE(first, CCaptureClock::kFrame10ms);
    EXPECT_EQ(first - clock.GapTotal(), CCaptureClock::kFrame10ms);
    for (int i = 1; i < 100; ++i) {
        EXPECT_EQ(clock.Stamp(CCaptureClock::kFrame10ms), first + i * CCaptureClock::kFrame10ms);
    }
    EXPECT_TRUE(clock.IsRunning());
}

// The pause is the stimulus, not a synchronisation: bounds come from the monotonic clock
// read around it, not from the sleep's length.
TEST(CaptureClockTest, TheFirstStampAfterAStartOrResetCarriesThePause)
{
    qeptest::LogCapture log;
    CCaptureClock clock;
    const int64_t before = VAV::MonotonicMs();
    clock.StartModule();
    const int64_t started = VAV::MonotonicMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t lo = VAV::MonotonicMs();
    const int64_t t1 = clock.Stamp(CCaptureClock::kFrame10ms);
    const int64_t hi = VAV::MonotonicMs();
    // t1 = gap in ms * 10000, the gap measured from the start.
    EXPECT_GE(t1, (lo - started - 1) * 10000);
    EXPECT_LE(t1, (hi - before + 1) * 10000);
    EXPECT_TRUE(log.Contains("[Info] CaptureClock -- Adjust the clock[A]: "));

    clock.Reset();
    EXPECT_FALSE(clock.IsRunning());
    const int64_t pauseStart = VAV::MonotonicMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const int64_t lo2 = VAV::MonotonicMs();
    const int64_t t2 = clock.Stamp(CCaptureClock::kFrame10ms);
    const int64_t hi2 = VAV::MonotonicMs();
    EXPECT_GE(t2 - t1, (lo2 - hi - 1) * 10000);
    EXPECT_LE(t2 - t1, (hi2 - pauseStart + 1) * 10000 + CCaptureClock::kFrame10ms);
    EXPECT_EQ(clock.Stamp(CCaptureClock::kFrame10ms), t2 + CCaptureClock::kFrame10ms);
}

TEST(CaptureClockTest, AStampSoonerThanOneFrameAddsNoGap)
{
    CCaptureClock clock;
    clock.StartModule();
    // A duration far longer than any gap the test can produce.
    EXPECT_EQ(clock.Stamp(600000000), 600000000);
    EXPECT_EQ(clock.GapTotal(), 0);
    clock.StartModule();
    EXPECT_EQ(clock.RunningTime(), 0);
}

}  // namespace
