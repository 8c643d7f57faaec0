// Bounded queue and worker threads between logging threads and the sinks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vlogger/src/overflow_policy.h"
#include "vlogger/src/queued_msg.h"

namespace vlogger {

class LogThreadPool {
public:
    static constexpr size_t kDefaultQueueSize = 8192;
    static constexpr size_t kMaxWorkers = 1000;

    // Starts the workers (unnamed threads); each calls `on_start` first. Throws when a
    // thread cannot be started.
    LogThreadPool(size_t queue_size, size_t workers, std::function<void()> on_start);
    // Every message queued before is handled before the workers end (stop without a limit).
    ~LogThreadPool();
    LogThreadPool(const LogThreadPool&) = delete;
    LogThreadPool& operator=(const LogThreadPool&) = delete;

    void post_log(AsyncLogger* logger, const LogMsg& msg, OverflowPolicy policy);
    void post_flush(AsyncLogger* logger, OverflowPolicy policy);
    void post_file_name(AsyncLogger* logger, const std::string& name);
    void post_limits(AsyncLogger* logger, uint64_t max_size, uint64_t max_files);

    // Ends the workers once they have handled every message queued before. What is still owed
    // to `logger` (the count of its records dropped since the last one queued, a flush) reaches
    // it first, and its sinks finish (they write what they still owe the file). Messages posted
    // from here on are dropped.
    void stop(AsyncLogger* logger);
    // The same, waiting at most `limit`: true when the workers ended. False when they are still
    // busy (a write that hangs in the file system): they are left running on their own, so this
    // pool, `logger` and its sinks must never be freed.
    bool stop_within(AsyncLogger* logger, std::chrono::milliseconds limit);

    // Messages lost to OverwriteOldest or DropNewest.
    uint64_t overrun_count() const;
    size_t queued() const;
    // Messages posted and not yet handled and freed by a worker (queued or in hand): 0 when
    // the pool holds no memory for messages.
    size_t unfinished() const { return unfinished_.load(std::memory_order_acquire); }
    size_t worker_count() const { return workers_.size(); }
    // 0 -> 1, above kMaxWorkers -> kMaxWorkers.
    static size_t ClampWorkerCount(size_t workers);

private:
    void post(std::unique_ptr<QueuedMsg> msg, OverflowPolicy policy);
    // Returns a message that gave way (OverwriteOldest), to be freed outside the lock.
    std::unique_ptr<QueuedMsg> enqueue_locked(std::unique_ptr<QueuedMsg> msg);
    std::unique_ptr<QueuedMsg> dequeue(std::chrono::milliseconds timeout);
    void worker_loop(std::function<void()> on_start);
    static void handle(QueuedMsg& msg);
    // Without `deadline`, waits as long as the workers take.
    bool stop_workers(AsyncLogger* logger, const std::chrono::steady_clock::time_point* deadline);

    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::condition_variable ended_;
    std::vector<std::unique_ptr<QueuedMsg>> slots_;
    size_t head_ = 0;
    size_t tail_ = 0;
    uint64_t overrun_ = 0;
    // Owed to `owed_to_` by the next message queued: records dropped since the last one, and a
    // flush that found the queue full.
    uint64_t dropped_pending_ = 0;
    bool flush_pending_ = false;
    AsyncLogger* owed_to_ = nullptr;
    bool stopping_ = false;  // the Terminate messages are (being) queued
    size_t running_ = 0;     // workers that have not ended
    std::atomic<size_t> unfinished_{0};
    // Made up front so that teardown never needs to allocate.
    std::vector<std::unique_ptr<QueuedMsg>> terminate_msgs_;
    std::vector<std::thread> workers_;
};

}  // namespace vlogger
