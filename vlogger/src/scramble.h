// Byte-wise XOR scrambling of one written buffer (a line). Self-inverse; never produces or
// alters the bytes 0 and '\n', so a scrambled file keeps its lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace vlogger {

// Key position restarts at data[0]. An empty key leaves the buffer unchanged.
void ScrambleLine(char* data, size_t size, std::string_view key);

}  // namespace vlogger
