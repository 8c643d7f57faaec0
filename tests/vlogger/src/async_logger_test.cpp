/*
 * Runs AsyncLogger with a real worker thread and checks what reaches its sinks: order, level
 * filtering, flushes, failing sinks, shutdown and file settings. Most tests build the logger with
 * MakeLogger around a sink that records its calls; the last two write real files through
 * CreateAsyncLogger. Log calls only queue a record, so a test must wait on the sink or call
 * logger.reset(), which drains the queue, before it reads results. The logger sends a begin banner
 * ahead of the first record, and the expected counts and call numbers include it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_sink.h"
#include "tests/support/log_file_reader.h"
#include "tests/support/thread_probe.h"
#include "tests/support/wav.h"
#include "vlogger/src/async_logger.h"
#include "vlogger/src/banner.h"
#include "vlogger/src/logger_factory.h"

namespace {

namespace fs = std::filesystem;
using qeptest::CaptureSink;
using vlogger::AsyncLogger;
using vlogger::LogLevel;
using vlogger::LogThreadPool;
using vlogger::OverflowPolicy;

// Appears as [api] in formatted lines. The banner and raw records carry no tags, which is how the
// tests tell them apart.
const vlogger::LogTags kTags{"api"};

// Under Block a full queue makes the caller wait, so tests that count records by default lose
// none.
std::shared_ptr<AsyncLogger> MakeLogger(std::vector<std::shared_ptr<vlogger::Sink>> sinks,
                                        OverflowPolicy policy = OverflowPolicy::Block)
{
    // One worker per logger keeps the records in queue order. The pool is moved into the logger
    // and no test keeps a reference, so dropping the logger ends the worker too.
    auto pool = std::make_shared<LogThreadPool>(LogThreadPool::kDefaultQueueSize, 1, [] {});
    return std::make_shared<AsyncLogger>(sinks.data(), sinks.size(), std::move(pool), policy);
}

// Polls until the sink has seen n flushes in total since it was made, not n further ones. Gives up
// with false after 20 seconds, so a missing flush fails the test instead of hanging it.
bool WaitFlushes(const CaptureSink& sink, size_t n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sink.Flushes() < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Rebuilds the banner from the logger's own start time, so the text can be compared exactly.
std::string BeginBannerOf(const AsyncLogger& logger)
{
    return vlogger::BeginBanner(logger.start_time_text());
}

TEST(AsyncLogger, BeginBannerComesFirstAndLevelsFilter)
{
    auto sink = std::make_shared<CaptureSink>();
    auto logger = MakeLogger({sink});
    logger->set_level(LogLevel::Error);
    const std::string banner = BeginBannerOf(*logger);
    logger->log(kTags, LogLevel::Info, "impl", 10, "dropped");
    logger->log(kTags, LogLevel::Warning, "impl", 11, std::string("dropped too"));
    logger->log(kTags, LogLevel::Error, "impl", 12, "kept");
    logger->log(kTags, LogLevel::Critical, nullptr, 13, "null module");
    // The worker reads the flush level when it writes a record: let these go by first.
    ASSERT_TRUE(sink->WaitRecords(3));
    logger->flush();
    ASSERT_TRUE(WaitFlushes(*sink, 1));
    // Everything before this point is written and flushed once. The Debug flush level can
    // therefore only affect the Off record, and a final count of 1 shows that this record asked
    // for no flush.
    logger->set_level(LogLevel::Off);
    logger->set_flush_level(LogLevel::Debug);
    logger->log(kTags, LogLevel::Error, "impl", 14, "dropped at Off");
    // Off is the highest level, so a record at Off still passes a threshold of Off, while Error
    // does not. It becomes the fourth record.
    logger->log(kTags, LogLevel::Off, "impl", 15, "off record");
    logger.reset();

    const auto r = sink->Records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].level, LogLevel::Info);
    EXPECT_EQ(r[0].payload, banner);
    EXPECT_TRUE(r[0].tags.empty());
    EXPECT_EQ(r[0].source_line, 0);
    // With no context, module or source line, the header shrinks to [:id] and [:]. The id is this
    // thread's, because the banner is made where the logger is constructed, not on the worker.
    EXPECT_NE(
        r[0].line.find("][I][:" + std::to_string(vlogger::CurrentThreadId()) + "][:]:******************"),
        std::string::npos)
        << r[0].line;
    EXPECT_NE(r[1].line.find("[E][:"), std::string::npos);
    EXPECT_NE(r[1].line.find("][impl:12][api]:kept"), std::string::npos) << r[1].line;
    EXPECT_NE(r[2].line.find("][:13][api]:null module"), std::string::npos) << r[2].line;
    EXPECT_NE(r[3].line.find("[O]"), std::string::npos) << r[3].line;
    // An Off record never flushes, whatever the flush level.
    EXPECT_EQ(sink->Flushes(), 1u);
}

// A record flushes when its level is at or above the flush level: with Info, the Info and Error
// records flush and Debug does not, giving 2.
TEST(AsyncLogger, FlushLevelDecidesWhichRecordsFlush)
{
    struct Case {
        LogLevel flush_level;
        size_t expected_flushes;  // for records at Debug, Info, Error
    };
    const Case cases[] = {
        {LogLevel::Debug, 3}, {LogLevel::Info, 2}, {LogLevel::Error, 1}, {LogLevel::Off, 0}};
    for (const auto& c : cases) {
        auto sink = std::make_shared<CaptureSink>();
        auto logger = MakeLogger({sink});
        logger->set_level(LogLevel::Debug);
        // The worker decides on a record's flush when it writes it, so let the banner go by
        // (with the default level, Off, only the explicit flush counts) before the level changes.
        logger->flush();
        ASSERT_TRUE(WaitFlushes(*sink, 1));
        // The explicit flush is already counted, so it is subtracted below: for Debug the sink
        // ends at 4 flushes, and 4 - 1 = 3.
        const size_t before = sink->Flushes();
        ASSERT_EQ(before, 1u);
        logger->set_flush_level(c.flush_level);
        EXPECT_EQ(logger->flush_level(), c.flush_level);
        logger->log(kTags, LogLevel::Debug, "m", 1, "d");
        logger->log(kTags, LogLevel::Info, "m", 1, "i");
        logger->log(kTags, LogLevel::Error, "m", 1, "e");
        logger.reset();
        EXPECT_EQ(sink->Flushes() - before, c.expected_flushes) << static_cast<int>(c.flush_level);
    }
    // With the flush level left at its default, the banner causes no flush and only the explicit
    // call counts.
    auto sink = std::make_shared<CaptureSink>();
    auto logger = MakeLogger({sink});
    logger->flush();
    logger.reset();
    EXPECT_EQ(sink->Flushes(), 1u);
}

// CaptureSink numbers its calls from 1, and the banner is call 1, so flaky throws on it. Record i
// arrives as call i + 2: "0" is call 2 and is kept, "1" is call 3 and is lost.
TEST(AsyncLogger, AFailingSinkCostsNeitherItselfNorOthersLaterRecords)
{
    auto flaky = std::make_shared<CaptureSink>();
    flaky->ThrowIf([](size_t call) { return call % 2 == 1; });
    auto steady = std::make_shared<CaptureSink>();
    auto weird = std::make_shared<CaptureSink>();
    weird->ThrowIf([](size_t) -> bool { throw 42; });  // not a standard exception
    // The null entry must be tolerated. The steady sink stands last, so it gets its records only
    // if failures in the sinks listed before it do not end the delivery.
    auto logger = MakeLogger({flaky, nullptr, weird, steady});
    for (int i = 0; i < 10; ++i)
        EXPECT_NO_THROW(logger->log(kTags, LogLevel::Info, "m", 1, std::to_string(i)));
    logger.reset();
    const auto all = steady->Records();
    ASSERT_EQ(all.size(), 11u);  // banner + 10
    const auto some = flaky->Records();
    ASSERT_EQ(some.size(), 5u);  // the even calls: records 0, 2, 4, 6, 8 after the banner
    for (size_t i = 0; i < some.size(); ++i) EXPECT_EQ(some[i].payload, std::to_string(2 * i));
    EXPECT_TRUE(weird->Records().empty());
}

TEST(AsyncLogger, LogCallsNeverThrow)
{
    auto sink = std::make_shared<CaptureSink>();
    auto logger = MakeLogger({sink});
    logger->set_context_provider([]() -> std::string { throw std::runtime_error("provider"); });
    EXPECT_NO_THROW(logger->log(kTags, LogLevel::Error, "m", 1, "lost"));
    // The provider still throws here, so null text meets a failing provider as well. The cast
    // gives null the type of a C string.
    EXPECT_NO_THROW(logger->log(kTags, LogLevel::Error, "m", 1, static_cast<const char*>(nullptr)));
    EXPECT_NO_THROW(logger->log_raw(LogLevel::Error, static_cast<const char*>(nullptr)));
    // Whether the failed calls left a record is not checked. What counts is that the logger still
    // works afterwards and that "after" is the last record.
    logger->set_context_provider(nullptr);
    EXPECT_NO_THROW(logger->log(kTags, LogLevel::Error, "m", 1, "after"));
    logger.reset();
    const auto r = sink->Records();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().payload, "after");
}

// Five records are expected: the banner, one with context, one raw and one for each head info.
TEST(AsyncLogger, ContextProviderRawRecordsAndHeadInfo)
{
    auto sink = std::make_shared<CaptureSink>();
    auto logger = MakeLogger({sink});
    logger->set_context_provider([] { return std::string("ctx"); });
    logger->log(kTags, LogLevel::Info, "m", 3, "with context");
    logger->set_context_provider([] { return std::string(); });
    logger->log_raw(LogLevel::Warning, "raw line");
    logger->set_head_info("first");
    logger->set_head_info("second");
    // Must be read before the reset, since the expected banners need it once the logger is gone.
    const std::string start = logger->start_time_text();
    logger.reset();

    const auto r = sink->Records();
    ASSERT_EQ(r.size(), 5u);
    EXPECT_NE(r[1].line.find("[I][ctx:"), std::string::npos) << r[1].line;
    EXPECT_EQ(r[2].payload, "raw line");
    EXPECT_TRUE(r[2].tags.empty());
    // The first head info is compared with literal text, which also pins what HeadInfoBanner
    // builds for the second.
    EXPECT_EQ(r[3].payload,
              "****************** ridezur headinfo ****************** (logger_init_steadytime = " + start +
                  "):first");
    EXPECT_EQ(r[4].payload, vlogger::HeadInfoBanner(start, "second"));
    // Both head infos are written as records, but the sink remembers only the latest.
    EXPECT_EQ(sink->head_info(), vlogger::HeadInfoBanner(start, "second"));
    EXPECT_EQ(r[4].level, LogLevel::Info);
}

// The total is the banner, the held record and 5000 queued ones, so 5002.
TEST(AsyncLogger, DestructionWritesEveryPendingRecord)
{
    auto sink = std::make_shared<CaptureSink>();
    auto logger = MakeLogger({sink});
    ASSERT_TRUE(sink->WaitRecords(1));
    // Closed only after the banner is through, so that "held" is the call that stops the worker
    // inside the sink.
    sink->Close();
    logger->log(kTags, LogLevel::Info, "m", 1, "held");
    ASSERT_TRUE(sink->WaitCalls(2));
    // The worker takes nothing from the queue now, so the queue must have room for all 5000
    // records; under Block a smaller one would stall this loop for good.
    for (int i = 0; i < 5000; ++i) logger->log(kTags, LogLevel::Info, "m", 1, std::to_string(i));
    // The destruction waits for the held sink: it is opened only once the destruction blocks.
    qeptest::BlockingCall destruction([&] { logger.reset(); });
    EXPECT_TRUE(destruction.Blocked());
    sink->Open();
    EXPECT_TRUE(destruction.Join());
    const auto r = sink->Records();
    ASSERT_EQ(r.size(), 5002u);
    EXPECT_EQ(r.back().payload, "4999");
}

// Checks each thread's sequence as records arrive, so that 100,000 records cost little.
class OrderSink : public vlogger::Sink {
public:
    // Both vectors have one slot per logging thread. No lock is needed while a single worker calls
    // log().
    explicit OrderSink(int threads) : next_(threads, 0), tids_(threads, 0) {}
    void log(const vlogger::LogMsg& msg) override
    {
        // Counted ahead of the checks, so the banner is included in the total.
        ++records_;
        // The logging threads pass their index as the source line, which selects the slot.
        const int t = msg.source_line;
        if (msg.tags.empty()) return;  // the banner
        if (t < 0 || t >= static_cast<int>(next_.size())) {
            ++errors_;
            return;
        }
        // The expected number advances even after a mismatch, so one lost record turns each later
        // one of that thread into an error too: without "5", "6" is compared with 5 and "7" with
        // 6.
        if (msg.payload != std::to_string(next_[t])) ++errors_;
        // Zero means no id seen yet; later records of the slot must carry the same id.
        if (tids_[t] == 0) tids_[t] = msg.thread_id;
        if (tids_[t] != msg.thread_id) ++errors_;
        ++next_[t];
    }
    void flush() override {}

    // Read after the logger is gone (its worker joined).
    std::vector<int> next_;
    std::vector<uint64_t> tids_;
    size_t records_ = 0;
    size_t errors_ = 0;
};

TEST(AsyncLogger, EightThreadsLoseNothingAndKeepTheirOrder)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 12500;
    auto sink = std::make_shared<OrderSink>(kThreads);
    auto logger = MakeLogger({sink});
    logger->set_level(LogLevel::Debug);
    std::vector<std::thread> threads;
    // Holds the threads back until all eight have started, so that they really compete for the
    // queue.
    std::atomic<int> ready{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            const vlogger::LogTags tags{"t"};
            for (int i = 0; i < kPerThread; ++i)
                logger->log(tags, LogLevel::Debug, "load", t, std::to_string(i));
        });
    }
    for (auto& th : threads) th.join();
    logger.reset();

    // 8 * 12500 records and the banner: 100,001.
    EXPECT_EQ(sink->records_, 1u + kThreads * kPerThread);
    EXPECT_EQ(sink->errors_, 0u);
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(sink->next_[t], kPerThread) << t;
    // No thread could finish before all had started, so the eight were alive together and the
    // system could not give two of them the same id.
    const std::set<uint64_t> distinct(sink->tids_.begin(), sink->tids_.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

// Sixty lines of over 50 bytes need more than 3000 bytes, while three files of 400 hold 1200. The
// rotation thus reaches x3, and x4 would appear only if the skipped message had raised the file
// count to 5.
TEST(AsyncLogger, FileSettingsTravelThroughTheQueue)
{
    qeptest::TempDir dir;
    auto file = CreateRotatingFileSink(dir.File("one/x.txt"), 400, 3, "", 0);
    ASSERT_TRUE(file);
    std::shared_ptr<vlogger::Sink> sinks[] = {file};
    auto logger = CreateAsyncLogger(sinks, 1);
    ASSERT_TRUE(logger);
    logger->set_file_limits(0, 5);  // a zero skips the whole message
    logger->set_file_name("");      // skipped
    for (int i = 0; i < 60; ++i) logger->log(kTags, LogLevel::Info, "m", 1, std::string(50, 'a'));
    // The rename is queued behind the 60 lines, so they all go to the old files and the new one
    // holds a single line, without a banner.
    logger->set_file_name(dir.File("two/y.txt"));
    logger->log(kTags, LogLevel::Info, "m", 1, "in the new file");
    logger.reset();
    // The test shares ownership of the sink, so it can still flush it after the logger is gone.
    file->flush();
    EXPECT_TRUE(fs::exists(dir.File("one/x3.txt")));
    EXPECT_FALSE(fs::exists(dir.File("one/x4.txt")));
    const auto lines = qeptest::SplitLines(qeptest::ReadFileText(dir.File("two/y1.txt")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("]:in the new file"), std::string::npos);
}

// The logger is deliberately kept alive while the file is read: its destruction would write the
// record out anyway and prove nothing about the flush level.
TEST(AsyncLogger, FlushedLinesAreVisibleWhileTheLoggerLives)
{
    qeptest::TempDir dir;
    auto file = CreateRotatingFileSink(dir.File("qepaudiolog.txt"), 1 << 20, 3, "k3y", 0);
    std::shared_ptr<vlogger::Sink> sinks[] = {file};
    auto logger = CreateAsyncLogger(sinks, 1);
    ASSERT_TRUE(logger);
    logger->set_level(LogLevel::Debug);
    logger->set_flush_level(LogLevel::Debug);
    logger->log(kTags, LogLevel::Debug, "m", 1, "visible");
    bool seen = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The worker writes at its own pace, so the file is read again every 5 ms until the line turns
    // up or 10 seconds pass.
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        for (const auto& l : qeptest::ReadLogLines(dir.File("qepaudiolog1.txt"), "k3y")) {
            if (l.find("]:visible") != std::string::npos) seen = true;
        }
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen);
}

}  // namespace
