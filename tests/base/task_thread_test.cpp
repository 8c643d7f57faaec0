/*
 * Tests a task queue thread in two ways: by calling its single pass directly on the test's own
 * thread, and by starting the real loop in both of its kinds. A task binds a guard, a target
 * object and a reference-counted argument; when it runs, the target usually writes its name to a
 * journal, from which the test reads order, times and reference counts. Targets are bound by raw
 * pointer, so they have to outlive the tasks that call them. Tests with a live loop synchronise
 * through journals and atomics, because the loop writes while the test reads.
 */
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base_clock.h"
#include "base/base_thread.h"
#include "base/task_thread.h"
#include "tests/support/thread_probe.h"

namespace {

using qeptest::PollUntil;

// A task argument that records which task ran, in what order and when.
class Journal : public CRefCountSafe {
public:
    // Name and time go in under one lock, so index i in both lists belongs to the same run.
    void Add(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(name);
        times_.push_back(MonotonicMs());
    }
    // Returns a copy, so the caller can walk it without the lock while the loop goes on adding
    // names.
    std::vector<std::string> Names()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }
    std::vector<int64_t> Times()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> names_;
    std::vector<int64_t> times_;
};

// The target: each call logs its name into the journal it gets.
class Recorder {
public:
    explicit Recorder(std::string name, int32_t result = 0) : name_(std::move(name)), result_(result) {}
    // The cast is unchecked: a task bound to this method must carry a Journal, never null or
    // another type.
    int32_t Run(CRefCountSafe* arg)
    {
        static_cast<Journal*>(arg)->Add(name_);
        return result_;
    }

private:
    std::string name_;
    int32_t result_;
};

// Shared parts of a test. Declare it before the task thread: locals are destroyed in reverse
// order, so the thread goes first and the recorders its queued tasks point to are still there.
struct Fixture {
    TaskGuard* guard = new TaskGuard();
    Journal* journal = new Journal();
    std::vector<std::unique_ptr<Recorder>> recorders;

    // Gives up only the fixture's own references; a queued task holds its own on the journal.
    ~Fixture()
    {
        guard->Release();
        journal->Release();
    }
    // Each call gets its own heap-allocated Recorder, so the address handed to Bind stays valid
    // when the vector grows. The recorder returns rc, which ends up in *result if the task runs
    // and a slot was given.
    TaskCall Call(const std::string& name, int32_t* result = nullptr, int32_t rc = 0)
    {
        recorders.push_back(std::make_unique<Recorder>(name, rc));
        return TaskCall::Bind(guard, recorders.back().get(), &Recorder::Run, journal, result);
    }
};

using Names = std::vector<std::string>;

TEST(TaskThreadTest, RunOnceTakesOneImmediateThenOneDueDelayedTask)
{
    Fixture f;
    CVOSTTaskBase task("order", 10, 1, 0);
    // Queued on a thread that never started; the test drives RunOnce itself.
    EXPECT_EQ(task.PushTask(f.Call("B1"), 1), 1u);
    EXPECT_EQ(task.PushTask(f.Call("A1"), 0), 2u);
    // The second argument picks the queue: 0 and 2 both run ahead of 1, so A1 and A2 come before
    // B1 although B1 was queued first.
    EXPECT_EQ(task.PushTask(f.Call("A2"), 2), 3u);
    const int64_t late_pushed = MonotonicMs();
    EXPECT_EQ(task.PushDelayTask(f.Call("late"), 100000, 0), 4u);
    EXPECT_EQ(task.PushDelayTask(f.Call("X"), 40, 0), 5u);
    EXPECT_EQ(task.PushDelayTask(f.Call("Y"), 40, 0), 6u);
    EXPECT_EQ(task.PushDelayTask(f.Call("W"), 20, 0), 7u);  // earlier, queued later
    // Longer than the 20 and 40 ms delays, so W, X and Y are all due before the first pass and the
    // steps don't depend on timing.
    ThreadSleepMs(60);

    // The wait left is what remains of "late"'s 100 s, whatever time the test took to get here.
    struct Step {
        Names ran;
        bool until_late;  // else no wait: more is due
    } steps[] = {
        {{"A1", "W"}, false},
        {{"A2", "X"}, false},
        {{"B1", "Y"}, true},
        {{}, true},
    };
    size_t seen = 0;
    for (const Step& step : steps) {
        // A value no pass should report, so a wait left unwritten fails the range check below.
        int64_t wait = -2;
        task.RunOnce(&wait);
        // Read after the pass, so it is at least the time the pass itself saw and the lower bound
        // holds on a slow machine. The extra 1 there is slack for millisecond rounding.
        const int64_t elapsed = MonotonicMs() - late_pushed;
        Names all = f.journal->Names();
        // The journal only grows, so the names past the old size are what this one pass ran.
        Names ran(all.begin() + static_cast<long>(seen), all.end());
        seen = all.size();
        EXPECT_EQ(ran, step.ran);
        EXPECT_GE(wait, step.until_late ? 100000 - elapsed - 1 : 0);
        EXPECT_LE(wait, step.until_late ? 100000 : 0);
    }
    // Id 4 is "late", the last task left. The count of 6 below shows that it was removed without
    // being run.
    task.CancelTask(4);
    int64_t wait = -2;
    task.RunOnce(&wait);
    EXPECT_EQ(wait, -1) << "nothing queued";
    EXPECT_EQ(f.journal->Names().size(), 6u);
}

