// One log record as it travels from the caller to the sinks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vlogger/src/log_level.h"

namespace vlogger {

using LogTags = std::vector<std::string>;

struct LogMsg {
    LogLevel level = LogLevel::Off;
    int64_t time_us = 0;     // wall clock, microseconds since the epoch
    int64_t steady_ns = 0;   // monotonic clock at the call
    uint64_t thread_id = 0;  // kernel thread id of the caller
    LogTags tags;
    const char* source_file = "";  // never printed
    int32_t source_line = 0;       // 0: no source
    std::string module;
    std::string_view payload;  // caller's text until the record is queued
    bool raw = false;          // written as payload + "\n", no prefix
    std::string context;
    int64_t start_ns = 0;  // steady time of the logger's creation
};

// Clocks and thread id as a record stores them.
int64_t WallClockMicros();
int64_t SteadyClockNanos();
uint64_t CurrentThreadId();

}  // namespace vlogger
