// A log sink for tests: keeps every record it is given (formatted line and payload), can
// hold the worker on a latch, and can throw on chosen records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vlogger/src/line_formatter.h"
#include "vlogger/src/sink.h"

namespace qeptest {

struct CapturedRecord {
    vlogger::LogLevel level;
    std::string line;  // formatted, without the final newline
    std::string payload;
    vlogger::LogTags tags;
    std::string module;
    int32_t source_line;
    std::string context;
    uint64_t thread_id;
};

class CaptureSink : public vlogger::Sink {
public:
    void log(const vlogger::LogMsg& msg) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ++calls_;
        entered_.notify_all();
        latch_cv_.wait(lock, [this] { return open_; });
        if (throw_if_ && throw_if_(calls_)) throw std::runtime_error("capture sink failure");
        vlogger::LineBuffer buf;
        formatter_.format(msg, buf);
        CapturedRecord r{msg.level,
                         std::string(buf.data(), buf.size() - 1),
                         std::string(msg.payload),
                         msg.tags,
                         msg.module,
                         msg.source_line,
                         msg.context,
                         msg.thread_id};
        records_.push_back(std::move(r));
        changed_.notify_all();
    }
    void flush() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++flushes_;
    }
    void count_dropped(uint64_t count) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped_.emplace_back(count, records_.size());
    }
    // Each count of lost records told, with how many records had been kept by then.
    std::vector<std::pair<uint64_t, size_t>> Dropped()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return dropped_;
    }

    // Holds every later record until Open().
    void Close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        latch_cv_.notify_all();
    }
    // Called with the 1-based call number; true makes that call throw.
    void ThrowIf(std::function<bool(size_t)> pred)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        throw_if_ = std::move(pred);
    }
    // Waits until `n` calls have entered log() (written or held).
    bool WaitCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return entered_.wait_for(lock, timeout, [&] { return calls_ >= n; });
    }
    bool WaitRecords(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
    }
    std::vector<CapturedRecord> Records() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    size_t Flushes() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return flushes_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable entered_, changed_, latch_cv_;
    bool open_ = true;
    size_t calls_ = 0;
    size_t flushes_ = 0;
    std::function<bool(size_t)> throw_if_;
    vlogger::LineFormatter formatter_;
    std::vector<CapturedRecord> records_;
    std::vector<std::pair<uint64_t, size_t>> dropped_;
};

}  // namespace qeptest
