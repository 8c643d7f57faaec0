/*
 * Checks where log text ends up, how it is cut and which level it carries. Without a callback the
 * text goes to hilog, which HilogCapture records; a LogCapture puts a receiver in its place for as
 * long as it lives, so the scopes in the tests decide which output is active. The output, FFmpeg's
 * callback and the clock of repeated lines are state of the whole process, so tests set what they
 * depend on. The last three tests drive AveRepeatedLine and compare the lines and counts it tells
 * with the calls made.
 */
#include "ave/framework/ave_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

extern "C" {
#include <libavutil/log.h>
}

using qeptest::HilogCapture;
using qeptest::LogCapture;

TEST(AveLog, DefaultOutputGoesToHilogUnderAte)
{
    // Null selects the hilog output, so the cases do not depend on a callback set earlier.
    SetAveLogCallback(nullptr);
    HilogCapture hilog;
    struct Case {
        int level;  // -1: AveLog
        const char* text;
        int hilogLevel;  // 0: dropped
        // The hilog output appends a newline without looking at the text: "a" arrives as "a\n",
        // and a text that already ends in one arrives with two.
        const char* expected;
    } cases[] = {
        {-1, "[ERROR] x -- y\n", LOG_DEBUG, "[ERROR] x -- y\n\n"},
        {0, "a", LOG_ERROR, "a\n"},
        {1, "b", LOG_WARN, "b\n"},
        {2, "c", LOG_INFO, "c\n"},
        {3, "d", LOG_DEBUG, "d\n"},
        {4, "dropped", 0, nullptr},
        {-2, "negative", 0, nullptr},  // AveLogLevel(unsigned(-2))
    };
    for (const auto& c : cases) {
        hilog.Clear();
        if (c.level == -1) {
            AveLog("%s", c.text);
        } else {
            // The cast turns -2 into 4294967294 with 32-bit unsigned, so it is dropped for being
            // above 3, just as 4 is.
            AveLogLevel(static_cast<unsigned>(c.level), "%s", c.text);
        }
        auto records = hilog.Records();
        if (c.hilogLevel == 0) {
            EXPECT_TRUE(records.empty()) << c.text;
            continue;
        }
        // The assertion has to stop the test here, because the checks below index records[0].
        ASSERT_EQ(records.size(), 1u) << c.text;
        EXPECT_EQ(records[0].type, LOG_APP);
        EXPECT_EQ(records[0].level, c.hilogLevel) << c.text;
        EXPECT_EQ(records[0].domain, 0u);
        EXPECT_EQ(records[0].tag, "ate");
        EXPECT_EQ(records[0].text, c.expected);
    }
}

TEST(AveLog, LongLinesAreCutAt2047CharactersOnBothOutputs)
{
    const std::string longText(3000, 'x');
    {
        SetAveLogCallback(nullptr);
        HilogCapture hilog;
        AveLogLevel(0, "%s", longText.c_str());
        auto records = hilog.Records();
        ASSERT_EQ(records.size(), 1u);
        // The newline is added after the cut, so hilog gets 2048 characters in all, while the
        // receiver below gets the 2047 alone.
        EXPECT_EQ(records[0].text, std::string(2047, 'x') + "\n");
    }
    LogCapture capture;
    AveLog("%s", longText.c_str());
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string(2047, 'x'));
}

TEST(AveLog, ReceiverGetsEveryLevelAndNullRestoresHilog)
{
    // Opened before the receiver and kept after it, so the same capture shows that nothing reaches
    // hilog meanwhile and that output comes back afterwards.
    HilogCapture hilog;
    {
        LogCapture capture;
        // Level 4 would be dropped on hilog. The receiver gets it, and gets it without an added
        // newline.
        AveLogLevel(4, "v=%d", 5);
        AveLog("[ERROR] tagged\n");
        auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].level, 4u);
        EXPECT_EQ(lines[0].text, "v=5");
        // AveLog carries no level of its own and arrives as 3; the "[ERROR]" in the text does not
        // change that.
        EXPECT_EQ(lines[1].level, 3u);
        EXPECT_TRUE(hilog.Records().empty());
    }  // restores the hilog output
    AveLogLevel(1, "back");
    auto records = hilog.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "back\n");
}

