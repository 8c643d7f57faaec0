/*
 * Tests a worker thread that runs posted delegates one at a time from a bounded queue. PostTask
 * reports acceptance by its return value; PostCall reports it through a status pointer and can
 * also take a semaphore and a result pointer. The semaphore is posted when the call has run, but
 * also when it is refused or dropped, so a waiter is not left hanging. Many tests park the worker
 * inside a gated task, which freezes the queue while its length, state and refusals are checked.
 * The timed semaphore wait used throughout is tested at the end.
 */
#include "ave/framework/task_queue_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "ave/framework/wait_semaphore.h"
#include "tests/support/log_capture.h"
#include "tests/support/thread_probe.h"

using VAV::Delegate;
using VAV::TaskQueueThread;
using VAV::WaitSemaphoreMs;

namespace {

// The worker posts to this semaphore from another thread, so a test must wait for that post, or
// stop the queue, before the object leaves scope.
struct QueueSemaphore {
    sem_t sem;
    QueueSemaphore() { sem_init(&sem, 0, 0); }
    ~QueueSemaphore() { sem_destroy(&sem); }
    int Value()
    {
        int v = 0;
        sem_getvalue(&sem, &v);
        return v;
    }
};

// Records what the queue thread runs.
struct Recorder {
    std::mutex m;
    std::vector<std::pair<int, int>> calls;  // (first, second) argument
    std::vector<std::string> threadNames;
    std::atomic<int> ran{0};
    qeptest::Gate* gate = nullptr;

    int Two(int a, int b)
    {
        std::lock_guard<std::mutex> lock(m);
        calls.emplace_back(a, b);
        // A name is stored just when it differs from the last one, so a single entry means that
        // the whole run happened under one thread name.
        if (threadNames.empty() || threadNames.back() != qeptest::CurrentThreadComm()) {
            threadNames.push_back(qeptest::CurrentThreadComm());
        }
        // Encodes both arguments and their order: (3, 4) gives 3004, while swapped arguments would
        // give 4003.
        return a * 1000 + b;
    }
    int Seven() { return 7; }
    int Flag(bool f) { return f ? 1 : 0; }
    int Byte(char c) { return c; }
    int FlagAndCode(bool f, int code) { return (f ? 1000 : 0) + code; }
    int One(int v) { return v + 1; }
    int Count()
    {
        ++ran;
        return 0;
    }
    // Needs `gate` set first. It stays in Enter until the test opens the gate and counts itself
    // afterwards, so `ran` is still 0 while the worker is held.
    int Hold()
    {
        gate->Enter();
        ++ran;
        return 0;
    }
};

}  // namespace

TEST(TaskQueueThread, RunsEveryPosterInOrderOnTheNamedThread)
{
    qeptest::LogCapture log;
    TaskQueueThread queue;
    ASSERT_EQ(queue.Start("main_work_thread"), 0);
    Recorder rec;
    constexpr int kPosters = 4;
    constexpr int kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kPosters; ++t) {
        posters.emplace_back([&, t] {
            for (int seq = 0; seq < kEach; ++seq) {
                int status = -2;
                queue.PostCall<int, int>(Delegate<int, int>::Bind(&rec, &Recorder::Two), t, seq, nullptr,
                                         &status);
                EXPECT_EQ(status, 0);
            }
        });
    }
    for (auto& p : posters) {
        p.join();
    }
    const auto names = qeptest::ProcessThreadNames();
    // Linux keeps 15 characters of a thread name, so main_work_thread loses its last letter. The
    // list has to be read before Stop, while the thread still exists.
    EXPECT_NE(std::find(names.begin(), names.end(), "main_work_threa"), names.end());
    EXPECT_EQ(queue.Stop(), 0);
    // Stop has drained the queue and ended the worker, so `calls` can be read without the mutex.
    ASSERT_EQ(rec.calls.size(), static_cast<size_t>(kPosters * kEach));
    std::vector<int> next(kPosters, 0);
    for (auto& c : rec.calls) {
        // Posters may interleave freely, but each one's calls must come in the order it posted
        // them: (0,0), (1,0), (0,1) passes, (0,1) before (0,0) does not.
        ASSERT_EQ(c.second, next[static_cast<size_t>(c.first)]) << "poster " << c.first;
        ++next[static_cast<size_t>(c.first)];
    }
    // One worker, named with the platform's 15-byte cut.
    ASSERT_EQ(rec.threadNames.size(), 1u);
    EXPECT_EQ(rec.threadNames[0], "main_work_threa");
    EXPECT_EQ(log.Count("[DEBUG] pthread_setname_np thread->name=[main_work_thread]"), 1u);
}

