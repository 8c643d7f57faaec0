// Tasks handed to a TaskQueueThread through a list of their own, drained by one posted call:
// however many tasks wait, at most one drain call sits in the thread's queue, so posting never
// blocks on the thread's bounded queue and the tasks run in the order they were posted.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>

#include "ave/framework/delegate.h"
#include "ave/framework/task_queue_thread.h"

namespace VAV {

template <typename Owner, typename Task>
class PostedTaskList {
public:
    // run: called on the thread for each task, in order. drop: called for each task that will
    // never run (refused, or dropped by DropAll); null when a dropped task needs nothing.
    using Handler = void (Owner::*)(Task& task);
    enum class Admission {
        kAlways,       // queued whatever the thread's state; refused only when the post fails
        kWhileRunning  // refused (and dropped) unless the thread is running
    };

    PostedTaskList(TaskQueueThread* thread, Owner* owner, Handler run, Handler drop, Admission admission)
        : thread_(thread), owner_(owner), run_(run), drop_(drop), admission_(admission)
    {}
    PostedTaskList(const PostedTaskList&) = delete;
    PostedTaskList& operator=(const PostedTaskList&) = delete;

    // True when queued. A refused task is dropped; when the thread refuses the drain call,
    // everything waiting is dropped with it (nothing would run it any more).
    bool Post(Task task)
    {
        bool postDrain = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (admission_ == Admission::kWhileRunning && thread_->GetState() != TaskQueueThread::kRunning) {
                Drop(task);
                return false;
            }
            tasks_.push_back(task);
            size_.fetch_add(1, std::memory_order_relaxed);
            if (!drainPosted_) drainPosted_ = postDrain = true;
        }
        if (postDrain && thread_->PostTask(Delegate<>::Bind(this, &PostedTaskList::Drain)) != 0) {
            DropAll();
            return false;
        }
        return true;
    }

    // Drops every waiting task.
    void DropAll()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Task& task : tasks_) Drop(task);
        tasks_.clear();
        size_.store(0, std::memory_order_relaxed);
        drainPosted_ = false;
    }

    // Tasks waiting (approximate while tasks are posted and run).
    int Size() const { return size_.load(std::memory_order_relaxed); }

private:
    int Drain()
    {
        for (;;) {
            Task task;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (tasks_.empty()) {
                    drainPosted_ = false;
                    return 0;
                }
                task = tasks_.front();
                tasks_.pop_front();
                size_.fetch_sub(1, std::memory_order_relaxed);
            }
            (owner_->*run_)(task);
        }
    }

    void Drop(Task& task)
    {
        if (drop_ != nullptr) (owner_->*drop_)(task);
    }

    TaskQueueThread* const thread_;
    Owner* const owner_;
    const Handler run_;
    const Handler drop_;
    const Admission admission_;
    std::mutex mutex_;
    std::deque<Task> tasks_;
    std::atomic<int> size_{0};
    bool drainPosted_ = false;  // a drain call waits in the thread's queue or runs
};

}  // namespace VAV
