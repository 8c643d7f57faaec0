/*
 * Pins the text LineFormatter makes of a record, character by character. Example builds a record
 * with fixed times, a test changes the fields it is about, and Format returns the resulting line.
 * Some tests use a new formatter for each record, while others keep one on purpose to see what it
 * carries from record to record.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "vlogger/src/line_formatter.h"

namespace {

using vlogger::LineBuffer;
using vlogger::LineFormatter;
using vlogger::LogLevel;
using vlogger::LogMsg;

class LineFormatterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The formatter prints local time, so the zone is fixed for the whole suite; tzset makes
        // the C library take up the new TZ. Otherwise the expected hours would depend on the
        // machine.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    // 2026-03-15 09:26:53.007 UTC; the logger started 1532 ms before the record.
    static LogMsg Example()
    {
        std::tm tm{};
        // tm_year counts from 1900 and tm_mon from 0, so month 2 is March.
        tm.tm_year = 2026 - 1900;
        tm.tm_mon = 2;
        tm.tm_mday = 15;
        tm.tm_hour = 9;
        tm.tm_min = 26;
        tm.tm_sec = 53;
        LogMsg m;
        m.level = LogLevel::Info;
        // timegm reads the fields as UTC. The extra 7123 microseconds print as .007, because the
        // fraction is cut to whole milliseconds.
        m.time_us = static_cast<int64_t>(timegm(&tm)) * 1000000 + 7123;
        m.start_ns = 5'000'000'000;
        // 1532.4 ms after the start, printed as 1532: the elapsed time is cut, not rounded.
        m.steady_ns = m.start_ns + 1'532'400'000;
        m.thread_id = 4821;
        m.tags = {"log"};
        m.module = "logger";
        m.source_line = 147;
        m.payload = kText;
        return m;
    }

    // The buffer is new on each call but the formatter is the caller's, so its state lasts across
    // calls.
    static std::string Format(LineFormatter& f, const LogMsg& m)
    {
        LineBuffer out;
        f.format(m, out);
        return std::string(out.data(), out.size());
    }

    static constexpr const char* kText = "InitLogger, Log Path: '/data/logs'";
};

// Each case edits one copy of the example and compares the whole line, including the final
// newline.
TEST_F(LineFormatterTest, LinesMatchTheFixedFormat)
{
    struct Case {
        const char* name;
        void (*edit)(LogMsg&);
        const char* expected;
    };
    const Case cases[] = {
        {"example", [](LogMsg&) {},
         "[0315 09:26:53.007][1532][I][:4821][logger:147][log]:InitLogger, Log Path: '/data/logs'\n"},
        {"line 0 hides the module", [](LogMsg& m) { m.source_line = 0; },
         "[0315 09:26:53.007][1532][I][:4821][:][log]:InitLogger, Log Path: '/data/logs'\n"},
        {"no tags", [](LogMsg& m) { m.tags.clear(); },
         "[0315 09:26:53.007][1532][I][:4821][logger:147]:InitLogger, Log Path: '/data/logs'\n"},
        {"no source and no tags",
         [](LogMsg& m) {
             m.tags.clear();
             m.source_line = 0;
             m.module.clear();
             m.payload = "msg";
         },
         "[0315 09:26:53.007][1532][I][:4821][:]:msg\n"},
        {"negative line",
         [](LogMsg& m) {
             m.module = "m";
             m.source_line = -5;
             m.tags.clear();
             m.payload = "x";
         },
         "[0315 09:26:53.007][1532][I][:4821][m:-5]:x\n"},
        {"first millisecond of the logger", [](LogMsg& m) { m.steady_ns = m.start_ns + 999'999; },
         "[0315 09:26:53.007][0][I][:4821][logger:147][log]:InitLogger, Log Path: '/data/logs'\n"},
        {"before the logger started", [](LogMsg& m) { m.steady_ns = m.start_ns - 3'000'000; },
         "[0315 09:26:53.007][-3][I][:4821][logger:147][log]:InitLogger, Log Path: '/data/logs'\n"},
        {"whole second", [](LogMsg& m) { m.time_us -= 7123; },
         "[0315 09:26:53.000][1532][I][:4821][logger:147][log]:InitLogger, Log Path: '/data/logs'\n"},
        {"last millisecond", [](LogMsg& m) { m.time_us += 992'000; },
         "[0315 09:26:53.999][1532][I][:4821][logger:147][log]:InitLogger, Log Path: '/data/logs'\n"},
        {"context and several tags",
         [](LogMsg& m) {
             m.context = "ctx";
             m.tags = {"a", "b c", "*", "4"};
         },
         "[0315 09:26:53.007][1532][I][ctx:4821][logger:147][a][b c][*][4]:InitLogger, Log Path: "
         "'/data/logs'\n"},
        {"module ends at its first NUL", [](LogMsg& m) { m.module = std::string("eng\0ine", 7); },
         "[0315 09:26:53.007][1532][I][:4821][eng:147][log]:InitLogger, Log Path: '/data/logs'\n"},
        {"large thread id", [](LogMsg& m) { m.thread_id = 18446744073709551615ull; },
         "[0315 09:26:53.007][1532][I][:18446744073709551615][logger:147][log]:InitLogger, Log Path: "
         "'/data/logs'\n"},
        {"payload newline kept",
         [](LogMsg& m) {
             m.payload = "a\nb";
             m.tags.clear();
         },
         "[0315 09:26:53.007][1532][I][:4821][logger:147]:a\nb\n"},
        {"empty payload", [](LogMsg& m) { m.payload = ""; },
         "[0315 09:26:53.007][1532][I][:4821][logger:147][log]:\n"},
    };
    for (const auto& c : cases) {
        // A new formatter for each case keeps a second remembered from an earlier case out of the
        // result.
        LineFormatter f;
        LogMsg m = Example();
        c.edit(m);
        EXPECT_EQ(Format(f, m), c.expected) << c.name;
    }
}

TEST_F(LineFormatterTest, LevelLetters)
{
    // 6 and -1 lie outside the named levels and must give a question mark rather than read past
    // the known letters.
    const std::pair<int, const char*> cases[] = {{0, "[D]"}, {1, "[I]"}, {2, "[W]"}, {3, "[E]"},
                                                 {4, "[C]"}, {5, "[O]"}, {6, "[?]"}, {-1, "[?]"}};
    for (const auto& c : cases) {
        LineFormatter f;
        LogMsg m = Example();
        m.level = static_cast<LogLevel>(c.first);
        const std::string line = Format(f, m);
        // The level starts at offset 25: the date block takes 19 characters and [1532] takes 6.
        EXPECT_EQ(line.substr(25, 3), c.second) << c.first << ": " << line;
    }
}

TEST_F(LineFormatterTest, EachRecordGetsItsOwnSecondWhenTimesJump)
{
    // One formatter serves the whole sequence, since a stale second can show only if state
    // survives between records.
    LineFormatter f;
    LogMsg m = Example();
    m.tags.clear();
    m.source_line = 0;
    m.payload = "x";
    // The order matters: times step forward, back by 1.5 microseconds short of nothing more than a
    // second boundary, to zero, and across midnight both ways. For example, 100,999,999 after
    // 101,000,001 must return to 00:01:40.
    const struct {
        int64_t us;
        const char* prefix;
    } seq[] = {
        {100'000'000, "[0101 00:01:40.000]"},
        {101'000'001, "[0101 00:01:41.000]"},
        {100'999'999, "[0101 00:01:40.999]"},
        {0, "[0101 00:00:00.000]"},  // the epoch's second 0 must not pass for a warm cache
        {86'400'000'000, "[0102 00:00:00.000]"},
        {86'399'999'000, "[0101 23:59:59.999]"},
    };
    for (const auto& s : seq) {
        m.time_us = s.us;
        EXPECT_EQ(Format(f, m).substr(0, 19), s.prefix) << s.us;
    }
}

// format adds to the buffer and never clears it. The second call falls in the same second as the
// first and must still give an identical line.
TEST_F(LineFormatterTest, AppendsToWhatTheBufferHolds)
{
    LineFormatter f;
    LineBuffer out;
    const std::string head = "HEAD";
    out.append(head.data(), head.data() + head.size());
    LogMsg m = Example();
    f.format(m, out);
    f.format(m, out);
    const std::string s(out.data(), out.size());
    const std::string line =
        "[0315 09:26:53.007][1532][I][:4821][logger:147][log]:InitLogger, Log Path: '/data/logs'\n";
    EXPECT_EQ(s, head + line + line);
}

}  // namespace
