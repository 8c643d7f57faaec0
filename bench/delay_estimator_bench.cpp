// Delay estimation: the delay each estimator type reports on a far-end talker echoed with a known
// delay, beside the delay metric of WebRTC's delay-agnostic echo canceller on the same input
// (printed first); then the cost of each type per 10 ms at 16 and 32 kHz.
#include <benchmark/benchmark.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "ave/dsp/speech/delay_estimator.h"
#include "ave/dsp/speech/speech_enhance.h"
#include "ave/framework/ave_log.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

// Installed as the log callback at the start of main, before any estimator exists, so that log
// messages are dropped and don't break up the printed table.
void Quiet(unsigned, const char*) {}

// Both signals are read at the same offset, with only the length of far bounding the loops, so
// near has to be at least as long.
struct Scene {
    Pcm far;
    Pcm near;
};

Scene MakeScene(int rate, double seconds, int delayMs)
{
    SpeechLikeOptions o;
    o.dbfs = -20.0;
    Scene s;
    s.far = SpeechLike(rate, seconds, o);
    // Delay in samples: 120 ms at 16000 Hz gives 120 * 16000 / 1000 = 1920.
    const size_t d = static_cast<size_t>(delayMs) * rate / 1000;
    Pcm echo(s.far.size(), 0);
    // Starting at d keeps the unsigned i - d from wrapping below zero. The first d samples stay
    // silent, and a delay longer than the signal would leave no echo at all.
    for (size_t i = d; i < s.far.size(); ++i) {
        echo[i] = static_cast<int16_t>(s.far[i - d] / 2);
    }
    s.near = Mix(echo, WhiteNoise(rate, seconds, -49.0, 11));
    return s;
}

// The value reported for the longest time over the second half of the run (-1: none).
int OursMs(int type, int rate, const Scene& sc)
{
    int32_t error = 0;
    SpeechEnhance* se = SpeechEnhance_Create(&error, type);
    SpeechEnhance_Init(se, rate, rate, rate, 1);
    const int block = rate / 100;
    Pcm out(block);
    std::map<int, int> counts;
    const size_t blocks = sc.far.size() / block;
    for (size_t b = 0; b < blocks; ++b) {
        // The far-end block goes in before the near-end block of the same 10 ms, so the reference
        // is already there when Process runs.
        SpeechEnhance_FarEnd(se, &sc.far[b * block], static_cast<int16_t>(block), 1, -2.0f);
        int32_t n = 0;
        int32_t ch = 0;
        SpeechEnhance_Process(se, &sc.near[b * block], static_cast<int16_t>(block), 1, out.data(), &n, &ch, 0,
                              0, 0, 1, 0);
        // Starts at -1 on each block, so a call that leaves it unset is not counted as a delay.
        int ms = -1;
        int second = 0;
        SpeechEnhance_GetDelay(se, &ms, &second, 0);
        // Skips the first half to leave the estimator time to settle: 16 s make 1600 blocks, and
        // counting starts at block 800.
        if (b >= blocks / 2 && ms >= 0) {
            counts[ms] += 1;
        }
    }
    SpeechEnhance_Free(se);
    int best = -1;
    int bestCount = 0;
    // The map runs in ascending order and the comparison is strict, so on a tie the smaller delay
    // wins: 120 and 124 ms with 400 blocks each give 120. With no counts, best stays -1.
    for (const auto& [ms, count] : counts) {
        if (count > bestCount) {
            best = ms;
            bestCount = count;
        }
    }
    return best;
}

