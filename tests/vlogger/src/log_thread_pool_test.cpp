#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/thread_probe.h"
#include "tests/support/capture_sink.h"
#include "vlogger/src/async_logger.h"
#include "vlogger/src/log_thread_pool.h"
#include "tests/support/sanitizers.h"

namespace {

using qeptest::CaptureSink;
using vlogger::AsyncLogger;
using vlogger::LogLevel;
using vlogger::LogThreadPool;
using vlogger::OverflowPolicy;

const vlogger::LogTags kPoolTags{"p"};

// A logger whose sink holds the worker on its first record (the banner) until Open().
struct HeldLogger {
    explicit HeldLogger(OverflowPolicy policy)
    {
        sink->Close();
        std::shared_ptr<vlogger::Sink> sinks[] = {sink};
        pool = std::make_shared<LogThreadPool>(LogThreadPool::kDefaultQueueSize, 1, [] {});
        pool_view = pool.get();
        logger = std::make_shared<AsyncLogger>(sinks, 1, std::move(pool), policy);
        EXPECT_TRUE(sink->WaitCalls(1));
    }
    std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
    std::shared_ptr<LogThreadPool> pool;
    LogThreadPool* pool_view = nullptr;
    std::shared_ptr<AsyncLogger> logger;
};

TEST(LogThreadPool, BlockingQueueHolds8192AndTheNextPosterWaits)
{
    HeldLogger h(OverflowPolicy::Block);
    auto fill = std::async(std::launch::async, [&] {
        for (int i = 0; i < 8192; ++i) h.logger->log(kPoolTags, LogLevel::Info, "m", 1, std::to_string(i));
    });
    ASSERT_EQ(fill.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(h.pool_view->queued(), 8192u);

    qeptest::BlockingCall extra([&] { h.logger->log(kPoolTags, LogLevel::Info, "m", 1, "8192"); });
    EXPECT_TRUE(extra.Blocked());
    h.sink->Open();
    EXPECT_TRUE(extra.Join());
    h.logger.reset();
    const auto r = h.sink->Records();
    ASSERT_EQ(r.size(), 8194u);
    for (size_t i = 1; i < r.size(); ++i) ASSERT_EQ(r[i].payload, std::to_string(i - 1));
}

TEST(LogThreadPool, OverwriteOldestDropsTheOldestAndCountsIt)
{
    HeldLogger h(OverflowPolicy::OverwriteOldest);
    auto fill = std::async(std::launch::async, [&] {
        for (int i = 0; i <= 8192; ++i) h.logger->log(kPoolTags, LogLevel::Info, "m", 1, std::to_string(i));
    });
    ASSERT_EQ(fill.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(h.pool_view->overrun_count(), 1u);
    EXPECT_EQ(h.pool_view->queued(), 8192u);
    h.sink->Open();
    h.logger.reset();
    const auto r = h.sink->Records();
    ASSERT_EQ(r.size(), 8193u);
    EXPECT_EQ(r[1].payload, "1");  // "0" was the oldest and gave way
    EXPECT_EQ(r.back().payload, "8192");
}

// The library's policy: a poster never waits; what the full queue cannot take is counted, and
// the sinks hear of the count just before the next record that was queued.
TEST(LogThreadPool, DropNewestRefusesWhatTheFullQueueCannotTakeAndTellsTheCountBeforeTheNextRecord)
{
    HeldLogger h(OverflowPolicy::DropNewest);
    for (int i = 0; i < 8192 + 3; ++i) h.logger->log(kPoolTags, LogLevel::Info, "m", 1, std::to_string(i));
    EXPECT_EQ(h.pool_view->overrun_count(), 3u);
    EXPECT_EQ(h.pool_view->queued(), 8192u);
    EXPECT_EQ(h.logger->unfinished(), 8193u);  // the banner in hand and the queue
    h.sink->Open();
    while (h.logger->unfinished() != 0) std::this_thread::yield();
    EXPECT_TRUE(h.sink->Dropped().empty());
    h.logger->log(kPoolTags, LogLevel::Info, "m", 1, "after");
    h.logger.reset();
    const auto r = h.sink->Records();
    ASSERT_EQ(r.size(), 8194u);
    for (size_t i = 1; i <= 8192; ++i) ASSERT_EQ(r[i].payload, std::to_string(i - 1));
    EXPECT_EQ(r.back().payload, "after");
    // Told after the banner and the 8192 queued records, before the next one.
    EXPECT_EQ(h.sink->Dropped(), (std::vector<std::pair<uint64_t, size_t>>{{3, 8193}}));
}

// The end of the logging carries what is still owed: the count of the last records dropped,
// which no later record carries, and a flush that found the queue full, which is done after the
// records queued before it and counts as no record.
TEST(LogThreadPool, TheEndCarriesTheLastDropCountAndAFlushThatFoundTheQueueFull)
{
    HeldLogger h(OverflowPolicy::DropNewest);
    for (int i = 0; i < 8192; ++i) h.logger->log(kPoolTags, LogLevel::Info, "m", 1, std::to_string(i));
    h.logger->flush();
    for (int i = 0; i < 3; ++i) h.logger->log(kPoolTags, LogLevel::Info, "m", 1, "dropped");
    EXPECT_EQ(h.pool_view->overrun_count(), 3u);
    h.sink->Open();
    h.logger.reset();
    EXPECT_EQ(h.sink->Records().size(), 8193u);
    EXPECT_EQ(h.sink->Flushes(), 1u);
    EXPECT_EQ(h.sink->Dropped(), (std::vector<std::pair<uint64_t, size_t>>{{3, 8193}}));
}

// A stop that runs out of time leaves the held worker running with what it uses (the logger is
// kept): once through, the worker writes what was queued before the stop, and nothing after.
TEST(LogThreadPool, AStopThatRunsOutOfTimeLeavesTheWorkerWhatItUses)
{
    HeldLogger h(OverflowPolicy::DropNewest);
    for (int i = 0; i < 10; ++i) h.logger->log(kPoolTags, LogLevel::Info, "m", 1, std::to_string(i));
    EXPECT_FALSE(h.logger->stop(std::chrono::milliseconds(20)));
    h.logger->log(kPoolTags, LogLevel::Info, "m", 1, "after the stop");
    h.sink->Open();
    while (h.logger->unfinished() != 0) std::this_thread::yield();
    const auto r = h.sink->Records();
    ASSERT_EQ(r.size(), 11u);
    EXPECT_EQ(r.back().payload, "9");
    h.logger.reset();
}

TEST(LogThreadPool, UnfinishedCountsEveryMessageUntilAWorkerHasWrittenAndFreedIt)
{
    HeldLogger h(OverflowPolicy::OverwriteOldest);
    EXPECT_EQ(h.logger->unfinished(), 1u);  // the banner, in the worker's hand
    for (int i = 0; i <= 8192; ++i) h.logger->log(kPoolTags, LogLevel::Info, "m", 1, std::to_string(i));
    EXPECT_EQ(h.pool_view->queued(), 8192u);
    EXPECT_EQ(h.logger->unfinished(), 8193u);  // the message that gave way no longer counts
    h.sink->Open();
    while (h.logger->unfinished() != 0) std::this_thread::yield();
    const auto r = h.sink->Records();  // all written by then
    ASSERT_EQ(r.size(), 8193u);
    EXPECT_EQ(r.back().payload, "8192");
}

TEST(LogThreadPool, WorkerCountIsClamped)
{
    const std::pair<size_t, size_t> pure[] = {{0, 1},       {1, 1},       {7, 7},
                                              {1000, 1000}, {1001, 1000}, {5000, 1000}};
    for (const auto& c : pure) EXPECT_EQ(LogThreadPool::ClampWorkerCount(c.first), c.second) << c.first;

    // The workers name themselves, so that only they are counted (a sanitizer adds threads).
    const std::pair<size_t, size_t> real[] = {{0, 1}, {3, 3}, {5000, 1000}};
    for (const auto& c : real) {
#ifdef QEPTEST_TSAN
        if (c.second > 100) continue;  // a thousand threads take a minute under ThreadSanitizer
#endif
        std::atomic<size_t> started{0};
        {
            LogThreadPool pool(16, c.first, [&] {
                pthread_setname_np(pthread_self(), "pool_probe");
                ++started;
            });
            EXPECT_EQ(pool.worker_count(), c.second);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (started.load() < c.second && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            EXPECT_EQ(qeptest::ThreadCountNamed("pool_probe"), static_cast<int>(c.second)) << c.first;
        }
        EXPECT_EQ(started.load(), c.second);
        EXPECT_EQ(qeptest::ThreadCountNamedSettlingTo("pool_probe", 0), 0);
    }
}

TEST(LogThreadPool, AnIdlePoolEndsPromptly)
{
    std::atomic<int> started{0};
    auto pool = std::make_unique<LogThreadPool>(4, 1, [&] { ++started; });
    while (started.load() == 0) std::this_thread::yield();
    // The worker waits with a 10 s time-out; teardown must not wait for it to run out.
    const auto t0 = std::chrono::steady_clock::now();
    pool.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(9));
}

}  // namespace
