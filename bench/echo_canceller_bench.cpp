// Echo canceller beside speexdsp's MDF canceller (frame 64, tail 384) on the same signals: ERLE
// and cost of both, printed first; then the speech-enhancement container's cost per 10 ms with
// noise suppression only and with echo cancellation plus delay estimation, at 16 and 32 kHz,
// the latter next to WebRTC's delay-agnostic AEC with noise suppression on the same signals in
// the same process, and the ratio of the two.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ave/dsp/speech/echo_canceller.h"
#include "ave/dsp/speech/speech_enhance.h"
#include "ave/framework/ave_log.h"
#include "bench/cpu_time_reporter.h"
#include "tests/support/echo_path.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

// Drops every message it is given; main installs it before ErleTable runs, so log output handed to
// this callback does not land between the printed rows.
void Quiet(unsigned, const char*) {}

// The near end holds only echo plus a noise floor, with no local talker, so whatever level remains
// after cancelling counts against the canceller. The run loops check only near.size() while
// indexing both signals, so far must be at least as long as near.
struct Scene {
    const char* name;
    Pcm far;
    Pcm near;
};

std::vector<Scene> Scenes(int rate)
{
    std::vector<Scene> s;
    const double seconds = 10.0;
    SpeechLikeOptions o;
    o.dbfs = -20.0;
    const Pcm speech = SpeechLike(rate, seconds, o);
    const Pcm white = WhiteNoise(rate, seconds, -20.0, 2);
    // This noise is independent of the far end, so no echo filter can predict it; it limits how
    // much reduction can be measured.
    const Pcm floorNoise = WhiteNoise(rate, seconds, -70.0, 3);
    s.push_back(
        {"speech, 64-tap path", speech, Mix(Convolve(speech, RoomResponse(64, -6.0, 4)), floorNoise)});
    // A 256-tap path spans four blocks of 64, so the echo needs several of the six filter
    // partitions, while the 64-tap path above spans just one.
    s.push_back(
        {"speech, 256-tap path", speech, Mix(Convolve(speech, RoomResponse(256, -6.0, 5)), floorNoise)});
    s.push_back(
        {"white noise, 256-tap path", white, Mix(Convolve(white, RoomResponse(256, -6.0, 6)), floorNoise)});
    return s;
}

// The time covers the processing loop alone; creating the canceller and allocating the output
// happen before the clock starts.
struct Outcome {
    Pcm out;
    double seconds = 0.0;
};

Outcome RunOurs(const Scene& sc, int rate)
{
    EchoCanceller* ec = nullptr;
    EchoCanceller_Create(&ec);
    EchoCanceller_Init(ec, 64, 6, rate);
    EchoCanceller_SetRoute(ec, 1, 0);
    Outcome r;
    // The loop handles whole blocks only, so a remainder shorter than 64 samples would stay zero
    // here. Ten seconds at 16000 Hz is 160000 samples, exactly 2500 blocks.
    r.out.assign(sc.near.size(), 0);
    float o[64];
    float e[64];
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos + 64 <= sc.near.size(); pos += 64) {
        EchoCanceller_Process(ec, &sc.near[pos], &sc.far[pos], nullptr, o, e, 0, 1);
        for (int i = 0; i < 64; ++i) {
            // Clamping has to come first, because converting a float outside the int16_t range is
            // undefined. The cast then drops the fraction. This conversion runs inside the timed
            // loop, so its cost is charged to our side, while speexdsp writes 16-bit samples
            // directly.
            r.out[pos + i] = static_cast<int16_t>(std::clamp(o[i], -32768.0f, 32767.0f));
        }
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EchoCanceller_Free(&ec);
    return r;
}

Outcome RunSpeex(const Scene& sc, int rate)
{
    SpeexEchoState* st = speex_echo_state_init(64, 384);
    int r0 = rate;
    // speexdsp assumes 8000 Hz until told otherwise. The control call takes a non-const pointer,
    // hence the local copy of the rate.
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, &r0);
    Outcome r;
    r.out.assign(sc.near.size(), 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos + 64 <= sc.near.size(); pos += 64) {
        speex_echo_cancellation(st, &sc.near[pos], &sc.far[pos], &r.out[pos]);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    speex_echo_state_destroy(st);
    return r;
}