TEST(AveLog, FFmpegMessagesKeepTheirLevel)
{
    av_log_set_callback(&FFmpegLogCallback);
    {
        LogCapture capture;
        av_log(nullptr, AV_LOG_ERROR, "boom %d", 1);
        auto lines = capture.Matching("boom");
        ASSERT_EQ(lines.size(), 1u);
        // AV_LOG_ERROR is 16 in FFmpeg, and the number reaches the receiver unmapped.
        EXPECT_EQ(lines[0].level, 16u);
        EXPECT_EQ(lines[0].text, "boom 1");
    }
    HilogCapture hilog;
    // The same 16 is above 3, the highest level the hilog output lets through, so FFmpeg errors do
    // not show there.
    av_log(nullptr, AV_LOG_ERROR, "dropped %d", 2);
    EXPECT_TRUE(hilog.Records().empty());
    // AV_LOG_PANIC is 0, which the hilog output writes as LOG_ERROR like any level 0 line.
    av_log(nullptr, AV_LOG_PANIC, "panic %d", 3);
    auto records = hilog.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LOG_ERROR);
    EXPECT_EQ(records[0].text, "panic 3\n");
    // FFmpeg keeps one callback for the process, so its own default goes back in for whatever runs
    // next.
    av_log_set_callback(&av_log_default_callback);
}

TEST(AveLog, ManyThreadsLogIntactLines)
{
    LogCapture capture;
    static constexpr int kThreads = 8;
    static constexpr int kLines = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                AveLogLevel(2, "[INFO] t%d -- line %d %s\n", t, i, "payload-payload-payload");
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // next[t] is the line number expected from thread t. Threads may interleave freely, but the
    // lines of one thread must arrive in the order it logged them.
    std::vector<int> next(kThreads, 0);
    for (const auto& l : lines) {
        int t = -1, i = -1;
        char payload[64] = {};
        // All three fields must parse, so a torn or mixed line fails here. %63s leaves room for
        // the terminator in the 64 bytes.
        ASSERT_EQ(std::sscanf(l.text.c_str(), "[INFO] t%d -- line %d %63s", &t, &i, payload), 3) << l.text;
        // t becomes an index into next, so its range is checked before it is used.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(i, next[t]++);
        EXPECT_STREQ(payload, "payload-payload-payload");
    }
}

namespace {

// Atomic because the last test moves the clock from several threads while the logger reads it.
std::atomic<int64_t> g_repeatNowMs{0};
int64_t RepeatClock()
{
    return g_repeatNowMs.load();
}

// Installs the fake clock of repeated lines for a scope.
struct RepeatClockScope {
    RepeatClockScope() { SetAveLogClockForTest(&RepeatClock); }
    ~RepeatClockScope() { SetAveLogClockForTest(nullptr); }
};

}  // namespace

