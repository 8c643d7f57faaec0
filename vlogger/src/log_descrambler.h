// Reading scrambled log files back.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vlogger {

enum class DescrambleResult { kOk, kReadError, kWriteError };

// Copies `in` to `out` with every line descrambled (the key restarts at each line's first
// byte). Streams: memory use does not grow with the length of a line.
DescrambleResult DescrambleStreamResult(std::FILE* in, std::FILE* out, std::string_view key);
// The same; false on a read or write error.
bool DescrambleStream(std::FILE* in, std::FILE* out, std::string_view key);

// The log files of a directory that exist, oldest first: qepaudiolog3.txt ... qepaudiolog1.txt
// (up to `max_files`).
std::vector<std::string> LogFilesInDirectory(const std::string& dir,
                                             const std::string& file_name = "qepaudiolog.txt",
                                             unsigned max_files = 3);

}  // namespace vlogger