TEST(TaskThreadTest, IdsSkipThoseInUseAndNeverZero)
{
    // Works on the bare queue record, with no thread or tasks: an entry in the index is what marks
    // an id as in use.
    TaskQueues q;
    q.index[1] = TaskQueues::kFirst;
    q.index[2] = TaskQueues::kFirst;
    EXPECT_EQ(q.AllocateId(), 3u);
    EXPECT_EQ(q.AllocateId(), 4u);
    q.next_id = 0xFFFFFFFEu;
    q.index[0xFFFFFFFFu] = TaskQueues::kDelayed;
    EXPECT_EQ(q.AllocateId(), 0xFFFFFFFEu);
    // Id 3 was handed out above but never entered in the index, so it counts as free again. The
    // search passes 0xFFFFFFFF, 0, 1 and 2 on its way there.
    EXPECT_EQ(q.AllocateId(), 3u) << "wraps past the id in use, past 0 and past ids 1 and 2";
}

TEST(TaskThreadTest, GuardAndResultSlot)
{
    Fixture f;
    CVOSTTaskBase task("guard", 10, 1, 0);
    int32_t result = -1;
    int32_t skipped_result = -1;
    task.PushTask(f.Call("ran", &result, 42), 0);
    TaskGuard* gone = new TaskGuard();
    gone->Invalidate();
    Recorder never("never");
    task.PushTask(TaskCall::Bind(gone, &never, &Recorder::Run, f.journal, &skipped_result), 0);
    // The test drops its reference while the task is still queued, so the queued call has to keep
    // the guard alive until the loop checks it.
    gone->Release();
    // One reference from the fixture and one from each of the two queued calls.
    EXPECT_EQ(f.journal->RefCount(), 3);
    int64_t wait;
    task.RunOnce(&wait);
    // A pass takes one immediate task, so two tasks need two passes; the skipped one uses up a
    // pass too.
    task.RunOnce(&wait);
    EXPECT_EQ(f.journal->Names(), Names{"ran"});
    EXPECT_EQ(result, 42);
    EXPECT_EQ(skipped_result, -1) << "a skipped task writes no result";
    EXPECT_EQ(f.journal->RefCount(), 1) << "both records released their argument";
}

// Runs the same checks over the event-woken and the eventfd-woken kind.
std::unique_ptr<CVOSTTaskBase> MakeTask(bool io, const char* name)
{
    if (io) {
        return std::make_unique<CVOSTTaskIO>(name, 10, 1, 0);
    }
    return std::make_unique<CVOSTTaskBase>(name, 10, 1, 0);
}

// The parameter goes to MakeTask: false builds a CVOSTTaskBase, true a CVOSTTaskIO, so each test
// below runs once per kind.
class TaskKindTest : public ::testing::TestWithParam<bool> {};

class Probe {
public:
    int32_t Run(CRefCountSafe*)
    {
        // The name may be null, and a std::string must not be built from a null pointer.
        name = ThreadGetName() != nullptr ? ThreadGetName() : "";
        current = CVOSTTaskBase::Current();
        comm = qeptest::ThreadComm(ThreadSelfId());
        tid = ThreadSelfId();  // last: the test reads the rest once it sees this
        return 0;
    }
    // Zero means not run yet. The atomic store also publishes the plain members below, which have
    // no lock, so read them only after seeing a non-zero value here.
    std::atomic<pid_t> tid{0};
    std::string name, comm;
    CVOSTTaskBase* current = nullptr;
};

