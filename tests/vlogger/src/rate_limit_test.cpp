/*
 * Checks rate-limited logging and the replay of a message ring through a real AsyncLogger whose
 * records end in a capturing sink. Time comes from a counter that the test moves by hand, so
 * interval limits are hit to the millisecond without sleeping. Each test logs first and then calls
 * Written(), which ends the logger so that the queued records have reached the sink before they
 * are compared; nothing can be logged through that fixture afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/support/capture_sink.h"
#include "vlogger/src/async_logger.h"
#include "vlogger/src/message_ring.h"

namespace {

using qeptest::CaptureSink;
using vlogger::AsyncLogger;
using vlogger::LogLevel;
using vlogger::LogTags;

// The logger's clock callback captures this and reads now_ms. The logger is declared last and so
// is destroyed first, while the counter and the sink still exist.
struct Fixture {
    Fixture()
    {
        std::shared_ptr<vlogger::Sink> sinks[] = {sink};
        // With the Block policy a full queue makes the caller wait, so no record goes missing
        // through overflow and upsets the counts.
        auto pool = std::make_shared<vlogger::LogThreadPool>(1024, 1, [] {});
        logger = std::make_shared<AsyncLogger>(sinks, 1, std::move(pool), vlogger::OverflowPolicy::Block);
        // The counter is in milliseconds and the clock in nanoseconds: 10000 becomes 10000000000.
        logger->set_steady_clock_for_test([this] { return now_ms.load() * 1000000; });
    }
    // Records after the begin banner; ends the logger.
    std::vector<qeptest::CapturedRecord> Written()
    {
        logger.reset();
        auto r = sink->Records();
        r.erase(r.begin());
        return r;
    }
    std::atomic<int64_t> now_ms{10000};
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<AsyncLogger> logger;
};

TEST(RateLimitedLogging, WritesOncePerIntervalAndCountsTheRest)
{
    Fixture f;
    const struct {
        int64_t at_ms;
        const char* key;
    } calls[] = {
        {0, "a"}, {100, "a"}, {200, "a"}, {100, "b"}, {600, "a"}, {1100, "a"}, {1101, "a"}, {1101, "b"},
    };
    // The interval runs from the last written record, not the last call: "a" at 600 is only 400
    // after the call at 200, but 600 after the one written at 0. Writing does not reset the count,
    // so the record at 1101 carries 6.
    for (const auto& c : calls) {
        f.now_ms = 10000 + c.at_ms;
        // A fresh list for each call, because log_rate_limited appends "*" and the count to the
        // list it is given.
        LogTags tags{"api"};
        f.logger->log_rate_limited(c.key, tags, LogLevel::Info, "m", 7, std::string("text ") + c.key);
    }
    const auto r = f.Written();
    // a: 0 (count 1) and 600 (count 4) written; 1100 is exactly 500 later and stays quiet; 1101 written.
    // b: 100 written (count 1); 1101 written (count 2).
    ASSERT_EQ(r.size(), 5u);
    const std::vector<std::pair<std::string, LogTags>> expected = {
        {"text a", {"api", "*", "1"}}, {"text b", {"api", "*", "1"}}, {"text a", {"api", "*", "4"}},
        {"text a", {"api", "*", "6"}}, {"text b", {"api", "*", "2"}},
    };
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].payload, expected[i].first) << i;
        EXPECT_EQ(r[i].tags, expected[i].second) << i;
    }
    EXPECT_NE(r[2].line.find("[m:7][api][*][4]:text a"), std::string::npos) << r[2].line;
}

TEST(RateLimitedLogging, SuppressedAndFilteredCallsStillCountAndTagListsGrow)
{
    Fixture f;
    f.logger->set_rate_limit_interval(50);
    f.logger->set_level(LogLevel::Error);
    LogTags reused;
    // The filtered call still starts the interval: the next one, 10 ms later, passes the level
    // check but is held back and leaves the list alone. The third comes 61 ms after the first,
    // beyond the 50 ms limit, and is written with count 3.
    f.logger->log_rate_limited("k", reused, LogLevel::Info, "m", 1, "below level");  // counted, filtered
    EXPECT_EQ(reused, (LogTags{"*", "1"}));
    f.now_ms += 10;
    f.logger->log_rate_limited("k", reused, LogLevel::Error, "m", 1, "suppressed");
    EXPECT_EQ(reused.size(), 2u);
    f.now_ms += 51;
    f.logger->log_rate_limited("k", reused, LogLevel::Error, "m", 1, "written");
    EXPECT_EQ(reused, (LogTags{"*", "1", "*", "3"}));
    const auto r = f.Written();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].payload, "written");
    EXPECT_EQ(r[0].tags, (LogTags{"*", "1", "*", "3"}));
}

TEST(Replay, WritesTheNewestRecordsOfTheRingAndEmptiesIt)
{
    struct Case {
        uint64_t count;
        std::vector<std::string> expected;
    };
    // A count of 0 asks for everything, and a count above what the ring holds gives what is there.
    // A smaller count picks the newest records but still writes them oldest first.
    const Case cases[] = {
        {0, {"r1", "r2", "r3", "r4"}},  // r0 gave way in a ring of 4
        {2, {"r3", "r4"}},
        {9, {"r1", "r2", "r3", "r4"}},
    };
    for (const auto& c : cases) {
        // Each case needs its own fixture, since Written() ends the logger.
        Fixture f;
        f.logger->set_level(LogLevel::Critical);  // replayed records skip the level check
        auto ring = std::make_shared<vlogger::MessageRing>(4);
        const std::string texts[] = {"r0", "r1", "r2", "r3", "r4"};
        for (const auto& t : texts) {
            vlogger::LogMsg m;
            m.level = LogLevel::Info;
            m.thread_id = 999;
            m.tags = {"kept"};
            m.source_line = 5;
            m.module = "ring";
            m.payload = t;
            ring->push(m);
        }
        EXPECT_EQ(ring->overrun_count(), 1u);
        f.logger->replay(ring, c.count);
        // The ring is already empty when replay returns, also for a count of 2, where r1 and r2
        // are discarded unwritten.
        EXPECT_EQ(ring->size(), 0u);
        const auto r = f.Written();
        ASSERT_EQ(r.size(), c.expected.size()) << c.count;
        for (size_t i = 0; i < r.size(); ++i) {
            EXPECT_EQ(r[i].payload, c.expected[i]);
            // Replayed records keep the thread id, tags and source position they were stored with,
            // not those of the replaying call.
            EXPECT_EQ(r[i].thread_id, 999u);
            EXPECT_EQ(r[i].tags, LogTags{"kept"});
            EXPECT_NE(r[i].line.find("[ring:5][kept]:"), std::string::npos);
        }
    }
}

}  // namespace
