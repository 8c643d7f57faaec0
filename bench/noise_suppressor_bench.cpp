// Noise suppressor cost per 10 ms block beside WebRTC's (AudioProcessing, NS level kHigh), and
// the quality of both on the same noisy input.
//
//   noise_suppressor_bench                         benchmarks, after a quality table on
//                                                  speech-like input with white and pink noise
//   noise_suppressor_bench --clean=a.wav --noisy=b.wav [--mode=0..2] [--out=prefix]
//                                                  the same figures on a recording pair (mono
//                                                  16-bit, 8/16/32 kHz); --out writes both outputs
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ave/dsp/speech/noise_suppressor.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/handle_owner.h"
#include "tests/support/filters.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/suppression_meter.h"
#include "tests/support/wav.h"
#include "tests/support/webrtc_ns_peer.h"

using namespace qeptest;

namespace {

// Compares two noise suppressors for speed and for how much noise and speech they remove. Both are
// driven through the same small interface, block() and Block(), so one template can run either
// over a whole signal. Report feeds both the same noisy input, aligns each output by its measured
// delay and prints one line. The program either does this for a pair of recordings and exits, or
// prints a table for synthetic signals and then runs the registered benchmarks.
void Quiet(unsigned, const char*) {}

// Output of one run, cut to whole blocks, with the time averaged over those blocks.
struct Result {
    Pcm out;
    double nsPerBlock = 0.0;
};

// Adapts NoiseSuppressor to the interface RunAll expects. block_ must stay declared before near_,
// because members are initialised in declaration order and near_ takes its size from it.
class Ours {
public:
    // A block is 10 ms, so 160 samples at 16000 Hz. The handle in ns_ is already created by its
    // member initialiser when the body runs.
    Ours(int rate, int mode) : block_(static_cast<size_t>(rate / 100)), near_(block_)
    {
        NoiseSuppressor_Init(ns_.get(), rate);
        NoiseSuppressor_SetMode(ns_.get(), mode);
    }
    // Both pointers must cover block() samples. The input is widened to float without rescaling,
    // so values keep their 16-bit range.
    void Block(const int16_t* in, int16_t* out)
    {
        for (size_t i = 0; i < block_; ++i) {
            near_[i] = in[i];
        }
        NoiseSuppressor_Process(ns_.get(), near_.data(), nullptr, out, static_cast<int>(block_), 1, 0, 0, 0,
                                0);
    }
    size_t block() const { return block_; }

private:
    size_t block_;
    std::vector<float> near_;
    VAV::HandleOwner<NoiseSuppressor, NoiseSuppressor_Free> ns_ =
        VAV::MakeHandle<NoiseSuppressor_Free>(NoiseSuppressor_Create);
};

using Peer = WebRtcNsPeer;

// Blocks are passed in order through one instance, whose state carries over. A trailing partial
// block is dropped: 1000 samples in blocks of 160 give 960 samples of output.
template <typename Ns>
Result RunAll(Ns& ns, const Pcm& in)
{
    Result r;
    const size_t b = ns.block();
    r.out.assign(in.size() / b * b, 0);
    const auto start = std::chrono::steady_clock::now();
    for (size_t pos = 0; pos + b <= in.size(); pos += b) {
        ns.Block(in.data() + pos, r.out.data() + pos);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.nsPerBlock = seconds * 1e9 / static_cast<double>(in.size() / b);
    return r;
}

// Builds new instances on every call, so nothing adapted to one signal or mode carries into the
// next line. The clean signal is used only for measuring; neither suppressor sees it.
void Report(const char* label, const Pcm& clean, const Pcm& noisy, int rate, int mode, const char* outPrefix)
{
    Ours ours(rate, mode);
    Peer peer(rate);
    const Result a = RunAll(ours, noisy);
    const Result b = RunAll(peer, noisy);
    // An output trails its input by the suppressor's delay, which must be known before it can be
    // compared with the clean signal. A negative lag is taken as 0 below, since converting it to
    // size_t would give a huge offset.
    const long lagA = CrossCorrelationLag(noisy, a.out, 1000);
    const long lagB = CrossCorrelationLag(noisy, b.out, 1000);
    const auto fa =
        MeasureSuppression(clean, noisy, a.out, rate, static_cast<size_t>(lagA > 0 ? lagA : 0), 2.0);
    const auto fb =
        MeasureSuppression(clean, noisy, b.out, rate, static_cast<size_t>(lagB > 0 ? lagB : 0), 2.0);
    // The minus before the noise figure is literal text, so a positive attenuation reads as a
    // reduction. A cost ratio of 0.50 means ours took half the time per block.
    std::printf(
        "%-28s %5d Hz | ours mode %d: %8.0f ns/block, noise -%5.2f dB, speech %+5.2f dB | "
        "webrtc kHigh: %8.0f ns/block, noise -%5.2f dB, speech %+5.2f dB | cost ratio %.2f\n",
        label, rate, mode, a.nsPerBlock, fa.noiseAttenuationDb, fa.speechLevelChangeDb, b.nsPerBlock,
        fb.noiseAttenuationDb, fb.speechLevelChangeDb, a.nsPerBlock / b.nsPerBlock);
    if (outPrefix != nullptr) {
        WriteWav(std::string(outPrefix) + "_ours.wav", a.out, rate, 1);
        WriteWav(std::string(outPrefix) + "_webrtc.wav", b.out, rate, 1);
    }
}

// Noise as the suppressor meets it in the capture chain (after the 50 Hz high-pass), and
// at 16 kHz also unfiltered pink noise, whose rumble below 60 Hz the suppressor tracks less well.
void QualityTable()
{
    struct Row {
        int rate;
        bool pink;
        bool highPassed;
    };
    // Three rates with two noise colours, plus the unfiltered case, make 7 rows. With two SNRs and
    // two modes each, the table has 28 lines.
    std::vector<Row> rows;
    for (int rate : {8000, 16000, 32000}) {
        rows.push_back({rate, false, true});
        rows.push_back({rate, true, true});
    }
    rows.push_back({16000, true, false});
    for (const Row& row : rows) {
        for (double snr : {0.0, 10.0}) {
            std::vector<bool> mask;
            SpeechLikeOptions o;
            const Pcm clean = SpeechLikeWithMask(row.rate, 12.0, o, mask);
            Pcm noise = row.pink ? PinkNoise(row.rate, 12.0, o.dbfs - snr, 5)
                                 : WhiteNoise(row.rate, 12.0, o.dbfs - snr, 5);
            if (row.highPassed) {
                noise = CaptureHighPass(noise, row.rate);
            }
            // The high-pass takes energy out of the noise, so its level is measured again and
            // corrected by the difference in dB. With a target of -30 and a measured -32, it is
            // raised by 2 dB; without this the SNR in the label would be wrong.
            noise = Scale(noise, o.dbfs - snr - RmsDbfs(noise));
            const Pcm noisy = Mix(clean, noise);
            char label[64];
            std::snprintf(label, sizeof label, "%s%s, SNR %2.0f dB", row.pink ? "pink " : "white",
                          row.highPassed ? "" : " unfiltered", snr);
            for (int mode : {1, 2}) {
                Report(label, clean, noisy, row.rate, mode, nullptr);
            }
        }
    }
}

// Both benchmarks draw their input here, so their rows for one rate are comparable.
Pcm BenchInput(int rate)
{
    return Mix(SpeechLike(rate, 2.0), WhiteNoise(rate, 2.0, -36.0, 2));
}

void BM_NoiseSuppressor(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const Pcm in = BenchInput(rate);
    Ours ours(rate, 2);
    Peer peer(rate);
    const size_t b = ours.block();
    Pcm out(b);
    size_t pos = 0;
    for (auto _ : state) {
        ours.Block(in.data() + pos, out.data());
        // Advances only if another full block fits after the step, else starts over. With 32000
        // samples and blocks of 160, the last start is 31840.
        pos = pos + 2 * b <= in.size() ? pos + b : 0;
        benchmark::DoNotOptimize(out.data());
    }
    // The peer on the same number of blocks, for the printed ratio.
    const int64_t blocks = state.iterations();
    // Times the same number of blocks for either suppressor, starting at the beginning of the
    // input. Ours continues with the state left by the loop above, while the peer is fresh.
    auto timeBlocks = [&](auto& ns) {
        size_t p = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int64_t i = 0; i < blocks; ++i) {
            ns.Block(in.data() + p, out.data());
            p = p + 2 * b <= in.size() ? p + b : 0;
        }
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double oursSeconds = timeBlocks(ours);
    const double peerSeconds = timeBlocks(peer);
    state.counters["webrtc_ns_per_block"] = peerSeconds * 1e9 / static_cast<double>(blocks);
    state.counters["ratio_to_webrtc"] = oursSeconds / peerSeconds;
}

// The peer timed by the library itself, with the same wrap-around as above, so it also appears as
// a row of its own.
void BM_WebRtcNoiseSuppression(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const Pcm in = BenchInput(rate);
    Peer peer(rate);
    const size_t b = peer.block();
    Pcm out(b);
    size_t pos = 0;
    for (auto _ : state) {
        peer.Block(in.data() + pos, out.data());
        pos = pos + 2 * b <= in.size() ? pos + b : 0;
        benchmark::DoNotOptimize(out.data());
    }
}

// Returns the text after "name=" from the first match, or null if there is none. The '=' must
// follow directly, so "--cleaner=x" does not match "--clean". An empty value gives an empty
// string, not null. The result points into argv.
const char* Arg(int argc, char** argv, const char* name)
{
    const size_t len = std::strlen(name);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], name, len) == 0 && argv[i][len] == '=') {
            return argv[i] + len + 1;
        }
    }
    return nullptr;
}

}  // namespace

