// Tasks handed to a TaskQueueThread through a list of their own, drained by one posted call:
// however many tasks wait, at most one drain call sits in the thread's queue, and it is posted
// without waiting for room, so posting never blocks on the thread's bounded queue (a thread the
// worker waits for may post) and the tasks run in the order they were posted. A drain runs the
// tasks that waited when it began; later ones get a drain of their own behind the calls queued
// meanwhile, so a steady stream of tasks never holds up the thread's other calls. The first
// tasks wait in storage of the list's own, so a process short of memory still gets its stops
// and failure reports through; only beyond that does the list allocate.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>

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

    // True when queued. A refused task (or one there is no memory for) is dropped; when the
    // thread refuses the drain call, everything waiting is dropped with it (nothing would run
    // it any more).
    bool Post(Task task) { return Add<false>(task); }

    // As Post, but a task equal (==) to the newest one still waiting is not queued again: a
    // burst of the same notice runs once. True when queued or merged.
    bool PostCoalesced(Task task) { return Add<true>(task); }

    // Drops every waiting task.
    void DropAll()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Task task;
        while (Pop(&task)) Drop(task);
        size_.store(0, std::memory_order_relaxed);
        drainPosted_ = false;
    }

    // Tasks waiting (approximate while tasks are posted and run).
    int Size() const { return size_.load(std::memory_order_relaxed); }

private:
    template <bool kCoalesce>
    bool Add(Task& task)
    {
        bool postDrain = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (admission_ == Admission::kWhileRunning && thread_->GetState() != TaskQueueThread::kRunning) {
                Drop(task);
                return false;
            }
            if constexpr (kCoalesce) {
                if (ringCount_ > 0 && Newest() == task) {
                    return true;
                }
            }
            if (!Push(task)) {
                Drop(task);
                return false;
            }
            size_.fetch_add(1, std::memory_order_relaxed);
            if (!drainPosted_) drainPosted_ = postDrain = true;
        }
        if (postDrain && thread_->PostTaskNoWait(Delegate<>::Bind(this, &PostedTaskList::Drain)) != 0) {
            DropAll();
            return false;
        }
        return true;
    }

    int Drain()
    {
        size_t left = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            left = ringCount_ + overflow_.size();
        }
        if (RunWaiting(left)) {
            return 0;
        }
        // More came while this drain ran: a drain of their own, behind the calls queued
        // meanwhile. A thread that takes no more calls (it stops) runs them here.
        if (thread_->PostTaskNoWait(Delegate<>::Bind(this, &PostedTaskList::Drain)) == 0) {
            return 0;
        }
        RunWaiting(static_cast<size_t>(-1));
        return 0;
    }

    // Runs up to `count` waiting tasks; true when the list ran empty (no drain is posted then).
    bool RunWaiting(size_t count)
    {
        for (; count > 0; --count) {
            Task task;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!Pop(&task)) {
                    drainPosted_ = false;
                    return true;
                }
                size_.fetch_sub(1, std::memory_order_relaxed);
            }
            (owner_->*run_)(task);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (ringCount_ == 0) {
            drainPosted_ = false;
            return true;
        }
        return false;
    }

    void Drop(Task& task)
    {
        if (drop_ != nullptr) (owner_->*drop_)(task);
    }

    // The ring holds the oldest tasks, the overflow the newer ones (mutex_ held).
    bool Push(const Task& task)
    {
        if (overflow_.empty() && ringCount_ < kRingSize) {
            ring_[(ringHead_ + ringCount_) % kRingSize] = task;
            ++ringCount_;
            return true;
        }
        try {
            overflow_.push_back(task);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    const Task& Newest() const
    {
        return overflow_.empty() ? ring_[(ringHead_ + ringCount_ - 1) % kRingSize] : overflow_.back();
    }

    bool Pop(Task* task)
    {
        if (ringCount_ == 0) return false;
        *task = ring_[ringHead_];
        ringHead_ = (ringHead_ + 1) % kRingSize;
        --ringCount_;
        if (!overflow_.empty()) {
            ring_[(ringHead_ + ringCount_) % kRingSize] = overflow_.front();
            ++ringCount_;
            overflow_.pop_front();
        }
        return true;
    }

    TaskQueueThread* const thread_;
    Owner* const owner_;
    const Handler run_;
    const Handler drop_;
    const Admission admission_;
    std::mutex mutex_;
    static constexpr size_t kRingSize = 32;
    std::array<Task, kRingSize> ring_{};
    size_t ringHead_ = 0;
    size_t ringCount_ = 0;
    std::deque<Task> overflow_;
    std::atomic<int> size_{0};
    bool drainPosted_ = false;  // a drain call waits in the thread's queue or runs
};

}  // namespace VAV