TEST(TaskQueueThread, SynchronousCallsHandBackResultsAndArguments)
{
    TaskQueueThread queue;
    ASSERT_EQ(queue.Start("muxer_thread"), 0);
    Recorder rec;
    struct Case {
        const char* name;
        std::function<sem_t*(sem_t*, int*, int*)> post;
        int expect;
    } cases[] = {
        {"no argument",
         [&](sem_t* s, int* st, int* r) {
             return queue.PostCall(Delegate<>::Bind(&rec, &Recorder::Seven), s, st, r);
         },
         7},
        {"int",
         [&](sem_t* s, int* st, int* r) {
             return queue.PostCall<int>(Delegate<int>::Bind(&rec, &Recorder::One), 41, s, st, r);
         },
         42},
        {"bool from 2",
         [&](sem_t* s, int* st, int* r) {
             return queue.PostCall<bool>(Delegate<bool>::Bind(&rec, &Recorder::Flag), 2, s, st, r);
         },
         1},
        {"char 2",
         [&](sem_t* s, int* st, int* r) {
             return queue.PostCall<char>(Delegate<char>::Bind(&rec, &Recorder::Byte), 2, s, st, r);
         },
         2},
        {"bool and int",
         [&](sem_t* s, int* st, int* r) {
             // 5 becomes true, which adds 1000, and the code -3 brings the sum to 997.
             return queue.PostCall<bool, int>(Delegate<bool, int>::Bind(&rec, &Recorder::FlagAndCode), 5, -3,
                                              s, st, r);
         },
         997},
        {"int and int in order",
         [&](sem_t* s, int* st, int* r) {
             return queue.PostCall<int, int>(Delegate<int, int>::Bind(&rec, &Recorder::Two), 3, 4, s, st, r);
         },
         3004},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        QueueSemaphore done;
        int status = -2;
        int result = -12345;
        EXPECT_EQ(c.post(&done.sem, &status, &result), &done.sem);
        EXPECT_EQ(status, 0);
        // Status is set when PostCall returns, but the result can be read only after the semaphore
        // is posted.
        ASSERT_EQ(WaitSemaphoreMs(&done.sem, 10000), 0);
        EXPECT_EQ(result, c.expect);
    }
    EXPECT_EQ(queue.Stop(), 0);
}

TEST(TaskQueueThread, FullQueueBlocksThePosterUntilATaskFinishes)
{
    TaskQueueThread queue;
    ASSERT_EQ(queue.Start("ADeviceProxy_00"), 0);
    Recorder rec;
    qeptest::Gate gate;
    rec.gate = &gate;
    ASSERT_EQ(queue.PostTask(Delegate<>::Bind(&rec, &Recorder::Hold)), 0);
    // Waiting until the worker is inside Hold takes that task off the pending list, so the bound
    // of 16 applies to the Count tasks alone.
    ASSERT_TRUE(gate.WaitEntered());
    for (int i = 0; i < VAV::kMaxPendingTasks; ++i) {
        ASSERT_EQ(queue.PostTask(Delegate<>::Bind(&rec, &Recorder::Count)), 0);  // returns at once
    }
    EXPECT_EQ(queue.GetPendingCount(), 16);
    std::atomic<int> posted{-2};
    qeptest::BlockingCall blocked([&] { posted = queue.PostTask(Delegate<>::Bind(&rec, &Recorder::Count)); });
    EXPECT_TRUE(blocked.Blocked());  // cannot return while the gate holds the worker
    EXPECT_EQ(rec.ran, 0);
    gate.Open();
    EXPECT_TRUE(blocked.Join());
    EXPECT_EQ(posted.load(), 0);
    EXPECT_EQ(queue.Stop(), 0);
    // One held task, 16 queued and the one that had to wait make 18.
    EXPECT_EQ(rec.ran, 18);
}

