/*
 * Posts bound member functions to a ring that runs them one after another on its own thread, and
 * checks what happens when it is full, stopped, restarted or destroyed. Post queues a command,
 * with an optional semaphore and result, while RunOnRing also waits for the answer. The tests park
 * the thread inside a command with a Gate, change the ring meanwhile, then open the gate and count
 * what ran. A command on the ring's own thread is the special case: a call that would make it wait
 * for itself returns -1 instead.
 */
#include "ave/framework/command_ring_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ave/framework/wait_semaphore.h"
#include "tests/support/log_capture.h"
#include "tests/support/thread_probe.h"

using VAV::CommandRingThread;
using VAV::Delegate;

namespace {

// Target of most posted commands. Only Count and Hold add to ran, so expected totals leave out
// FortyTwo. It must outlive the commands bound to it.
struct Commands {
    std::atomic<int> ran{0};
    std::mutex m;
    std::vector<int> order;
    std::string comm;
    // Borrowed from the test; it has to be set before Hold runs.
    qeptest::Gate* gate = nullptr;
    int next = 0;

    int Count()
    {
        std::lock_guard<std::mutex> lock(m);
        order.push_back(next++);
        ++ran;
        return 0;
    }
    // Parks the ring's thread until the test opens the gate. comm is written before Enter, so the
    // test may read it once WaitEntered has returned.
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
    // A running command still occupies its slot: Hold takes the first, and the 15 posts below fill
    // the rest.
    ASSERT_EQ(ring.Post(Delegate<>::Bind(&cmd, &Commands::Hold)), 0);
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_EQ(cmd.comm, "cap_thread");
    for (int i = 2; i <= VAV::kCommandRingSlots; ++i) {
        ASSERT_EQ(ring.Post(Delegate<>::Bind(&cmd, &Commands::Count)), 0);  // slots 2..16: at once
    }
    // Starts at a value that Post does not return here, so the 0 checked later must come from the
    // call itself.
    std::atomic<int> posted{-2};
    qeptest::BlockingCall seventeenth([&] { posted = ring.Post(Delegate<>::Bind(&cmd, &Commands::Count)); });
    EXPECT_TRUE(seventeenth.Blocked());  // cannot get a slot while the first command holds the thread
    // Hold can now return and give up its slot, which lets the waiting post in.
    gate.Open();
    EXPECT_TRUE(seventeenth.Join());
    EXPECT_EQ(posted.load(), 0);
    EXPECT_EQ(ring.Stop(), 0);
    // Stop lets the queue run out first: Hold, the 15 that filled the ring and the one that waited
    // make 17.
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
    // Stop waits for Hold, and Hold waits for the gate that this thread opens. Calling Stop right
    // here would block for good.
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
    // The answer also shows that the queue is empty, since commands run in the order they were
    // posted.
    EXPECT_EQ(VAV::RunOnRing(&ring, &cmd, &Commands::FortyTwo), 42);  // after all 16
    // The 4 from before the restart and the 16 posted after it; FortyTwo does not count.
    EXPECT_EQ(cmd.ran, 20);
    EXPECT_EQ(VAV::RunOnRing(&ring, Delegate<>()), -1);  // an unbound command runs nothing but returns
    ring.Destroy();
    EXPECT_FALSE(ring.IsRunning());
}

namespace {

struct SelfStopper {
    CommandRingThread* ring = nullptr;
    // 99 is neither 0 nor -1, so a result that was never written cannot pass.
    std::atomic<int> stopResult{99};
    std::atomic<int> runResult{99};
    int Run()
    {
        // Stop waits for the running command, which is this one, so it refuses with -1.
        stopResult = ring->Stop();
        // The new command would have to wait behind this one while this one waits for its result,
        // so RunOnRing gives up with -1.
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
    // RunOnRing returns after Run has finished, so both results are settled when they are read.
    EXPECT_EQ(VAV::RunOnRing(&ring, &self, &SelfStopper::Run), 0);
    EXPECT_EQ(self.stopResult, -1);
    EXPECT_EQ(self.runResult, -1);
    EXPECT_EQ(ring.Stop(), 0);
}

namespace {

struct Semaphore {
    sem_t sem;
    // Starts at zero, so a wait succeeds only after a post.
    Semaphore() { sem_init(&sem, 0, 0); }
    ~Semaphore() { sem_destroy(&sem); }
};

// A command that floods its own ring, and one that destroys the ring it runs on.
struct SelfRing {
    CommandRingThread* ring = nullptr;
    Commands* commands = nullptr;
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::atomic<int> refusedDone{0};
    bool deleteIt = true;
    qeptest::Gate gate;
    std::atomic<bool> after{false};
    // 20 semaphores, one for each post of Flood, so that every refusal can be checked separately.
    Semaphore dones[VAV::kCommandRingSlots + 4];
    int Flood()
    {
        for (Semaphore& done : dones) {
            if (ring->Post(Delegate<>::Bind(commands, &Commands::Count), &done.sem) == 0) {
                ++accepted;
            } else {
                ++refused;
                // Nothing queued can run while Flood holds the thread, so a semaphore that is
                // already up was posted by the refusing Post itself.
                if (sem_trywait(&done.sem) == 0) ++refusedDone;
            }
        }
        return 0;
    }
    // Waits at the gate until the test has queued another command, then ends the ring whose thread
    // it runs on. After a delete the ring pointer dangles, so only members of this object are used
    // from there on. The 6 must still reach the poster.
    int Destroy()
    {
        gate.Enter();
        if (deleteIt) {
            delete ring;
        } else {
            ring->Destroy();
        }
        after = true;
        return 6;
    }
};

}  // namespace

// A command posting to its own full ring would wait for itself: it is refused instead.
TEST(CommandRingThread, CommandPostingToItsOwnFullRingIsRefused)
{
    qeptest::LogCapture log;
    CommandRingThread ring;
    Commands commands;
    SelfRing self;
    self.ring = &ring;
    self.commands = &commands;
    ASSERT_EQ(ring.Start("flood"), 0);
    Semaphore done;
    ASSERT_EQ(ring.Post(Delegate<>::Bind(&self, &SelfRing::Flood), &done.sem), 0);
    ASSERT_EQ(VAV::WaitSemaphoreMs(&done.sem, 10000), 0) << "the flooding command hangs";
    // The flooding command holds one of the 16 slots while it runs.
    EXPECT_EQ(self.accepted, VAV::kCommandRingSlots - 1);
    // Of the 20 posts 15 found a slot, which leaves 5.
    EXPECT_EQ(self.refused, 5);
    EXPECT_EQ(self.refusedDone, 5);
    EXPECT_TRUE(log.Contains("[ERROR] flood -- ring full, a command cannot post to its own ring."));
    EXPECT_EQ(ring.Stop(), 0);
    // The accepted commands ran once Flood had returned; the refused ones did not run later
    // either.
    EXPECT_EQ(commands.ran, VAV::kCommandRingSlots - 1);
}

// The owner of a ring may be deleted by one of its commands: the thread ends after it without
// touching the freed ring, queued commands are dropped with their semaphores posted, and no
// thread is left behind.
TEST(CommandRingThread, DestroyedFromItsOwnCommand)
{
    for (bool deleteIt : {true, false}) {
        SCOPED_TRACE(deleteIt ? "delete" : "Destroy");
        // On the heap because the command itself may delete it. In that round the test must not
        // use the pointer once the gate is open.
        auto* ring = new CommandRingThread;
        ASSERT_EQ(ring->Start("ringdestroy"), 0);
        Commands commands;
        SelfRing self;
        self.ring = ring;
        self.deleteIt = deleteIt;
        Semaphore first, behind;
        int result = 0;
        ASSERT_EQ(ring->Post(Delegate<>::Bind(&self, &SelfRing::Destroy), &first.sem, &result), 0);
        ASSERT_TRUE(self.gate.WaitEntered());
        // Posted while the first command waits at the gate, so it is still queued when the ring
        // goes away.
        ASSERT_EQ(ring->Post(Delegate<>::Bind(&commands, &Commands::Count), &behind.sem), 0);
        self.gate.Open();
        ASSERT_EQ(VAV::WaitSemaphoreMs(&first.sem, 10000), 0);
        EXPECT_EQ(result, 6);
        ASSERT_EQ(VAV::WaitSemaphoreMs(&behind.sem, 10000), 0)
            << "a dropped command still releases its poster";
        EXPECT_TRUE(self.after);
        // The semaphore was posted although the command never ran, so a poster cannot take it as
        // proof of execution.
        EXPECT_EQ(commands.ran, 0);
        EXPECT_EQ(qeptest::ThreadCountNamedSettlingTo("ringdestroy", 0), 0);
        // Only Destroy leaves the object alive, so only then can it be asked again and deleted
        // here.
        if (!deleteIt) {
            EXPECT_FALSE(ring->IsRunning());
            EXPECT_EQ(ring->Post(Delegate<>::Bind(&commands, &Commands::Count)), -1);
            delete ring;
        }
    }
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
                // A call that gets in before Stop is answered with 42; one that falls between Stop
                // and Start gets -1.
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
    // Set after the last Start, so each poster completes its current call and leaves its loop.
    // They are joined before the final Stop.
    done = true;
    for (auto& p : posters) {
        p.join();
    }
    EXPECT_EQ(bad, 0);
    EXPECT_GT(answered, 0);
    EXPECT_EQ(ring.Stop(), 0);
}
