// The ADTS frame reader's cost on a crafted file against a plain one: 4 MiB of a voice
// message's frames, every other one stretched to the largest length behind its audio by a chain
// of 7-byte headers (each sync in it starts a chain that runs to just past the frame's end, or
// one that closes at the frame's end) or by zeros, opened and read to the end through the
// demuxer and decoded to 16 kHz mono as a decode does (the audio of each stretched frame decodes,
// the bytes behind it do not). The main prints the CPU times and their ratios; a walk linear in
// the bytes and a decoder that finds each frame's audio quickly keep the ratios to a few.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "ave/framework/ave_log.h"
#include "bench/cpu_time_reporter.h"
#include "bench/pipeline_decode.h"
#include "tests/support/wav.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"

namespace {

constexpr size_t kBytes = 4u << 20;

void Quiet(unsigned, const char*) {}

struct Files {
    qeptest::TempDir dir;
    std::string chained = dir.File("chained.aac");
    std::string closing = dir.File("closing.aac");
    std::string plain = dir.File("plain.aac");
    Files()
    {
        const std::string voice = dir.File("voice.aac");
        qeptest::SpeechLikeOptions opt;
        qeptest::EncodeWithFfmpeg(qeptest::SpeechLike(16000, 10.0, opt), 16000, 1,
                                  "-c:a aac -b:a 24k -f adts", voice);
        const std::vector<uint8_t> frames = qeptest::ReadFileBytes(voice);
        qeptest::WriteFileBytes(chained, qeptest::LargestAdtsFrames(frames, kBytes, true, 2));
        qeptest::WriteFileBytes(closing, qeptest::LargestAdtsFrames(frames, kBytes, true, 2, true));
        qeptest::WriteFileBytes(plain, qeptest::LargestAdtsFrames(frames, kBytes, false, 2));
    }
};

Files& TheFiles()
{
    static Files files;
    return files;
}

void BM_AdtsDecode4MiB(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    av_log_set_level(AV_LOG_QUIET);
    const int64_t kind = state.range(0);
    const std::string& path = kind == 2   ? TheFiles().closing
                              : kind == 1 ? TheFiles().chained
                                          : TheFiles().plain;
    state.SetLabel(kind == 2 ? "chain closing at the end" : kind == 1 ? "chained payload" : "plain payload");
    qepbench::PipelineDecode decoded;
    for (auto _ : state) decoded = qepbench::DecodeThroughPipeline(path);
    state.counters["headers_parsed"] = static_cast<double>(decoded.headers);
    state.counters["headers_per_kib"] = static_cast<double>(decoded.headers) / (kBytes / 1024.0);
    state.counters["decoded_s"] = decoded.seconds;
}
BENCHMARK(BM_AdtsDecode4MiB)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double plain = reporter.times["BM_AdtsDecode4MiB/0/iterations:3"];
    const double chained = reporter.times["BM_AdtsDecode4MiB/1/iterations:3"];
    const double closing = reporter.times["BM_AdtsDecode4MiB/2/iterations:3"];
    std::printf(
        "4 MiB decode CPU: plain %.3f s, chained %.3f s (ratio %.2f), closing at the end %.3f s (ratio "
        "%.2f)\n",
        plain / 1000.0, chained / 1000.0, plain > 0 ? chained / plain : 0.0, closing / 1000.0,
        plain > 0 ? closing / plain : 0.0);
    benchmark::Shutdown();
    return 0;
}
