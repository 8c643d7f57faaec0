// Cost of pitch correction per 10 ms call (mono, a voice-like source, chromatic mode) at 16 and
// 48 kHz, and of one Yin analysis frame (30 ms) at the same rates. A 10 ms call runs a full
// frame every third call, so the mean per call is about a third of a frame's work.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ave/dsp/effects/pitch_correct.h"
#include "ave/dsp/effects/yin.h"
#include "tests/support/signals.h"

namespace {

void BM_PitchCorrect10ms(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const int call = rate / 100;
    auto pc = std::make_unique<VAV::PitchCorrect>();
    pc->Init(rate, 1);
    pc->SetMode(true, 0, 2.0f);
    qeptest::SpeechLikeOptions voice;
    voice.pauseEvery = 0.0;
    const qeptest::Pcm source = qeptest::SpeechLike(rate, 2.0, voice);
    std::vector<int16_t> block(static_cast<size_t>(call));
    size_t pos = 0;
    for (auto _ : state) {
        std::copy(source.begin() + static_cast<long>(pos), source.begin() + static_cast<long>(pos) + call,
                  block.begin());
        pc->Process(block.data(), call, 1, block.data());
        benchmark::DoNotOptimize(block.data());
        pos = (pos + static_cast<size_t>(call)) % (source.size() - static_cast<size_t>(call));
    }
    state.SetLabel("ns per 10 ms call (incl. copy-in)");
}
BENCHMARK(BM_PitchCorrect10ms)->Arg(16000)->Arg(48000);

void BM_YinFrame(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const int frame = static_cast<int>(rate * 0.03);
    VAV::Yin yin;
    yin.Configure(frame, rate, 0.1f);
    const qeptest::Pcm source = qeptest::SpeechLike(rate, 0.5);
    std::vector<float> x(source.begin() + rate / 10, source.begin() + rate / 10 + frame);
    for (auto _ : state) {
        benchmark::DoNotOptimize(yin.Detect(x.data()));
    }
    state.SetLabel("ns per 30 ms frame");
}
BENCHMARK(BM_YinFrame)->Arg(16000)->Arg(48000);

}  // namespace
