// Gain control speed and behaviour, ours beside WebRTC's legacy gain control from Debian's
// libwebrtc-audio-processing, in one process.
//
//   agc_bench [benchmark flags]          speed per 10 ms (counter "ratio" = ours / peer) and
//                                        both outputs' level after 10 s of quiet speech
//   agc_bench --wav in.wav [--out DIR]   both implementations on a mono 16-bit recording at
//                                        8, 16 or 32 kHz: output level second by second, and
//                                        optionally both outputs as DIR/ours.wav, DIR/webrtc.wav
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ave/dsp/speech/agc.h"
#include "ave/dsp/speech/agc_digital.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/limiter.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"
#include "tests/support/webrtc_oracle.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"

namespace {

using qeptest::Pcm;

void Quiet(unsigned, const char*) {}

// CPU time of this thread: the comparison stays fair on a loaded machine.
double ThreadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

Pcm TestSpeech(int rate, double seconds, double dbfs) {
    qeptest::SpeechLikeOptions o;
    o.dbfs = dbfs;
    return qeptest::SpeechLike(rate, seconds, o);
}

// Our adaptive gain control in the engine's call pattern (virtual microphone, then process).
class OurAgc {
public:
    explicit OurAgc(int rate) : rate_(rate) {
        SetAveLogCallback(&Quiet);
        Agc_Create(&agc_);
        const AgcConfig cfg = {3, 14, 0, 1, 1, 127, 0, 0};
        Agc_Init(agc_, 0, 205, 2, static_cast<uint32_t>(rate), &cfg);
        limiter_ = Limiter_Create();
    }
    ~OurAgc() {
        Limiter_Free(limiter_);
        Agc_Free(agc_);
    }
    void Process(int16_t* frame) {
        int16_t* ch[1] = {frame};
        const int16_t n = static_cast<int16_t>(rate_ / 100);
        Agc_VirtualMic(agc_, limiter_, ch, 1, n, frame, 0, &level_, 0);
        uint8_t warn = 0;
        Agc_Process(agc_, ch, 1, n, frame, ch, level_, &level_, 0, &warn, 0);
    }

private:
    int rate_;
    AgcState* agc_ = nullptr;
    Limiter* limiter_ = nullptr;
    int32_t level_ = 0;
};

// WebRTC's legacy gain control in adaptive-digital mode through its public interface.
class PeerAgc {
public:
    explicit PeerAgc(int rate) : rate_(rate), apm_(webrtc::AudioProcessing::Create()), buf_(rate / 100) {
        webrtc::GainControl* gc = apm_->gain_control();
        gc->set_mode(webrtc::GainControl::kAdaptiveDigital);
        gc->set_target_level_dbfs(3);
        gc->set_compression_gain_db(9);
        gc->enable_limiter(true);
        gc->Enable(true);
    }
    void Process(int16_t* frame) {
        const int n = rate_ / 100;
        for (int i = 0; i < n; ++i) buf_[i] = frame[i] / 32768.0f;
        float* ch[1] = {buf_.data()};
        apm_->ProcessStream(ch, static_cast<size_t>(n), rate_, webrtc::AudioProcessing::kMono, rate_,
                            webrtc::AudioProcessing::kMono, ch);
        for (int i = 0; i < n; ++i) {
            const float v = std::round(buf_[i] * 32768.0f);
            frame[i] = static_cast<int16_t>(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
        }
    }

private:
    int rate_;
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    std::vector<float> buf_;
};

template <class Agc>
Pcm RunAll(const Pcm& in, int rate) {
    Agc agc(rate);
    Pcm out = in;
    const size_t n = static_cast<size_t>(rate / 100);
    for (size_t off = 0; off + n <= out.size(); off += n) agc.Process(out.data() + off);
    return out;
}

template <class Agc>
double SecondsFor(const Pcm& in, int rate, int64_t frames) {
    Agc agc(rate);
    Pcm work(static_cast<size_t>(rate / 100));
    const size_t n = work.size();
    const size_t total = in.size() / n;
    const double start = ThreadSeconds();
    for (int64_t f = 0; f < frames; ++f) {
        std::memcpy(work.data(), in.data() + (f % total) * n, n * sizeof(int16_t));
        agc.Process(work.data());
        benchmark::DoNotOptimize(work.data());
    }
    return ThreadSeconds() - start;
}

// Full adaptive gain control per 10 ms frame; "ratio" is ours / WebRTC's for as many frames.
void BM_FullAgc(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const Pcm in = TestSpeech(rate, 10.0, -42);
    OurAgc agc(rate);
    Pcm work(static_cast<size_t>(rate / 100));
    const size_t n = work.size();
    const size_t total = in.size() / n;
    int64_t f = 0;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        std::memcpy(work.data(), in.data() + (f++ % total) * n, n * sizeof(int16_t));
        agc.Process(work.data());
        benchmark::DoNotOptimize(work.data());
    }
    const double ours = ThreadSeconds() - start;
    state.counters["ratio"] = ours / SecondsFor<PeerAgc>(in, rate, state.iterations());
}
BENCHMARK(BM_FullAgc)->Arg(16000)->Arg(32000);

void BM_FullAgcWebRtc(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const Pcm in = TestSpeech(rate, 10.0, -42);
    PeerAgc agc(rate);
    Pcm work(static_cast<size_t>(rate / 100));
    const size_t n = work.size();
    const size_t total = in.size() / n;
    int64_t f = 0;
    for (auto _ : state) {
        std::memcpy(work.data(), in.data() + (f++ % total) * n, n * sizeof(int16_t));
        agc.Process(work.data());
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BM_FullAgcWebRtc)->Arg(16000)->Arg(32000);

// The published digital stage on the same input: 16 kHz as one band, 32 kHz as two 16 kHz
// bands (how the published design runs that rate).
double OracleDigitalSeconds(const Pcm& in, int rate, int64_t frames) {
    OracleDigitalAgc d;
    WebRtcAgc_InitDigital(&d, 3);
    WebRtcAgc_CalculateGainTable(d.gainTable, 9, 3, 1, 9);
    const int bands = rate / 16000;
    std::vector<int16_t> a(160), b(160), oa(160), ob(160);
    const size_t n = static_cast<size_t>(rate / 100);
    const size_t total = in.size() / n;
    const double start = ThreadSeconds();
    for (int64_t f = 0; f < frames; ++f) {
        const int16_t* src = in.data() + (f % total) * n;
        std::memcpy(a.data(), src, 160 * sizeof(int16_t));
        if (bands == 2) std::memcpy(b.data(), src + 160, 160 * sizeof(int16_t));
        const int16_t* inb[2] = {a.data(), b.data()};
        int16_t* outb[2] = {oa.data(), ob.data()};
        WebRtcAgc_ProcessDigital(&d, inb, static_cast<size_t>(bands), outb, static_cast<uint32_t>(rate), 0);
        benchmark::DoNotOptimize(oa.data());
    }
    return ThreadSeconds() - start;
}

// Digital stage per 10 ms (mode 3 record); "ratio" is ours / the published stage.
void BM_DigitalStage(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const Pcm in = TestSpeech(rate, 10.0, -30);
    AgcDigital d;
    AgcDigital_Init(&d, 3);
    AgcDigital_CalculateGainTable(d.gainTable, 9, 3, 1, 9);
    const size_t n = static_cast<size_t>(rate / 100);
    const size_t total = in.size() / n;
    Pcm out(n);
    int64_t f = 0;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        const int16_t* src = in.data() + (f++ % total) * n;
        const int16_t* ib[1] = {src};
        int16_t* ob[1] = {out.data()};
        AgcDigital_Process(&d, ib, 1, src, ob, static_cast<uint32_t>(rate));
        benchmark::DoNotOptimize(out.data());
    }
    const double ours = ThreadSeconds() - start;
    state.counters["ratio"] = ours / OracleDigitalSeconds(in, rate, state.iterations());
}
BENCHMARK(BM_DigitalStage)->Arg(16000)->Arg(32000);

// Fixed-digital mode through the handle per 10 ms block; "ratio" against the published stage.
void BM_FixedMode(benchmark::State& state) {
    SetAveLogCallback(&Quiet);
    const int rate = static_cast<int>(state.range(0));
    const Pcm in = TestSpeech(rate, 10.0, -30);
    AgcState* agc = nullptr;
    Agc_Create(&agc);
    const AgcConfig cfg = {3, 14, 6, 1, 0, 127, 0, 0};
    Agc_Init(agc, 0, 255, 3, static_cast<uint32_t>(rate), &cfg);
    const size_t n = static_cast<size_t>(rate / 100);
    const size_t total = in.size() / n;
    Pcm work(n);
    int64_t f = 0;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        std::memcpy(work.data(), in.data() + (f++ % total) * n, n * sizeof(int16_t));
        int16_t* ch[1] = {work.data()};
        Agc_ProcessFixed(agc, ch, 1, static_cast<int16_t>(n), work.data(), ch);
        benchmark::DoNotOptimize(work.data());
    }
    const double ours = ThreadSeconds() - start;
    state.counters["ratio"] = ours / OracleDigitalSeconds(in, rate, state.iterations());
    Agc_Free(agc);
}
BENCHMARK(BM_FixedMode)->Arg(16000)->Arg(32000);