TEST_P(TaskKindTest, ImmediateTasksRunInOrderOnTheNamedThread)
{
    Fixture f;
    auto task = MakeTask(GetParam(), "qep_audio_mt");
    if (GetParam()) {
        EXPECT_TRUE(static_cast<CVOSTTaskIO*>(task.get())->HasSignalFd());
    }
    EXPECT_FALSE(task->IsRunning());
    EXPECT_FALSE(task->Stop()) << "not started";
    Names expected;
    // Queued before the start, these 20 must still run ahead of the 200 queued after it.
    for (int i = 0; i < 20; ++i) {
        task->PushTask(f.Call("early" + std::to_string(i)), 0);
        expected.push_back("early" + std::to_string(i));
    }
    ASSERT_TRUE(task->Start());
    EXPECT_FALSE(task->Start()) << "already started";
    EXPECT_TRUE(task->IsRunning());
    for (int i = 0; i < 200; ++i) {
        task->PushTask(f.Call(std::to_string(i)), 0);
        expected.push_back(std::to_string(i));
    }
    Probe probe;
    // Goes last into the same queue as the others, so once it has run, all 220 names are in the
    // journal.
    task->PushTask(TaskCall::Bind(f.guard, &probe, &Probe::Run, nullptr), 0);
    ASSERT_TRUE(PollUntil([&] { return probe.tid.load() != 0; }));
    EXPECT_EQ(f.journal->Names(), expected);
    EXPECT_EQ(probe.tid.load(), task->ThreadId());
    EXPECT_NE(probe.tid.load(), ThreadSelfId());
    EXPECT_EQ(probe.name, "qep_audio_mt");
    // Linux keeps at most 15 characters of a thread name; these 12 fit, so the whole name comes
    // back.
    EXPECT_EQ(probe.comm, "qep_audio_mt");
    EXPECT_EQ(probe.current, task.get());
    EXPECT_TRUE(task->Stop());
    EXPECT_FALSE(task->IsRunning());
}

TEST_P(TaskKindTest, DelayedTasksRunAtTheirTime)
{
    Fixture f;
    auto task = MakeTask(GetParam(), "delays");
    ASSERT_TRUE(task->Start());
    // Taken before the first push, so a task that waits its full delay can't show less than that
    // delay from here.
    int64_t start = MonotonicMs();
    // Pushed out of time order, so a loop that ran them in push order would fail.
    const int64_t delays[] = {300, 50, 150, 0};
    for (int64_t d : delays) {
        task->PushDelayTask(f.Call(std::to_string(d)), static_cast<uint64_t>(d), 0);
    }
    EXPECT_TRUE(PollUntil([&] { return f.journal->Names().size() >= 4; }));
    EXPECT_EQ(f.journal->Names(), (Names{"0", "50", "150", "300"}));
    std::vector<int64_t> times = f.journal->Times();
    ASSERT_EQ(times.size(), 4u);
    // Each no sooner than asked; how much later depends on the machine's load.
    const int64_t sorted[] = {0, 50, 150, 300};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_GE(times[i] - start, sorted[i]);
    }
    task->Stop();
}

TEST_P(TaskKindTest, RepeatingTaskRunsUntilItsGuardGoes)
{
    Fixture f;
    auto task = MakeTask(GetParam(), "repeat");
    TaskGuard* guard = new TaskGuard();
    Recorder tick("tick");
    // The last argument makes the task repeat, here every 20 ms.
    task->PushDelayTask(TaskCall::Bind(guard, &tick, &Recorder::Run, f.journal), 20, 1);
    ASSERT_TRUE(task->Start());
    EXPECT_TRUE(PollUntil([&] { return f.journal->Names().size() >= 3; }));
    guard->Invalidate();
    guard->Release();
    // Paced by the loop itself: once a task queued now has run, no tick is under way; a task
    // due in 100 ms runs after every tick the 20 ms repeat would still make before it.
    Journal* marks = new Journal();
    // Logs to a separate journal, so the marks don't add to the tick count being compared.
    Recorder mark("mark");
    task->PushTask(TaskCall::Bind(f.guard, &mark, &Recorder::Run, marks), 0);
    ASSERT_TRUE(PollUntil([&] { return marks->Names().size() == 1; }));
    const size_t count = f.journal->Names().size();
    task->PushDelayTask(TaskCall::Bind(f.guard, &mark, &Recorder::Run, marks), 100, 0);
    ASSERT_TRUE(PollUntil([&] { return marks->Names().size() == 2; }));
    EXPECT_EQ(f.journal->Names().size(), count) << "dropped once its guard reported invalid";
    // Back to the fixture's reference alone: dropping the repeating task released its argument as
    // well.
    EXPECT_EQ(f.journal->RefCount(), 1);
    // tick and mark were declared after the thread and so are destroyed before it; the loop has to
    // end while they still exist.
    task->Stop();
    marks->Release();
}

