// Cost of PcmResampler::Process per 10 ms of mono audio, next to speexdsp's resampler at
// quality 3 in the same process, and the ratio of the two.
//
//   resampler_bench [benchmark flags]          48k -> 16k and 16k -> 44.1k on a 1 kHz tone
//   resampler_bench FILE.wav OUT_RATE          any recording: cost, level and quality of both
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/cpu_time_reporter.h"
#include "ave/framework/pcm/pcm_resampler.h"
#include "tests/support/meters.h"
#include "tests/support/tone_fit.h"
#include "tests/support/wav.h"

namespace {

using Pcm = std::vector<int16_t>;
constexpr double kPi = 3.14159265358979323846;
constexpr int kSpeexQuality = 3;

// One second of a 1 kHz tone holds a whole number of cycles, so a caller that loops the buffer
// meets no phase jump at the seam. The 16384 peak is half of full scale, which leaves headroom for
// filter overshoot.
Pcm Tone(int rate, int samples, double hz)
{
    Pcm x(samples);
    for (int i = 0; i < samples; ++i) {
        x[i] = static_cast<int16_t>(std::lround(16384 * std::sin(2 * kPi * hz * i / rate)));
    }
    return x;
}

// The two converters share one face: Block converts one block and returns the samples written.
class Ours {
public:
    Ours(int inRate, int outRate) : in_(inRate), out_(outRate) { PcmResampler::Reset(&r_); }
    // Lengths here are in samples, while Process counts bytes, hence the factors of 2. bytes goes
    // in as the room in out and comes back as the amount written. A failed call counts as no
    // output. The stream's state stays in r_ from block to block, so blocks must come in order.
    int Block(const int16_t* in, int n, int16_t* out, int capacity)
    {
        int bytes = capacity * 2;
        if (PcmResampler::Process(&r_, in, n * 2, in_, 1, out, &bytes, out_, 1) != 0) {
            return 0;
        }
        return bytes / 2;
    }

private:
    PcmResampler r_;
    int in_, out_;
};

class Speex {
public:
    Speex(int inRate, int outRate)
    {
        int err = 0;
        st_ = speex_resampler_init(1, inRate, outRate, kSpeexQuality, &err);
        // Drops the filter's leading zeros so that output starts with signal. This must come
        // before the first block is processed.
        speex_resampler_skip_zeros(st_);
    }
    ~Speex() { speex_resampler_destroy(st_); }
    // The object owns st_ and destroys it, so a copy would free the same state twice.
    Speex(const Speex&) = delete;
    Speex& operator=(const Speex&) = delete;
    int Block(const int16_t* in, int n, int16_t* out, int capacity)
    {
        // Both lengths are in and out values, in samples: room and input available going in,
        // samples written and consumed coming back.
        spx_uint32_t inLen = n, outLen = capacity;
        speex_resampler_process_int(st_, 0, in, &inLen, out, &outLen);
        return static_cast<int>(outLen);
    }

private:
    SpeexResamplerState* st_ = nullptr;
};

template <typename T>
void BM_Resample(benchmark::State& state)
{
    const int inRate = static_cast<int>(state.range(0));
    const int outRate = static_cast<int>(state.range(1));
    const Pcm x = Tone(inRate, inRate, 1000);
    T conv(inRate, outRate);
    // A streaming converter need not give exactly the nominal count on each block, so 64 samples
    // are spare: 441 + 64 = 505 at 44.1 kHz.
    Pcm out(outRate / 100 + 64);
    const int block = inRate / 100;
    size_t pos = 0;
    for (auto _ : state) {
        // x holds 100 blocks, so the position returns to the start after every 100 iterations
        // while the converter keeps its state.
        if (pos + block > x.size()) {
            pos = 0;
        }
        benchmark::DoNotOptimize(conv.Block(x.data() + pos, block, out.data(), static_cast<int>(out.size())));
        pos += block;
    }
    state.SetLabel("ns per 10 ms block");
}

// The arguments become part of the benchmark's name, as in BM_Resample<Ours>/48000/16000, and main
// looks the times up under exactly that name.
BENCHMARK_TEMPLATE(BM_Resample, Ours)->Args({48000, 16000})->Args({16000, 44100});
BENCHMARK_TEMPLATE(BM_Resample, Speex)->Args({48000, 16000})->Args({16000, 44100});

// Keeps each run's time per iteration so the ratio can be printed at the end.
struct Quality {
    double nsPer10ms = 0;
    double levelDb = 0;
    Pcm out;
};

// Converts x in 10 ms blocks into a preallocated buffer; the cost is the best of 5 passes,
// each with a fresh converter.
template <typename T>
Quality Measure(const Pcm& x, int inRate, int outRate)
{
    Quality q;
    // Integer division: at 11025 Hz a block is 110 samples, slightly under 10 ms. Input left over
    // after the last whole block is not converted.
    const int block = inRate / 100;
    const size_t blocks = x.size() / block;
    // Room for every block to fill its full capacity, so the write position plus one block's
    // capacity stays inside the buffer. At 16 kHz output that is 224 samples per block.
    Pcm all(blocks * (outRate / 100 + 64) + 64);
    double best = 0;
    for (int pass = 0; pass < 5; ++pass) {
        T conv(inRate, outRate);
        size_t written = 0;
        // The clock starts after the converter is built, so setup is not part of the cost.
        const auto start = std::chrono::steady_clock::now();
        for (size_t b = 0; b < blocks; ++b) {
            written += conv.Block(x.data() + b * block, block, all.data() + written, outRate / 100 + 64);
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        // The first pass sets the value, since a minimum taken against the initial 0 would stay 0.
        best = pass == 0 ? ns : std::min(best, ns);
        q.out.assign(all.begin(), all.begin() + written);
    }
    // A recording shorter than one block has no cost to divide and reports 0.
    q.nsPer10ms = blocks ? best / blocks : 0;
    q.levelDb = qeptest::RmsDbfs(q.out);
    return q;
}

int CompareOnFile(const char* path, int outRate)
{
    qeptest::Wav wav;
    if (!qeptest::ReadWav(path, wav) || wav.channels < 1) {
        std::fprintf(stderr, "cannot read %s as 16-bit PCM WAV\n", path);
        return 1;
    }
    // Also catches an OUT_RATE that is not a number, which atoi turns into 0. The lower bound
    // keeps the block sizes derived from the rates above zero.
    if (outRate < 2000 || outRate > 192000 || wav.rate < 2000 || wav.rate > 192000) {
        std::fprintf(stderr, "rates must lie within 2000..192000 Hz\n");
        return 1;
    }
    Pcm x(wav.samples.size() / wav.channels);
    for (size_t i = 0; i < x.size(); ++i) {
        // Channels are averaged to mono. The sum needs an int: 30000 + 20000 overflows 16 bits,
        // though the average, 25000, fits.
        int sum = 0;
        for (int c = 0; c < wav.channels; ++c) {
            sum += wav.samples[i * wav.channels + c];
        }
        x[i] = static_cast<int16_t>(sum / wav.channels);
    }
    const int inRate = wav.rate;
    // The search stops at 0.45 of the lower rate, so the tone found lies below both Nyquist limits
    // and can survive conversion. For 48000 to 16000 that is 7200 Hz, against a limit of 8000.
    const double hz = qeptest::DominantHz(x, inRate, 50, std::min(inRate, outRate) * 0.45, 5);
    std::printf("%s: %d Hz -> %d Hz, %.2f s, input %.2f dBFS, strongest tone %.0f Hz\n", path, inRate,
                outRate, double(x.size()) / inRate, qeptest::RmsDbfs(x), hz);
    std::printf("%-22s %12s %10s %14s\n", "implementation", "ns/10ms", "level dB", "tone SNR dB");
    // The order must match names, and the ratio below divides entry 0 by entry 1.
    const Quality results[2] = {Measure<Ours>(x, inRate, outRate), Measure<Speex>(x, inRate, outRate)};
    const char* names[2] = {"PcmResampler", "speexdsp quality 3"};
    double costs[2] = {};
    for (int k = 0; k < 2; ++k) {
        const double snr = qeptest::FitTone(results[k].out, outRate, hz, outRate / 20).snrDb;
        std::printf("%-22s %12.0f %10.2f %14.1f\n", names[k], results[k].nsPer10ms, results[k].levelDb, snr);
        costs[k] = results[k].nsPer10ms;
    }
    std::printf("cost ratio ours/speexdsp: %.2f\n", costs[1] > 0 ? costs[0] / costs[1] : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The length test comes first so that size() - 4 cannot wrap around. The match is
    // case-sensitive, and anything else goes on to the benchmark flags.
    if (argc == 3 && std::string(argv[1]).size() > 4 &&
        std::string(argv[1]).compare(std::string(argv[1]).size() - 4, 4, ".wav") == 0) {
        return CompareOnFile(argv[1], std::atoi(argv[2]));
    }
    benchmark::Initialize(&argc, argv);
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // With --benchmark_repetitions the medians are compared.
    auto timeOf = [&](const std::string& name) {
        for (const std::string& key : {name + "_median", name}) {
            const auto it = reporter.times.find(key);
            if (it != reporter.times.end()) {
                return it->second;
            }
        }
        // Zero stands for a benchmark that did not run, for example one filtered out, and the loop
        // below then prints no ratio for that pair.
        return 0.0;
    };
    for (const char* pair : {"48000/16000", "16000/44100"}) {
        const double ours = timeOf(std::string("BM_Resample<Ours>/") + pair);
        const double peer = timeOf(std::string("BM_Resample<Speex>/") + pair);
        if (ours > 0 && peer > 0) {
            std::printf("ratio PcmResampler/speexdsp(q%d) %s: %.2f\n", kSpeexQuality, pair, ours / peer);
        }
    }
    benchmark::Shutdown();
    return 0;
}
