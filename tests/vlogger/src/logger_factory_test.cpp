/*
 * Checks the text and tag helpers on fixed inputs, then the factory functions that build sinks and
 * loggers. The last test carries records the whole way: a rotating file sink is made with a key,
 * handed to an asynchronous logger and written through it, and once the logger is gone the file is
 * read back with that same key. Reading has to wait until then, because the logger's worker writes
 * the queued records in its own time.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/log_file_reader.h"
#include "tests/support/wav.h"
#include "vlogger/src/log_format.h"
#include "vlogger/src/logger_factory.h"
#include "vlogger/src/scramble_key.h"

namespace {

namespace fs = std::filesystem;
using vlogger::LogLevel;

TEST(FormatString, Table)
{
    EXPECT_EQ(FormatString("%s", ""), "");
    EXPECT_EQ(FormatString("%d-%s", 5, "x"), "5-x");
    EXPECT_EQ(FormatString("no args"), "no args");
    // Long output has to come back whole: both the text and its length of 20000 are compared, so a
    // result cut at some buffer size would fail.
    const std::string big(20000, 'z');
    const std::string out = FormatString("%s", big.c_str());
    EXPECT_EQ(out, big);
    EXPECT_EQ(out.size(), 20000u);
    EXPECT_EQ(FormatString("%s=%u;", "k", 7u), "k=7;");
    // In the "C" locale the wide character U+00E9 has no multibyte form, so vsnprintf fails.
    // FormatString then returns the format itself with the error note appended instead of throwing
    // or returning nothing. The locale is process-wide and is not put back here.
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(FormatString("%ls", L"\u00e9"), "%ls(vsnprintf error)");
}

TEST(LogTagsHelpers, OneTagOrNone)
{
    EXPECT_EQ(MakeLogTags("api"), vlogger::LogTags{"api"});
    EXPECT_EQ(MakeLogTags(""), vlogger::LogTags{""});
    vlogger::LogTags a, b;
    // The tag pushed in t1 must stay in that caller's list. The two threads may run in either
    // order, so the call after both joins is the one sure to come after the push.
    std::thread t1([&] {
        a = MakeDefaultLogTags();
        a.push_back("mine");
    });
    std::thread t2([&] { b = MakeDefaultLogTags(); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, vlogger::LogTags{"mine"});
    EXPECT_TRUE(b.empty());
    EXPECT_TRUE(MakeDefaultLogTags().empty());
}

TEST(EscapeControlChars, CallerTextCannotSplitALine)
{
    // Newline, carriage return and tab get their short escapes, other control bytes and DEL become
    // \x with two hex digits, and the UTF-8 bytes of an accented letter pass unchanged. The text
    // with a NUL is built with an explicit length of 3, since a plain literal would end at the
    // NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"/data/a b.m4a", "/data/a b.m4a"},
        {"a\nb", "a\\nb"},
        {"x\r\ty", "x\\r\\ty"},
        {std::string("n\0l", 3), "n\\x00l"},
        {"\x1b[31m\x7f", "\\x1b[31m\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControlChars(c.first), c.second);
}

TEST(Factories, SinksAndLoggers)
{
    EXPECT_TRUE(CreateMsvcSink());
    auto console = CreateStdoutConsoleSink();
    ASSERT_TRUE(console);
    console->set_scramble_key("k3y");  // the console never scrambles
    vlogger::LogMsg m;
    // Tags, module and source line are left unset, which is why the expected prefix ends in an
    // empty [:] field with no tag after it.
    m.level = LogLevel::Warning;
    m.thread_id = 5;
    m.payload = "to the console";
    testing::internal::CaptureStdout();
    console->log(m);
    std::fflush(stdout);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("[W][:5][:]:to the console\n"), std::string::npos) << printed;

    // No directory can be made under /proc, so the factory reports the failure as a null sink, not
    // as an exception.
    EXPECT_FALSE(CreateRotatingFileSink("/proc/forbidden/x.txt", 4096, 3, "k3y", 0));

    // No sinks: calls are accepted and go nowhere.
    auto logger = CreateAsyncLogger(nullptr, 0);
    ASSERT_TRUE(logger);
    logger->log(MakeLogTags("api"), LogLevel::Error, "impl", 1, "nowhere");
    logger->flush();
    logger.reset();
}

// What the library's logger set-up does, run twice: each run appends to file 1 and opens
// with its begin and head-info banners.
TEST(Factories, RunsStartWithBeginAndHeadInfoBanners)
{
    qeptest::TempDir dir;
    const std::string key = vlogger::kLogScrambleKey;
    const std::string head = "KWT Full Version: 1.0.4.59-feature-250630-070859-21b8c4b1ff";
    std::string starts[2];
    for (int run = 0; run < 2; ++run) {
        auto sink = CreateRotatingFileSink(dir.File("QEPLogs/qepaudiolog.txt"), 10485760, 3, key, 0);
        ASSERT_TRUE(sink);
        std::shared_ptr<vlogger::Sink> sinks[] = {sink};
        // The test gives up its own references here and in the array below, so that none of them
        // keeps the sink and its open file alive beyond the logger.
        sink.reset();
        auto logger = CreateAsyncLogger(sinks, 1);
        sinks[0].reset();
        ASSERT_TRUE(logger);
        logger->set_head_info(head);
        logger->set_rate_limit_interval(5000);
        logger->set_level(LogLevel::Debug);
        logger->set_flush_level(LogLevel::Debug);
        logger->log(MakeLogTags("log"), LogLevel::Info, "logger", 147,
                    FormatString("InitLogger, Log Path: '%s'", dir.File("QEPLogs").c_str()));
        // Saved now because the logger ends with this pass of the loop, while the banners quoting
        // this text are checked afterwards.
        starts[run] = logger->start_time_text();
    }
    EXPECT_FALSE(fs::exists(dir.File("QEPLogs/qepaudiolog2.txt")));
    const auto lines = qeptest::ReadLogLines(dir.File("QEPLogs/qepaudiolog1.txt"), key);
    // Two runs of three lines each: begin banner, head-info banner, InitLogger record. Run 1
    // therefore starts at index 3.
    ASSERT_EQ(lines.size(), 6u);
    for (int run = 0; run < 2; ++run) {
        // Times and thread ids differ from run to run, so lines are matched against a pattern; the
        // saved start time and the head info are still compared literally.
        const std::string prefix = "[#### ##:##:##.###][@][I][:@][:]:";
        EXPECT_TRUE(qeptest::MatchesDigitPattern(
            lines[3 * run],
            prefix + "****************** ridezur begin ****************** (logger_init_steadytime = " +
                starts[run] + ")"))
            << lines[3 * run];
        EXPECT_TRUE(qeptest::MatchesDigitPattern(
            lines[3 * run + 1],
            prefix + "****************** ridezur headinfo ****************** (logger_init_steadytime = " +
                starts[run] + "):" + head))
            << lines[3 * run + 1];
        EXPECT_TRUE(qeptest::MatchesDigitPattern(
            lines[3 * run + 2], "[#### ##:##:##.###][@][I][:@][logger:147][log]:InitLogger, Log Path: '" +
                                    dir.File("QEPLogs") + "'"))
            << lines[3 * run + 2];
    }
}

}  // namespace
