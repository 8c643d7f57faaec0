// Named worker threads that run queued tasks one at a time: two immediate queues, then delayed
// tasks at their due time.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/base_thread.h"
#include "base/ref_count.h"
#include "base/signal_fd.h"
#include "base/task_call.h"
#include "base/task_queues.h"
#include "base/vost_event.h"

// Most ids the index may hold before queuing is refused.
constexpr uint32_t kMaxQueuedTaskIds = 2147483646u;

class CVOSTTaskBase : public CRefCountSafe {
public:
    // mode 1: the subclass supplies its own wake-up; otherwise a CVOSTEvent wakes the loop.
    CVOSTTaskBase(const char* name, int32_t idle_ms, int32_t priority_class, int32_t mode);
    // The owner calls Stop first: destruction joins a loop that is still running.
    ~CVOSTTaskBase() override;

    bool Start();
    // Asks the loop to end after draining both immediate queues and, unless called on the loop
    // thread itself, waits for it. Delayed tasks not yet due stay queued.
    bool Stop();
    bool IsRunning() const;

    // selector 1: the second immediate queue; anything else the first. The task id, 0 on failure.
    uint32_t PushTask(const TaskCall& call, int32_t selector);
    // repeat 1: runs every delay ms until cancelled or its guard goes.
    uint32_t PushDelayTask(const TaskCall& call, uint64_t delay_ms, int32_t repeat);
    // Removes a queued task before it next runs.
    void CancelTask(uint32_t id);
    void SetObserver(TaskObserver observer);

    // Runs at most one immediate and one due delayed task; the next wait in ms, -1 for none due.
    virtual void RunOnce(int64_t* next_wait_ms);
    virtual void OnStart() {}
    virtual void OnStop();
    virtual void OnIdle() {}
    virtual void Runloop();
    virtual void Wake();
    virtual void Wait(int64_t ms);

    // Kernel thread id of the loop; 0 before it first ran.
    pid_t ThreadId() const { return thread_id_.load(std::memory_order_acquire); }
    const char* Name() const { return queues_.name.Data(); }
    // Whether the loop thread has started its loop and not yet left it.
    bool LoopActive() const { return loop_active_.load(std::memory_order_acquire); }

    // The task thread whose loop runs on the calling thread, or null.
    static CVOSTTaskBase* Current();

protected:
    // Joins the loop thread when one is set; on the loop thread itself it detaches instead.
    void JoinLoopThread();
    bool HasImmediateTasks();

    std::unique_ptr<CVOSTEvent> wake_event_;

private:
    static void ThreadMain(void* self);
    uint32_t Push(TaskCall call, TaskQueues::Queue queue, uint64_t delay_ms, int32_t repeat);
    void Notify(const TaskRecord& record, uint32_t kind, uint32_t event, int64_t start, int64_t end);
    void RunRecord(const TaskRecord& record, uint32_t kind, int32_t* result);

    int32_t priority_class_;
    std::atomic<pid_t> thread_id_{0};
    // Written by Start and Stop, polled by the loop before it begins.
    std::atomic<ThreadRecord*> thread_{nullptr};
    pthread_mutex_t mutex_;
    TaskQueues queues_;
    int32_t idle_ms_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> loop_active_{false};
    int32_t mode_;
};

// Wakes its loop through an eventfd, falling back to an event when none can be made.
class CVOSTTaskIO : public CVOSTTaskBase {
public:
    CVOSTTaskIO(const char* name, int32_t idle_ms, int32_t priority_class, int32_t fd_flag);
    ~CVOSTTaskIO() override;

    void Wake() override;
    void Wait(int64_t ms) override;

    bool HasSignalFd() const { return SignalFdIsValid(signal_); }

private:
    SignalFd* signal_ = nullptr;
};