// WebRTC's AEC with delay-agnostic estimation and a reported stream delay of 0: its delay metric
// (median, ms) after the run.
int WebRtcMs(int rate, const Scene& sc)
{
    webrtc::Config config;
    // Config takes ownership of the pointers passed to Set.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->echo_cancellation()->Enable(true);
    apm->echo_cancellation()->enable_delay_logging(true);
    const size_t block = static_cast<size_t>(rate / 100);
    webrtc::AudioFrame frame;
    int median = -1;
    int std = -1;
    for (size_t pos = 0; pos + block <= sc.far.size(); pos += block) {
        frame.sample_rate_hz_ = rate;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = block;
        std::memcpy(frame.data_, &sc.far[pos], block * sizeof(int16_t));
        apm->AnalyzeReverseStream(&frame);
        frame.sample_rate_hz_ = rate;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = block;
        std::memcpy(frame.data_, &sc.near[pos], block * sizeof(int16_t));
        // With echo cancellation enabled, the stream delay has to be set anew before each
        // ProcessStream call.
        apm->set_stream_delay_ms(0);
        apm->ProcessStream(&frame);
        // True once per second of audio: at 16 kHz a block is 160 samples, so at pos 0, 16000,
        // 32000 and so on. Each poll writes to the same variables, and only the value after the
        // final call is returned.
        if (pos % (block * 100) == 0) {
            apm->echo_cancellation()->GetDelayMetrics(&median, &std);
        }
    }
    apm->echo_cancellation()->GetDelayMetrics(&median, &std);
    return median;
}

void DelayTable()
{
    std::printf("Reported echo delay (ms) on a talker echoed at a known delay, 20 dB SNR, 16 s\n");
    std::printf("%6s %6s %8s %8s %8s %18s\n", "rate", "truth", "type 1", "type 2", "type 3", "WebRTC DA-AEC");
    for (int rate : {16000, 32000}) {
        for (int delayMs : {40, 120, 300}) {
            // One scene serves all four columns of a row. Each call builds its own estimator, so
            // the order in which the printf arguments are evaluated doesn't matter.
            const Scene sc = MakeScene(rate, 16.0, delayMs);
            std::printf("%6d %6d %8d %8d %8d %18d\n", rate, delayMs, OursMs(1, rate, sc), OursMs(2, rate, sc),
                        OursMs(3, rate, sc), WebRtcMs(rate, sc));
        }
    }
    std::printf("(WebRTC's figure is its delay-logging median with stream delay 0; -1: no report)\n\n");
}

// One container call of 10 ms with the far end fed: the estimator's cost (and the re-framing).
void BM_DelayEstimation(benchmark::State& state)
{
    const int type = static_cast<int>(state.range(0));
    const int rate = static_cast<int>(state.range(1));
    // Built before the timed loop, so signal synthesis stays out of the measured cost.
    const Scene sc = MakeScene(rate, 4.0, 120);
    int32_t error = 0;
    SpeechEnhance* se = SpeechEnhance_Create(&error, type);
    SpeechEnhance_Init(se, rate, rate, rate, 1);
    const int block = rate / 100;
    Pcm out(block);
    size_t pos = 0;
    for (auto _ : state) {
        SpeechEnhance_FarEnd(se, &sc.far[pos], static_cast<int16_t>(block), 1, -2.0f);
        int32_t n = 0;
        int32_t ch = 0;
        SpeechEnhance_Process(se, &sc.near[pos], static_cast<int16_t>(block), 1, out.data(), &n, &ch, 0, 0, 0,
                              1, 0);
        // Steps on only if another whole block fits, else wraps to the start: with 64000 samples
        // and blocks of 160, the last pos is 63840. Both signals wrap together, keeping their
        // alignment, while the estimator carries its state across the jump.
        pos = pos + 2 * block <= sc.far.size() ? pos + block : 0;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("type " + std::to_string(type) + ", per 10 ms");
    SpeechEnhance_Free(se);
}

}  // namespace

// Each pair is estimator type, then sampling rate, matching range(0) and range(1).
BENCHMARK(BM_DelayEstimation)
    ->Args({1, 16000})
    ->Args({2, 16000})
    ->Args({3, 16000})
    ->Args({1, 32000})
    ->Args({2, 32000})
    ->Args({3, 32000});

int main(int argc, char** argv)
{
    SetAveLogCallback(&Quiet);
    // Runs ahead of the benchmark library's flag handling, so the table is printed whatever filter
    // is given.
    DelayTable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
