// Reading scrambled log files in tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vlogger/src/scramble.h"

namespace qeptest {

inline std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines without their newline; a last line without one is kept too.
inline std::vector<std::string> SplitLines(const std::string& bytes)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t nl = bytes.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(bytes.substr(start));
            break;
        }
        lines.push_back(bytes.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Every line of the file descrambled with `key`, key position restarting at each line.
inline std::vector<std::string> ReadLogLines(const std::string& path, const std::string& key)
{
    std::vector<std::string> lines = SplitLines(ReadFileText(path));
    for (auto& l : lines) vlogger::ScrambleLine(&l[0], l.size(), key);
    return lines;
}

}  // namespace qeptest

namespace qeptest {

// '#' matches one digit, '@' one or more digits; every other character matches itself.
inline bool MatchesDigitPattern(const std::string& text, const std::string& pattern)
{
    size_t t = 0;
    for (char p : pattern) {
        const auto digit = [&] { return t < text.size() && text[t] >= '0' && text[t] <= '9'; };
        if (p == '#' || p == '@') {
            if (!digit()) return false;
            ++t;
            if (p == '@') {
                while (digit()) ++t;
            }
        } else {
            if (t >= text.size() || text[t] != p) return false;
            ++t;
        }
    }
    return t == text.size();
}

}  // namespace qeptest
