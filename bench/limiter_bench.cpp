// Cost of the output limiter per 10 ms block at 48 kHz stereo, quiet (gain 1) and loud
// (attacking, limiting).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "ave/framework/pcm/limiter.h"
#include "ave/framework/handle_owner.h"

namespace {

// Runs the limiter over one second of two sine tones, 1000 Hz in the first plane and 700 Hz in the
// second. The argument is the peak in 16-bit units: 10000 lies below full scale, 65536 at about
// twice it. Both tones complete whole cycles in the second, so wrapping causes no jump.
void BM_LimiterStereo48k(benchmark::State& state)
{
    const float peak = static_cast<float>(state.range(0));
    auto limiter = VAV::MakeHandle<Limiter_Free>(Limiter_Create);
    std::vector<float> source(2 * 48000);
    for (int i = 0; i < 48000; ++i) {
        source[i] = peak * std::sin(2.0f * 3.14159265f * 1000.0f * i / 48000.0f);
        source[48000 + i] = peak * std::sin(2.0f * 3.14159265f * 700.0f * i / 48000.0f);
    }
    std::vector<float> block(960);
    int pos = 0;
    for (auto _ : state) {
        // The limiter gets writable planes, so each block is copied afresh from the untouched
        // source.
        std::copy(source.begin() + pos, source.begin() + pos + 480, block.begin());
        std::copy(source.begin() + 48000 + pos, source.begin() + 48000 + pos + 480, block.begin() + 480);
        float* planes[2] = {block.data(), block.data() + 480};
        benchmark::DoNotOptimize(Limiter_Process(limiter.get(), planes, LimiterFrame{2, 480}, 48000));
        pos = (pos + 480) % 48000;
    }
    state.SetLabel("ns per 10 ms block (incl. copy-in)");
}
BENCHMARK(BM_LimiterStereo48k)->Arg(10000)->Arg(65536);

}  // namespace
