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
    // Every message queued before is handled before the workers end.
    ~LogThreadPool();
    LogThreadPool(const LogThreadPool&) = delete;
    LogThreadPool& operator=(const LogThreadPool&) = delete;

    void post_log(AsyncLogger* logger, const LogMsg& msg, OverflowPolicy policy);
    void post_flush(AsyncLogger* logger, OverflowPolicy policy);
    void post_file_name(AsyncLogger* logger, const std::string& name);
    void post_limits(AsyncLogger* logger, uint64_t max_size, uint64_t max_files);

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
    void enqueue_locked(std::unique_ptr<QueuedMsg> msg);
    std::unique_ptr<QueuedMsg> dequeue(std::chrono::milliseconds timeout);
    void worker_loop(std::function<void()> on_start);
    static void handle(QueuedMsg& msg);
    void stop_workers();

    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::vector<std::unique_ptr<QueuedMsg>> slots_;
    size_t head_ = 0;
    size_t tail_ = 0;
    uint64_t overrun_ = 0;
    uint64_t dropped_pending_ = 0;  // dropped since the last message queued
    std::atomic<size_t> unfinished_{0};
    // Made up front so that teardown never needs to allocate.
    std::vector<std::unique_ptr<QueuedMsg>> terminate_msgs_;
    std::vector<std::thread> workers_;
};

}  // namespace vlogger
