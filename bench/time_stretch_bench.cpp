// Cost of the WSOLA stretcher per second of mono audio at tempo 1.25 (16, 32 and 48 kHz), next to Debian's
// libsoundtouch at the same setting in the same process, and the ratio of the two.
#include <SoundTouch.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/cpu_time_reporter.h"
#include "ave/dsp/effects/td_stretch.h"

namespace {

constexpr double kTempo = 1.25;

std::vector<float> Voice(int rate)
{
    // One second of a harmonic 150 Hz tone with a slow vibrato: a steady voiced sound.
    std::vector<float> x(rate);
    double phase = 0;
    for (int i = 0; i < rate; ++i) {
        phase += 2 * M_PI * (150.0 + 10.0 * std::sin(2 * M_PI * 3.0 * i / rate)) / rate;
        x[i] = static_cast<float>(6000 * std::sin(phase) + 3000 * std::sin(2 * phase) +
                                  1500 * std::sin(3 * phase));
    }
    return x;
}

class Ours {
public:
    explicit Ours(int rate) : s(VAV::TDStretch::newInstance())
    {
        s->SetSampleRateAndChannels(rate, 1);
        s->SetInit(1);
        s->setTempo(kTempo);
    }
    ~Ours() { delete s; }
    uint32_t Block(const float* in, uint32_t n, float* out, uint32_t room)
    {
        s->putSamples(in, n);
        return s->receiveSamples(out, room);
    }
    VAV::TDStretch* s;
};

class Peer {
public:
    explicit Peer(int rate)
    {
        st.setSampleRate(static_cast<unsigned>(rate));
        st.setChannels(1);
        st.setTempo(kTempo);
    }
    uint32_t Block(const float* in, uint32_t n, float* out, uint32_t room)
    {
        st.putSamples(in, n);
        return st.receiveSamples(out, room);
    }
    soundtouch::SoundTouch st;
};

template <typename T>
void BM_Stretch(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const auto x = Voice(rate);
    const uint32_t block = static_cast<uint32_t>(rate / 100);
    std::vector<float> out(8 * block);
    T impl(rate);
    size_t produced = 0;
    for (auto _ : state) {
        for (size_t at = 0; at + block <= x.size(); at += block) {
            produced += impl.Block(x.data() + at, block, out.data(), 8 * block);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["out_per_in"] =
        benchmark::Counter(static_cast<double>(produced) /
                           (static_cast<double>(state.iterations()) * static_cast<double>(x.size())));
}

// Time per iteration is the cost of one second of audio.
BENCHMARK_TEMPLATE(BM_Stretch, Ours)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Stretch, Peer)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* rate : {"16000", "32000", "48000"}) {
        const double ours = reporter.times[std::string("BM_Stretch<Ours>/") + rate];
        const double peer = reporter.times[std::string("BM_Stretch<Peer>/") + rate];
        if (ours > 0 && peer > 0) {
            std::printf("cost ratio TDStretch/libsoundtouch tempo %.2f at %s Hz: %.2f\n", kTempo, rate,
                        ours / peer);
        }
    }
    benchmark::Shutdown();
    return 0;
}
