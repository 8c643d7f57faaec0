/*
 * Formats a log line on the caller's stack and hands it to the installed sink on the same thread.
 * The line is a prefix of local time, monotonic clock, level, thread and source position, followed
 * by the message. Sink and threshold are atomics, so they can be changed while other threads log.
 */
#include "base/base_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/base_clock.h"
#include "base/base_thread.h"

namespace {
std::atomic<BaseLogSink> g_sink{nullptr};
std::atomic<int> g_threshold{kBaseLogDebug};

const char* LevelName(int level)
{
    switch (level) {
        case kBaseLogImport: return "[import]";
        case kBaseLogError: return "[error ]";
        case kBaseLogWarn: return "[warn  ]";
        case kBaseLogNotice: return "[notice]";
        default: return "[debug ]";
    }
}
}  // namespace

void SetBaseLogSink(BaseLogSink sink)
{
    g_sink.store(sink);
}

void SetBaseLogThreshold(int threshold)
{
    g_threshold.store(threshold);
}

void BaseLog(int level, const char* module, int line, const char* format, ...)
{
    // Loaded once, so a sink removed after the test cannot turn the call below into a call through
    // null.
    BaseLogSink sink = g_sink.load();
    if (sink == nullptr || level > g_threshold.load()) {
        return;
    }
    char text[kBaseLogBufferSize + 1];
    size_t used = 0;
    // snprintf returns the length it wanted, not what it wrote; the clamp keeps used within the
    // buffer and the remaining size at least 1.
    auto append = [&](int n) {
        if (n > 0) {
            used += static_cast<size_t>(n);
            if (used > kBaseLogBufferSize) {
                used = kBaseLogBufferSize;
            }
        }
    };

    time_t now = time(nullptr);
    struct tm local = {};
    if (localtime_r(&now, &local) != nullptr) {
        used += strftime(text, sizeof(text), "[%Y-%m-%d %H:%M:%S]", &local);
    }
    const char* name = ThreadGetName();
    // Only the low 32 bits of the clock are printed, so the number wraps after about 50 days.
    append(snprintf(text + used, sizeof(text) - used, "[%u]%s[%s:%d][%s:%d]: ",
                    static_cast<unsigned>(static_cast<uint64_t>(MonotonicMs()) & 0xffffffffu),
                    LevelName(level), name != nullptr ? name : "unnamed thread", ThreadSelfId(),
                    module != nullptr ? module : "", line));
    size_t message_offset = used;

    va_list args;
    va_start(args, format);
    int n = format != nullptr ? vsnprintf(text + used, sizeof(text) - used, format, args) : 0;
    va_end(args);
    // A formatting failure drops the message but keeps the prefix.
    if (n < 0) {
        text[message_offset] = '\0';
    } else if (n > 0 && used + static_cast<size_t>(n) > kBaseLogBufferSize) {
        // Marks a cut line: with used at 10000 and n at 500, bytes 10237 to 10239 become dots and
        // byte 10240 the terminator.
        memcpy(text + kBaseLogBufferSize - 3, "...", 4);
    }
    // The text lives only until the sink returns; a sink that keeps it must copy it.
    sink(level, module, line, text, message_offset);
}
