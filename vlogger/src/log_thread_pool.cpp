/*
 * Carries log records and control messages from calling threads to worker threads through a ring
 * of owned messages guarded by mutex_. The post functions build a message and pass it to post,
 * which queues it, waits or drops it by policy; a worker takes it with dequeue, and handle calls
 * the target logger's backend functions. What a dropped message leaves owed travels on the next
 * one queued. Stopping sends one Terminate per worker through the same ring, so what was queued
 * earlier comes out first. unfinished_ counts each message until it is freed.
 */
#include "vlogger/src/log_thread_pool.h"

#include <stdexcept>
#include <utility>

#include "base/file_size_signal.h"
#include "vlogger/src/async_logger.h"

namespace vlogger {

namespace {
constexpr std::chrono::milliseconds kDequeueTimeout(10000);
}

size_t LogThreadPool::ClampWorkerCount(size_t workers)
{
    if (workers == 0) return 1;
    return workers > kMaxWorkers ? kMaxWorkers : workers;
}

LogThreadPool::LogThreadPool(size_t queue_size, size_t workers, std::function<void()> on_start)
{
    // One slot more than queue_size is made, since head_ == tail_ means empty: 8192 messages need
    // 8193 slots. The check keeps that extra one from going past what the vector can hold.
    if (queue_size >= slots_.max_size()) throw std::length_error("log queue size too large");
    slots_.resize(queue_size + 1);
    const size_t count = ClampWorkerCount(workers);
    for (size_t i = 0; i < count; ++i) {
        auto msg = std::make_unique<QueuedMsg>();
        msg->kind = QueuedMsgKind::Terminate;
        terminate_msgs_.push_back(std::move(msg));
    }
    workers_.reserve(count);
    try {
        for (size_t i = 0; i < count; ++i) {
            workers_.emplace_back([this, on_start] { worker_loop(on_start); });
            // Counted only after the thread has started, so a failed start adds nothing. The
            // worker cannot lower running_ first, because it does so only on a Terminate, which
            // stop_workers alone queues.
            std::lock_guard<std::mutex> lock(mutex_);
            ++running_;
        }
    } catch (...) {
        // No destructor runs for a constructor that throws, and destroying a joinable std::thread
        // ends the process, so the threads started so far are ended here.
        stop_workers(nullptr, nullptr);
        throw;
    }
}

LogThreadPool::~LogThreadPool()
{
    stop_workers(nullptr, nullptr);
}

void LogThreadPool::stop(AsyncLogger* logger)
{
    stop_workers(logger, nullptr);
}

bool LogThreadPool::stop_within(AsyncLogger* logger, std::chrono::milliseconds limit)
{
    // One fixed moment serves all the waits in stop_workers: with a limit of 2000 ms, 1500 ms
    // spent waiting for room leave 500 ms for the workers to end.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    return stop_workers(logger, &deadline);
}

bool LogThreadPool::stop_workers(AsyncLogger* logger, const std::chrono::steady_clock::time_point* deadline)
{
    bool ended = true;
    try {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto wait = [&](std::condition_variable& cv, auto done) {
            if (deadline == nullptr) {
                cv.wait(lock, done);
                return true;
            }
            return cv.wait_until(lock, *deadline, done);
        };
        stopping_ = true;
        not_full_.notify_all();  // blocked posters give up
        // The first Terminate carries what is owed to the logger; each worker takes one.
        for (size_t i = 0; i < workers_.size() && !terminate_msgs_.empty(); ++i) {
            // Waits for room, as enqueue_locked would otherwise push out the oldest message of a
            // full ring.
            if (!wait(not_full_, [this] { return (tail_ + 1) % slots_.size() != head_; })) {
                ended = false;
                break;
            }
            auto msg = std::move(terminate_msgs_.back());
            terminate_msgs_.pop_back();
            msg->target = logger;
            unfinished_.fetch_add(1, std::memory_order_relaxed);
            enqueue_locked(std::move(msg));
            not_empty_.notify_all();
        }
        // A pool released on its own worker cannot wait for that worker.
        size_t own = 0;
        for (auto& w : workers_) own += w.joinable() && w.get_id() == std::this_thread::get_id() ? 1 : 0;
        if (ended) ended = wait(ended_, [this, own] { return running_ <= own; });
    } catch (...) {
        ended = false;
    }
    for (auto& w : workers_) {
        if (!w.joinable()) continue;
        // Workers that did not end would block join, and a thread cannot join itself. Each
        // joinable thread must be joined or detached before clear(), as its destructor would
        // otherwise end the process.
        if (!ended || w.get_id() == std::this_thread::get_id()) {
            w.detach();
            continue;
        }
        try {
            w.join();
        } catch (...) {
            w.detach();
        }
    }
    workers_.clear();
    return ended;
}

void LogThreadPool::post_log(AsyncLogger* logger, const LogMsg& msg, OverflowPolicy policy)
{
    auto q = std::make_unique<QueuedMsg>();
    q->set_record(msg);
    q->kind = QueuedMsgKind::Log;
    q->target = logger;
    post(std::move(q), policy);
}

void LogThreadPool::post_flush(AsyncLogger* logger, OverflowPolicy policy)
{
    auto q = std::make_unique<QueuedMsg>();
    q->kind = QueuedMsgKind::Flush;
    q->target = logger;
    post(std::move(q), policy);
}

void LogThreadPool::post_file_name(AsyncLogger* logger, const std::string& name)
{
    auto q = std::make_unique<QueuedMsg>();
    q->kind = QueuedMsgKind::SetFileName;
    q->target = logger;
    q->file_name = name;
    // Blocks whatever policy the logger uses for records, so a full ring delays the new name
    // instead of refusing it; once a stop has begun, post drops it.
    post(std::move(q), OverflowPolicy::Block);
}

void LogThreadPool::post_limits(AsyncLogger* logger, uint64_t max_size, uint64_t max_files)
{
    auto q = std::make_unique<QueuedMsg>();
    q->kind = QueuedMsgKind::SetLimits;
    q->target = logger;
    q->max_size = max_size;
    q->max_files = max_files;
    post(std::move(q), OverflowPolicy::Block);
}

void LogThreadPool::post(std::unique_ptr<QueuedMsg> msg, OverflowPolicy policy)
{
    std::unique_ptr<QueuedMsg> dropped;
    // Raised before the lock, so a worker that finishes the message at once cannot lower the count
    // below zero.
    unfinished_.fetch_add(1, std::memory_order_relaxed);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (policy == OverflowPolicy::Block) {
            not_full_.wait(lock, [this] { return stopping_ || (tail_ + 1) % slots_.size() != head_; });
        }
        if (stopping_ || (policy == OverflowPolicy::DropNewest && (tail_ + 1) % slots_.size() == head_)) {
            // Told with the next message queued: a record as a count, a flush as a flush after
            // every record queued before it.
            if (msg->kind == QueuedMsgKind::Flush) {
                flush_pending_ = true;
            } else {
                ++overrun_;
                if (msg->kind == QueuedMsgKind::Log) ++dropped_pending_;
            }
            if (msg->target != nullptr) owed_to_ = msg->target;
            dropped = std::move(msg);  // freed outside the lock
        } else {
            dropped = enqueue_locked(std::move(msg));
        }
    }
    not_empty_.notify_one();
    if (dropped) {
        dropped.reset();
        unfinished_.fetch_sub(1, std::memory_order_release);
    }
}

