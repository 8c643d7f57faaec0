// The logger interface and the parts every logger shares: level filtering, record
// building, rate limiting, and the synchronous path to the sinks. Log calls never throw.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vlogger/src/log_msg.h"
#include "vlogger/src/message_ring.h"
#include "vlogger/src/sink.h"

namespace vlogger {

using ContextProvider = std::function<std::string()>;

struct RateLimitEntry {
    uint64_t count = 0;         // calls with this key so far, written or not
    int64_t last_write_ns = 0;  // steady time of the last written call
};

class Logger {
public:
    // Empty sink references are skipped; the list is fixed from here on.
    Logger(const std::shared_ptr<Sink>* sinks, size_t count);
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    virtual void set_level(LogLevel level);
    virtual void set_head_info(const std::string& text);
    virtual void set_scramble_key(const std::string& key);
    virtual void set_rate_limit_interval(int64_t ms);
    virtual void set_before_rotate_callback(const BeforeRotateCallback& cb);
    virtual LogLevel level() const;
    // A null module is empty; a line of 0 means no source.
    virtual void log(const LogTags& tags, LogLevel level, const char* module, int32_t line,
                     const std::string& text);
    virtual void log(const LogTags& tags, LogLevel level, const char* module, int32_t line, const char* text);
    // The text and a newline, without the line prefix.
    virtual void log_raw(LogLevel level, const std::string& text);
    virtual void log_raw(LogLevel level, const char* text);
    // Writes under `key` at most once per interval, adding the tags "*" and the number of
    // calls so far to `tags`.
    virtual void log_rate_limited(const std::string& key, LogTags& tags, LogLevel level, const char* module,
                                  int32_t line, const std::string& text);
    // Writes the newest `count` records of the ring (0: all) and empties it.
    virtual void replay(const std::shared_ptr<MessageRing>& ring, uint64_t count);
    virtual void flush();
    virtual void set_flush_level(LogLevel level);
    virtual LogLevel flush_level() const;
    virtual void set_file_name(const std::string& name) = 0;
    virtual void set_file_limits(uint64_t max_size, uint64_t max_files) = 0;
    virtual void set_context_provider(const ContextProvider& provider);
    // Called when records stop reaching a sink (on the thread that writes them), once per
    // streak of failures: a record that reaches every sink again ends the streak. The text
    // says why. The handler must not log through this logger.
    using ErrorHandler = std::function<void(const std::string& why)>;
    void set_error_handler(ErrorHandler handler);

    int64_t start_time_ns() const { return start_ns_; }
    const std::string& start_time_text() const { return start_text_; }
    // Replaces the steady clock of rate limiting and record times (nanoseconds).
    void set_steady_clock_for_test(std::function<int64_t()> clock);

protected:
    virtual void dispatch(LogMsg& msg);
    virtual void dispatch_flush();

    // Every sink that admits the record gets it; a failing sink does not stop the others.
    void write_to_sinks(const LogMsg& msg);
    void flush_sinks();
    std::string find_context();
    int64_t steady_now() const;
    void log_record(const LogTags* tags, LogLevel level, const char* module, int32_t line,
                    std::string_view text, bool raw);

    std::vector<std::shared_ptr<Sink>> sinks_;

private:
    std::mutex rate_mutex_;
    std::map<std::string, RateLimitEntry> rate_limits_;
    std::atomic<int64_t> rate_interval_ms_{500};
    std::recursive_mutex context_mutex_;
    ContextProvider context_provider_;
    std::atomic<LogLevel> level_{LogLevel::Info};
    std::atomic<LogLevel> flush_level_{LogLevel::Off};
    std::function<int64_t()> steady_clock_;
    std::mutex error_mutex_;
    ErrorHandler error_handler_;  // under error_mutex_
    std::atomic<bool> failing_{false};
    void note_write(bool failed, const std::string& why);
    int64_t start_ns_;
    std::string start_text_;
};

}  // namespace vlogger
