// Tasks handed to a TaskQueueThread through a list of their own, drained by posted calls that
// are posted without waiting for room, so posting never blocks on the thread's bounded queue (a
// thread the worker waits for may post). The tasks run in the order they were posted, and in
// that order with the thread's other calls: a call queued between two tasks runs between them.
// Tasks posted one after another with nothing queued on the thread in between share one drain
// call, so a burst costs one place in the queue; a task posted after another call, or once its
// drain has begun, gets a drain of its own behind that call. The first tasks wait in storage of
// the list's own, so a process short of memory still gets its stops and failure reports
// through; only beyond that does the list allocate.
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

    // True when queued. A refused task (or one there is no memory for) is dropped.
    bool Post(Task task) { return Add<false>(task); }

    // As Post, but a task equal (==) to the newest one still waiting, with nothing queued on
    // the thread since, is not queued again: a burst of the same notice runs once, where the
    // first of them would have run. True when queued or merged.
    bool PostCoalesced(Task task) { return Add<true>(task); }

    // Drops every waiting task. Drain calls still queued find nothing of theirs.
    void DropAll()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry entry;
        while (Pop(&entry)) Drop(entry.task);
        size_.store(0, std::memory_order_relaxed);
        open_ = false;
    }

    // Tasks waiting (approximate while tasks are posted and run).
    int Size() const { return size_.load(std::memory_order_relaxed); }

private:
    // A task and the drain call that runs it (drains are numbered from 1 in posting order).
    struct Entry {
        Task task{};
        uint64_t drain = 0;
    };

    template <bool kCoalesce>
    bool Add(Task& task)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (admission_ == Admission::kWhileRunning && thread_->GetState() != TaskQueueThread::kRunning) {
            Drop(task);
            return false;
        }
        // The newest drain has not begun and nothing was queued behind it: the task joins it.
        const bool join = open_ && thread_->Posted() == openSequence_;
        if constexpr (kCoalesce) {
            if (join && count_ > 0 && Newest().drain == postedDrains_ && Newest().task == task) {
                return true;
            }
        }
        uint64_t drain = postedDrains_;
        if (!join) {
            // Posted under the list's lock, so the drains' numbers follow their order in the
            // thread's queue. The thread never takes this lock while it holds its own.
            uint64_t sequence = 0;
            if (thread_->PostTaskNoWait(Delegate<>::Bind(this, &PostedTaskList::Drain), &sequence) == 0) {
                drain = ++postedDrains_;
                open_ = true;
                openSequence_ = sequence;
            } else if (draining_ != 0) {
                // The thread takes no more calls (it stops) while a drain runs: that drain, or a
                // later one already queued, runs it.
                drain = draining_;
            } else {
                Drop(task);
                return false;
            }
        }
        if (!Push(Entry{task, drain})) {
            Drop(task);
            return false;
        }
        size_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }

    int Drain()
    {
        uint64_t drain = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            drain = ++ranDrains_;
            if (open_ && postedDrains_ == drain) {
                open_ = false;  // what comes from now on waits behind the calls queued meanwhile
            }
            draining_ = drain;
        }
        for (;;) {
            Entry entry;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (count_ == 0 || Oldest().drain > drain) {
                    draining_ = 0;
                    return 0;
                }
                Pop(&entry);
                size_.fetch_sub(1, std::memory_order_relaxed);
            }
            (owner_->*run_)(entry.task);
        }
    }

    void Drop(Task& task)
    {
        if (drop_ != nullptr) (owner_->*drop_)(task);
    }

    // The ring holds the oldest tasks, the overflow the newer ones (mutex_ held).
    bool Push(const Entry& entry)
    {
        if (overflow_.empty() && ringCount_ < kRingSize) {
            ring_[(ringHead_ + ringCount_) % kRingSize] = entry;
            ++ringCount_;
            ++count_;
            return true;
        }
        try {
            overflow_.push_back(entry);
        } catch (const std::bad_alloc&) {
            return false;
        }
        ++count_;
        return true;
    }

    const Entry& Oldest() const { return ring_[ringHead_]; }
    const Entry& Newest() const
    {
        return overflow_.empty() ? ring_[(ringHead_ + ringCount_ - 1) % kRingSize] : overflow_.back();
    }

    bool Pop(Entry* entry)
    {
        if (ringCount_ == 0) return false;
        *entry = ring_[ringHead_];
        ringHead_ = (ringHead_ + 1) % kRingSize;
        --ringCount_;
        --count_;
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
    std::array<Entry, kRingSize> ring_{};
    size_t ringHead_ = 0;
    size_t ringCount_ = 0;
    size_t count_ = 0;  // ring and overflow
    std::deque<Entry> overflow_;
    std::atomic<int> size_{0};
    uint64_t postedDrains_ = 0;
    uint64_t ranDrains_ = 0;
    uint64_t draining_ = 0;      // the drain that runs now, 0 when none
    bool open_ = false;          // the newest drain has not begun: a task may still join it
    uint64_t openSequence_ = 0;  // its place in the thread's posting order
};

}  // namespace VAV
