// A named worker that runs posted member calls one at a time, in posting order. At most 16
// calls wait; posters block while the queue is full. Posters may wait on a semaphore for the
// call to finish and collect its integer result. PostTaskNoWait never blocks: it is for threads
// that the worker may itself wait for (the drains of a task list).
#pragma once

#include <semaphore.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "ave/framework/delegate.h"
#include "ave/framework/generic_queue.h"
#include "ave/framework/named_thread.h"

namespace VAV {

constexpr int kMaxPendingTasks = 16;
// Calls PostTaskNoWait may queue beyond the bound without allocating.
constexpr int kNoWaitReserve = 4;

// Arguments convert to the call's parameter types (a flag given as 2 arrives as true).
template <typename T>
struct NonDeducedHolder {
    using type = T;
};
template <typename T>
using NonDeduced = typename NonDeducedHolder<T>::type;

struct TaskNode {
    using Invoker = int (*)(const TaskNode& node);
    // The call, kept bitwise: every Delegate shape has the same size and layout.
    alignas(Delegate<>) unsigned char call[sizeof(Delegate<>)] = {};
    int32_t args[2] = {};
    Invoker invoke = nullptr;
    sem_t* done = nullptr;
    int* result = nullptr;
};

using TaskNodePool = GenericQueue::NodePool<GenericQueue::CNode<TaskNode>, TaskNode>;

class TaskQueueThread {
public:
    enum State { kRunning = 0, kStopping = 1, kStopped = 2 };

    TaskQueueThread();
    ~TaskQueueThread() { Destroy(); }
    TaskQueueThread(const TaskQueueThread&) = delete;
    TaskQueueThread& operator=(const TaskQueueThread&) = delete;

    // Starts the worker under `name` when stopped; 0, or -1 when no thread (or no room for
    // the queued calls) could be made or the queue is still stopping.
    int Start(const char* name);
    // Runs every pending call, then ends the worker: 0; 1 when it was not running; -1 when
    // called from the worker itself (it would wait for itself).
    int Stop();
    // Stops and frees. From a call on the worker itself (the owner is being deleted by its own
    // task) it cannot wait: queued calls are dropped (their semaphores posted), the worker is
    // detached and ends after the current call without touching this object again.
    void Destroy();

    // Fire-and-forget: 0 queued, -1 refused (not running).
    int PostTask(Delegate<> call);
    // Fire-and-forget that never waits: queued beyond the bound when the queue is full. Only
    // for a bounded number of posters (a task list queues a drain only behind another call or
    // when none of its own waits).
    // 0 queued, -1 refused (not running, or no memory for the call). `sequence` (optional)
    // receives the call's place in the posting order (see Posted).
    int PostTaskNoWait(Delegate<> call, uint64_t* sequence = nullptr);
    // The PostCall family: status (optional) receives 0 when queued and -1 when refused; a
    // refusal posts `done` at once so that a waiting caller never hangs, and leaves `result`
    // untouched. Returns `done`.
    sem_t* PostCall(Delegate<> call, sem_t* done = nullptr, int* status = nullptr, int* result = nullptr);
    template <typename A>
    sem_t* PostCall(Delegate<A> call, NonDeduced<A> a, sem_t* done = nullptr, int* status = nullptr,
                    int* result = nullptr)
    {
        const int32_t args[2] = {Encode(a), 0};
        Enqueue(&call, args, &Invoke1<A>, done, status, result);
        return done;
    }
    template <typename A, typename B>
    sem_t* PostCall(Delegate<A, B> call, NonDeduced<A> a, NonDeduced<B> b, sem_t* done = nullptr,
                    int* status = nullptr, int* result = nullptr)
    {
        const int32_t args[2] = {Encode(a), Encode(b)};
        Enqueue(&call, args, &Invoke2<A, B>, done, status, result);
        return done;
    }

    int GetState();
    int GetPendingCount();
    // Calls queued since the thread was made, of every kind: the newest call's sequence. A
    // poster that finds it unchanged knows nothing was queued after its own call.
    uint64_t Posted();
    // True inside a call the worker runs.
    bool IsCurrentThread() const { return thread_.IsCurrent(); }
    const std::string& Name() const { return thread_.Name(); }

    int RunLoop();

private:
    using Node = GenericQueue::CNode<TaskNode>;

    // 0 queued, -1 refused.
    template <typename D>
    int Enqueue(const D* call, const int32_t* args, TaskNode::Invoker invoke, sem_t* done, int* status,
                int* result, bool waitForRoom = true, uint64_t* sequence = nullptr)
    {
        static_assert(sizeof(D) == sizeof(TaskNode::call), "delegate shapes differ");
        return EnqueueRaw(call, args, invoke, done, status, result, waitForRoom, sequence);
    }
    int EnqueueRaw(const void* call, const int32_t* args, TaskNode::Invoker invoke, sem_t* done, int* status,
                   int* result, bool waitForRoom, uint64_t* sequence);

    static int32_t Encode(int v) { return v; }
    static int32_t Encode(bool v) { return v ? 1 : 0; }
    static int32_t Encode(char v) { return static_cast<unsigned char>(v); }
    template <typename T>
    static int32_t Encode(T) = delete;  // only int, bool and char travel
    template <typename T>
    static T Decode(int32_t v);

    template <typename D>
    static D CallOf(const TaskNode& node)
    {
        D d;
        std::memcpy(static_cast<void*>(&d), node.call, sizeof(d));
        return d;
    }
    static int Invoke0(const TaskNode& node) { return CallOf<Delegate<>>(node)(); }
    template <typename A>
    static int Invoke1(const TaskNode& node)
    {
        return CallOf<Delegate<A>>(node)(Decode<A>(node.args[0]));
    }
    template <typename A, typename B>
    static int Invoke2(const TaskNode& node)
    {
        return CallOf<Delegate<A, B>>(node)(Decode<A>(node.args[0]), Decode<B>(node.args[1]));
    }

    // Makes every node the queue can need (mutex_ held): false when memory ran out.
    bool ReserveNodes();
    void PushPending(Node* node);
    Node* PopPending();
    void AbandonFromWorker();

    // Never locked twice by one thread: calls run unlocked. A plain mutex with a plain
    // condition variable wakes the worker without making it wait again for a lock the poster
    // still holds (the "any" variant keeps an inner mutex locked while it notifies).
    std::mutex mutex_;
    NamedThread thread_;
    std::condition_variable notFull_;
    std::condition_variable hasWork_;
    TaskNodePool pool_;
    GenericQueue::CNodeBase fifo_;
    int pending_ = 0;
    uint64_t posted_ = 0;
    bool quit_ = false;
    int state_ = kStopped;
};

template <>
inline int TaskQueueThread::Decode<int>(int32_t v)
{
    return v;
}
template <>
inline bool TaskQueueThread::Decode<bool>(int32_t v)
{
    return v != 0;
}
template <>
inline char TaskQueueThread::Decode<char>(int32_t v)
{
    return static_cast<char>(static_cast<unsigned char>(v));
}

}  // namespace VAV