// A post that never waits (for threads the worker waits for) goes beyond the bound of a full
// queue, keeps its place in the order, and is refused once the queue stops.
TEST(TaskQueueThread, APostThatNeverWaitsGoesBeyondAFullQueue)
{
    TaskQueueThread queue;
    ASSERT_EQ(queue.Start("ADeviceProxy_00"), 0);
    Recorder rec;
    qeptest::Gate gate;
    rec.gate = &gate;
    ASSERT_EQ(queue.PostTask(Delegate<>::Bind(&rec, &Recorder::Hold)), 0);
    ASSERT_TRUE(gate.WaitEntered());
    for (int i = 0; i < VAV::kMaxPendingTasks; ++i) {
        // Two records into `calls` and leaves `ran` alone, so the later count tells the extra post
        // apart. With no semaphore given, PostCall returns null.
        ASSERT_EQ(queue.PostCall(Delegate<int, int>::Bind(&rec, &Recorder::Two), i, 0), nullptr);
    }
    EXPECT_EQ(queue.PostTaskNoWait(Delegate<>::Bind(&rec, &Recorder::Count)), 0);  // at once
    EXPECT_EQ(queue.GetPendingCount(), VAV::kMaxPendingTasks + 1);
    EXPECT_EQ(rec.ran, 0);
    gate.Open();
    EXPECT_EQ(queue.Stop(), 0);
    EXPECT_EQ(rec.ran, 2);  // the held call and the one beyond the bound
    EXPECT_EQ(rec.calls.size(), static_cast<size_t>(VAV::kMaxPendingTasks));
    EXPECT_EQ(queue.PostTaskNoWait(Delegate<>::Bind(&rec, &Recorder::Count)), -1);
}

TEST(TaskQueueThread, StopRunsWhatIsPendingAndRefusesLaterPosts)
{
    TaskQueueThread queue;
    EXPECT_EQ(queue.Stop(), 1);  // never started
    ASSERT_EQ(queue.Start("decode_driver0"), 0);
    Recorder rec;
    qeptest::Gate gate;
    rec.gate = &gate;
    queue.PostTask(Delegate<>::Bind(&rec, &Recorder::Hold));
    ASSERT_TRUE(gate.WaitEntered());
    QueueSemaphore done[5];
    for (auto& d : done) {
        int status = -2;
        queue.PostCall(Delegate<>::Bind(&rec, &Recorder::Count), &d.sem, &status, nullptr);
        EXPECT_EQ(status, 0);
    }
    // Stop waits for the worker, which the gate holds, so it must run on another thread or the
    // test would never reach gate.Open().
    std::thread stopper([&] { EXPECT_EQ(queue.Stop(), 0); });
    // Until the state changes a post could still be accepted, and the refusal below would depend
    // on timing.
    while (queue.GetState() != TaskQueueThread::kStopping) {
        std::this_thread::yield();
    }
    // Stopping: new posts are refused at once, with their semaphore posted.
    EXPECT_EQ(queue.PostTask(Delegate<>::Bind(&rec, &Recorder::Count)), -1);
    gate.Open();
    stopper.join();
    EXPECT_EQ(rec.ran, 6);
    for (auto& d : done) {
        EXPECT_EQ(d.Value(), 1);
    }
    EXPECT_EQ(queue.GetState(), TaskQueueThread::kStopped);

    // Stopped: refusals never touch the result and never leave a waiter hanging.
    EXPECT_EQ(queue.PostTask(Delegate<>::Bind(&rec, &Recorder::Count)), -1);
    QueueSemaphore refused;
    int status = 0;
    int result = 555;
    EXPECT_EQ(queue.PostCall(Delegate<>::Bind(&rec, &Recorder::Seven), &refused.sem, &status, &result),
              &refused.sem);
    EXPECT_EQ(status, -1);
    EXPECT_EQ(WaitSemaphoreMs(&refused.sem, 1000), 0);
    EXPECT_EQ(result, 555);
    EXPECT_EQ(queue.Stop(), 1);

    // And it starts again.
    ASSERT_EQ(queue.Start("decode_driver0"), 0);
    QueueSemaphore again;
    queue.PostCall(Delegate<>::Bind(&rec, &Recorder::Seven), &again.sem, nullptr, &result);
    EXPECT_EQ(WaitSemaphoreMs(&again.sem, 10000), 0);
    EXPECT_EQ(result, 7);
    EXPECT_EQ(queue.Stop(), 0);
}