void ErleTable()
{
    const int rate = 16000;
    std::printf(
        "Echo cancellation at %d Hz, far end aligned, frame 64, 6 x 64 = 384 taps (speexdsp tail 384)\n",
        rate);
    std::printf("%-28s %14s %14s %14s %14s %12s\n", "scene", "ours 1-3 s", "ours 3-10 s", "speex 1-3 s",
                "speex 3-10 s", "cost ratio");
    for (const Scene& sc : Scenes(rate)) {
        const Outcome a = RunOurs(sc, rate);
        const Outcome b = RunSpeex(sc, rate);
        // Level of the near end minus level of the output over the same window: -26 dBFS in and
        // -56 dBFS out give 30 dB. With from = 1 and to = 3 at 16000 Hz the window is samples
        // 16000 to 48000. The first second is in neither column, so initial adaptation is not
        // scored.
        auto erle = [&](const Pcm& out, double from, double to) {
            return RmsDbfs(sc.near, static_cast<size_t>(from * rate), static_cast<size_t>(to * rate)) -
                   RmsDbfs(out, static_cast<size_t>(from * rate), static_cast<size_t>(to * rate));
        };
        std::printf("%-28s %11.1f dB %11.1f dB %11.1f dB %11.1f dB %11.2fx\n", sc.name, erle(a.out, 1, 3),
                    erle(a.out, 3, 10), erle(b.out, 1, 3), erle(b.out, 3, 10), a.seconds / b.seconds);
    }
    std::printf("(cost ratio: our time / speexdsp time for the same 10 s; below 1 is faster)\n\n");
}

void BM_EchoCanceller(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    // Both block sizes last 4 ms (64 / 16000 and 128 / 32000), so the times per block at the two
    // rates cover equal stretches of audio. The arrays o and e below are sized for the larger
    // block.
    const int n = rate == 32000 ? 128 : 64;
    EchoCanceller* ec = nullptr;
    EchoCanceller_Create(&ec);
    EchoCanceller_Init(ec, n, 6, rate);
    const Pcm far = WhiteNoise(rate, 2.0, -20.0, 2);
    const Pcm near = Convolve(far, RoomResponse(n, -6.0, 4));
    float o[128];
    float e[128];
    size_t pos = 0;
    for (auto _ : state) {
        EchoCanceller_Process(ec, &near[pos], &far[pos], nullptr, o, e, 0, 1);
        // Advances only if the whole next block fits, else starts over. With 32000 samples and n =
        // 64, position 31936 is the last one used, since 31936 + 128 exceeds 32000. The canceller
        // keeps its adapted state across the jump.
        pos = pos + 2 * n <= near.size() ? pos + n : 0;
        benchmark::DoNotOptimize(o);
    }
    state.SetLabel("per block of " + std::to_string(n));
    EchoCanceller_Free(&ec);
}

