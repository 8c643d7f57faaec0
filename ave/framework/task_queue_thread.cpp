#include "ave/framework/task_queue_thread.h"

#include <new>

namespace VAV {

namespace {
// Set on a worker when the call it runs destroyed its queue.
thread_local bool tAbandoned = false;
}  // namespace

TaskQueueThread::TaskQueueThread()
{
    fifo_.next = fifo_.prev = &fifo_;
}

void TaskQueueThread::PushPending(Node* node)
{
    GenericQueue::CNodeBase* link = node;
    link->prev = fifo_.prev;
    link->next = &fifo_;
    fifo_.prev->next = link;
    fifo_.prev = link;
    link->list = &fifo_;
    ++pending_;
}

TaskQueueThread::Node* TaskQueueThread::PopPending()
{
    GenericQueue::CNodeBase* link = fifo_.next;
    if (link == &fifo_) {
        return nullptr;
    }
    fifo_.next = link->next;
    link->next->prev = &fifo_;
    link->next = link->prev = nullptr;
    link->list = nullptr;
    --pending_;
    return static_cast<Node*>(link);
}

int TaskQueueThread::Start(const char* name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == kRunning) {
        return 0;
    }
    if (state_ != kStopped) {
        return -1;
    }
    if (!ReserveNodes()) {
        return -1;
    }
    state_ = kRunning;
    quit_ = false;
    if (StartNamedThread(&thread_, Delegate<>::Bind(this, &TaskQueueThread::RunLoop), name) != 0) {
        state_ = kStopped;
        quit_ = true;
        return -1;
    }
    return 0;
}

bool TaskQueueThread::ReserveNodes()
{
    // Up to kMaxPendingTasks waiting, one running and a few posted beyond the bound without
    // waiting: with that many made up front a post never allocates, so a process short of
    // memory loses no call (nor the answer it carries).
    constexpr int kNodes = kMaxPendingTasks + 1 + kNoWaitReserve;
    Node* held[kNodes];
    int count = 0;
    while (count < kNodes && (held[count] = pool_.Get()) != nullptr) {
        ++count;
    }
    for (int i = 0; i < count; ++i) {
        pool_.Put(held[i]);
    }
    return count == kNodes;
}

int TaskQueueThread::Stop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ != kRunning) {
        return 1;
    }
    if (thread_.IsCurrent()) {
        return -1;
    }
    state_ = kStopping;     // from here on every post is refused
    notFull_.notify_all();  // blocked posters see it and give up
    while (pending_ > 0) {
        notFull_.wait(lock);
    }
    quit_ = true;
    lock.unlock();
    hasWork_.notify_all();
    notFull_.notify_all();
    thread_.Join();
    lock.lock();
    pool_.Clear();
    state_ = kStopped;
    return 0;
}

void TaskQueueThread::AbandonFromWorker()
{
    std::lock_guard<std::mutex> lock(mutex_);
    tAbandoned = true;  // we are the worker: its loop reads this after the call
    while (Node* node = PopPending()) {
        if (node->done != nullptr) {
            sem_post(node->done);  // never leave a waiting poster hanging
        }
        pool_.Put(node);
    }
    quit_ = true;
    state_ = kStopped;
    thread_.DetachSelf();
}

void TaskQueueThread::Destroy()
{
    if (thread_.IsCurrent()) {
        AbandonFromWorker();
    }
    Stop();
    std::lock_guard<std::mutex> lock(mutex_);
    pool_.Clear();
}

int TaskQueueThread::EnqueueRaw(const void* call, const int32_t* args, TaskNode::Invoker invoke, sem_t* done,
                                int* status, int* result, bool waitForRoom, uint64_t* sequence)
{
    if (status != nullptr) {
        *status = 0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (state_ == kRunning) {
        if (pending_ < kMaxPendingTasks || !waitForRoom) {
            Node* node = pool_.Get();
            if (node == nullptr) {
                break;  // refused like a stopped queue
            }
            std::memcpy(node->call, call, sizeof(node->call));
            node->args[0] = args != nullptr ? args[0] : 0;
            node->args[1] = args != nullptr ? args[1] : 0;
            node->invoke = invoke;
            node->done = done;
            node->result = result;
            PushPending(node);
            ++posted_;
            if (sequence != nullptr) {
                *sequence = posted_;
            }
            lock.unlock();
            hasWork_.notify_one();
            return 0;
        }
        if (thread_.IsCurrent()) {
            break;  // the worker would wait for itself
        }
        notFull_.wait(lock);
    }
    if (status != nullptr) {
        *status = -1;
    }
    if (done != nullptr) {
        sem_post(done);
    }
    notFull_.notify_all();
    return -1;
}

int TaskQueueThread::PostTask(Delegate<> call)
{
    return Enqueue(&call, nullptr, &Invoke0, nullptr, nullptr, nullptr);
}

int TaskQueueThread::PostTaskNoWait(Delegate<> call, uint64_t* sequence)
{
    return Enqueue(&call, nullptr, &Invoke0, nullptr, nullptr, nullptr, false, sequence);
}

sem_t* TaskQueueThread::PostCall(Delegate<> call, sem_t* done, int* status, int* result)
{
    Enqueue(&call, nullptr, &Invoke0, done, status, result);
    return done;
}

int TaskQueueThread::GetState()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

int TaskQueueThread::GetPendingCount()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}

uint64_t TaskQueueThread::Posted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
}

int TaskQueueThread::RunLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    Node* executed = nullptr;
    for (;;) {
        if (executed != nullptr) {
            pool_.Put(executed);
            executed = nullptr;
        }
        while (fifo_.next == &fifo_ && !quit_) {
            hasWork_.wait(lock);
        }
        if (quit_) {
            return 0;
        }
        Node* node = PopPending();
        tAbandoned = false;
        lock.unlock();
        int r = -1;
        try {
            r = node->invoke(*node);
        } catch (const std::bad_alloc&) {
            // Out of memory in a task: the task fails (-1 to a caller that waits), not the
            // process; the thread goes on with the next.
        }
        if (node->result != nullptr) {
            *node->result = r;
        }
        if (node->done != nullptr) {
            sem_post(node->done);
        }
        if (tAbandoned) {
            // The call destroyed this queue: the node is ours alone, nothing else may be touched.
            delete node;
            return 0;
        }
        lock.lock();
        executed = node;
        notFull_.notify_all();
    }
}

}  // namespace VAV
