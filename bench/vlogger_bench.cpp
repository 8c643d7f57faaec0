// Throughput of the asynchronous logger into the rotating scrambled file, and what a log
// call costs the calling thread.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "tests/support/wav.h"
#include "vlogger/src/async_logger.h"
#include "vlogger/src/log_format.h"
#include "vlogger/src/logger_factory.h"
#include "vlogger/src/scramble_key.h"

namespace {

using vlogger::LogLevel;

const vlogger::LogTags& Tags()
{
    static const vlogger::LogTags tags = MakeLogTags("api");
    return tags;
}

// Lines per second from the first call until the last line is in the file.
void BM_AsyncLoggerIntoScrambledFile(benchmark::State& state)
{
    qeptest::TempDir dir;
    constexpr int kLines = 10000;
    const std::string text =
        "qep_audio_start_record, path: /data/storage/el2/base/files/voice_0001.m4a, max: 60000";
    for (auto _ : state) {
        auto sink =
            CreateRotatingFileSink(dir.File("qepaudiolog.txt"), 10485760, 3, vlogger::kLogScrambleKey, 0);
        std::shared_ptr<vlogger::Sink> sinks[] = {sink};
        sink.reset();
        auto logger = CreateAsyncLogger(sinks, 1);
        sinks[0].reset();
        logger->set_level(LogLevel::Debug);
        logger->set_flush_level(static_cast<LogLevel>(state.range(0)));
        for (int i = 0; i < kLines; ++i) logger->log(Tags(), LogLevel::Info, "impl", 120, text);
        logger.reset();  // drains
    }
    state.SetItemsProcessed(state.iterations() * kLines);
    state.SetLabel(state.range(0) == 0 ? "flush every line" : "no flush");
}
BENCHMARK(BM_AsyncLoggerIntoScrambledFile)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The calling thread's share: build and queue one record. The worker drops it, and a full
// queue drops its oldest message instead of blocking, so the queue never paces the caller.
void BM_CallerCostPerLine(benchmark::State& state)
{
    std::shared_ptr<vlogger::Sink> sinks[] = {CreateMsvcSink()};
    auto pool = std::make_shared<vlogger::LogThreadPool>(vlogger::LogThreadPool::kDefaultQueueSize, 1, [] {});
    auto logger = std::make_shared<vlogger::AsyncLogger>(sinks, 1, std::move(pool),
                                                         vlogger::OverflowPolicy::OverwriteOldest);
    logger->set_level(LogLevel::Debug);
    const std::string text(static_cast<size_t>(state.range(0)), 'x');
    for (auto _ : state) logger->log(Tags(), LogLevel::Info, "impl", 120, text);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallerCostPerLine)->Arg(80)->Arg(400);

// The worker's share of one line: format, scramble and write it into the current file, after
// one fstat of it (its size, grown by other processes writing the folder too) and, once a
// second, a look-up of its name (rotated away by another process?). Files of 1 MiB, so that
// rotations, which take the folder's lock, are part of the cost as they are of the log's.
// About 4.5-5 us of CPU per line on the shared build machine under load, the same as before
// processes rotated in turn (best of 5 runs: 4.54 us against 4.53 us).
void BM_RotatingSinkWriteLine(benchmark::State& state)
{
    qeptest::TempDir dir;
    auto sink = CreateRotatingFileSink(dir.File("qepaudiolog.txt"), 1 << 20, 3, vlogger::kLogScrambleKey, 0);
    sink->set_head_info("KWT Full Version: bench");
    const std::string text =
        "qep_audio_start_record, path: /data/storage/el2/base/files/voice_0001.m4a, max: 60000";
    vlogger::LogMsg msg;
    msg.level = LogLevel::Info;
    msg.tags = Tags();
    msg.module = "impl";
    msg.source_line = 120;
    msg.payload = text;
    for (auto _ : state) {
        msg.time_us = vlogger::WallClockMicros();
        msg.steady_ns = vlogger::SteadyClockNanos();
        sink->log(msg);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RotatingSinkWriteLine);

// A call the level drops.
void BM_FilteredCall(benchmark::State& state)
{
    auto logger = CreateAsyncLogger(nullptr, 0);
    logger->set_level(LogLevel::Error);
    const std::string text(80, 'x');
    for (auto _ : state) logger->log(Tags(), LogLevel::Info, "impl", 120, text);
}
BENCHMARK(BM_FilteredCall);

}  // namespace
