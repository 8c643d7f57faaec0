/*
 * Turns log calls into LogMsg records and hands them to the sinks. log and log_raw go through
 * log_record, which filters by level and fills in the record; log_rate_limited calls log, and
 * replay sends stored records straight to dispatch. Here dispatch writes on the calling thread and
 * flushes for records at the flush level or above, and since it and dispatch_flush are virtual, a
 * subclass can route both elsewhere. Failures while writing or flushing a sink end up in
 * note_write, which reports the start of each streak.
 */
#include "vlogger/src/logger.h"

#include <cstring>
#include <exception>
#include <utility>

namespace vlogger {

namespace {
// The source file of tagged records; no line format prints it.
constexpr const char kSourceFile[] = "vlogger/src/logger.h";
}  // namespace

// start_text_ is derived from start_ns_, so start_ns_ must stay declared first. It holds whole
// milliseconds: 1234567890 ns gives "1234".
Logger::Logger(const std::shared_ptr<Sink>* sinks, size_t count)
    : start_ns_(SteadyClockNanos()), start_text_(std::to_string(start_ns_ / 1000000))
{
    for (size_t i = 0; sinks != nullptr && i < count; ++i) {
        if (sinks[i]) sinks_.push_back(sinks[i]);
    }
}

Logger::~Logger() = default;

void Logger::set_level(LogLevel level)
{
    level_.exchange(level);
}

LogLevel Logger::level() const
{
    return level_.load(std::memory_order_relaxed);
}

void Logger::set_flush_level(LogLevel level)
{
    flush_level_.exchange(level);
}

LogLevel Logger::flush_level() const
{
    return flush_level_.load(std::memory_order_relaxed);
}

void Logger::set_head_info(const std::string& text)
{
    try {
        for (auto& s : sinks_) s->set_head_info(text);
    } catch (...) {}
}

void Logger::set_scramble_key(const std::string& key)
{
    for (auto& s : sinks_) {
        try {
            s->set_scramble_key(key);
        } catch (...) {}
    }
}

void Logger::set_rate_limit_interval(int64_t ms)
{
    rate_interval_ms_.store(ms);
}

void Logger::set_before_rotate_callback(const BeforeRotateCallback& cb)
{
    for (auto& s : sinks_) {
        try {
            s->set_before_rotate_callback(cb);
        } catch (...) {}
    }
}

void Logger::set_context_provider(const ContextProvider& provider)
{
    try {
        std::lock_guard<std::recursive_mutex> lock(context_mutex_);
        context_provider_ = provider;
    } catch (...) {}
}

// steady_clock_ is read without a lock, so set it before other threads use the logger; an empty
// function brings back the real clock.
void Logger::set_steady_clock_for_test(std::function<int64_t()> clock)
{
    steady_clock_ = std::move(clock);
}

int64_t Logger::steady_now() const
{
    return steady_clock_ ? steady_clock_() : SteadyClockNanos();
}

void Logger::log(const LogTags& tags, LogLevel level, const char* module, int32_t line,
                 const std::string& text)
{
    log_record(&tags, level, module, line, text, false);
}

void Logger::log(const LogTags& tags, LogLevel level, const char* module, int32_t line, const char* text)
{
    log_record(&tags, level, module, line, text != nullptr ? std::string_view(text) : std::string_view(),
               false);
}

void Logger::log_raw(LogLevel level, const std::string& text)
{
    log_record(nullptr, level, nullptr, 0, text, true);
}

void Logger::log_raw(LogLevel level, const char* text)
{
    log_record(nullptr, level, nullptr, 0, text != nullptr ? std::string_view(text) : std::string_view(),
               true);
}

void Logger::log_record(const LogTags* tags, LogLevel level, const char* module, int32_t line,
                        std::string_view text, bool raw)
{
    // Nothing is built for a record the level drops.
    if (static_cast<int32_t>(level) < static_cast<int32_t>(level_.load(std::memory_order_relaxed))) return;
    try {
        LogMsg msg;
        msg.level = level;
        msg.time_us = WallClockMicros();
        msg.steady_ns = steady_now();
        msg.thread_id = CurrentThreadId();
        if (tags != nullptr) msg.tags = *tags;
        if (!raw) {
            msg.source_file = kSourceFile;
            msg.source_line = line;
            if (module != nullptr) msg.module = module;
        }
        // Only a view of the caller's text, good until this call returns; a dispatch that keeps
        // the record must copy the text, as QueuedMsg::set_record does.
        msg.payload = text;
        msg.raw = raw;
        msg.start_ns = start_ns_;
        dispatch(msg);
    } catch (...) {}
}

void Logger::log_rate_limited(const std::string& key, LogTags& tags, LogLevel level, const char* module,
                              int32_t line, const std::string& text)
{
    try {
        uint64_t count = 0;
        {
            std::lock_guard<std::mutex> lock(rate_mutex_);
            RateLimitEntry& entry = rate_limits_[key];
            const int64_t now = steady_now();
            ++entry.count;
            // Truncated to whole milliseconds and compared strictly: at an interval of 500,
            // 500999999 ns gives 500 and is held back, while 501000000 ns gives 501 and is
            // written. The unsigned subtraction avoids signed overflow.
            const auto elapsed_ms = static_cast<int64_t>(static_cast<uint64_t>(now) -
                                                         static_cast<uint64_t>(entry.last_write_ns)) /
                                    1000000;
            if (rate_interval_ms_.load() >= elapsed_ms) return;
            entry.last_write_ns = now;
            // Includes the calls held back: after one written and three held back, the next
            // written one shows 5. Copied out so that the sinks run without rate_mutex_.
            count = entry.count;
        }
        tags.push_back("*");
        tags.push_back(std::to_string(count));
        const LogTags copy = tags;
        log(copy, level, module, line, text);
    } catch (...) {}
}

void Logger::replay(const std::shared_ptr<MessageRing>& ring, uint64_t count)
{
    try {
        const std::shared_ptr<MessageRing> hold = ring;
        if (!hold) return;
        // The ring is empty before the first record is dispatched. The logger's own level is not
        // checked again here.
        auto records = hold->take(count);
        for (auto& r : records) {
            r->msg.payload = std::string_view(r->text.data(), r->text.size());
            dispatch(r->msg);
        }
    } catch (...) {}
}

void Logger::flush()
{
    try {
        dispatch_flush();
    } catch (...) {}
}

std::string Logger::find_context()
{
    std::lock_guard<std::recursive_mutex> lock(context_mutex_);
    if (!context_provider_) return std::string();
    return context_provider_();
}

void Logger::dispatch(LogMsg& msg)
{
    write_to_sinks(msg);
    const auto lv = static_cast<int32_t>(msg.level);
    // The Off test matters when flush_level is Off too, as it is by default: the levels would then
    // be equal and the record would flush.
    if (msg.level != LogLevel::Off && lv >= static_cast<int32_t>(flush_level())) dispatch_flush();
}

void Logger::dispatch_flush()
{
    flush_sinks();
}

void Logger::set_error_handler(ErrorHandler handler)
{
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_handler_ = std::move(handler);
}

void Logger::note_write(bool failed, const std::string& why)
{
    if (!failed) {
        failing_.store(false);
        return;
    }
    // exchange returns the old state, so only the first failure after a success goes on: fail,
    // fail, success, fail calls the handler twice.
    if (failing_.exchange(true)) return;  // the streak was reported at its start
    ErrorHandler handler;
    {
        std::lock_guard<std::mutex> lock(error_mutex_);
        // Copied so that it runs without error_mutex_; a handler may then call set_error_handler
        // without locking itself out.
        handler = error_handler_;
    }
    if (handler) handler(why);
}

void Logger::write_to_sinks(const LogMsg& msg)
{
    bool wrote = false;
    bool failed = false;
    std::string why;
    for (auto& s : sinks_) {
        if (static_cast<int32_t>(s->level()) > static_cast<int32_t>(msg.level)) continue;
        // A failing sink must not cost the others their record, nor reach the caller.
        try {
            s->log(msg);
            if (s->dropping()) {
                failed = true;
                why = "the log file cannot be opened";
            } else {
                wrote = true;
            }
        } catch (const std::exception& e) {
            failed = true;
            why = e.what();
        } catch (...) {
            failed = true;
            why = "the log file cannot be written";
        }
    }
    // One failing sink outweighs any that wrote, so the streak goes on until a record is written
    // and fails nowhere. A record that no sink admits changes nothing, and why holds the last
    // failure met.
    if (failed || wrote) note_write(failed, why);
}

void Logger::flush_sinks()
{
    // A flush can start a streak but not end one: success is not noted here, only in
    // write_to_sinks.
    for (auto& s : sinks_) {
        try {
            s->flush();
        } catch (const std::exception& e) {
            note_write(true, e.what());
        } catch (...) {
            note_write(true, "the log file cannot be written");
        }
    }
}

}  // namespace vlogger
