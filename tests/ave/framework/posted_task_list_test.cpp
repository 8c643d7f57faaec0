#include "ave/framework/posted_task_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/thread_probe.h"

using VAV::Delegate;
using VAV::PostedTaskList;
using VAV::TaskQueueThread;

namespace {

struct Note {
    char name = 0;
    bool operator==(const Note& other) const { return name == other.name; }
};

// Notes what the worker runs, in order: list tasks and direct calls alike.
struct Owner {
    std::mutex m;
    std::condition_variable cv;
    std::string order;
    qeptest::Gate* gate = nullptr;
    TaskQueueThread* thread = nullptr;
    PostedTaskList<Owner, Note>* list = nullptr;

    void Add(char c)
    {
        {
            std::lock_guard<std::mutex> lock(m);
            order += c;
        }
        cv.notify_all();
    }
    bool WaitRan(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return order.size() >= n; });  // hang guard
    }
    std::string Order()
    {
        std::lock_guard<std::mutex> lock(m);
        return order;
    }
    void Run(Note& note)
    {
        Add(note.name);
        if (note.name == 'a') {
            // While the drain runs: a direct call, then another list task.
            thread->PostTask(Delegate<>::Bind(this, &Owner::Direct));
            list->Post(Note{'b'});
        }
    }
    int Hold()
    {
        gate->Enter();
        Add('h');
        return 0;
    }
    int Filler()
    {
        Add('.');
        return 0;
    }
    int Direct()
    {
        Add('D');
        return 0;
    }
};

using List = PostedTaskList<Owner, Note>;

// A worker thread with an Owner and its list, held in its first call: what is posted meanwhile
// waits behind that call.
struct HeldWorker {
    TaskQueueThread thread;
    Owner owner;
    qeptest::Gate gate;
    List list;

    explicit HeldWorker(List::Admission admission) : list(&thread, &owner, &Owner::Run, nullptr, admission)
    {
        owner.gate = &gate;
        owner.thread = &thread;
        owner.list = &list;
    }
    bool StartHeld()
    {
        return thread.Start("poster") == 0 && thread.PostTask(Delegate<>::Bind(&owner, &Owner::Hold)) == 0 &&
               gate.WaitEntered();
    }
    // Lets the held call go; the thread stops once it ran everything queued.
    int ReleaseAndStop()
    {
        gate.Open();
        return thread.Stop();
    }
};

}  // namespace

// The drain is posted without waiting for room: a poster never blocks on a full thread (a thread
// the worker waits for may post), and its tasks run once the calls before them ran.
TEST(PostedTaskList, PostingNeverWaitsForAFullThread)
{
    HeldWorker w(List::Admission::kWhileRunning);
    ASSERT_TRUE(w.StartHeld());
    for (int i = 0; i < VAV::kMaxPendingTasks; ++i) {
        ASSERT_EQ(w.thread.PostTask(Delegate<>::Bind(&w.owner, &Owner::Filler)), 0);
    }
    EXPECT_TRUE(w.list.Post(Note{'x'}));  // returns at once although the queue is full
    EXPECT_TRUE(w.list.Post(Note{'y'}));
    EXPECT_EQ(w.thread.GetPendingCount(), VAV::kMaxPendingTasks + 1);  // one drain beyond the bound
    EXPECT_EQ(w.ReleaseAndStop(), 0);
    EXPECT_EQ(w.owner.Order(), "h" + std::string(VAV::kMaxPendingTasks, '.') + "xy");
    EXPECT_FALSE(w.list.Post(Note{'z'}));  // the thread takes no more
}

// A drain runs what waited when it began; tasks posted meanwhile wait behind the calls queued
// meanwhile, so a steady stream of tasks never holds up the thread's other calls.
TEST(PostedTaskList, TasksPostedDuringADrainLetTheOtherCallsGoFirst)
{
    TaskQueueThread thread;
    ASSERT_EQ(thread.Start("poster"), 0);
    Owner owner;
    owner.thread = &thread;
    List list(&thread, &owner, &Owner::Run, nullptr, List::Admission::kAlways);
    owner.list = &list;
    ASSERT_TRUE(list.Post(Note{'a'}));
    ASSERT_TRUE(owner.WaitRan(3));
    EXPECT_EQ(thread.Stop(), 0);
    EXPECT_EQ(owner.Order(), "aDb");
}

