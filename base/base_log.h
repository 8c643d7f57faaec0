// The base library's own log call. Nothing installs a sink in the product, so every line is
// discarded at once; tests may install one to see the lines.
#pragma once

#include <cstddef>

enum BaseLogLevel {
    kBaseLogImport = 0,
    kBaseLogError = 1,
    kBaseLogWarn = 2,
    kBaseLogNotice = 3,
    kBaseLogDebug = 4,
};

// Receives the whole line and the offset at which the formatted message starts.
using BaseLogSink = void (*)(int level, const char* module, int line, const char* text,
                             size_t message_offset);

// Longest line text in bytes, not counting the terminating zero.
constexpr size_t kBaseLogBufferSize = 10240;

void BaseLog(int level, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Null removes the sink. Lines above the threshold (4 at load) are dropped.
void SetBaseLogSink(BaseLogSink sink);
void SetBaseLogThreshold(int threshold);
