// Where log records go. Sinks are called from the log worker; settings may come from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "vlogger/src/line_formatter.h"
#include "vlogger/src/log_msg.h"

namespace vlogger {

using BeforeRotateCallback = std::function<void()>;
// (base file name, maximum files); replaces the renaming of files during rotation.
using RotateHandler = std::function<void(const std::string&, int32_t)>;

class Sink {
public:
    virtual ~Sink() = default;
    virtual void set_level(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
    virtual void set_scramble_key(const std::string& key);
    virtual void set_before_rotate_callback(const BeforeRotateCallback&) {}
    virtual void set_rotate_handler(const RotateHandler&) {}
    virtual LogLevel level() const { return level_.load(std::memory_order_relaxed); }
    // May throw; the logger catches per sink.
    virtual void log(const LogMsg& msg) = 0;
    virtual void flush() = 0;
    virtual void set_file_name(const std::string&) {}
    virtual void set_file_limits(uint64_t /*max_size*/, uint64_t /*max_files*/) {}
    // True while records are dropped without an exception (a file that cannot be opened
    // again): the last record reached nothing.
    virtual bool dropping() { return false; }
    // `count` records were lost before the next one (the queue to the worker was full); a file
    // sink says so in the file where they are missing.
    virtual void count_dropped(uint64_t /*count*/) {}
    // The logging ends: what the sink still owes the file (the count of records lost since its
    // last line, which no later line will carry) is written now, with the times of `now`.
    virtual void finish(const LogMsg& /*now*/) {}

    // The text a file sink puts at the top of every file it starts by rotation.
    void set_head_info(const std::string& text);
    std::string head_info() const;
    std::string scramble_key() const;

private:
    std::atomic<LogLevel> level_{LogLevel::Debug};
    mutable std::mutex settings_mutex_;
    std::string head_info_;
    std::string scramble_key_;
};

// A sink that formats and writes one record at a time under its own mutex.
class LockedSink : public Sink {
public:
    void log(const LogMsg& msg) override;
    void flush() override;

protected:
    virtual void write_line(const LogMsg& msg) = 0;
    virtual void flush_file() = 0;
    // The record's line: the formatted line, or the text and "\n" for a raw record.
    void build_line(const LogMsg& msg, LineBuffer& out);

    LineFormatter formatter_;
    std::mutex mutex_;
};

}  // namespace vlogger
