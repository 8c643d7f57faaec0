// Decode speed of a 60 s voice message, as times real time: our demuxer, reader and decoders
// (the decode channel's pipeline without its pacing) to 16 kHz mono PCM, beside the ffmpeg
// command decoding the same file to the same format (`ffmpeg -i F -f s16le -ac 1 -ar 16000`),
// in alternating rounds of one run. "ffmpeg_rtime" is ffmpeg's own -benchmark figure (decode
// loop only); "ffmpeg_wall" includes starting the process. "ratio" is our time over ffmpeg's
// rtime (below 1: we are faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "ave/framework/ave_log.h"
#include "bench/pipeline_decode.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace {

constexpr double kSeconds = 60.0;

void Quiet(unsigned, const char*) {}

// Runs the ffmpeg command; returns its own decode-loop seconds (-benchmark rtime), 0 on failure.
double DecodeFfmpeg(const std::string& path)
{
    const std::string cmd = "ffmpeg -nostdin -hide_banner -benchmark -i '" + path +
                            "' -f s16le -ac 1 -ar 16000 -y /dev/null 2>&1 </dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    char line[512];
    double rtime = 0;
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        const char* at = std::strstr(line, "rtime=");
        if (at != nullptr) rtime = std::atof(at + 6);
    }
    return pclose(p) == 0 ? rtime : 0;
}

struct Files {
    qeptest::TempDir dir;
    std::string m4a;
    std::string mp3;
    Files()
    {
        qeptest::SpeechLikeOptions opt;
        const auto voice = qeptest::SpeechLike(44100, kSeconds, opt);
        m4a = dir.File("voice.m4a");
        mp3 = dir.File("voice.mp3");
        qeptest::EncodeWithFfmpeg(voice, 44100, 1, "-c:a aac -b:a 48k", m4a);
        const auto voice16 = qeptest::SpeechLike(16000, kSeconds, opt);
        qeptest::EncodeWithFfmpeg(voice16, 16000, 1, "-c:a libmp3lame -b:a 48k", mp3);
    }
};

Files& TheFiles()
{
    static Files files;
    return files;
}

void BM_Decode60s(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    av_log_set_level(AV_LOG_QUIET);
    const std::string& path = state.range(0) == 0 ? TheFiles().m4a : TheFiles().mp3;
    state.SetLabel(state.range(0) == 0 ? "m4a AAC-LC 44.1 kHz mono" : "mp3 16 kHz mono 48 kbit/s");
    double ours = 0, ffRtime = 0, ffWall = 0, produced = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        produced = qepbench::DecodeThroughPipeline(path).seconds;
        const auto t1 = std::chrono::steady_clock::now();
        const double rtime = DecodeFfmpeg(path);
        const auto t2 = std::chrono::steady_clock::now();
        const double mine = std::chrono::duration<double>(t1 - t0).count();
        ours += mine;
        ffRtime += rtime;
        ffWall += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(mine);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_x_realtime"] = kSeconds / (ours / n);
    state.counters["ffmpeg_x_realtime"] = ffRtime > 0 ? kSeconds / (ffRtime / n) : 0;
    state.counters["ffmpeg_wall_x_realtime"] = kSeconds / (ffWall / n);
    state.counters["ratio"] = ffRtime > 0 ? ours / ffRtime : 0;
    state.counters["decoded_s"] = produced;
}
BENCHMARK(BM_Decode60s)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
