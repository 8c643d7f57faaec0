/*
 * Renders a LogMsg as one line of text appended to a LineBuffer. LineFormatter converts the time
 * to local time, hands it to its writers and ends the line; FullLineWriter appends the bracketed
 * fields and the payload. Both keep results for the current whole second, so records within one
 * second reuse them. Formatting changes those caches without a lock, so calls on one formatter
 * must not overlap.
 */
#include "vlogger/src/line_formatter.h"

#include <cstring>

namespace vlogger {

namespace {

void AppendTwoDigits(LineBuffer& out, int v)
{
    // 7 becomes "07"; values outside two digits take the slower path, which pads but never cuts.
    if (v >= 0 && v <= 99) {
        const char d[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
        out.append(d, d + 2);
    } else {
        fmt::format_to(std::back_inserter(out), "{:02}", v);
    }
}

void AppendText(LineBuffer& out, const char* s, size_t n)
{
    out.append(s, s + n);
}
void AppendText(LineBuffer& out, std::string_view s)
{
    out.append(s.data(), s.data() + s.size());
}

void AppendUnsigned(LineBuffer& out, uint64_t v)
{
    // The largest 64-bit value has 20 digits, so 24 bytes are enough. Digits come out lowest first
    // and are filled in from the end: 305 stores 5, 0, 3. The do-while still writes one digit for
    // 0.
    char tmp[24];
    char* p = tmp + sizeof(tmp);
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    out.append(p, tmp + sizeof(tmp));
}

void AppendSigned(LineBuffer& out, int64_t v)
{
    if (v < 0) {
        out.push_back('-');
        // Negating through unsigned keeps INT64_MIN defined.
        AppendUnsigned(out, 0 - static_cast<uint64_t>(v));
    } else {
        AppendUnsigned(out, static_cast<uint64_t>(v));
    }
}

}  // namespace

void FullLineWriter::format(const LogMsg& msg, const std::tm& local, LineBuffer& out)
{
    const int64_t seconds = msg.time_us / 1000000;
    // An empty date_ means nothing is cached yet, which matters when the first record's second
    // happens to equal the initial cached_second_.
    if (seconds != cached_second_ || date_.size() == 0) {
        date_.clear();
        date_.push_back('[');
        // tm_mon counts from 0, so January is written as "01".
        AppendTwoDigits(date_, local.tm_mon + 1);
        AppendTwoDigits(date_, local.tm_mday);
        date_.push_back(' ');
        AppendTwoDigits(date_, local.tm_hour);
        date_.push_back(':');
        AppendTwoDigits(date_, local.tm_min);
        date_.push_back(':');
        AppendTwoDigits(date_, local.tm_sec);
        date_.push_back('.');
        cached_second_ = seconds;
    }
    out.append(date_.data(), date_.data() + date_.size());

    // For 5123456 microseconds this is 5123 - 5000 = 123. Division truncates toward zero, so a
    // time before the epoch such as -1500 gives second 0 and -1, which takes the signed branch.
    const int64_t millis = msg.time_us / 1000 - seconds * 1000;
    if (millis >= 0 && millis < 1000) {
        const char d[3] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                           static_cast<char>('0' + millis % 10)};
        out.append(d, d + 3);
    } else {
        AppendSigned(out, millis);
    }
    out.push_back(']');

    out.push_back('[');
    // Unsigned subtraction: a wild steady time must not overflow.
    AppendSigned(out, static_cast<int64_t>(static_cast<uint64_t>(msg.steady_ns) -
                                           static_cast<uint64_t>(msg.start_ns)) /
                          1000000);
    out.push_back(']');

    const char level[3] = {'[', LevelLetter(msg.level), ']'};
    out.append(level, level + 3);

    out.push_back('[');
    AppendText(out, msg.context);
    out.push_back(':');
    AppendUnsigned(out, msg.thread_id);
    out.push_back(']');

    out.push_back('[');
    if (msg.source_line != 0) {
        AppendText(out, msg.module.c_str(), std::strlen(msg.module.c_str()));
        out.push_back(':');
        AppendSigned(out, msg.source_line);
    } else {
        out.push_back(':');
    }
    out.push_back(']');

    for (const auto& tag : msg.tags) {
        out.push_back('[');
        AppendText(out, tag);
        out.push_back(']');
    }
    out.push_back(':');
    AppendText(out, msg.payload);
}

LineFormatter::LineFormatter()
{
    writers_.push_back(std::make_unique<FullLineWriter>());
}

void LineFormatter::format(const LogMsg& msg, LineBuffer& out)
{
    const int64_t seconds = msg.time_us / 1000000;
    if (!cache_valid_ || seconds != cached_second_) {
        const auto t = static_cast<std::time_t>(seconds);
        // A time that cannot be converted falls back to a zeroed tm, printed as "[0100 00:00:00.",
        // so the record is still written.
        if (localtime_r(&t, &cached_local_) == nullptr) cached_local_ = std::tm{};
        cached_second_ = seconds;
        cache_valid_ = true;
    }
    for (auto& w : writers_) w->format(msg, cached_local_, out);
    // Added once after all writers, which therefore must not end the line themselves.
    out.push_back('\n');
}

}  // namespace vlogger
