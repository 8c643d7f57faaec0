#include "ave/framework/engine_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/thread_probe.h"

using VAV::Delegate;
using VAV::EngineTimer;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0, Clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

struct Ticker {
    std::mutex m;
    std::vector<Clock::time_point> starts;
    std::vector<Clock::time_point> ends;
    std::string comm;
    int busyMs = 0;

    int Tick()
    {
        const auto start = Clock::now();
        if (comm.empty()) {
            comm = qeptest::CurrentThreadComm();
        }
        if (busyMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(busyMs));
        }
        std::lock_guard<std::mutex> lock(m);
        starts.push_back(start);
        ends.push_back(Clock::now());
        return 0;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m);
        return starts.size();
    }
};

}  // namespace

// 20 ms ticks for one second: about 51 ticks, phase-locked to the first, then the body ends
// on its own. Tolerances allow for a loaded machine.
TEST(EngineTimer, TicksEveryIntervalForItsDuration)
{
    Ticker ticker;
    EngineTimer timer("CTimerTrace");
    timer.intervalMs = 20;
    timer.durationMs = 1000;
    timer.once = true;
    timer.tick = Delegate<>::Bind(&ticker, &Ticker::Tick);
    ASSERT_EQ(timer.Start(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    const size_t count = ticker.Count();
    EXPECT_GE(count, 40u);
    EXPECT_LE(count, 53u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(ticker.Count(), count);  // ended by itself
    EXPECT_EQ(ticker.comm, "CTimerTrace");
    if (count > 40) {
        // Tick 40 is due 800 ms after the first; a wait of 3 ms or less is skipped.
        const double at = MsSince(ticker.starts[0], ticker.starts[40]);
        EXPECT_GE(at, 800 - 4);
        EXPECT_LE(at, 800 + 100);
    }
    EXPECT_EQ(timer.Stop(), 0);
    EXPECT_EQ(timer.Start(), -1);  // once only, even after a stop
}

TEST(EngineTimer, LateTicksFollowEachOtherWithoutWaiting)
{
    Ticker ticker;
    ticker.busyMs = 25;
    EngineTimer timer("late");
    timer.intervalMs = 20;
    timer.durationMs = 400;
    timer.tick = Delegate<>::Bind(&ticker, &Ticker::Tick);
    ASSERT_EQ(timer.Start(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(timer.Stop(), 0);
    ASSERT_GE(ticker.starts.size(), 5u);
    std::vector<double> gaps;
    for (size_t i = 1; i < ticker.starts.size(); ++i) {
        gaps.push_back(MsSince(ticker.ends[i - 1], ticker.starts[i]));
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_LT(gaps[gaps.size() / 2], 3.0);  // median gap: no wait between late ticks
}

TEST(EngineTimer, StopEndsAWaitPromptly)
{
    Ticker ticker;
    EngineTimer timer("CTimer");
    timer.intervalMs = 2000;
    timer.durationMs = 60000;
    timer.tick = Delegate<>::Bind(&ticker, &Ticker::Tick);
    ASSERT_EQ(timer.Start(), 0);
    EXPECT_EQ(timer.Start(), 0);  // already running: nothing happens
    while (ticker.Count() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto t0 = Clock::now();
    EXPECT_EQ(timer.Stop(), 0);
    EXPECT_LT(MsSince(t0, Clock::now()), 1000);  // far less than the 2 s wait
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(ticker.Count(), 1u);

    // Not once-only: it starts again.
    ASSERT_EQ(timer.Start(), 0);
    while (ticker.Count() < 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(timer.Stop(), 0);
}

TEST(EngineTimer, RefusesToStartWithoutATick)
{
    EngineTimer timer("CTimer");
    timer.intervalMs = 20;
    EXPECT_EQ(timer.Start(), -1);
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(timer.Stop(), 0);
}