// A task that blocks the loop until released.
class Gate {
public:
    // Once entered is set, the loop is held inside this task, so whatever the test queues next
    // stays queued until open is set.
    int32_t Run(CRefCountSafe*)
    {
        entered = true;
        while (!open.load()) {
            ThreadSleepMs(1);
        }
        return 0;
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
};

TEST_P(TaskKindTest, StopDrainsImmediateTasksAndKeepsDelayedOnes)
{
    Fixture f;
    auto task = MakeTask(GetParam(), "drain");
    Gate gate;
    task->PushTask(TaskCall::Bind(f.guard, &gate, &Gate::Run, nullptr), 0);
    ASSERT_TRUE(task->Start());
    while (!gate.entered.load()) {
        ThreadSleepMs(1);
    }
    Names expected;
    for (int i = 0; i < 50; ++i) {
        // Even numbers go to the first queue and odd ones to the second, so the expected order is
        // q0, q2 to q48, then q1, q3 to q49.
        task->PushTask(f.Call("q" + std::to_string(i)), i % 2);
    }
    for (int i = 0; i < 50; i += 2) {
        expected.push_back("q" + std::to_string(i));
    }
    for (int i = 1; i < 50; i += 2) {
        expected.push_back("q" + std::to_string(i));
    }
    Journal* kept = new Journal();
    Recorder later("later");
    task->PushDelayTask(TaskCall::Bind(f.guard, &later, &Recorder::Run, kept), 60000, 0);
    EXPECT_EQ(kept->RefCount(), 2);
    // The gate opens once the stop waits for the loop, so the stop finds both queues full.
    std::atomic<bool> stopped{false};
    // Stop waits for a loop that the gate is holding, and this thread has to open the gate, so the
    // stop can't be called from here directly.
    qeptest::BlockingCall stop([&] { stopped = task->Stop(); });
    EXPECT_TRUE(stop.Blocked());
    gate.open = true;
    EXPECT_TRUE(stop.Join());
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(f.journal->Names(), expected) << "both immediate queues drained, the first before the second";
    EXPECT_FALSE(task->IsRunning());
    EXPECT_TRUE(kept->Names().empty());
    EXPECT_EQ(kept->RefCount(), 2) << "the delayed task stays queued";
    task.reset();
    // The test still holds its own reference, so the journal can be read after the thread is gone.
    EXPECT_EQ(kept->RefCount(), 1) << "destroyed unrun with the task thread";
    kept->Release();
}

// Calls Stop from inside a task, that is, on the loop thread itself. The result is atomic because
// the test thread reads it.
class SelfStopper {
public:
    explicit SelfStopper(CVOSTTaskBase* task) : task_(task) {}
    int32_t Run(CRefCountSafe*)
    {
        result = task_->Stop();
        return 0;
    }
    std::atomic<bool> result{false};

private:
    CVOSTTaskBase* task_;
};

TEST_P(TaskKindTest, StopFromTheLoopThreadEndsTheLoopWithoutJoiningItself)
{
    Fixture f;
    auto task = MakeTask(GetParam(), "selfstop");
    SelfStopper stopper(task.get());
    task->PushTask(TaskCall::Bind(f.guard, &stopper, &SelfStopper::Run, nullptr), 0);
    // Still queued when the task before it calls Stop, so it shows that a stop from inside the
    // loop drains too.
    task->PushTask(f.Call("after"), 0);
    ASSERT_TRUE(task->Start());
    // Stop returned to a task on the loop, so the loop was still active then; the test has to poll
    // until it has really ended.
    EXPECT_TRUE(PollUntil([&] { return !task->IsRunning() && !task->LoopActive(); }));
    EXPECT_TRUE(stopper.result.load());
    EXPECT_FALSE(task->IsRunning());
    EXPECT_FALSE(task->LoopActive());
    EXPECT_EQ(f.journal->Names(), Names{"after"}) << "queued before the stop: drained";
    EXPECT_FALSE(task->Start()) << "the handle stays until joined";
}

TEST_P(TaskKindTest, RestartRunsTasksQueuedWhileStopped)
{
    Fixture f;
    auto task = MakeTask(GetParam(), "restart");
    ASSERT_TRUE(task->Start());
    ASSERT_TRUE(task->Stop());
    task->PushTask(f.Call("queued while stopped"), 0);
    // The loop thread has been joined: nothing can run the task before the restart (the pause
    // only gives a fault the chance to show).
    ThreadSleepMs(50);
    EXPECT_TRUE(f.journal->Names().empty());
    ASSERT_TRUE(task->Start());
    EXPECT_TRUE(PollUntil([&] { return !f.journal->Names().empty(); }));
    EXPECT_EQ(f.journal->Names(), Names{"queued while stopped"});
    task->Stop();
}

// The generator ends the test names in Event or Io instead of the default 0 and 1.
INSTANTIATE_TEST_SUITE_P(Kinds, TaskKindTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Io" : "Event";
                         });

