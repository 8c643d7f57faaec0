// Cost of VoiceActivityDetector::Process per 10 ms block (conversion to 8 kHz included).
#include <benchmark/benchmark.h>

#include <vector>

#include "ave/dsp/speech/voice_activity_detector.h"
#include "tests/support/signals.h"

namespace {

// Runs two seconds of synthetic speech at -20 dBFS through one detector, a 10 ms block per
// iteration, so its state carries over between blocks. The position returns to the start when no
// whole block is left.
void BM_VoiceActivityDetector(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    qeptest::SpeechLikeOptions options;
    options.dbfs = -20.0;
    const qeptest::Pcm x = qeptest::SpeechLike(rate, 2.0, options);
    VoiceActivityDetector vad;
    const int n = rate / 100;
    size_t pos = 0;
    for (auto _ : state) {
        if (pos + n > x.size()) {
            pos = 0;
        }
        // The length is in bytes: a block at 16 kHz is 160 samples, passed as 320.
        benchmark::DoNotOptimize(vad.Process(x.data() + pos, n * 2, rate, 1, nullptr));
        pos += n;
    }
    state.SetLabel("ns per 10 ms block");
}
BENCHMARK(BM_VoiceActivityDetector)->Arg(16000)->Arg(32000)->Arg(8000)->Arg(48000);

}  // namespace
