// Real forward+inverse pair per size, ours and Ooura's rdft from Debian's WebRTC library.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

#include "ave/framework/ave_log.h"
#include "ave/framework/pcm/fft.h"
#include "ave/framework/handle_owner.h"
#include "tests/support/webrtc_rdft.h"

namespace {

// Times a forward and inverse real transform run in place over the same buffer, for the FFT_
// functions and for rdft, at sizes from 128 to 2048. Each side gets a benchmark of its own. The
// first also reruns its pairs against a plain clock and has PeerSeconds run as many through rdft,
// which gives the ratio counter. The log callback is replaced by an empty one so that log output
// does not mix with the results.
void Quiet(unsigned, const char*) {}

// The fixed seed yields the same samples for a given n on every call, so both transforms start
// from identical data.
std::vector<float> Input(int n)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (auto& x : v) {
        x = dist(gen);
    }
    return v;
}

// Seconds for `pairs` forward+inverse pairs through Ooura's rdft.
double PeerSeconds(int n, int64_t pairs)
{
    // Ooura's rdft builds its tables in ip and w when ip[0] is 0, so the first pair includes that
    // work and later pairs reuse them. ip needs at least 2 + sqrt(n/2) entries: 34 for n = 2048.
    std::vector<size_t> ip(2 + 64, 0);
    std::vector<float> w(static_cast<size_t>(n / 2));
    std::vector<float> buf = Input(n);
    // An rdft round trip multiplies the signal by n/2. Scaling by 2/n first cancels that, for
    // example 1/256 at n = 512; without it the fed-back buffer would soon overflow.
    const float scale = 2.0f / static_cast<float>(n);
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < pairs; ++i) {
        for (auto& v : buf) {
            v *= scale;
        }
        WebRtc_rdft(static_cast<size_t>(n), 1, buf.data(), ip.data(), w.data());
        WebRtc_rdft(static_cast<size_t>(n), -1, buf.data(), ip.data(), w.data());
        benchmark::DoNotOptimize(buf.data());
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Also reports ours / Ooura's time for the same number of pairs (below 1: ours is faster).
void BM_FftForwardInverse(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    const int n = static_cast<int>(state.range(0));
    auto owner = VAV::MakeHandle<FFT_Free>(FFT_Create);
    FftWorkspace* fft = owner.get();
    FFT_Init(fft, n, 1);
    std::vector<float> buf = Input(n);
    for (auto _ : state) {
        FFT_Forward(buf.data(), buf.data(), n, fft);
        FFT_Inverse(buf.data(), buf.data(), n, fft);
        benchmark::DoNotOptimize(buf.data());
    }
    // The library's own timing is not readable here, so the same number of pairs is run again by
    // hand. 2 ms here against 4 ms for rdft gives a ratio of 0.5.
    const int64_t pairs = state.iterations();
    const auto start = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < pairs; ++i) {
        FFT_Forward(buf.data(), buf.data(), n, fft);
        FFT_Inverse(buf.data(), buf.data(), n, fft);
        benchmark::DoNotOptimize(buf.data());
    }
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["ratio_to_webrtc"] = ours / PeerSeconds(n, pairs);
}

// The same work as PeerSeconds, but timed by the library so that rdft gets its own row. The
// scaling stays inside the loop because it is part of what a round trip costs.
void BM_WebRtcRdftForwardInverse(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    std::vector<size_t> ip(2 + 64, 0);
    std::vector<float> w(static_cast<size_t>(n / 2));
    std::vector<float> buf = Input(n);
    const float scale = 2.0f / static_cast<float>(n);
    for (auto _ : state) {
        for (auto& v : buf) {
            v *= scale;
        }
        WebRtc_rdft(static_cast<size_t>(n), 1, buf.data(), ip.data(), w.data());
        WebRtc_rdft(static_cast<size_t>(n), -1, buf.data(), ip.data(), w.data());
        benchmark::DoNotOptimize(buf.data());
    }
}

}  // namespace

BENCHMARK(BM_FftForwardInverse)->Arg(128)->Arg(256)->Arg(512)->Arg(2048);
BENCHMARK(BM_WebRtcRdftForwardInverse)->Arg(128)->Arg(256)->Arg(512)->Arg(2048);
