/*
 * Turns logging calls into records and commands queued on a LogThreadPool, and carries them out on
 * the sinks when the worker calls the backend methods. A record passes through dispatch and the
 * pool to backend_log, which writes it and may flush. The pool pointer doubles as the on/off
 * state: without a pool, posting does nothing.
 */
#include "vlogger/src/async_logger.h"

#include "vlogger/src/banner.h"

namespace vlogger {

AsyncLogger::AsyncLogger(const std::shared_ptr<Sink>* sinks, size_t count,
                         std::shared_ptr<LogThreadPool> pool, OverflowPolicy policy)
    : Logger(sinks, count), policy_(policy), pool_(std::move(pool))
{
    // Queued before any caller can raise the level, and never filtered by it.
    dispatch_banner(BeginBanner(start_time_text()));
}

AsyncLogger::~AsyncLogger()
{
    // Drains the queue while the sinks are still here.
    if (pool_) pool_->stop(this);
    pool_.reset();
}

bool AsyncLogger::stop(std::chrono::milliseconds limit)
{
    // Without a pool nothing can be pending, so that counts as stopped.
    return !pool_ || pool_->stop_within(this, limit);
}

void AsyncLogger::dispatch_banner(const std::string& text)
{
    LogMsg msg;
    msg.level = LogLevel::Info;
    msg.time_us = WallClockMicros();
    msg.steady_ns = steady_now();
    msg.thread_id = CurrentThreadId();
    msg.payload = text;
    msg.start_ns = start_time_ns();
    AsyncLogger::dispatch(msg);
}

// The sinks receive the banner directly on the calling thread, while the log line with the same
// text goes through the queue.
void AsyncLogger::set_head_info(const std::string& text)
{
    try {
        const std::string banner = HeadInfoBanner(start_time_text(), text);
        for (auto& s : sinks_) s->set_head_info(banner);
        dispatch_banner(banner);
    } catch (...) {}
}

void AsyncLogger::set_file_name(const std::string& name)
{
    try {
        if (pool_) pool_->post_file_name(this, name);
    } catch (...) {}
}

void AsyncLogger::set_file_limits(uint64_t max_size, uint64_t max_files)
{
    try {
        if (pool_) pool_->post_limits(this, max_size, max_files);
    } catch (...) {}
}

void AsyncLogger::dispatch(LogMsg& msg)
{
    if (!pool_) return;
    // Looked up on the thread that logs, before the worker takes over the record.
    msg.context = find_context();
    pool_->post_log(this, msg, policy_);
}

void AsyncLogger::dispatch_flush()
{
    if (pool_) pool_->post_flush(this, policy_);
}

void AsyncLogger::backend_log(LogMsg& msg)
{
    // Overwrites whatever the record carried, since the elapsed time in a line is counted from
    // this logger's start.
    msg.start_ns = start_time_ns();
    write_to_sinks(msg);
    // A record exactly at the flush level flushes too. Off is ruled out first, so its numeric
    // value never matters here.
    if (msg.level != LogLevel::Off &&
        static_cast<int32_t>(msg.level) >= static_cast<int32_t>(flush_level())) {
        flush_sinks();
    }
}

void AsyncLogger::backend_flush()
{
    flush_sinks();
}

void AsyncLogger::backend_set_file_name(const std::string& name)
{
    for (auto& s : sinks_) {
        // One try per sink, so a sink that throws does not keep the later ones from getting the
        // name.
        try {
            s->set_file_name(name);
        } catch (...) {}
    }
}

void AsyncLogger::backend_set_file_limits(uint64_t max_size, uint64_t max_files)
{
    for (auto& s : sinks_) {
        try {
            s->set_file_limits(max_size, max_files);
        } catch (...) {}
    }
}

void AsyncLogger::backend_count_dropped(uint64_t count)
{
    for (auto& s : sinks_) s->count_dropped(count);
}

void AsyncLogger::backend_finish()
{
    // Carries no text, only the level, times and thread that a sink needs for a closing line of
    // its own.
    LogMsg now;
    now.level = LogLevel::Warning;
    now.time_us = WallClockMicros();
    now.steady_ns = steady_now();
    now.thread_id = CurrentThreadId();
    now.start_ns = start_time_ns();
    for (auto& s : sinks_) {
        try {
            s->finish(now);
        } catch (...) {}
    }
}

}  // namespace vlogger