// A burst of the same task still waiting runs once; a different one in between keeps both.
TEST(PostedTaskList, CoalescedPostsMergeWithTheNewestWaitingTask)
{
    HeldWorker w(List::Admission::kAlways);
    ASSERT_TRUE(w.StartHeld());
    for (char c : std::string("xxyyyxz")) EXPECT_TRUE(w.list.PostCoalesced(Note{c}));
    EXPECT_EQ(w.list.Size(), 4);
    EXPECT_EQ(w.ReleaseAndStop(), 0);
    EXPECT_EQ(w.owner.Order(), "hxyxz");
}

// Tasks keep their order with the thread's other calls: a call queued between two tasks runs
// between them, also when the second is a repeat of the first (it is merged only with a task
// that nothing was queued behind). Tasks posted one after another share one place in the queue.
TEST(PostedTaskList, ACallQueuedBetweenTwoTasksRunsBetweenThem)
{
    struct Case {
        const char* posts;  // lower case: a list task; 'D': a call queued on the thread
        bool coalesced;
        const char* order;
        int pending;  // calls queued behind the holder once everything was posted
    };
    const Case cases[] = {
        {"xDy", false, "hxDy", 3},    {"xyDz", false, "hxyDz", 3}, {"xDx", true, "hxDx", 3},
        {"xxDxxy", true, "hxDxy", 3}, {"xDDy", false, "hxDDy", 4}, {"xyz", false, "hxyz", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.posts) + (c.coalesced ? " coalesced" : ""));
        HeldWorker w(List::Admission::kWhileRunning);
        ASSERT_TRUE(w.StartHeld());
        for (const char* p = c.posts; *p != 0; ++p) {
            if (*p == 'D') {
                ASSERT_EQ(w.thread.PostTask(Delegate<>::Bind(&w.owner, &Owner::Direct)), 0);
            } else {
                EXPECT_TRUE(c.coalesced ? w.list.PostCoalesced(Note{*p}) : w.list.Post(Note{*p}));
            }
        }
        EXPECT_EQ(w.thread.GetPendingCount(), c.pending);
        EXPECT_EQ(w.ReleaseAndStop(), 0);
        EXPECT_EQ(w.owner.Order(), c.order);
        EXPECT_EQ(w.list.Size(), 0);
    }
}

// A thread that stops while a drain runs takes no more calls: a task posted from that drain
// still runs, behind the drain's own tasks.
TEST(PostedTaskList, ATaskPostedFromADrainOfAStoppingThreadStillRuns)
{
    struct Stopper {
        TaskQueueThread* thread = nullptr;
        qeptest::Gate* gate = nullptr;
        std::string order;
        PostedTaskList<Stopper, Note>* list = nullptr;
        void Run(Note& note)
        {
            order += note.name;
            if (note.name == 'x') {
                gate->Enter();  // held until the thread is stopping
                list->Post(Note{'y'});
            }
        }
    } stopper;
    TaskQueueThread thread;
    ASSERT_EQ(thread.Start("poster"), 0);
    qeptest::Gate gate;
    stopper.thread = &thread;
    stopper.gate = &gate;
    PostedTaskList<Stopper, Note> list(&thread, &stopper, &Stopper::Run, nullptr,
                                       PostedTaskList<Stopper, Note>::Admission::kAlways);
    stopper.list = &list;
    ASSERT_TRUE(list.Post(Note{'x'}));
    ASSERT_TRUE(gate.WaitEntered());
    std::thread stopping([&] { EXPECT_EQ(thread.Stop(), 0); });
    while (thread.GetState() != TaskQueueThread::kStopping) std::this_thread::yield();
    gate.Open();
    stopping.join();
    EXPECT_EQ(stopper.order, "xy");
}