BENCHMARK(BM_NoiseSuppressor)->Arg(16000)->Arg(32000);
BENCHMARK(BM_WebRtcNoiseSuppression)->Arg(16000)->Arg(32000);

int main(int argc, char** argv)
{
    SetAveLogCallback(&Quiet);
    const char* cleanPath = Arg(argc, argv, "--clean");
    const char* noisyPath = Arg(argc, argv, "--noisy");
    // One path is enough to select the recording mode, so a forgotten second one ends in the usage
    // message rather than in a benchmark run.
    if (cleanPath != nullptr || noisyPath != nullptr) {
        Wav clean;
        Wav noisy;
        // The order matters: the null checks come before the reads, and the channel and rate
        // checks look at files already read.
        if (cleanPath == nullptr || noisyPath == nullptr || !ReadWav(cleanPath, clean) ||
            !ReadWav(noisyPath, noisy) || clean.channels != 1 || noisy.channels != 1 ||
            clean.rate != noisy.rate || (clean.rate != 8000 && clean.rate != 16000 && clean.rate != 32000)) {
            std::fprintf(
                stderr,
                "need --clean= and --noisy= mono 16-bit WAV files at one rate of 8000/16000/32000 Hz\n");
            return 2;
        }
        const char* modeText = Arg(argc, argv, "--mode");
        // Mode 1 applies when the option is absent; atoi turns text that is not a number into 0.
        const int mode = modeText != nullptr ? std::atoi(modeText) : 1;
        Report("recording", clean.samples, noisy.samples, clean.rate, mode, Arg(argc, argv, "--out"));
        return 0;
    }
    // Runs ahead of the library's start-up, so the table is printed before any benchmark row.
    QualityTable();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
