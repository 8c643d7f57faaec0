/*
 * Routes every log line through one replaceable output function, which formats it into a stack
 * buffer and passes it to the system log or to the installed user callback. The output, callback
 * and clock are atomics, so lines can be logged while another thread swaps them. Repeated lines
 * are thinned out first, under a mutex of their own, and then take the same route.
 */
#include "ave/framework/ave_log.h"

#include <hilog/log.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Initialised at compile time, so logging already works when ConfigStore logs its defaults during
// static initialisation.
std::atomic<AveLogOutputFn> g_output{&AveLogToHilog};
std::atomic<AveLogUserCallbackFn> g_userCallback{nullptr};
std::atomic<int64_t (*)()> g_clock{nullptr};

void Dispatch(unsigned level, const char* format, va_list args)
{
    g_output.load(std::memory_order_acquire)(level, format, args);
}

}  // namespace

void AveLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Dispatch(kAveLogDebug, format, args);
    va_end(args);
}

void AveLogLevel(unsigned level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Dispatch(level, format, args);
    va_end(args);
}

void SetAveLogCallback(AveLogUserCallbackFn callback)
{
    // Stored before the output is switched, so a thread that sees the user output also sees its
    // callback. When null is installed, a line already on its way to the user output finds no
    // callback and is dropped.
    g_userCallback.store(callback, std::memory_order_release);
    g_output.store(callback != nullptr ? &AveLogToUserCallback : &AveLogToHilog, std::memory_order_release);
}

void AveLogToHilog(unsigned level, const char* format, va_list args)
{
    char buffer[kAveLogBufferSize];
    std::memset(buffer, 0, sizeof(buffer));
    if (format == nullptr || std::vsnprintf(buffer, sizeof(buffer), format, args) < 0) {
        return;
    }
    // Also catches negative FFmpeg levels, which became huge when cast to unsigned. The levels
    // left, 0 to 3, map to HiLog's 6 (error) down to 3 (debug).
    if (level > 3) {
        return;
    }
    OH_LOG_Print(LOG_APP, static_cast<LogLevel>(6 - level), 0, "ate", "%{public}s\n", buffer);
}

void AveLogToUserCallback(unsigned level, const char* format, va_list args)
{
    char buffer[kAveLogBufferSize];
    buffer[0] = '\0';
    if (format != nullptr) {
        std::vsnprintf(buffer, sizeof(buffer), format, args);
    }
    AveLogUserCallbackFn callback = g_userCallback.load(std::memory_order_acquire);
    if (callback != nullptr) {
        callback(level, buffer);
    }
}

void FFmpegLogCallback(void* /*context*/, int level, const char* format, va_list args)
{
    Dispatch(static_cast<unsigned>(level), format, args);
}

int64_t AveLogNowMs()
{
    if (int64_t(*now)() = g_clock.load(std::memory_order_acquire)) return now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SetAveLogClockForTest(int64_t (*nowMs)())
{
    g_clock.store(nowMs, std::memory_order_release);
}

void AveRepeatedLine::Log(unsigned level, const char* format, ...)
{
    char text[kAveLogBufferSize];
    text[0] = '\0';
    va_list args;
    va_start(args, format);
    if (format != nullptr) std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t now = AveLogNowMs();
    if (!running_) {
        running_ = true;
        loggedAtMs_ = now;
        untold_ = 0;
        // Runs with the mutex held, so a user callback must not log through this same object.
        // Passing the text as an argument keeps any percent sign in it from being read as a
        // format.
        AveLogLevel(level, "%s", text);
        return;
    }
    ++untold_;
    level_ = level;
    std::memcpy(last_, text, std::strlen(text) + 1);
    // With a 1000 ms interval, a first line at 0 and repeats at 400, 900 and 1000, the last repeat
    // logs "3 times in 1000 ms" and starts the next interval.
    if (now - loggedAtMs_ >= intervalMs_) LogCountLocked(now);
}

void AveRepeatedLine::Finish()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ && untold_ > 0) LogCountLocked(AveLogNowMs());
    running_ = false;
}

void AveRepeatedLine::LogCountLocked(int64_t now)
{
    // The count goes before the text's own line end.
    size_t end = std::strlen(last_);
    while (end > 0 && (last_[end - 1] == '\n' || last_[end - 1] == '\r')) --end;
    AveLogLevel(level_, "%.*s (%" PRIu64 " %s in %" PRId64 " ms)%s", static_cast<int>(end), last_, untold_,
                untold_ == 1 ? "time" : "times", now - loggedAtMs_, last_ + end);
    loggedAtMs_ = now;
    untold_ = 0;
}
