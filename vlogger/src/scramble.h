// Byte-wise XOR scrambling of one written buffer (a line). Self-inverse; never produces or
// alters the bytes 0 and '\n', so a scrambled file keeps its lines.
#pragma once

#include <cstddef>
#include <string_view>

namespace vlogger {

// Key position restarts at data[0]. An empty key leaves the buffer unchanged.
void ScrambleLine(char* data, size_t size, std::string_view key);
// The same for a piece of a line whose first byte sits at key position `position` (counted
// from the line's first byte); returns the position after the piece. Lets a reader stream a
// line of any length.
size_t ScramblePiece(char* data, size_t size, std::string_view key, size_t position);

}  // namespace vlogger
