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
    // Times the timer's thread blocked between the end of the tick before and this one.
    std::vector<long> blockedBefore;
    std::string comm;
    int busyMs = 0;
    long switchesAtEnd = -1;  // the timer's thread only

    int Tick()
    {
        const long switches = qeptest::VoluntarySwitches();
        const auto start = Clock::now();
        if (comm.empty()) {
            comm = qeptest::CurrentThreadComm();
        }
        if (busyMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(busyMs));
        }
        {
            std::lock_guard<std::mutex> lock(m);
            starts.push_back(start);
            ends.push_back(Clock::now());
            blockedBefore.push_back(switchesAtEnd < 0 ? -1 : switches - switchesAtEnd);
        }
        switchesAtEnd = qeptest::VoluntarySwitches();
        return 0;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m);
        return starts.size();
    }
    // The test's clock is past `ms` after the first tick.
    bool PastFirst(int ms)
    {
        std::lock_guard<std::mutex> lock(m);
        return !starts.empty() && Clock::now() > starts[0] + std::chrono::milliseconds(ms);
    }
};

}  // namespace

// 20 ms ticks for one second, phase-locked to the first, then the body ends on its own. How
// many ticks fit in the second depends on how much of it a loaded machine gave the timer's
// thread, so only what holds under any load is asserted: no tick before its due time, never
// more than the second holds, and once a tick has begun past the duration no other follows.
TEST(EngineTimer, TicksEveryIntervalForItsDuration)
{
    Ticker ticker;
    EngineTimer timer("CTimerTrace");
    timer.intervalMs = 20;
    timer.durationMs = 1000;
    timer.once = true;
    timer.tick = Delegate<>::Bind(&ticker, &Ticker::Tick);
    const Clock::time_point before = Clock::now();  // the timer's start is later
    ASSERT_EQ(timer.Start(), 0);
    // Five intervals past the duration on the clock the timer reads, a timer that kept going
    // would have ticked again.
    ASSERT_TRUE(qeptest::PollUntil([&] { return ticker.PastFirst(1100); }));
    EXPECT_EQ(timer.Stop(), 0);
    EXPECT_EQ(timer.Start(), -1);  // once only, even after a stop
    EXPECT_EQ(ticker.comm, "CTimerTrace");

    std::lock_guard<std::mutex> lock(ticker.m);
    const size_t count = ticker.starts.size();
    EXPECT_GE(count, 1u);
    EXPECT_LE(count, 52u);  // ticks 0 to 50 fall within the second, 51 may begin at its end
    // Due times advance by whole intervals from the timer's start (a wait of 3 ms or less is
    // skipped; the timer's clock rounds to the millisecond).
    for (size_t k = 1; k < count; ++k) {
        EXPECT_GE(MsSince(before, ticker.starts[k]), 20.0 * k - 4) << "tick " << k;
    }
    // The body checks the duration after each tick: a tick that begins past it (its start read
    // before the first tick, rounded) is the last.
    size_t beyond = 0;
    for (size_t k = 0; k < count; ++k) {
        beyond += MsSince(ticker.starts[0], ticker.starts[k]) > 1001.0 ? 1 : 0;
    }
    EXPECT_LE(beyond, 1u);
}

// A tick that takes longer than the interval makes every tick late: the next follows at once,
// without a wait in between. Whether the timer's thread waited shows in its count of blocking
// switches, not in the gaps a busy machine may stretch.
TEST(EngineTimer, LateTicksFollowEachOtherWithoutWaiting)
{
    Ticker ticker;
    ticker.busyMs = 25;
    EngineTimer timer("late");
    timer.intervalMs = 20;
    timer.durationMs = 3600000;
    timer.tick = Delegate<>::Bind(&ticker, &Ticker::Tick);
    ASSERT_EQ(timer.Start(), 0);
    ASSERT_TRUE(qeptest::PollUntil([&] { return ticker.Count() >= 9; }));
    EXPECT_EQ(timer.Stop(), 0);
    std::lock_guard<std::mutex> lock(ticker.m);
    size_t waited = 0;
    for (size_t i = 1; i < ticker.blockedBefore.size(); ++i) {
        ASSERT_GE(ticker.blockedBefore[i], 0);
        waited += ticker.blockedBefore[i] > 0 ? 1 : 0;
    }
    // Reading the count may itself block now and then; a timer that waits does so every time.
    EXPECT_LE(waited, (ticker.blockedBefore.size() - 1) / 2)
        << waited << " of " << ticker.blockedBefore.size() - 1;
}

// The wait between ticks lasts ten minutes: only a stop that wakes it lets Stop return.
TEST(EngineTimer, StopEndsAWaitPromptly)
{
    Ticker ticker;
    EngineTimer timer("CTimer");
    timer.intervalMs = 600000;
    timer.durationMs = 3600000;
    timer.tick = Delegate<>::Bind(&ticker, &Ticker::Tick);
    ASSERT_EQ(timer.Start(), 0);
    EXPECT_EQ(timer.Start(), 0);  // already running: nothing happens
    ASSERT_TRUE(qeptest::PollUntil([&] { return ticker.Count() == 1; }));
    EXPECT_EQ(qeptest::Guarded([&] { return timer.Stop(); }), 0);
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(ticker.Count(), 1u);

    // Not once-only: it starts again.
    ASSERT_EQ(timer.Start(), 0);
    ASSERT_TRUE(qeptest::PollUntil([&] { return ticker.Count() == 2; }));
    EXPECT_EQ(qeptest::Guarded([&] { return timer.Stop(); }), 0);
}

TEST(EngineTimer, RefusesToStartWithoutATick)
{
    EngineTimer timer("CTimer");
    timer.intervalMs = 20;
    EXPECT_EQ(timer.Start(), -1);
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(timer.Stop(), 0);
}