struct ObserverLog {
    std::mutex mutex;
    std::vector<TaskEvent> events;
};
// The observer is a plain function with no context argument, so it finds its log here. Set this
// before the first push, as queuing already reports an event.
ObserverLog* g_observed = nullptr;

// Stores a copy of the event, so nothing relies on the pointer after the call returns.
void Observe(CVOSTTaskBase*, const TaskEvent* event)
{
    std::lock_guard<std::mutex> lock(g_observed->mutex);
    g_observed->events.push_back(*event);
}

TEST(TaskThreadTest, ObserverSeesQueuedStartedFinished)
{
    ObserverLog log;
    g_observed = &log;
    Fixture f;
    CVOSTTaskBase task("observed", 10, 1, 0);
    task.SetObserver(Observe);
    uint32_t a = task.PushTask(f.Call("a"), 0);
    uint32_t b = task.PushDelayTask(f.Call("b"), 0, 0);
    // Lets the clock move past the zero delay, so that one pass runs both the immediate and the
    // delayed task.
    ThreadSleepMs(2);
    int64_t wait;
    task.RunOnce(&wait);
    // Kind 1 is an immediate task and 2 a delayed one; event 1 is queued, 2 started and 3
    // finished. Both queued events come first, as both pushes precede the pass.
    struct Expected {
        uint32_t id, kind, event;
    } expected[] = {{a, 1, 1}, {b, 2, 1}, {a, 1, 2}, {a, 1, 3}, {b, 2, 2}, {b, 2, 3}};
    ASSERT_EQ(log.events.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(log.events[i].id, expected[i].id) << i;
        EXPECT_EQ(log.events[i].kind, expected[i].kind) << i;
        EXPECT_EQ(log.events[i].event, expected[i].event) << i;
        EXPECT_GT(log.events[i].queued_at, 0);
        EXPECT_EQ(log.events[i].start != 0, expected[i].event >= 2) << i;
        EXPECT_EQ(log.events[i].end != 0, expected[i].event == 3) << i;
    }
    g_observed = nullptr;
}

// A task thread released for the last time on its own loop thread (exit() called from a task)
// must not wait for itself.
CVOSTTaskBase* g_exiting_task = nullptr;

class Exiter {
public:
    int32_t Run(CRefCountSafe*)
    {
        // std::exit runs the atexit handlers on the calling thread, so the Stop and Release
        // registered below happen on the loop thread.
        std::exit(0);
        return 0;
    }
};

TEST(TaskThreadTest, ExitFromTheLoopThreadDoesNotHang)
{
    // The block runs in a child process, so its exit doesn't end the test program. Code 0 means
    // the task's exit went through; if the handler hangs, the child's main thread wakes after 20 s
    // and ends with 3, which fails the test.
    EXPECT_EXIT(
        {
            static TaskGuard* guard = new TaskGuard();
            g_exiting_task = new CVOSTTaskIO("exiting", 10, 1, 0);
            std::atexit([] {
                g_exiting_task->Stop();
                g_exiting_task->Release();
            });
            static Exiter exiter;
            g_exiting_task->PushTask(TaskCall::Bind(guard, &exiter, &Exiter::Run, nullptr), 0);
            g_exiting_task->Start();
            ThreadSleepMs(20000);
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
