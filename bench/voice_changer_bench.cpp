// Cost of the voice changer per 10 ms of mono audio at 16, 32 and 48 kHz (shift +5 semitones) through
// the WSOLA stretcher (mode 1) and the phase vocoder (mode 0), next to Debian's libsoundtouch doing
// the same pitch shift in the same process, and the ratio of each to it. The peer gets float
// samples; ours converts to and from 16 bits.
#include <SoundTouch.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/cpu_time_reporter.h"
#include "bench/voice_tone.h"
#include "ave/dsp/effects/voice_changer.h"

namespace {

constexpr float kShift = 5.0f;

void BM_VoiceChanger(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const unsigned mode = static_cast<unsigned>(state.range(1));
    const auto x = VoiceTone(rate);
    const int block = rate / 100;
    VAV::VoiceChanger vc;
    vc.Init(rate, 1);
    vc.SetShift(1, mode, kShift);
    std::vector<int16_t> frame(block);
    size_t at = 0;
    for (auto _ : state) {
        if (at + block > x.size()) at = 0;
        std::copy(x.begin() + at, x.begin() + at + block, frame.begin());
        vc.Process(frame.data(), block, 1, frame.data());
        benchmark::DoNotOptimize(frame.data());
        at += block;
    }
}

void BM_SoundTouch(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const auto x16 = VoiceTone(rate);
    const std::vector<float> x(x16.begin(), x16.end());
    const int block = rate / 100;
    soundtouch::SoundTouch st;
    st.setSampleRate(static_cast<unsigned>(rate));
    st.setChannels(1);
    st.setPitchSemiTones(kShift);
    std::vector<float> out(8 * block);
    size_t at = 0;
    for (auto _ : state) {
        if (at + block > x.size()) at = 0;
        st.putSamples(x.data() + at, static_cast<unsigned>(block));
        st.receiveSamples(out.data(), static_cast<unsigned>(8 * block));
        benchmark::DoNotOptimize(out.data());
        at += block;
    }
}

// Time per iteration is the cost of one 10 ms call.
BENCHMARK(BM_VoiceChanger)
    ->ArgNames({"rate", "mode"})
    ->Args({16000, 1})
    ->Args({32000, 1})
    ->Args({48000, 1})
    ->Args({16000, 0})
    ->Args({32000, 0})
    ->Args({48000, 0})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoundTouch)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* rate : {"16000", "32000", "48000"}) {
        const double peer = reporter.times[std::string("BM_SoundTouch/") + rate];
        for (const char* mode : {"1", "0"}) {
            const double ours = reporter.times[std::string("BM_VoiceChanger/rate:") + rate + "/mode:" + mode];
            if (ours > 0 && peer > 0) {
                std::printf("cost ratio VoiceChanger (%s)/libsoundtouch pitch %+.0f st at %s Hz: %.2f\n",
                            mode[0] == '1' ? "WSOLA" : "vocoder", kShift, rate, ours / peer);
            }
        }
    }
    benchmark::Shutdown();
    return 0;
}
