// Cost of the phase vocoder per 10 ms of mono audio at 16, 32 and 48 kHz, each next to Debian's
// libsoundtouch doing the same job in the same process, and the ratio of the two:
// - as a stretcher at tempo 1.25 (CPvoc fed as the voice changer feeds it: onset detector first,
//   then the data path) against SoundTouch's tempo change;
// - inside the voice changer in vocoder mode (mode 0), shift +5 semitones, against SoundTouch's
//   pitch shift (the voice changer runs 44.1 and 48 kHz at 32 kHz).
#include <SoundTouch.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ave/dsp/effects/pvoc.h"
#include "ave/dsp/effects/voice_changer.h"
#include "bench/cpu_time_reporter.h"

namespace {

constexpr float kTempo = 1.25f;
constexpr float kShift = 5.0f;

std::vector<int16_t> Voice(int rate)
{
    // One second of a harmonic 150 Hz tone with a slow vibrato: a steady voiced sound.
    std::vector<int16_t> x(rate);
    double phase = 0;
    for (int i = 0; i < rate; ++i) {
        phase += 2 * M_PI * (150.0 + 10.0 * std::sin(2 * M_PI * 3.0 * i / rate)) / rate;
        x[i] = static_cast<int16_t>(6000 * std::sin(phase) + 3000 * std::sin(2 * phase) +
                                    1500 * std::sin(3 * phase));
    }
    return x;
}

void BM_PvocStretch(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const auto x16 = Voice(rate);
    const std::vector<float> x(x16.begin(), x16.end());
    const int block = rate / 100;
    VAV::CPvoc p;
    p.SetSampleRateAndChannels(rate, 1);
    p.SetInit(1);
    p.setTempo(kTempo);
    std::vector<float> out(8 * block);
    size_t at = 0;
    for (auto _ : state) {
        if (at + block > x.size()) at = 0;
        p.detectTransients(x16.data() + at, block, 0);
        p.putSamples(x.data() + at, static_cast<uint32_t>(block));
        p.receiveSamples(out.data(), static_cast<uint32_t>(8 * block));
        benchmark::DoNotOptimize(out.data());
        at += block;
    }
}

void BM_SoundTouchTempo(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const auto x16 = Voice(rate);
    const std::vector<float> x(x16.begin(), x16.end());
    const int block = rate / 100;
    soundtouch::SoundTouch st;
    st.setSampleRate(static_cast<unsigned>(rate));
    st.setChannels(1);
    st.setTempo(kTempo);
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

void BM_PvocVoice(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const auto x = Voice(rate);
    const int block = rate / 100;
    VAV::VoiceChanger vc;
    vc.Init(rate, 1);
    vc.SetShift(1, 0, kShift);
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

void BM_SoundTouchPitch(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const auto x16 = Voice(rate);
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
BENCHMARK(BM_PvocStretch)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoundTouchTempo)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PvocVoice)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SoundTouchPitch)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* rate : {"16000", "32000", "48000"}) {
        const double stretch = reporter.times[std::string("BM_PvocStretch/") + rate];
        const double tempoPeer = reporter.times[std::string("BM_SoundTouchTempo/") + rate];
        if (stretch > 0 && tempoPeer > 0) {
            std::printf("cost ratio CPvoc/libsoundtouch tempo %.2f at %s Hz: %.2f\n", kTempo, rate,
                        stretch / tempoPeer);
        }
        const double voice = reporter.times[std::string("BM_PvocVoice/") + rate];
        const double pitchPeer = reporter.times[std::string("BM_SoundTouchPitch/") + rate];
        if (voice > 0 && pitchPeer > 0) {
            std::printf("cost ratio VoiceChanger (vocoder)/libsoundtouch pitch %+.0f st at %s Hz: %.2f\n",
                        kShift, rate, voice / pitchPeer);
        }
    }
    benchmark::Shutdown();
    return 0;
}