std::unique_ptr<QueuedMsg> LogThreadPool::enqueue_locked(std::unique_ptr<QueuedMsg> msg)
{
    msg->dropped_before = std::exchange(dropped_pending_, 0);
    msg->flush_before = std::exchange(flush_pending_, false);
    msg->owed_to = msg->dropped_before != 0 || msg->flush_before ? owed_to_ : nullptr;
    // For four slots with head_ 0 and tail_ 3, the message goes into slot 3 and tail_ becomes 0,
    // equal to head_. Slot 0 is then handed back and head_ moves to 1, which leaves three queued.
    slots_[tail_] = std::move(msg);
    tail_ = (tail_ + 1) % slots_.size();
    if (tail_ != head_) return nullptr;
    // Full: the oldest message gives way.
    std::unique_ptr<QueuedMsg> oldest = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    ++overrun_;
    return oldest;
}

std::unique_ptr<QueuedMsg> LogThreadPool::dequeue(std::chrono::milliseconds timeout)
{
    std::unique_ptr<QueuedMsg> msg;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!not_empty_.wait_for(lock, timeout, [this] { return head_ != tail_; })) return msg;
        msg = std::move(slots_[head_]);
        head_ = (head_ + 1) % slots_.size();
    }
    // All: a blocked poster and the pool's stop may both wait for the room.
    not_full_.notify_all();
    return msg;
}

void LogThreadPool::worker_loop(std::function<void()> on_start)
{
    // A log file past a file-size limit loses its lines (a logger error), not the process.
    BlockFileSizeSignal();
    if (on_start) on_start();
    while (true) {
        std::unique_ptr<QueuedMsg> msg = dequeue(kDequeueTimeout);
        if (!msg) continue;
        const QueuedMsgKind kind = msg->kind;
        handle(*msg);
        msg.reset();  // its memory is back before it counts as finished
        // The release pairs with the acquire load in unfinished(): a reader that sees 0 also sees
        // the messages freed.
        unfinished_.fetch_sub(1, std::memory_order_release);
        if (kind == QueuedMsgKind::Terminate) {
            // Changed under mutex_ so that stop_workers cannot miss the wakeup between testing
            // running_ and going to sleep.
            std::lock_guard<std::mutex> lock(mutex_);
            --running_;
            ended_.notify_all();
            return;
        }
    }
}

void LogThreadPool::handle(QueuedMsg& msg)
{
    if (msg.owed_to != nullptr) {
        if (msg.dropped_before != 0) msg.owed_to->backend_count_dropped(msg.dropped_before);
        if (msg.flush_before) msg.owed_to->backend_flush();
    }
    switch (msg.kind) {
        case QueuedMsgKind::Log:
            if (msg.target != nullptr) msg.target->backend_log(msg.msg);
            break;
        case QueuedMsgKind::Flush:
            if (msg.target != nullptr) msg.target->backend_flush();
            break;
        case QueuedMsgKind::Terminate:
            if (msg.target != nullptr) msg.target->backend_finish();
            break;
        case QueuedMsgKind::SetFileName:
            if (msg.target != nullptr && !msg.file_name.empty())
                msg.target->backend_set_file_name(msg.file_name);
            break;
        case QueuedMsgKind::SetLimits:
            // A zero in either limit drops the whole request, so one limit cannot be changed alone
            // by passing 0 for the other.
            if (msg.target != nullptr && msg.max_size != 0 && msg.max_files != 0) {
                msg.target->backend_set_file_limits(msg.max_size, msg.max_files);
            }
            break;
    }
}

uint64_t LogThreadPool::overrun_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return overrun_;
}

size_t LogThreadPool::queued() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Adding the slot count keeps the unsigned subtraction from wrapping: with 5 slots, tail_ 1
    // and head_ 3 give (1 + 5 - 3) % 5 = 3.
    return (tail_ + slots_.size() - head_) % slots_.size();
}

}  // namespace vlogger