TEST(TaskQueueThread, PosterBlockedOnAFullQueueIsReleasedByStop)
{
    TaskQueueThread queue;
    ASSERT_EQ(queue.Start("q"), 0);
    Recorder rec;
    qeptest::Gate gate;
    rec.gate = &gate;
    queue.PostTask(Delegate<>::Bind(&rec, &Recorder::Hold));
    ASSERT_TRUE(gate.WaitEntered());
    for (int i = 0; i < VAV::kMaxPendingTasks; ++i) {
        queue.PostTask(Delegate<>::Bind(&rec, &Recorder::Count));
    }
    QueueSemaphore sem;
    int status = 0;
    // The post and Stop race. Whether the post is already waiting for room or arrives when the
    // queue is stopping, it ends with status -1 and one semaphore post, without running.
    std::thread blocked(
        [&] { queue.PostCall(Delegate<>::Bind(&rec, &Recorder::Count), &sem.sem, &status, nullptr); });
    std::thread stopper([&] { EXPECT_EQ(queue.Stop(), 0); });
    blocked.join();  // released while the gate still holds the worker
    EXPECT_EQ(status, -1);
    EXPECT_EQ(sem.Value(), 1);
    gate.Open();
    stopper.join();
    EXPECT_EQ(rec.ran, 17);
}

namespace {

// A task that works on its own queue.
struct SelfPoster {
    TaskQueueThread* queue = nullptr;
    std::atomic<int> stopResult{99};
    std::atomic<int> inner{0};
    std::atomic<int> refused{0};
    int Inner()
    {
        ++inner;
        return 0;
    }
    int PostToSelf()
    {
        // Leaves room: these queue behind us.
        for (int i = 0; i < VAV::kMaxPendingTasks + 4; ++i) {
            // The worker is busy with this task, so nothing leaves the queue: of 20 posts 16 are
            // accepted and 4 refused. Waiting for room here would never end, as only this thread
            // can make it.
            if (queue->PostTask(Delegate<>::Bind(this, &SelfPoster::Inner)) != 0) {
                ++refused;  // a full queue cannot wait for its own worker
            }
        }
        // Stopping from the worker would mean waiting for itself, so Stop returns -1 and the queue
        // keeps running; the test stops it later with result 0.
        stopResult = queue->Stop();
        return 0;
    }
};

}  // namespace

TEST(TaskQueueThread, TaskMayPostToItsOwnQueueButNeverWaitsForItself)
{
    TaskQueueThread queue;
    ASSERT_EQ(queue.Start("self"), 0);
    SelfPoster self;
    self.queue = &queue;
    QueueSemaphore done;
    queue.PostCall(Delegate<>::Bind(&self, &SelfPoster::PostToSelf), &done.sem, nullptr, nullptr);
    ASSERT_EQ(WaitSemaphoreMs(&done.sem, 10000), 0);
    EXPECT_EQ(self.stopResult, -1);
    EXPECT_EQ(self.refused, 4);
    // The semaphore marked the end of PostToSelf, not of the tasks behind it; this Stop runs them,
    // after which `inner` is 16.
    EXPECT_EQ(queue.Stop(), 0);
    EXPECT_EQ(self.inner, VAV::kMaxPendingTasks);
}

namespace {

// A task that destroys the queue it runs on, once the test has queued more behind it.
struct SelfDestroyer {
    TaskQueueThread* queue = nullptr;
    bool deleteIt = true;  // delete, or only Destroy
    qeptest::Gate gate;
    std::atomic<bool> after{false};
    int Run()
    {
        gate.Enter();
        if (deleteIt) {
            delete queue;
        } else {
            queue->Destroy();
        }
        // Writes to the test's own object, not to the queue, so it still works after the delete.
        // The 5 returned next must also reach the poster's result.
        after = true;  // the task goes on after its queue is gone
        return 5;
    }
};

}  // namespace