void BM_SpeexEcho(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const int n = rate == 32000 ? 128 : 64;
    // The tail grows with the block, 384 samples at 16 kHz and 768 at 32 kHz, which matches the
    // six blocks given to EchoCanceller_Init in BM_EchoCanceller.
    SpeexEchoState* st = speex_echo_state_init(n, 6 * n);
    // The cast is harmless for a set request, which only reads the value; a get request would
    // write through the pointer to a const object.
    speex_echo_ctl(st, SPEEX_ECHO_SET_SAMPLING_RATE, const_cast<int*>(&rate));
    const Pcm far = WhiteNoise(rate, 2.0, -20.0, 2);
    const Pcm near = Convolve(far, RoomResponse(n, -6.0, 4));
    Pcm out(n);
    size_t pos = 0;
    for (auto _ : state) {
        speex_echo_cancellation(st, &near[pos], &far[pos], out.data());
        pos = pos + 2 * n <= near.size() ? pos + n : 0;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel("per block of " + std::to_string(n));
    speex_echo_state_destroy(st);
}

// The container per 10 ms: range(1) 0 = noise suppression only, 1 = echo cancellation and delay
// estimation (with the far end fed at the container's rate) plus the residual-echo stage.
void BM_SpeechEnhance(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const bool aec = state.range(1) != 0;
    int32_t error = 0;
    SpeechEnhance* se = SpeechEnhance_Create(&error, 3);
    SpeechEnhance_Init(se, rate, rate, rate, 1);
    SpeechEnhance_SetNsMode(se, 1);
    SpeechEnhance_SetAudioRoute(se, 1, 0);
    // 10 ms is 160 samples at 16 kHz and 320 at 32 kHz, which fits the int16_t casts below. The
    // output buffer holds exactly one block, which relies on the same rate being passed for all
    // three rate arguments of SpeechEnhance_Init.
    const int block = rate / 100;
    SpeechLikeOptions o;
    o.dbfs = -20.0;
    const Pcm far = SpeechLike(rate, 4.0, o);
    const Pcm near = Mix(Convolve(far, RoomResponse(64, -6.0, 4)), WhiteNoise(rate, 4.0, -50.0, 5));
    Pcm out(block);
    size_t pos = 0;
    for (auto _ : state) {
        if (aec) {
            // The far end of a 10 ms slot goes in before the near end of that slot, and both use
            // the same pos, so the echo keeps a fixed alignment to its source. The NS-only variant
            // skips this call, so its time excludes far-end handling.
            SpeechEnhance_FarEnd(se, &far[pos], static_cast<int16_t>(block), 1, -2.0f);
        }
        int32_t n = 0;
        int32_t ch = 0;
        SpeechEnhance_Process(se, &near[pos], static_cast<int16_t>(block), 1, out.data(), &n, &ch,
                              aec ? 1 : 0, 1, 0, aec ? 1 : 0, 0);
        pos = pos + 2 * block <= near.size() ? pos + block : 0;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(aec ? "per 10 ms, AEC + delay estimation + NS" : "per 10 ms, NS only");
    SpeechEnhance_Free(se);
}

// The peer of the container's echo path: WebRTC's AEC, delay-agnostic (its own delay estimation,
// stream delay reported as 0), with noise suppression, on the signals of BM_SpeechEnhance.
void BM_WebRtcAecNs(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    webrtc::Config config;
    // The Config takes ownership of the object, so there is no matching delete.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    const size_t block = static_cast<size_t>(rate / 100);
    SpeechLikeOptions o;
    o.dbfs = -20.0;
    // These signals repeat the arguments used in BM_SpeechEnhance. Change both places together, or
    // the ratio printed by main compares different audio.
    const Pcm far = SpeechLike(rate, 4.0, o);
    const Pcm near = Mix(Convolve(far, RoomResponse(64, -6.0, 4)), WhiteNoise(rate, 4.0, -50.0, 5));
    webrtc::AudioFrame frame;
    size_t pos = 0;
    for (auto _ : state) {
        frame.sample_rate_hz_ = rate;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = block;
        std::memcpy(frame.data_, &far[pos], block * sizeof(int16_t));
        apm->AnalyzeReverseStream(&frame);
        // One frame object serves both directions, and ProcessStream overwrites its samples with
        // the processed output. The format fields and data are therefore filled in again before
        // each of the two calls.
        frame.sample_rate_hz_ = rate;
        frame.num_channels_ = 1;
        frame.samples_per_channel_ = block;
        std::memcpy(frame.data_, &near[pos], block * sizeof(int16_t));
        // Needed before every ProcessStream while echo cancellation is enabled, even in
        // delay-agnostic mode: the module forgets the value after each call and reports an error
        // if it is not set again.
        apm->set_stream_delay_ms(0);
        apm->ProcessStream(&frame);
        pos = pos + 2 * block <= near.size() ? pos + block : 0;
        benchmark::DoNotOptimize(frame.data_);
    }
    state.SetLabel("per 10 ms, WebRTC delay-agnostic AEC + NS");
}

}  // namespace

BENCHMARK(BM_EchoCanceller)->Arg(16000)->Arg(32000);
BENCHMARK(BM_SpeexEcho)->Arg(16000)->Arg(32000);
// The arguments become part of the run's name, so {16000, 1} is reported as
// BM_SpeechEnhance/16000/1. main looks results up by these names, so renaming the function or
// reordering the arguments breaks the lookup there.
BENCHMARK(BM_SpeechEnhance)->Args({16000, 0})->Args({16000, 1})->Args({32000, 0})->Args({32000, 1});
BENCHMARK(BM_WebRtcAecNs)->Arg(16000)->Arg(32000);

int main(int argc, char** argv)
{
    SetAveLogCallback(&Quiet);
    // Runs before the benchmark flags are parsed, so the table is printed whatever filter is given
    // on the command line.
    ErleTable();
    benchmark::Initialize(&argc, argv);
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* rate : {"16000", "32000"}) {
        const double ours = reporter.times[std::string("BM_SpeechEnhance/") + rate + "/1"];
        const double peer = reporter.times[std::string("BM_WebRtcAecNs/") + rate];
        // Guards the division and leaves the line out when either time is zero. As an example, 30
        // for ours and 40 for the peer print 0.75, meaning the container is cheaper.
        if (ours > 0 && peer > 0) {
            std::printf(
                "cost ratio container (AEC + delay estimation + NS)/WebRTC DA-AEC + NS at %s Hz: %.2f\n",
                rate, ours / peer);
        }
    }
    benchmark::Shutdown();
    return 0;
}