// A repeated line: the first of a run as it stands, then at most one a second, the newest with
// the count since the line before; Finish tells the rest and starts a new run. The first line
// and the counts always add up to every call.
TEST(AveRepeatedLine, FirstAsItStandsThenOneASecondWithTheCount)
{
    RepeatClockScope clock;
    struct Step {
        int64_t at;        // fake clock, ms
        int n;             // Log(level, "n=%d\n", n); 0: Finish
        const char* line;  // what reaches the receiver, or nullptr
    };
    // At 1000 the calls of 100, 999 and 1000 are told together with the newest text: 3 times in
    // 1000 ms. The next span starts there, so 1999 is still silent (999 ms) and 2500 tells 2 calls
    // in 1500 ms.
    const Step steps[] = {
        {0, 1, "n=1\n"},    {100, 2, nullptr},
        {999, 3, nullptr},  {1000, 4, "n=4 (3 times in 1000 ms)\n"},
        {1999, 5, nullptr}, {2500, 6, "n=6 (2 times in 1500 ms)\n"},
        {2600, 0, nullptr},  // nothing untold: Finish says nothing
        {2700, 7, "n=7\n"},  // a new run
        {2701, 8, nullptr}, {2900, 0, "n=8 (1 time in 200 ms)\n"},
        {2901, 0, nullptr}, {9000, 9, "n=9\n"},
    };
    LogCapture capture;
    AveRepeatedLine line;
    int calls = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at);
        capture.Clear();
        g_repeatNowMs = s.at;
        if (s.n == 0) {
            line.Finish();
        } else {
            line.Log(kAveLogWarning, "n=%d\n", s.n);
            ++calls;
        }
        const auto lines = capture.Lines();
        if (s.line == nullptr) {
            // The streamed text is evaluated only when the check fails, that is when lines has an
            // element 0.
            EXPECT_TRUE(lines.empty()) << lines[0].text;
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, s.line);
        EXPECT_EQ(lines[0].level, kAveLogWarning);
    }
    // The lines told stand for 1 + 3 + 2 + 1 + 1 + 1 = 9 calls, the same number.
    EXPECT_EQ(calls, 9);
}

// Texts without a line end, levels per call and another interval.
TEST(AveRepeatedLine, CountGoesAtTheEndOfTextsWithoutALineEnd)
{
    RepeatClockScope clock;
    LogCapture capture;
    AveRepeatedLine line(50);
    g_repeatNowMs = 10;
    line.Log(kAveLogDebug, "[Info] device -- rnd queue empty[%d]", 1);
    g_repeatNowMs = 20;
    line.Log(kAveLogDebug, "[Info] device -- rnd queue empty[%d]", 2);
    // Exactly 50 ms after the line at 10, which is enough: the interval is inclusive.
    g_repeatNowMs = 60;
    line.Log(kAveLogError, "[Info] device -- rnd queue empty[%d]", 3);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "[Info] device -- rnd queue empty[1]");
    EXPECT_EQ(lines[0].level, kAveLogDebug);
    EXPECT_EQ(lines[1].text, "[Info] device -- rnd queue empty[3] (2 times in 50 ms)");
    // A counted line takes the level of the newest call, not that of the call that began the run.
    EXPECT_EQ(lines[1].level, kAveLogError);
}

// Threads repeating one line at once: every call is counted once.
TEST(AveRepeatedLine, CallsFromManyThreadsAreAllCounted)
{
    RepeatClockScope clock;
    LogCapture capture;
    AveRepeatedLine line;
    constexpr int kThreads = 4;
    constexpr int kCalls = 5000;
    std::vector<std::thread> threads;
    // Shared by the threads, it numbers the calls 0 to 19999, so the clock jumps at 0, 997 and so
    // on, 21 times in all.
    std::atomic<int> ticks{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                // The clock moves while they log: some of the calls start a counted line.
                if (ticks.fetch_add(1) % 997 == 0) g_repeatNowMs += 1000;
                line.Log(kAveLogDebug, "again\n");
            }
        });
    }
    for (auto& th : threads) th.join();
    // Tells the calls still held back. Without it the sum below would miss those made since the
    // last line.
    line.Finish();
    uint64_t told = 0;
    for (const auto& l : capture.Lines()) {
        // A plain line stands for one call; a counted one carries its number after "again (".
        unsigned long long n = 1;
        if (l.text != "again\n") {
            ASSERT_EQ(std::sscanf(l.text.c_str(), "again (%llu ", &n), 1) << l.text;
        }
        told += n;
    }
    EXPECT_EQ(told, static_cast<uint64_t>(kThreads * kCalls));
}
