// Severity of a log record; also the threshold of loggers, sinks and flushing.
#pragma once

#include <cstdint>

namespace vlogger {

enum class LogLevel : int32_t {
    Debug = 0,
    Info = 1,
    Warning = 2,
    Error = 3,
    Critical = 4,
    Off = 5,
};

// "D", "I", "W", "E", "C", "O"; "?" for values outside the enumeration.
char LevelLetter(LogLevel level);

}  // namespace vlogger
