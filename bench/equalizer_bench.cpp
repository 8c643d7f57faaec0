// Cost per 10 ms of the voice-shaping effects: the partitioned convolver (2048 taps, 128-sample
// blocks, 480 samples' worth of blocks), the graphic equaliser at 48 kHz mono and stereo with one
// band raised, one filter design, and the harmonic enhancer at 32 kHz (its highest rate; it has
// no 48 kHz mode) with its presence equaliser on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "ave/dsp/effects/equalizer.h"
#include "ave/dsp/effects/fft_convolver.h"
#include "ave/dsp/effects/harmonic_enhancer.h"
#include "tests/support/signals.h"

namespace {

void BM_FftConvolver2048Taps10ms(benchmark::State& state)
{
    FftConvolver conv;
    FftConvolver_Create(&conv, nullptr, 0, 128, 1);
    std::vector<float> h(2048);
    for (size_t i = 0; i < h.size(); ++i) h[i] = 1.0f / static_cast<float>(i + 1);
    FftConvolver_LoadFilter(&conv, h.data(), 2048, 128, 1);
    const qeptest::Pcm noise = qeptest::WhiteNoise(48000, 1.0, -20.0, 1);
    std::vector<float> x(noise.begin(), noise.end());
    std::vector<float> y(128);
    size_t pos = 0;
    for (auto _ : state) {
        // 480 samples per 10 ms = 3.75 blocks of 128; count whole blocks and scale below.
        for (int b = 0; b < 4; ++b) {
            FftConvolver_TransformBlock(&conv, x.data() + pos);
            FftConvolver_Accumulate(&conv);
            FftConvolver_OutputBlock(&conv, y.data());
            benchmark::DoNotOptimize(y.data());
            pos = (pos + 128) % (x.size() - 128);
        }
    }
    state.counters["blocks_per_10ms"] = 3.75;
    state.SetLabel("4 blocks of 128 per iteration (3.75 make 10 ms at 48 kHz)");
    FftConvolver_Destroy(&conv);
}
BENCHMARK(BM_FftConvolver2048Taps10ms);

void BM_Equalizer48k(benchmark::State& state)
{
    const int channels = static_cast<int>(state.range(0));
    Equalizer eq;
    eq.SetBandGain(15, 30, 6.0f);
    eq.Init(channels, 48000.0f);
    const qeptest::Pcm noise = qeptest::WhiteNoise(48000, 1.0, -20.0, 2);
    std::vector<int16_t> frame(480 * channels);
    size_t pos = 0;
    for (auto _ : state) {
        for (int c = 0; c < channels; ++c) std::copy_n(noise.begin() + pos, 480, frame.begin() + c * 480);
        benchmark::DoNotOptimize(eq.Process(frame.data(), frame.data(), 480));
        pos = (pos + 480) % (noise.size() - 480);
    }
    state.SetLabel("ns per 10 ms frame (incl. copy-in)");
}
BENCHMARK(BM_Equalizer48k)->Arg(1)->Arg(2);

void BM_EqualizerFilterDesign48k(benchmark::State& state)
{
    Equalizer eq;
    eq.Init(1, 48000.0f);
    float gain = 6.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(eq.SetBandGain(15, 30, gain));
        gain = gain > 5.5f ? 5.0f : 6.0f;  // a real change each time
    }
    state.SetLabel("one 2048-tap design and staging load");
}
BENCHMARK(BM_EqualizerFilterDesign48k)->Unit(benchmark::kMicrosecond);

void BM_HarmonicEnhancer32k(benchmark::State& state)
{
    const int mode = static_cast<int>(state.range(0));
    auto enhancer = std::make_unique<HarmonicEnhancer>();
    HarmonicEnhancer_Setup(enhancer.get());
    HarmonicEnhancer_Init(enhancer.get(), 32000, 1);
    SetHarmonicEnhanceEQMode(enhancer.get(), mode);
    const qeptest::Pcm voice = qeptest::SpeechLike(32000, 2.0);
    std::vector<int16_t> frame(320);
    size_t pos = 0;
    for (auto _ : state) {
        std::copy_n(voice.begin() + pos, 320, frame.begin());
        benchmark::DoNotOptimize(HarmonicEnhancer_Process(enhancer.get(), frame.data(), 320, frame.data()));
        pos = (pos + 320) % (voice.size() - 320);
    }
    state.SetLabel(mode == 0 ? "ns per 10 ms, equaliser off" : "ns per 10 ms, presence equaliser on");
    HarmonicEnhancer_Teardown(enhancer.get());
}
BENCHMARK(BM_HarmonicEnhancer32k)->Arg(0)->Arg(10);

}  // namespace
