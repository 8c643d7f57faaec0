// The whole capture pre-processing chain (module "prep": high-pass, noise suppression in the
// default public mode, gain control) per 10 ms frame beside WebRTC's audio processing
// (Debian's libwebrtc-audio-processing: high-pass, noise suppression kHigh, adaptive digital
// gain control) on the same input, in one process. Before the benchmarks it prints, for both,
// the noise attenuation and the speech level change on speech-like input in white noise.
// "ratio" is ours / WebRTC's thread CPU time for as many frames.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/apm_peer.h"
#include "ave/engine/capture/prep.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/ve_native_config.h"
#include "tests/support/filters.h"
#include "tests/support/frame_feed.h"
#include "tests/support/meters.h"
#include "tests/support/pcm_tap.h"
#include "tests/support/signals.h"
#include "tests/support/suppression_meter.h"

using namespace qeptest;

namespace {

void Quiet(unsigned, const char*) {}

double ThreadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The module as the engine sets it up for a recording with AGC and ANS on (public ANS mode 0).
class OurChain {
public:
    explicit OurChain(int rate) : rate_(rate)
    {
        VAV::VENativeConfig::Instance().SetAgcDigitalMicLevel(1, 0, -1);
        prep_.EnableAec(0);
        prep_.EnableNs(true);
        prep_.SetNsMode(2);
        prep_.EnableAgc(true);
        prep_.SetSink(2, tap_.Sink());
        prep_.InitModule();
        PcmFeed feed;
        feed.rate = rate;
        feed.SendFormat(prep_.GetSink(0));
        sink_ = prep_.GetSink(0);
        frame_.externalMemory = 1;
        frame_.flags = VAV::kFrameFlagsCapturePcm;
    }
    ~OurChain() { frame_.FreeMemory(); }
    // One 10 ms frame in place.
    void Process(int16_t* pcm)
    {
        const int n = rate_ / 100;
        frame_.plane[0] = reinterpret_cast<uint8_t*>(pcm);
        frame_.planeLength[0] = n * 2;
        frame_.pts += 100000;
        tap_.pcm.clear();
        tap_.frames.clear();
        sink_.data(&frame_, 0);
        if (tap_.pcm.size() == static_cast<size_t>(n)) std::memcpy(pcm, tap_.pcm.data(), n * sizeof(int16_t));
    }

private:
    int rate_;
    VAV::CPrep prep_;
    PcmTap tap_;
    VAV::SinkRecord sink_;
    VAV::CDataBufferImpl frame_;
};

class PeerChain : public ApmPeer {
public:
    explicit PeerChain(int rate) : ApmPeer(rate, true) {}
};

template <class Chain>
Pcm RunAll(const Pcm& in, int rate)
{
    Chain chain(rate);
    Pcm out = in;
    const size_t n = static_cast<size_t>(rate / 100);
    out.resize(out.size() / n * n);
    for (size_t off = 0; off + n <= out.size(); off += n) chain.Process(out.data() + off);
    return out;
}

template <class Chain>
double SecondsFor(const Pcm& in, int rate, int64_t frames)
{
    Chain chain(rate);
    Pcm work(static_cast<size_t>(rate / 100));
    const size_t n = work.size();
    const size_t total = in.size() / n;
    const double start = ThreadSeconds();
    for (int64_t f = 0; f < frames; ++f) {
        std::memcpy(work.data(), in.data() + (f % total) * n, n * sizeof(int16_t));
        chain.Process(work.data());
        benchmark::DoNotOptimize(work.data());
    }
    return ThreadSeconds() - start;
}

Pcm BenchInput(int rate)
{
    return Mix(SpeechLike(rate, 4.0), WhiteNoise(rate, 4.0, -40.0, 2));
}

void Quality()
{
    std::printf(
        "quality, speech-like at -26 dBFS in white noise, 12 s (AGC gain included in both figures)\n");
    for (int rate : {16000, 32000}) {
        for (double snr : {5.0, 15.0}) {
            SpeechLikeOptions o;
            std::vector<bool> mask;
            const Pcm clean = SpeechLikeWithMask(rate, 12.0, o, mask);
            const Pcm noisy = Mix(clean, WhiteNoise(rate, 12.0, o.dbfs - snr, 5));
            const Pcm cleanHp = CaptureHighPass(clean, rate), noisyHp = CaptureHighPass(noisy, rate);
            const Pcm ours = RunAll<OurChain>(noisy, rate);
            const Pcm peer = RunAll<PeerChain>(noisy, rate);
            auto measure = [&](const Pcm& out) {
                const long lag = CrossCorrelationLag(cleanHp, out, 1000);
                return MeasureSuppression(cleanHp, noisyHp, out, rate, static_cast<size_t>(lag > 0 ? lag : 0),
                                          4.0);
            };
            const auto a = measure(ours), b = measure(peer);
            // Noise below speech: the attenuation with the gain control's speech gain taken out.
            std::printf(
                "%5d Hz, SNR %2.0f dB | ours: noise -%5.2f dB, speech %+5.2f dB, noise vs speech -%5.2f dB | "
                "webrtc: noise -%5.2f dB, speech %+5.2f dB, noise vs speech -%5.2f dB\n",
                rate, snr, a.noiseAttenuationDb, a.speechLevelChangeDb,
                a.noiseAttenuationDb + a.speechLevelChangeDb, b.noiseAttenuationDb, b.speechLevelChangeDb,
                b.noiseAttenuationDb + b.speechLevelChangeDb);
        }
    }
}

// The whole chain per 10 ms frame; "ratio" is ours / WebRTC's for as many frames.
void BM_PrepChain(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const Pcm in = BenchInput(rate);
    OurChain chain(rate);
    Pcm work(static_cast<size_t>(rate / 100));
    const size_t n = work.size();
    const size_t total = in.size() / n;
    int64_t f = 0;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        std::memcpy(work.data(), in.data() + (f++ % total) * n, n * sizeof(int16_t));
        chain.Process(work.data());
        benchmark::DoNotOptimize(work.data());
    }
    const double ours = ThreadSeconds() - start;
    const double peer = SecondsFor<PeerChain>(in, rate, state.iterations());
    state.counters["webrtc_ns_per_frame"] = peer * 1e9 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / peer;
}
BENCHMARK(BM_PrepChain)->Arg(16000)->Arg(32000);

void BM_PrepChainWebRtc(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const Pcm in = BenchInput(rate);
    PeerChain chain(rate);
    Pcm work(static_cast<size_t>(rate / 100));
    const size_t n = work.size();
    const size_t total = in.size() / n;
    int64_t f = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), in.data() + (f++ % total) * n, n * sizeof(int16_t));
        chain.Process(work.data());
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BM_PrepChainWebRtc)->Arg(16000)->Arg(32000);

}  // namespace

int main(int argc, char** argv)
{
    SetAveLogCallback(&Quiet);
    Quality();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
