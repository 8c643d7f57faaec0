/*
 * Tests running closures on a task thread: queued, delayed, or waited for by the caller. A closure
 * is posted with a guard cell that stands for its owner, and once the cell is reset the closure is
 * dropped unrun. Closures capture the test's locals by reference, so a test waits for them, or
 * stops the task, before it returns. To fix an order of events, some tests block the thread with a
 * closure that spins until a flag opens.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base_clock.h"
#include "base/base_thread.h"
#include "base/queue_runner.h"
#include "tests/support/thread_probe.h"

namespace {

using qeptest::Guarded;
using qeptest::PollUntil;

class Ordered {
public:
    void Add(int v)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        values_.push_back(v);
    }
    std::vector<int> Values()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so the caller can compare it without holding the lock.
        return values_;
    }

private:
    std::mutex mutex_;
    std::vector<int> values_;
};

class QueueRunnerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(task_.Start()); }
    // Stops the thread while guard_, which queued closures may still refer to, is alive.
    void TearDown() override { task_.Stop(); }

    // Runs fn on the task thread and waits for it.
    void OnTaskThread(const Closure& fn) { ASSERT_TRUE(SyncRun(guard_.cell(), fn, &task_, 5000)); }

    CVOSTTaskIO task_{"runner", 10, 1, 0};
    TaskGuardCell guard_;
};

TEST_F(QueueRunnerTest, DispatchRunsInlineOnItsThreadAndQueuedElsewhere)
{
    Ordered order;
    std::vector<uint32_t> ids;
    for (int i = 0; i < 50; ++i) {
        ids.push_back(Dispatch(
            guard_.cell(), [&order, i] { order.Add(i); }, &task_));
    }
    for (uint32_t id : ids) {
        EXPECT_NE(id, 0u);
    }
    // Starts at 1, so the 0 expected later must come from Dispatch, which gives 0 when nothing was
    // queued.
    uint32_t inline_id = 1;
    bool ran_before_return = false;
    // This closure queues behind the 50 others, so once it is done they have run too and order can
    // be read without polling.
    OnTaskThread([&] {
        bool ran = false;
        inline_id = Dispatch(
            guard_.cell(), [&] { ran = true; }, &task_);
        // Copied right after Dispatch returns, so it is true only if the closure ran inside the
        // call.
        ran_before_return = ran;
    });
    EXPECT_EQ(inline_id, 0u);
    EXPECT_TRUE(ran_before_return);
    std::vector<int> expected;
    for (int i = 0; i < 50; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(order.Values(), expected) << "posting order";
}

TEST_F(QueueRunnerTest, DelayRunQueuesEvenOnItsOwnThread)
{
    Ordered order;
    OnTaskThread([&] {
        // Dispatch would run this at once and give 2, 1. DelayRun queues it even with a delay of
        // 0, so the running closure adds 1 first.
        EXPECT_NE(DelayRun(
                      guard_.cell(), [&] { order.Add(2); }, &task_, 0),
                  0u);
        order.Add(1);
    });
    EXPECT_TRUE(PollUntil([&] { return order.Values().size() == 2; }));
    EXPECT_EQ(order.Values(), (std::vector<int>{1, 2})) << "after the current closure";

    struct Case {
        int64_t delay;
    } cases[] = {{100}, {250}};
    for (const Case& c : cases) {
        std::atomic<int64_t> ran_at{0};
        // Read before posting, so the closure cannot be due earlier than start plus the delay.
        int64_t start = MonotonicMs();
        EXPECT_NE(DelayRun(
                      guard_.cell(), [&] { ran_at = MonotonicMs(); }, &task_, c.delay),
                  0u);
        ASSERT_TRUE(PollUntil([&] { return ran_at.load() != 0; }));
        // Not before its time; how late is up to the machine's load.
        EXPECT_GE(ran_at.load() - start, c.delay);
    }
}

TEST_F(QueueRunnerTest, SyncRunSeesTheClosuresWritesAndRunsInlineOnItsThread)
{
    int value = 0;
    pid_t ran_on = 0;
    EXPECT_TRUE(SyncRun(
        guard_.cell(),
        [&] {
            value = 42;
            ran_on = ThreadSelfId();
        },
        &task_, -1));
    // A plain int is enough here: SyncRun returns true only after the closure has finished.
    EXPECT_EQ(value, 42);
    EXPECT_EQ(ran_on, task_.ThreadId());
    bool nested = false;
    OnTaskThread([&] {
        // Queuing this and waiting without limit would block the thread on itself, so it has to
        // run inline.
        nested = SyncRun(
            guard_.cell(), [&] { value = 7; }, &task_, -1);
    });
    EXPECT_TRUE(nested);
    EXPECT_EQ(value, 7);
}

TEST_F(QueueRunnerTest, SyncRunTimesOutBehindABacklogAndTheClosureStillRuns)
{
    // The backlog lasts until the test ends it: a wait that ignored its time-out would wait for
    // it (the hang guard of Guarded), not return.
    std::atomic<bool> open{false};
    DelayRun(
        guard_.cell(),
        [&] {
            while (!open.load()) ThreadSleepMs(1);
        },
        &task_, 0);
    std::atomic<bool> ran{false};
    int64_t start = MonotonicMs();
    EXPECT_FALSE(Guarded([&] {
        return SyncRun(
            guard_.cell(), [&] { ran = true; }, &task_, 50);
    }));
    EXPECT_GE(MonotonicMs() - start, 50);
    EXPECT_FALSE(ran.load()) << "the backlog still holds the thread";
    open = true;
    // A time-out ends only the wait; the closure stays queued. It writes to ran on this stack, so
    // the test must see it run before returning.
    EXPECT_TRUE(PollUntil([&] { return ran.load(); }));
}

TEST(QueueRunnerStateTest, SyncRunOnAThreadThatDoesNotRunAnswersFalseAtOnce)
{
    TaskGuardCell guard;
    CVOSTTaskIO never("never", 10, 1, 0);
    CVOSTTaskIO stopped("stopped", 10, 1, 0);
    // Covers both ways of not running: one task was never started, the other was started and
    // stopped.
    ASSERT_TRUE(stopped.Start());
    ASSERT_TRUE(stopped.Stop());
    for (CVOSTTaskBase* task : {static_cast<CVOSTTaskBase*>(&never), static_cast<CVOSTTaskBase*>(&stopped)}) {
        bool ran = false;
        EXPECT_FALSE(Guarded([&] {
            // With no time limit, only an immediate refusal can end this call.
            return SyncRun(
                guard.cell(), [&] { ran = true; }, task, -1);
        }));
        EXPECT_FALSE(ran);
    }
    EXPECT_FALSE(SyncRun(
        guard.cell(), [] {}, nullptr, -1));
    EXPECT_EQ(Dispatch(
                  guard.cell(), [] {}, nullptr),
              0u);
    EXPECT_EQ(DelayRun(
                  guard.cell(), [] {}, nullptr, 5),
              0u);
}

// Global because the observer is a plain function that carries no user data.
std::atomic<int> g_queued{0};
void CountQueued(CVOSTTaskBase*, const TaskEvent* event)
{
    if (event->event == kTaskQueued) {
        ++g_queued;
    }
}

TEST(QueueRunnerStateTest, ClosuresOfAGoneOwnerAreDroppedUnrun)
{
    CVOSTTaskIO task("owner", 10, 1, 0);
    // Installed before the start so that no queued closure is missed; the exact count matters
    // below.
    task.SetObserver(CountQueued);
    ASSERT_TRUE(task.Start());
    auto guard = std::make_unique<TaskGuardCell>();
    std::atomic<bool> open{false};
    Dispatch(
        guard->cell(),
        [&] {
            while (!open.load()) {
                ThreadSleepMs(1);
            }
        },
        &task);
    // The use count tells how many closures still exist, as each one holds a copy.
    auto captured = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    for (int i = 0; i < 100; ++i) {
        EXPECT_NE(Dispatch(
                      guard->cell(), [captured, &ran] { ++ran; }, &task),
                  0u);
    }
    DelayRun(
        guard->cell(), [captured, &ran] { ++ran; }, &task, 20);
    // One held by the test, 100 by the dispatched closures and 1 by the delayed one.
    EXPECT_EQ(captured.use_count(), 102);
    // A waiter stuck behind the dropped closures is released rather than left hanging.
    auto waiter = std::async(std::launch::async, [&] {
        return SyncRun(
            guard->cell(), [captured, &ran] { ++ran; }, &task, -1);
    });
    // The owner goes only once the waiter's closure is queued (the queuing read the guard cell).
    ASSERT_TRUE(PollUntil([&] { return g_queued.load() == 103; })) << g_queued.load();
    // Reset while the blocker still holds the thread, so each closure behind it finds its owner
    // gone when its turn comes.
    guard->Reset();
    open = true;
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "SyncRun hung";
    // The wait has ended but the closure did not run, so the answer is false.
    EXPECT_FALSE(waiter.get());
    EXPECT_TRUE(PollUntil([&] { return captured.use_count() == 1; })) << "every closure released";
    EXPECT_EQ(ran.load(), 0);
    task.Stop();
}

TEST(QueueRunnerStateTest, DelayedClosuresDestroyedWithTheThreadReleaseTheirWaitersAndCaptures)
{
    auto captured = std::make_shared<int>(0);
    TaskGuardCell guard;
    {
        CVOSTTaskIO task("late", 10, 1, 0);
        ASSERT_TRUE(task.Start());
        // One minute is far longer than the test takes, so the closure is still pending at the
        // stop.
        DelayRun(
            guard.cell(), [captured] {}, &task, 60000);
        EXPECT_EQ(captured.use_count(), 2);
        task.Stop();
        // Stopping alone keeps the pending closure and its capture; destroying the task releases
        // them.
        EXPECT_EQ(captured.use_count(), 2);
    }
    EXPECT_EQ(captured.use_count(), 1);
}

std::vector<std::string>* g_runner_lines = nullptr;
void CaptureRunnerLog(int level, const char* module, int, const char* text)
{
    g_runner_lines->push_back(std::to_string(level) + " " + module + " " + text);
}

TEST(QueueRunnerStateTest, LogLinesAreDiscardedUnlessASinkIsInstalled)
{
    std::vector<std::string> lines;
    g_runner_lines = &lines;
    TaskGuardCell guard;
    // No sink is installed yet, so this line must not reach the vector.
    Dispatch(
        guard.cell(), [] {}, nullptr);
    EXPECT_TRUE(lines.empty());
    SetQueueRunnerLogSink(CaptureRunnerLog);
    Dispatch(
        guard.cell(), [] {}, nullptr);
    DelayRun(
        guard.cell(), [] {}, nullptr, 1);
    SyncRun(
        guard.cell(), [] {}, nullptr, 1);
    CVOSTTaskIO task("self", 10, 1, 0);
    task.Start();
    // Only the inner call logs, as it is made on the task's own thread and runs inline. The outer
    // one waits normally and adds no line.
    SyncRun(
        guard.cell(),
        [&] {
            SyncRun(
                guard.cell(), [] {}, &task, -1);
        },
        &task, -1);
    task.Stop();
    // Removed before the pointer is cleared, because the sink uses it unchecked.
    SetQueueRunnerLogSink(nullptr);
    g_runner_lines = nullptr;
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "3 QueueRunner Dispatch task nullptr", "3 QueueRunner DelayRun task nullptr",
                  "3 QueueRunner SyncRun task nullptr", "2 QueueRunner SyncRun wait self will run now"}));
}

}  // namespace
