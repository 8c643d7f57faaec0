// Cost per 10 ms mono frame of the spatial effects: virtual stereo at 48 kHz (its largest
// block, N = 1024) and the 3D panner at 44.1 kHz (its own rate) and at 48 kHz (with both
// conversions), fixed and sweeping. One iteration is one 10 ms frame.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ave/dsp/effects/stereo3d.h"
#include "ave/dsp/effects/virtual_stereo.h"

namespace {

std::vector<int16_t> Voice(int rate, int seconds)
{
    std::vector<int16_t> x(static_cast<size_t>(rate) * seconds);
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0;
        for (int k = 1; k <= 5; ++k) v += std::sin(2 * M_PI * 180.0 * k * i / rate) / k;
        x[i] = static_cast<int16_t>(6000 * v);
    }
    return x;
}

template <typename Effect>
void RunFrames(benchmark::State& state, Effect& effect, int rate)
{
    const int frame = rate / 100;
    const std::vector<int16_t> in = Voice(rate, 1);
    std::vector<int16_t> buf(2 * static_cast<size_t>(frame));
    size_t pos = 0;
    for (auto _ : state) {
        std::copy(in.begin() + pos, in.begin() + pos + frame, buf.begin());
        int32_t outSamples = 0, channels = 1;
        effect.Process(buf.data(), frame, buf.data(), outSamples, channels);
        benchmark::DoNotOptimize(buf.data());
        pos = (pos + frame) % (in.size() - frame);
    }
    state.counters["realtime_x"] = benchmark::Counter(0.01 * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_VirtualStereoMono48k(benchmark::State& state)
{
    VirtualStereo vs;
    vs.Create();
    vs.Init(48000);
    vs.SetEnabled(true);
    RunFrames(state, vs, 48000);
}
BENCHMARK(BM_VirtualStereoMono48k);

void BM_VirtualStereoMono16k(benchmark::State& state)
{
    VirtualStereo vs;
    vs.Create();
    vs.Init(16000);
    vs.SetEnabled(true);
    RunFrames(state, vs, 16000);
}
BENCHMARK(BM_VirtualStereoMono16k);

void Stereo3DFrames(benchmark::State& state, int rate, int from, int to)
{
    Stereo3D s;
    s.Create();
    s.Init(rate);
    s.SetAngles(from, to, false);
    s.SetEnabled(true, true);
    RunFrames(state, s, rate);
}

void BM_Stereo3DFixedMono44k(benchmark::State& state)
{
    Stereo3DFrames(state, 44100, 30, 30);
}
BENCHMARK(BM_Stereo3DFixedMono44k);

void BM_Stereo3DFixedMono48k(benchmark::State& state)
{
    Stereo3DFrames(state, 48000, 30, 30);
}
BENCHMARK(BM_Stereo3DFixedMono48k);

// A sweep cross-fades one block in 96 (two spectra per block then).
void BM_Stereo3DSweepMono48k(benchmark::State& state)
{
    Stereo3DFrames(state, 48000, 0, 180);
}
BENCHMARK(BM_Stereo3DSweepMono48k);

}  // namespace
