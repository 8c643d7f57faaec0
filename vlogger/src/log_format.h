// Texts and tag lists for log calls.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include "vlogger/src/log_msg.h"

// printf-style formatting into a string of exactly the output's length. A format error
// gives the format text followed by "(vsnprintf error)".
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// A tag list holding `text` alone.
vlogger::LogTags MakeLogTags(const char* text);
// A copy of the process-wide empty tag list.
vlogger::LogTags MakeDefaultLogTags();

// Caller-supplied text (paths, names) made safe for one log line: control characters become
// "\n", "\r", "\t" or "\xHH", so such text can neither split nor forge lines.
std::string EscapeControlChars(std::string_view text);
