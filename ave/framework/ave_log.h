// Engine log entry points. Texts carry their own tag and component, e.g. "[INFO] engine -- init\n".
#pragma once

#include <cstdarg>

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
