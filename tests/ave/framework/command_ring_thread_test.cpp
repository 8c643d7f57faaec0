#include "ave/framework/command_ring_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ave/framework/wait_semaphore.h"
#include "tests/support/thread_probe.h"

using VAV::CommandRingThread;
using VAV::Delegate;

namespace {

struct Commands {
    std::atomic<int> ran{0};
    std::mutex m;
    std::vector<int> order;
    std::string comm;
    qeptest::Gate* gate = nullptr;
    int next = 0;

    int Count()
    {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(next++);
        ++ran;
        return 0;
    }
    int Hold()
    {
        comm = qeptest::CurrentThreadComm();
        gate->Enter();
        ++ran;
        return 0;
    }
    int FortyTwo() { return 42; }
    int Nothing() { return 0; }
};

}  // namespace

TEST(CommandRingThread, SixteenSlotsThenThePosterWaits)
{
    CommandRingThread ring;
    Commands cmd;
    qeptest::Gate gate;
    cmd.gate = &gate;
    ASSERT_EQ(ring.Start("cap_thread"), 0);
    EXPECT_TRUE(ring.IsRunning());
    ASSERT_EQ(ring.Post(Delegate<>::Bind(&cmd, &Commands::Hold)), 0);
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_EQ(cmd.comm, "cap_thread");
    for (int i = 2; i <= VAV::kCommandRingSlots; ++i) {
        ASSERT_EQ(ring.Post(Delegate<>::Bind(&cmd, &Commands::Count)), 0);  // slots 2..16: at once
    }
    std::atomic<bool> returned{false};
    std::thread seventeenth([&] {
        EXPECT_EQ(ring.Post(Delegate<>::Bind(&cmd, &Commands::Count)), 0);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned);  // cannot get a slot while the first command holds the thread
    gate.Open();
    seventeenth.join();
    EXPECT_EQ(ring.Stop(), 0);
    EXPECT_EQ(cmd.ran, 17);
    for (size_t i = 0; i < cmd.order.size(); ++i) {
        EXPECT_EQ(cmd.order[i], static_cast<int>(i));
    }
}

TEST(CommandRingThread, StopWaitsForQueuedCommandsAndTheRingRestarts)
{
    CommandRingThread ring;
    Commands cmd;
    qeptest::Gate gate;
    cmd.gate = &gate;
    EXPECT_EQ(ring.Stop(), 0);  // not running: nothing to do
    ASSERT_EQ(ring.Start("rnd_thread"), 0);
    ring.Post(Delegate<>::Bind(&cmd, &Commands::Hold));
    ASSERT_TRUE(gate.WaitEntered());
    for (int i = 0; i < 3; ++i) {
        ring.Post(Delegate<>::Bind(&cmd, &Commands::Count));
    }
    std::thread stopper([&] { EXPECT_EQ(ring.Stop(), 0); });
    gate.Open();
    stopper.join();
    EXPECT_EQ(cmd.ran, 4);
    EXPECT_FALSE(ring.IsRunning());

    // Stopped: posts are refused; the synchronous form answers -1 at once.
    EXPECT_EQ(ring.Post(Delegate<>::Bind(&cmd, &Commands::Count)), -1);
    EXPECT_EQ(VAV::RunOnRing(&ring, &cmd, &Commands::FortyTwo), -1);
    EXPECT_EQ(VAV::RunOnRing(nullptr, Delegate<>()), -1);

    ASSERT_EQ(ring.Start("rnd_thread"), 0);
    for (int i = 0; i < VAV::kCommandRingSlots; ++i) {
        ASSERT_EQ(ring.Post(Delegate<>::Bind(&cmd, &Commands::Count)), 0);
    }
    EXPECT_EQ(VAV::RunOnRing(&ring, &cmd, &Commands::FortyTwo), 42);  // after all 16
    EXPECT_EQ(cmd.ran, 20);
    EXPECT_EQ(VAV::RunOnRing(&ring, Delegate<>()), -1);  // an unbound command runs nothing but returns
    ring.Destroy();
    EXPECT_FALSE(ring.IsRunning());
}

namespace {

struct SelfStopper {
    CommandRingThread* ring = nullptr;
    std::atomic<int> stopResult{99};
    std::atomic<int> runResult{99};
    int Run()
    {
        stopResult = ring->Stop();
        runResult = VAV::RunOnRing(ring, Delegate<>::Bind(this, &SelfStopper::Nothing));
        return 0;
    }
    int Nothing() { return 0; }
};

}  // namespace

TEST(CommandRingThread, CommandCannotWaitForItsOwnRing)
{
    CommandRingThread ring;
    SelfStopper self;
    self.ring = &ring;
    ASSERT_EQ(ring.Start("audio_encode"), 0);
    EXPECT_EQ(VAV::RunOnRing(&ring, &self, &SelfStopper::Run), 0);
    EXPECT_EQ(self.stopResult, -1);
    EXPECT_EQ(self.runResult, -1);
    EXPECT_EQ(ring.Stop(), 0);
}

// Posters keep posting while the ring is stopped and restarted: every synchronous post comes
// back, with the command's result or with -1, and none hangs.
TEST(CommandRingThread, PostsRacingStopNeverHang)
{
    CommandRingThread ring;
    Commands cmd;
    ASSERT_EQ(ring.Start("race"), 0);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&] {
            while (!done) {
                const int r = VAV::RunOnRing(&ring, &cmd, &Commands::FortyTwo);
                if (r != 42 && r != -1) {
                    ++bad;
                }
                ++answered;
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(ring.Stop(), 0);
        ASSERT_EQ(ring.Start("race"), 0);
    }
    done = true;
    for (auto& p : posters) {
        p.join();
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(ring.Stop(), 0);
}
