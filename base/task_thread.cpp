/*
 * Runs queued tasks on a thread of their own. PushTask and PushDelayTask both end in Push, which
 * files a record under the mutex and then calls Wake. Runloop alternates RunOnce, which runs at
 * most one immediate and one due delayed task, with Wait for the time RunOnce worked out. The
 * queues are shared by the pushing threads and the loop under the mutex; the stop flag and the
 * thread handle are atomics read without it. CVOSTTaskIO overrides Wake and Wait to sleep on an
 * eventfd, and falls back to the base class's event when it has none.
 */
#include "base/task_thread.h"

#include <climits>
#include <utility>

#include "base/base_clock.h"
#include "base/base_log.h"
#include "base/base_mutex.h"
#include "base/base_tls.h"

namespace {
constexpr const char* kModule = "thread_task";

// Holds the mutex for a scope, so that early returns such as the one in Push also unlock it.
class QueueLock {
public:
    explicit QueueLock(pthread_mutex_t* m) : m_(m) { MutexLock(m_); }
    ~QueueLock() { MutexUnlock(m_); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;

private:
    pthread_mutex_t* m_;
};

int64_t DueAfter(int64_t now, uint64_t delay_ms)
{
    // Comparing with the room left avoids overflow in the sum: now 1000 and delay 250 give 1250,
    // while a delay of UINT64_MAX gives INT64_MAX, a time that is never reached in practice.
    if (delay_ms > static_cast<uint64_t>(INT64_MAX - now)) {
        return INT64_MAX;
    }
    return now + static_cast<int64_t>(delay_ms);
}
}  // namespace

CVOSTTaskBase::CVOSTTaskBase(const char* name, int32_t idle_ms, int32_t priority_class, int32_t mode)
    : priority_class_(priority_class), idle_ms_(idle_ms), mode_(mode)
{
    MutexInit(&mutex_);
    queues_.name.Assign(name);
    // Mode 1 is what CVOSTTaskIO passes: it brings its own signal and makes this event only if the
    // signal has no descriptor.
    if (mode_ != 1) {
        wake_event_ = std::make_unique<CVOSTEvent>();
    }
    BaseLog(kBaseLogNotice, kModule, __LINE__, "create a Task[%s]", name != nullptr ? name : "unname");
}

CVOSTTaskBase::~CVOSTTaskBase()
{
    // Does nothing if a derived destructor has already joined. A derived class whose overrides the
    // loop calls must join in its own destructor, because by now those overrides are gone.
    JoinLoopThread();
    wake_event_.reset();
    if (queues_.name.Empty()) {
        BaseLog(kBaseLogNotice, kModule, __LINE__, "delete a Task[unname][%d]", ThreadId());
    } else {
        BaseLog(kBaseLogNotice, kModule, __LINE__, "delete a Task[%s][%d]", queues_.name.CStr(), ThreadId());
    }
    // queues_ goes with the members, destroying every task still queued.
    MutexDestroy(&mutex_);
}

void CVOSTTaskBase::JoinLoopThread()
{
    // The exchange lets just one caller take the handle, so the thread is not joined twice when
    // Stop and the destructors both come here. Nothing here asks the loop to end; Stop sets the
    // flag for that.
    ThreadRecord* record = thread_.exchange(nullptr);
    if (record != nullptr) {
        // Releasing the last reference on the loop thread itself (at process exit) must not
        // wait for itself: ThreadJoin then detaches.
        ThreadJoin(record, -1);
    }
}

CVOSTTaskBase* CVOSTTaskBase::Current()
{
    return static_cast<CVOSTTaskBase*>(TlsGetValue(TLS_CURRENT_TASK));
}

bool CVOSTTaskBase::IsRunning() const
{
    // Turns false as soon as Stop sets the flag, while the loop may still be draining its
    // immediate tasks. SyncRun therefore asks LoopActive as well before it gives up.
    return !stop_.load() && thread_.load() != nullptr;
}

bool CVOSTTaskBase::Start()
{
    // The handle stays set after the loop stops itself, so a new Start is refused until another
    // thread's Stop has joined the old one.
    if (thread_.load() != nullptr) {
        BaseLog(kBaseLogWarn, kModule, __LINE__, "thread[%d] aready started!", ThreadSelfId());
        return false;
    }
    BaseLog(kBaseLogNotice, kModule, __LINE__, "call thread start");
    stop_.store(false);
    // The loop waits for this mutex before it begins, so it always finds its handle stored.
    QueueLock lock(&mutex_);
    ThreadRecord* record = ThreadCreate(&CVOSTTaskBase::ThreadMain, this, priority_class_);
    thread_.store(record);
    return record != nullptr;
}

bool CVOSTTaskBase::Stop()
{
    if (thread_.load() == nullptr) {
        BaseLog(kBaseLogWarn, kModule, __LINE__, "thread[%d] has not started yet!", ThreadSelfId());
        return false;
    }
    stop_.store(true);
    // The flag is set before the wake, so a loop roused from Wait sees it at its next check.
    Wake();
    // A task may stop its own loop; the thread cannot wait for itself, so the join is left to a
    // later Stop or the destructor.
    if (ThreadSelfId() != ThreadId()) {
        JoinLoopThread();
    }
    return true;
}

void CVOSTTaskBase::ThreadMain(void* self)
{
    static_cast<CVOSTTaskBase*>(self)->Runloop();
}

void CVOSTTaskBase::Runloop()
{
    BaseLog(kBaseLogNotice, kModule, __LINE__, "enter Runloop thread name: %s", queues_.name.CStr());
    // Start stores the handle under the queue mutex; once we hold it the handle is published.
    MutexLock(&mutex_);
    MutexUnlock(&mutex_);
    if (TlsSetValue(TLS_CURRENT_TASK, this) != 0 ||
        (!queues_.name.Empty() && ThreadSetName(queues_.name.Data()) != 0)) {
        BaseLog(kBaseLogError, kModule, __LINE__, "thread[%d] stop exceptly!", ThreadSelfId());
        // Not running: SyncRun callers must not wait for this loop.
        stop_.store(true);
        return;
    }
    thread_id_.store(ThreadSelfId(), std::memory_order_release);
    loop_active_.store(true, std::memory_order_release);
    OnStart();
    while (!stop_.load()) {
        bool idle;
        {
            // The lock ends with this block, so OnIdle runs without the mutex and may queue tasks.
            QueueLock lock(&mutex_);
            idle = queues_.Empty();
        }
        if (idle) {
            OnIdle();
        }
        int64_t next_wait = -1;
        RunOnce(&next_wait);
        if (!stop_.load()) {
            Wait(next_wait);
        }
    }
    // Immediate tasks queued before the stop still run, and so do those they queue in turn. Each
    // pass may also run one delayed task that is due; the other delayed tasks stay in their list.
    while (HasImmediateTasks()) {
        int64_t ignored = -1;
        RunOnce(&ignored);
    }
    BaseLog(kBaseLogNotice, kModule, __LINE__, "thread %s will stop", queues_.name.CStr());
    OnStop();
    TlsSetValue(TLS_CURRENT_TASK, nullptr);
    // Cleared last, so that a SyncRun whose closure is still being drained keeps waiting for it.
    loop_active_.store(false, std::memory_order_release);
}

void CVOSTTaskBase::OnStop()
{
    const char* name = ThreadGetName();
    BaseLog(kBaseLogNotice, kModule, __LINE__, "thread %s stop", name != nullptr ? name : "");
}

bool CVOSTTaskBase::HasImmediateTasks()
{
    QueueLock lock(&mutex_);
    return queues_.HasImmediate();
}

uint32_t CVOSTTaskBase::PushTask(const TaskCall& call, int32_t selector)
{
    // Selector 1 picks the second queue, and any other value, such as the 2 that Dispatch passes,
    // the first. RunOnce takes from the second only while the first is empty.
    return Push(call, selector == 1 ? TaskQueues::kSecond : TaskQueues::kFirst, 0, 0);
}

uint32_t CVOSTTaskBase::PushDelayTask(const TaskCall& call, uint64_t delay_ms, int32_t repeat)
{
    return Push(call, TaskQueues::kDelayed, delay_ms, repeat);
}

uint32_t CVOSTTaskBase::Push(TaskCall call, TaskQueues::Queue queue, uint64_t delay_ms, int32_t repeat)
{
    // The record is built in a list of its own, so its node is allocated outside the mutex and
    // then moved by splice without a copy. The reference to it stays valid after the move.
    TaskQueues::List staged(1);
    TaskRecord& record = staged.front();
    record.call = std::move(call);
    record.queued_at = WallClockMs();
    if (queue == TaskQueues::kDelayed) {
        record.repeat = repeat;
        record.delay = delay_ms;
        record.due = DueAfter(MonotonicMs(), delay_ms);
    }
    uint32_t id;
    {
        QueueLock lock(&mutex_);
        if (queues_.index.size() > kMaxQueuedTaskIds) {
            BaseLog(kBaseLogError, kModule, __LINE__, "not enough space to place more task!");
            // The lock is released before the staged record is destroyed, so dropping the task's
            // argument does not happen under the mutex.
            return 0;
        }
        id = queues_.AllocateId();
        record.id = id;
        if (queue == TaskQueues::kDelayed) {
            queues_.InsertDelayed(staged, staged.begin());
        } else {
            queues_.lists[queue].splice(queues_.lists[queue].end(), staged);
        }
        queues_.index[id] = queue;
        // Reported while the mutex is still held: the loop cannot take the task yet, so the queued
        // event comes before the started one.
        if (queues_.observer != nullptr) {
            TaskEvent event = {
                id,          queue == TaskQueues::kDelayed ? kTaskKindDelayed : kTaskKindImmediate,
                kTaskQueued, record.queued_at,
                0,           0};
            queues_.observer(this, &event);
        }
    }
    Wake();
    return id;
}

void CVOSTTaskBase::CancelTask(uint32_t id)
{
    // Only notes the id. The next RunOnce removes the record before it picks a task, so a task
    // already running finishes, and a delayed task that falls due in the current pass still runs.
    QueueLock lock(&mutex_);
    queues_.cancelled.insert(id);
}

void CVOSTTaskBase::SetObserver(TaskObserver observer)
{
    QueueLock lock(&mutex_);
    queues_.observer = observer;
}

void CVOSTTaskBase::Notify(const TaskRecord& record, uint32_t kind, uint32_t event, int64_t start,
                           int64_t end)
{
    TaskObserver observer;
    {
        // The pointer is copied under the mutex and called outside it, so an observer of started
        // and finished events may queue tasks.
        QueueLock lock(&mutex_);
        observer = queues_.observer;
    }
    if (observer != nullptr) {
        TaskEvent e = {record.id, kind, event, record.queued_at, start, end};
        observer(this, &e);
    }
}

void CVOSTTaskBase::RunRecord(const TaskRecord& record, uint32_t kind, int32_t* result)
{
    int64_t start = WallClockMs();
    Notify(record, kind, kTaskStarted, start, 0);
    *result = record.call.Run();
    Notify(record, kind, kTaskFinished, start, WallClockMs());
}

// One pass of the loop: drop cancelled tasks, run one immediate task, run one delayed task that
// was due when the pass began, then work out how long to wait. Taking one of each per pass keeps a
// steady flow of immediate tasks from starving the delayed ones.
void CVOSTTaskBase::RunOnce(int64_t* next_wait_ms)
{
    int64_t now = MonotonicMs();
    // Taken out under the mutex, destroyed outside it: a task's argument may run code that
    // queues again.
    TaskQueues::List taken;
    {
        QueueLock lock(&mutex_);
        for (uint32_t id : queues_.cancelled) {
            auto found = queues_.index.find(id);
            // The task has already run or the id was never queued, so there is nothing to remove.
            if (found == queues_.index.end()) {
                continue;
            }
            TaskQueues::List& list = queues_.lists[found->second];
            for (auto it = list.begin(); it != list.end(); ++it) {
                if (it->id == id) {
                    taken.splice(taken.end(), list, it);
                    break;
                }
            }
            queues_.index.erase(found);
        }
        queues_.cancelled.clear();
    }
    taken.clear();

    {
        QueueLock lock(&mutex_);
        TaskQueues::List* from =
            !queues_.lists[TaskQueues::kFirst].empty()    ? &queues_.lists[TaskQueues::kFirst]
            : !queues_.lists[TaskQueues::kSecond].empty() ? &queues_.lists[TaskQueues::kSecond]
                                                          : nullptr;
        if (from != nullptr) {
            taken.splice(taken.end(), *from, from->begin());
            queues_.index.erase(taken.front().id);
        }
    }
    if (!taken.empty()) {
        int32_t result = 0;
        RunRecord(taken.front(), kTaskKindImmediate, &result);
        taken.clear();
    }

    {
        QueueLock lock(&mutex_);
        TaskQueues::List& delayed = queues_.lists[TaskQueues::kDelayed];
        if (!delayed.empty() && now >= delayed.front().due) {
            taken.splice(taken.end(), delayed, delayed.begin());
            // A repeating task keeps its id in the index while it runs, so AllocateId cannot give
            // that id to another task and CancelTask can still find it.
            if (taken.front().repeat != 1) {
                queues_.index.erase(taken.front().id);
            }
        }
    }
    if (!taken.empty()) {
        TaskRecord& record = taken.front();
        int32_t result = 0;
        RunRecord(record, kTaskKindDelayed, &result);
        if (record.repeat == 1) {
            // The value 9 ends the repetition, whether Run skipped the call or the task itself
            // returned it.
            if (result == kTaskSkipped) {
                BaseLog(
                    kBaseLogError, kModule, __LINE__,
                    "object is not valid anymore for task[%d], just remove it! please call CancelTask when "
                    "object destroyed....",
                    static_cast<int>(record.id));
                QueueLock lock(&mutex_);
                queues_.index.erase(record.id);
            } else {
                // Counted from the end of the run, so runs never pile up: with a delay of 100, a
                // run that ends at 1030 is next due at 1130.
                record.due = DueAfter(MonotonicMs(), record.delay);
                record.queued_at = WallClockMs();
                QueueLock lock(&mutex_);
                // Cancelled while it ran: let it go.
                if (queues_.index.count(record.id) != 0) {
                    queues_.InsertDelayed(taken, taken.begin());
                }
            }
        }
        taken.clear();
    }

    QueueLock lock(&mutex_);
    if (queues_.HasImmediate()) {
        *next_wait_ms = 0;
    } else if (!queues_.lists[TaskQueues::kDelayed].empty()) {
        // With now at 1000, a front record due at 1250 gives a wait of 250. One already due gives
        // 0, and the loop goes straight into another pass.
        int64_t due = queues_.lists[TaskQueues::kDelayed].front().due;
        *next_wait_ms = due > now ? due - now : 0;
    } else {
        *next_wait_ms = -1;
    }
}

void CVOSTTaskBase::Wake()
{
    if (wake_event_ != nullptr) {
        wake_event_->Set();
    }
}

void CVOSTTaskBase::Wait(int64_t ms)
{
    if (ms == 0 || wake_event_ == nullptr) {
        return;
    }
    // Without a delayed task the loop still wakes once a second and makes a pass.
    int64_t wait = ms < 0 ? 1000 : ms;
    if (!wake_event_->IsValid()) {
        // No event could be made: poll at the idle period instead of spinning.
        int64_t poll = idle_ms_ > 0 ? idle_ms_ : 10;
        ThreadSleepMs(static_cast<uint32_t>(wait < poll ? wait : poll));
        return;
    }
    wake_event_->Wait(wait);
    // A wake that arrives just before this reset is not lost: Push queues its record before it
    // wakes, and the loop reads the queues again only after the reset.
    wake_event_->Reset();
}

CVOSTTaskIO::CVOSTTaskIO(const char* name, int32_t idle_ms, int32_t priority_class, int32_t fd_flag)
    : CVOSTTaskBase(name, idle_ms, priority_class, 1), signal_(SignalFdCreate(fd_flag == 0))
{
    // Covers both outcomes of SignalFdCreate: an object without a descriptor when fd_flag is 0,
    // and null otherwise.
    if (!SignalFdIsValid(signal_)) {
        wake_event_ = std::make_unique<CVOSTEvent>();
        BaseLog(kBaseLogNotice, kModule, __LINE__, "thread: %s have no signal fd",
                name != nullptr ? name : "");
    }
}

CVOSTTaskIO::~CVOSTTaskIO()
{
    // The loop calls this class's Wait, so it must end before this part goes.
    JoinLoopThread();
    SignalFdDestroy(signal_);
    signal_ = nullptr;
}

void CVOSTTaskIO::Wake()
{
    if (SignalFdIsValid(signal_)) {
        SignalFdWake(signal_);
    } else {
        CVOSTTaskBase::Wake();
    }
}

void CVOSTTaskIO::Wait(int64_t ms)
{
    if (!SignalFdIsValid(signal_)) {
        CVOSTTaskBase::Wait(ms);
        return;
    }
    int64_t timeout = ms < 0 ? 1000 : ms;
    if (timeout == 0) {
        return;
    }
    // poll takes an int, so a wait of 3000000000 ms is cut to 2147483647. Waking early does no
    // harm, as the next RunOnce works out the remaining time.
    SignalFdWait(signal_, timeout > INT_MAX ? INT_MAX : static_cast<int>(timeout));
}