double SecondDbfs(const Pcm& x, int rate, int second) {
    return qeptest::RmsDbfs(x, static_cast<size_t>(second) * rate, static_cast<size_t>(second + 1) * rate);
}

void PrintLevelsAfterTenSeconds() {
    for (int rate : {16000, 32000}) {
        const Pcm in = TestSpeech(rate, 10.0, -42);
        const Pcm ours = RunAll<OurAgc>(in, rate);
        const Pcm peer = RunAll<PeerAgc>(in, rate);
        std::printf("quiet speech at %d Hz, second 9-10: input %.1f dBFS, ours %.1f dBFS, webrtc %.1f dBFS\n", rate,
                    SecondDbfs(in, rate, 9), SecondDbfs(ours, rate, 9), SecondDbfs(peer, rate, 9));
    }
}

int CompareOnWav(const std::string& path, const std::string& outDir) {
    qeptest::Wav w;
    if (!qeptest::ReadWav(path, w) || w.channels != 1 || (w.rate != 8000 && w.rate != 16000 && w.rate != 32000)) {
        std::fprintf(stderr, "%s: need a mono 16-bit WAV at 8000, 16000 or 32000 Hz\n", path.c_str());
        return 1;
    }
    const Pcm ours = RunAll<OurAgc>(w.samples, w.rate);
    const Pcm peer = RunAll<PeerAgc>(w.samples, w.rate);
    std::printf("second  input  ours  webrtc (dBFS RMS)\n");
    for (int s = 0; static_cast<size_t>(s + 1) * w.rate <= w.samples.size(); ++s)
        std::printf("%6d %6.1f %5.1f %7.1f\n", s, SecondDbfs(w.samples, w.rate, s), SecondDbfs(ours, w.rate, s),
                    SecondDbfs(peer, w.rate, s));
    if (!outDir.empty()) {
        const bool ok = qeptest::WriteWav(outDir + "/ours.wav", ours, w.rate, 1) &&
                        qeptest::WriteWav(outDir + "/webrtc.wav", peer, w.rate, 1);
        if (!ok) {
            std::fprintf(stderr, "cannot write to %s\n", outDir.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    SetAveLogCallback(&Quiet);
    std::string wav, out;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--wav") == 0) wav = argv[i + 1];
        if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
    }
    if (!wav.empty()) return CompareOnWav(wav, out);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintLevelsAfterTenSeconds();
    return 0;
}
