/*
 * Checks the logger by installing a sink that copies each line into a vector, then comparing the
 * stored fields and text. The sink is a plain function with no context argument, so it reaches the
 * running fixture's vector through a global. That global is set before the sink goes in and
 * cleared after it comes out. The last test runs outside the fixture and so has no sink.
 */
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base_log.h"
#include "base/base_mutex.h"
#include "base/base_thread.h"
#include "base/directory.h"
#include "base/signal_fd.h"

namespace {

struct Line {
    int level;
    std::string module;
    int line;
    std::string text;
    // Index in text where the caller's own message starts, after the bracketed prefix.
    size_t offset;
};
std::vector<Line>* g_lines = nullptr;

void Capture(int level, const char* module, int line, const char* text, size_t offset)
{
    g_lines->push_back({level, module, line, text, offset});
}

// '#' matches one digit, '*' one or more digits; everything else matches itself.
bool MatchesPattern(const std::string& text, const std::string& pattern)
{
    size_t t = 0;
    for (char p : pattern) {
        if (p == '#' || p == '*') {
            if (t >= text.size() || !isdigit(static_cast<unsigned char>(text[t]))) {
                return false;
            }
            ++t;
            // The star is greedy and gives nothing back, so a pattern must not put a digit right
            // after it: "*1" fails on "21", because this loop already took the 1.
            while (p == '*' && t < text.size() && isdigit(static_cast<unsigned char>(text[t]))) {
                ++t;
            }
        } else if (t >= text.size() || text[t++] != p) {
            return false;
        }
    }
    // Left-over text is a mismatch, so a pattern has to cover the whole line.
    return t == text.size();
}

class BaseLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_lines = &lines_;
        SetBaseLogSink(Capture);
    }
    void TearDown() override
    {
        // The sink goes first, since Capture uses g_lines without checking it for null.
        SetBaseLogSink(nullptr);
        SetBaseLogThreshold(kBaseLogDebug);
        g_lines = nullptr;
    }
    std::vector<Line> lines_;
};

TEST_F(BaseLogTest, LineFormatAndLevelNames)
{
    struct Case {
        int level;
        const char* name;
    } cases[] = {{0, "[import]"}, {1, "[error ]"}, {2, "[warn  ]"}, {3, "[notice]"}, {4, "[debug ]"}};
    for (const Case& c : cases) {
        BaseLog(c.level, "mod", 42, "value %d %s", 7, "x");
    }
    ASSERT_EQ(lines_.size(), 5u);
    std::string tid = std::to_string(ThreadSelfId());
    for (size_t i = 0; i < 5; ++i) {
        const Line& l = lines_[i];
        std::string pattern = "[####-##-## ##:##:##][*]" + std::string(cases[i].name) +
                              "[unnamed thread:" + tid + "][mod:42]: value 7 x";
        EXPECT_TRUE(MatchesPattern(l.text, pattern)) << l.text;
        EXPECT_EQ(l.level, cases[i].level);
        EXPECT_EQ(l.module, "mod");
        EXPECT_EQ(l.line, 42);
        EXPECT_EQ(l.text.substr(l.offset), "value 7 x");
    }
}

TEST_F(BaseLogTest, ThresholdAndNamedThreadAndTruncation)
{
    // The threshold itself still passes: with 1, level 2 is dropped and level 1 is kept.
    SetBaseLogThreshold(1);
    BaseLog(2, "m", 1, "dropped");
    BaseLog(1, "m", 1, "kept");
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0].text.substr(lines_[0].offset), "kept");

    static const char kName[] = "log_thread";
    ThreadSetName(kName);
    std::string big(20000, 'z');
    BaseLog(1, "m", 2, "%s", big.c_str());
    // Later lines of this thread must read "unnamed thread" again, as the format test expects.
    ThreadSetName(nullptr);
    ASSERT_EQ(lines_.size(), 2u);
    const std::string& text = lines_[1].text;
    EXPECT_NE(text.find("[log_thread:"), std::string::npos);
    // The 20000 characters overflow the limit, so the line is cut to exactly this size, with the
    // dots counted in it.
    EXPECT_EQ(text.size(), kBaseLogBufferSize);
    EXPECT_EQ(text.substr(text.size() - 3), "...");
    EXPECT_EQ(text[text.size() - 4], 'z');
}

TEST_F(BaseLogTest, BaseLibraryMessagesGoThroughIt)
{
    pthread_mutex_t* none = nullptr;
    MutexLock(none);
    SignalFdWake(nullptr);
    CreateDirectoryPath(nullptr);
    // Each refused call logs exactly one line, so the index follows the order of the calls.
    ASSERT_EQ(lines_.size(), 3u);
    EXPECT_EQ(lines_[0].module, "lock");
    EXPECT_EQ(lines_[0].text.substr(lines_[0].offset), "illegal argument!");
    EXPECT_EQ(lines_[1].module, "fevent");
    EXPECT_EQ(lines_[2].module, "vostfile");
    EXPECT_EQ(lines_[2].text.substr(lines_[2].offset), "illegal agurment!");
    for (const Line& l : lines_) {
        EXPECT_EQ(l.level, kBaseLogError);
    }
}

TEST(BaseLogNoSinkTest, WithoutSinkNothingHappensAndErrnoIsKept)
{
    // A planted value reveals a write to errno on the path without a sink.
    errno = 1234;
    BaseLog(0, "m", 1, "%s", "nothing");
    EXPECT_EQ(errno, 1234);
}

}  // namespace
