// Cost per 10 ms of stereo audio of the time scaler (48 kHz, speed 80, the monitor's settings),
// the room reverb (44.1 kHz, its highest rate) and the effect reverb (48 kHz, defaults).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ave/dsp/effects/effect_reverb.h"
#include "ave/dsp/effects/room_reverb.h"
#include "ave/dsp/effects/time_scaler.h"

namespace {

// Times three effects on a synthetic stereo voice, with the same samples in both channels. Each
// benchmark sets up its effect once and then feeds it consecutive blocks, so state built up in one
// iteration carries into the next. The tone sums five harmonics weighted 1/k, which stay below
// 2.29 together, so the factor 6000 keeps samples under 13,800 and the 16-bit cast cannot
// overflow.
std::vector<int16_t> Voice(int rate, int channels, int seconds)
{
    std::vector<int16_t> x(static_cast<size_t>(rate) * channels * seconds);
    for (size_t i = 0; i < x.size() / channels; ++i) {
        double v = 0;
        for (int k = 1; k <= 5; ++k) v += std::sin(2 * M_PI * 180.0 * k * i / rate) / k;
        for (int c = 0; c < channels; ++c) x[i * channels + c] = static_cast<int16_t>(6000 * v);
    }
    return x;
}

// One iteration is one 20 ms block (the scaler's unit); the label gives the per-10 ms cost.
void BM_TimeScalerStereo48k(benchmark::State& state)
{
    TimeScaler* h = nullptr;
    TimeScaler_Create(&h);
    TimeScaler_Init(h, 48000, 2);
    TimeScaler_SetDecimation(h, 6, 2);
    TimeScaler_SetSearchParams(h, 10, 4, 0.5f);
    TimeScaler_SetSpeed(h, 80);
    const std::vector<int16_t> in = Voice(48000, 2, 2);
    std::vector<int16_t> out(1920 + 1000);
    size_t pos = 0;
    for (auto _ : state) {
        uint16_t produced = 0;
        TimeScaler_Process(h, in.data() + pos, 1920, 1920, out.data(), &produced);
        benchmark::DoNotOptimize(produced);
        // The input holds 192,000 values, so the modulus is 190,080, or 99 blocks: the position
        // returns to 0 before a read could pass the end.
        pos = (pos + 1920) % (in.size() - 1920);
    }
    // Two 10 ms units per iteration; the inverted rate turns units per second into seconds per
    // unit.
    state.counters["per10ms"] = benchmark::Counter(2.0 * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    TimeScaler_Free(&h);
}
BENCHMARK(BM_TimeScalerStereo48k);

void BM_RoomReverbStereo44k(benchmark::State& state)
{
    RoomReverb rv{};
    RoomReverb_Setup(&rv);
    RoomReverb_Init(&rv, 44100);
    const std::vector<int16_t> in = Voice(44100, 2, 1);
    std::vector<int16_t> frame(882);
    size_t pos = 0;
    for (auto _ : state) {
        // The reverb gets a single buffer and works in place, so a fresh copy keeps it from being
        // fed its own output.
        std::copy(in.begin() + pos, in.begin() + pos + 882, frame.begin());
        RoomReverb_Process(&rv, frame.data(), 882, 2);
        benchmark::DoNotOptimize(frame.data());
        pos = (pos + 882) % (in.size() - 882);
    }
    state.SetLabel("per 10 ms frame");
    RoomReverb_Free(&rv, &rv.blocks[0]);
    RoomReverb_Free(&rv, &rv.blocks[1]);
}
BENCHMARK(BM_RoomReverbStereo44k);

void BM_EffectReverbStereo48k(benchmark::State& state)
{
    VAV::EffectReverb rv;
    rv.Init(48000);
    const std::vector<int16_t> in = Voice(48000, 2, 1);
    std::vector<int16_t> frame(960);
    size_t pos = 0;
    for (auto _ : state) {
        // 960 values are 480 stereo frames, 10 ms at 48 kHz. Output goes to a separate buffer, so
        // the input needs no copy here.
        rv.Process(in.data() + pos, 960, 2, frame.data());
        benchmark::DoNotOptimize(frame.data());
        pos = (pos + 960) % (in.size() - 960);
    }
    state.SetLabel("per 10 ms frame");
}
BENCHMARK(BM_EffectReverbStereo48k);

}  // namespace
