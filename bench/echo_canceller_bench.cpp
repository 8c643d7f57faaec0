// Echo canceller beside speexdsp's MDF canceller (frame 64, tail 384) on the same signals: ERLE
// and cost of both, printed first; then the speech-enhancement container's cost per 10 ms with
// noise suppression only and with echo cancellation plus delay estimation, at 16 and 32 kHz.
#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "ave/dsp/speech/echo_canceller.h"
#include "ave/dsp/speech/speech_enhance.h"
#include "ave/framework/ave_log.h"
#include "tests/support/echo_path.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

void Quiet(unsigned, const char*) {}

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
    const Pcm floorNoise = WhiteNoise(rate, seconds, -70.0, 3);
    s.push_back(
        {"speech, 64-tap path", speech, Mix(Convolve(speech, RoomResponse(64, -6.0, 4)), floorNoise)});
    s.push_back(
        {"speech, 256-tap path", speech, Mix(Convolve(speech, RoomResponse(256, -6.0, 5)), floorNoise)});
    s.push_back(
        {"white noise, 256-tap path", white, Mix(Convolve(white, RoomResponse(256, -6.0, 6)), floorNoise)});
    return s;
}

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
    r.out.assign(sc.near.size(), 0);
    float o[64];
    float e[64];
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos + 64 <= sc.near.size(); pos += 64) {
        EchoCanceller_Process(ec, &sc.near[pos], &sc.far[pos], nullptr, o, e, 0, 1);
        for (int i = 0; i < 64; ++i) {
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
    SpeexEchoState* st = speex_echo_state_init(n, 6 * n);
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
    const int block = rate / 100;
    SpeechLikeOptions o;
    o.dbfs = -20.0;
    const Pcm far = SpeechLike(rate, 4.0, o);
    const Pcm near = Mix(Convolve(far, RoomResponse(64, -6.0, 4)), WhiteNoise(rate, 4.0, -50.0, 5));
    Pcm out(block);
    size_t pos = 0;
    for (auto _ : state) {
        if (aec) {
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

}  // namespace

BENCHMARK(BM_EchoCanceller)->Arg(16000)->Arg(32000);
BENCHMARK(BM_SpeexEcho)->Arg(16000)->Arg(32000);
BENCHMARK(BM_SpeechEnhance)->Args({16000, 0})->Args({16000, 1})->Args({32000, 0})->Args({32000, 1});

int main(int argc, char** argv)
{
    SetAveLogCallback(&Quiet);
    ErleTable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
