// Reading scrambled log files back.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vlogger {

enum class DescrambleResult { kOk, kReadError, kWriteError, kNotALog };

// Copies `in` to `out` with every line descrambled (the key restarts at each line's first
// byte). Streams: memory use does not grow with the length of a line.
DescrambleResult DescrambleStreamResult(std::FILE* in, std::FILE* out, std::string_view key);
// The same; false on a read or write error.
bool DescrambleStream(std::FILE* in, std::FILE* out, std::string_view key);

// Whether a line begins as the logger's formatted lines do, "[MMDD HH:MM:SS.mmm][<ms>][<level>][",
// given its first kLogLineStartBytes bytes (all of a shorter line).
inline constexpr size_t kLogLineStartBytes = 48;
bool StartsAsLogLine(std::string_view line_start);

// As DescrambleStreamResult for a log file: nothing is written until a descrambled line starts
// as a log line does, and kNotALog (nothing written) when none does in the first
// kLogStartWindow bytes, which is what a file that is no log, or a wrong key, gives. An empty
// input is a log without lines.
inline constexpr size_t kLogStartWindow = 64 * 1024;
DescrambleResult DescrambleLogResult(std::FILE* in, std::FILE* out, std::string_view key);

// The log files of a directory that exist, oldest first: qepaudiolog3.txt ... qepaudiolog1.txt
// (up to `max_files`).
std::vector<std::string> LogFilesInDirectory(const std::string& dir,
                                             const std::string& file_name = "qepaudiolog.txt",
                                             unsigned max_files = 3);

}  // namespace vlogger