// The owner of a queue may be deleted by a task on that queue: the worker ends after the task
// without touching the freed queue, calls queued behind are dropped with their semaphores posted,
// and no thread is left behind.
TEST(TaskQueueThread, DestroyedFromItsOwnTask)
{
    for (bool deleteIt : {true, false}) {
        SCOPED_TRACE(deleteIt ? "delete" : "Destroy");
        auto* queue = new TaskQueueThread;
        ASSERT_EQ(queue->Start("selfdestroy"), 0);
        SelfDestroyer self;
        self.queue = queue;
        self.deleteIt = deleteIt;
        Recorder rec;
        QueueSemaphore first, behind;
        int result = 0;
        queue->PostCall(Delegate<>::Bind(&self, &SelfDestroyer::Run), &first.sem, nullptr, &result);
        ASSERT_TRUE(self.gate.WaitEntered());
        int status = 99;
        // Accepted with status 0 because the queue is still running, then dropped by the
        // destruction instead of run. An ordinary Stop would have run it.
        queue->PostCall(Delegate<>::Bind(&rec, &Recorder::Count), &behind.sem, &status);
        EXPECT_EQ(status, 0);
        self.gate.Open();
        ASSERT_EQ(WaitSemaphoreMs(&first.sem, 10000), 0);
        EXPECT_EQ(result, 5);
        ASSERT_EQ(WaitSemaphoreMs(&behind.sem, 10000), 0) << "a dropped call still releases its poster";
        EXPECT_TRUE(self.after);
        EXPECT_EQ(rec.ran, 0);
        // The worker cannot join itself, so its thread may outlast the semaphore post for a
        // moment; the count is given time to settle.
        EXPECT_EQ(qeptest::ThreadCountNamedSettlingTo("selfdestroy", 0), 0);
        // After a delete the pointer dangles, so the queue is examined just in the Destroy case.
        if (!deleteIt) {
            // Only destroyed: stopped, and usable again.
            EXPECT_EQ(queue->GetState(), TaskQueueThread::kStopped);
            EXPECT_EQ(queue->PostTask(Delegate<>::Bind(&rec, &Recorder::Count)), -1);
            ASSERT_EQ(queue->Start("selfdestroy"), 0);
            EXPECT_EQ(queue->PostTask(Delegate<>::Bind(&rec, &Recorder::Count)), 0);
            EXPECT_EQ(queue->Stop(), 0);
            EXPECT_EQ(rec.ran, 1);
            delete queue;
            EXPECT_EQ(qeptest::ThreadCountNamedSettlingTo("selfdestroy", 0), 0);
        }
    }
}

// Counts only the threads this test made (by name): a sanitizer runs threads of its own.
TEST(TaskQueueThread, RepeatedStartAndStopLeaveNoThreadBehind)
{
    TaskQueueThread queue;
    Recorder rec;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(queue.Start("cycle"), 0);
        ASSERT_EQ(queue.PostTask(Delegate<>::Bind(&rec, &Recorder::Count)), 0);
        // Stop runs what is pending, so each cycle adds exactly one to `ran`.
        ASSERT_EQ(queue.Stop(), 0);
    }
    EXPECT_EQ(rec.ran, 1000);
    EXPECT_EQ(qeptest::ThreadCountNamedSettlingTo("cycle", 0), 0);
    {
        TaskQueueThread dropped;  // destroyed while running: stops and joins
        ASSERT_EQ(dropped.Start("dropped"), 0);
        // No Stop follows; the destructor has to run this task before it joins, which the count of
        // 1001 confirms. Destruction from the queue's own task drops pending calls instead.
        dropped.PostTask(Delegate<>::Bind(&rec, &Recorder::Count));
    }
    EXPECT_EQ(rec.ran, 1001);
    EXPECT_EQ(qeptest::ThreadCountNamedSettlingTo("dropped", 0), 0);
}

TEST(WaitSemaphoreMs, TakesAtOnceOrTimesOut)
{
    QueueSemaphore s;
    sem_post(&s.sem);
    // Takes the one post made above, which brings the count back to 0 so that the next wait has to
    // time out and return 1.
    EXPECT_EQ(WaitSemaphoreMs(&s.sem, 50), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitSemaphoreMs(&s.sem, 50), 1);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Allows 5 ms less than the 50 requested, for rounding and clock differences; the upper limit
    // just catches a wait that is far too long.
    EXPECT_GE(waited, 45);
    EXPECT_LT(waited, 5000);
    EXPECT_EQ(WaitSemaphoreMs(nullptr, 10), 1);

    // A post from another thread ends the wait.
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sem_post(&s.sem);
    });
    // The 20 s limit is far beyond the 20 ms delay, so a 0 here means the post ended the wait.
    EXPECT_EQ(WaitSemaphoreMs(&s.sem, 20000), 0);
    poster.join();
}
