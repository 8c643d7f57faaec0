// Engine log entry points. Texts carry their own tag and component, e.g. "[INFO] engine -- init\n".
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>

// Levels of engine lines; AveLog writes at the debug level.
constexpr unsigned kAveLogError = 0;
constexpr unsigned kAveLogWarning = 1;
constexpr unsigned kAveLogInfo = 2;
constexpr unsigned kAveLogDebug = 3;

using AveLogOutputFn = void (*)(unsigned level, const char* format, va_list args);
using AveLogUserCallbackFn = void (*)(unsigned level, const char* text);

// Longest text handed on (bytes, including the terminating zero).
constexpr int kAveLogBufferSize = 2048;

void AveLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void AveLogLevel(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Installs the receiver of every engine line; null restores the system log.
void SetAveLogCallback(AveLogUserCallbackFn callback);

void AveLogToHilog(unsigned level, const char* format, va_list args);
void AveLogToUserCallback(unsigned level, const char* format, va_list args);

// Shape of FFmpeg's av_log_set_callback; FFmpeg's level numbers pass unchanged.
void FFmpegLogCallback(void* context, int level, const char* format, va_list args);

// The clock that paces repeated lines, in milliseconds (the steady clock; a test may install
// another, null restores it).
int64_t AveLogNowMs();
void SetAveLogClockForTest(int64_t (*nowMs)());

// A line that can come many times a second, such as a speaker pull that finds nothing to play or
// a frame dropped from a full queue: the first of a run is logged as it stands, the next ones at
// most once per interval, as the newest of them followed by how many came since the line before
// ("... (6563 times in 1000 ms)"). So the first line and the counts together tell every one.
// Finish ends a run (the activity stopped): the ones still untold are logged the same way, and
// the next Log starts a new run. Safe on any thread; allocates nothing.
class AveRepeatedLine {
public:
    explicit AveRepeatedLine(int64_t intervalMs = 1000) : intervalMs_(intervalMs) {}
    AveRepeatedLine(const AveRepeatedLine&) = delete;
    AveRepeatedLine& operator=(const AveRepeatedLine&) = delete;

    // As AveLogLevel.
    void Log(unsigned level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void Finish();

private:
    // Logs `untold_` (not 0) with the text in last_, under the mutex.
    void LogCountLocked(int64_t now);

    const int64_t intervalMs_;
    std::mutex mutex_;
    bool running_ = false;
    int64_t loggedAtMs_ = 0;  // when the last line of the run was logged
    uint64_t untold_ = 0;     // occurrences since then
    unsigned level_ = 0;      // of the newest occurrence
    char last_[kAveLogBufferSize] = {};
};
