/*
 * Builds the strings and tag lists that log calls carry. FormatString only wraps its arguments for
 * FormatStringV, which runs vsnprintf twice, first to measure and then to write. Null input gives
 * an empty string or an empty tag rather than a crash.
 */
#include "vlogger/src/log_format.h"

#include <cstdio>

#include "base/no_destructor.h"

std::string FormatStringV(const char* format, va_list args)
{
    std::string result;
    if (format == nullptr) return result;
    va_list measure;
    // Measuring uses up a va_list, so it runs on a copy and args stays fresh for the writing pass.
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) {
        result = format;
        result += "(vsnprintf error)";
        return result;
    }
    if (n == 0) return result;
    result.resize(static_cast<size_t>(n));
    // The string's own terminator slot takes vsnprintf's NUL.
    std::vsnprintf(&result[0], static_cast<size_t>(n) + 1, format, args);
    return result;
}

std::string FormatString(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string result = FormatStringV(format, args);
    va_end(args);
    return result;
}

vlogger::LogTags MakeLogTags(const char* text)
{
    return vlogger::LogTags{std::string(text != nullptr ? text : "")};
}

vlogger::LogTags MakeDefaultLogTags()
{
    static NoDestructor<vlogger::LogTags> kEmpty;  // callers may log from exit-time destructors
    return *kEmpty;
}

std::string EscapeControlChars(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, so UTF-8 bytes from 0x80 up pass unchanged; as negative chars they would fail
        // the 0x20 test.
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7f) {
            out.push_back(ch);
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                static const char kHex[] = "0123456789abcdef";
                out += "\\x";
                // High nibble first: byte 0x1b becomes \x1b.
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            }
        }
    }
    return out;
}
