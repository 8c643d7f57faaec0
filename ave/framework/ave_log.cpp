#include "ave/framework/ave_log.h"

#include <hilog/log.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<AveLogOutputFn> g_output{&AveLogToHilog};
std::atomic<AveLogUserCallbackFn> g_userCallback{nullptr};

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
