// Gain control speed and behaviour, ours beside WebRTC's legacy gain control from Debian's
// libwebrtc-audio-processing, in one process.
//
//   agc_bench [benchmark flags]          speed per 10 ms (counter "ratio" = ours / peer), our
//                                        digital stage and fixed mode beside the published
//                                        digital stage with their ratios (thread CPU time,
//                                        medians of alternating rounds), and both outputs'
//                                        level after 10 s of quiet speech
//   agc_bench --frames N [--rate R]      N frames through each stage workload at R Hz
//                                        (default 32000), untimed: run it under
//                                        valgrind --tool=callgrind and compare the inclusive
//                                        counts of OurDigital::Run, OurFixed::Run and
//                                        OracleDigital::Run
//   agc_bench --wav in.wav [--out DIR]   both implementations on a mono 16-bit recording at
//                                        8, 16 or 32 kHz: output level second by second, and
//                                        optionally both outputs as DIR/ours.wav, DIR/webrtc.wav
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/apm_peer.h"
#include "ave/dsp/speech/agc.h"
#include "ave/dsp/speech/agc_digital.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/pcm/limiter.h"
#include "ave/framework/handle_owner.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"
#include "tests/support/webrtc_oracle.h"

namespace {

using qeptest::Pcm;

void Quiet(unsigned, const char*) {}

// CPU time of this thread: the comparison stays fair on a loaded machine.
double ThreadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

Pcm TestSpeech(int rate, double seconds, double dbfs)
{
    qeptest::SpeechLikeOptions o;
    o.dbfs = dbfs;
    return qeptest::SpeechLike(rate, seconds, o);
}

// Our adaptive gain control in the engine's call pattern (virtual microphone, then process).
class OurAgc {
public:
    explicit OurAgc(int rate) : rate_(rate)
    {
        SetAveLogCallback(&Quiet);
        const AgcConfig cfg = {3, 14, 0, 1, 1, 127, 0, 0};
        Agc_Init(agc_.get(), 0, 205, 2, static_cast<uint32_t>(rate), &cfg);
    }
    void Process(int16_t* frame)
    {
        int16_t* ch[1] = {frame};
        const int16_t n = static_cast<int16_t>(rate_ / 100);
        Agc_VirtualMic(agc_.get(), limiter_.get(), ch, 1, n, frame, 0, &level_, 0);
        uint8_t warn = 0;
        Agc_Process(agc_.get(), ch, 1, n, frame, ch, level_, &level_, 0, &warn, 0);
    }

private:
    int rate_;
    VAV::HandleOwner<AgcState, Agc_Free> agc_ = VAV::MakeHandle<Agc_Free>(Agc_Create);
    VAV::HandleOwner<Limiter, Limiter_Free> limiter_ = VAV::MakeHandle<Limiter_Free>(Limiter_Create);
    int32_t level_ = 0;
};

// WebRTC's legacy gain control in adaptive-digital mode through its public interface.
class PeerAgc : public ApmPeer {
public:
    explicit PeerAgc(int rate) : ApmPeer(rate, false) {}
};

template <class Agc>
Pcm RunAll(const Pcm& in, int rate)
{
    Agc agc(rate);
    Pcm out = in;
    const size_t n = static_cast<size_t>(rate / 100);
    for (size_t off = 0; off + n <= out.size(); off += n) agc.Process(out.data() + off);
    return out;
}

template <class Agc>
double SecondsFor(const Pcm& in, int rate, int64_t frames)
{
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
void BM_FullAgc(benchmark::State& state)
{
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

void BM_FullAgcWebRtc(benchmark::State& state)
{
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

// The three per-frame workloads of the stage comparison. Each cycles through 10 s of speech
// and keeps its state from call to call; Run is kept out of line so that a profiler (for
// instance callgrind's inclusive counts in --frames mode) shows each one by name.

// 10 s of speech at -30 dBFS, made once per rate for all workloads.
const Pcm& StageInput(int rate)
{
    static std::map<int, Pcm> inputs;
    auto it = inputs.find(rate);
    if (it == inputs.end()) it = inputs.emplace(rate, TestSpeech(rate, 10.0, -30)).first;
    return it->second;
}

// Our digital stage (mode 3 record) over the whole band.
class OurDigital {
public:
    explicit OurDigital(int rate) : rate_(rate), in_(StageInput(rate)), out_(static_cast<size_t>(rate / 100))
    {
        AgcDigital_Init(&d_, 3);
        AgcDigital_CalculateGainTable(d_.gainTable, 9, 3, 1, 9);
    }
    __attribute__((noinline)) void Run(int64_t frames)
    {
        const size_t n = out_.size();
        const size_t total = in_.size() / n;
        for (int64_t f = 0; f < frames; ++f) {
            const int16_t* src = in_.data() + (next_++ % total) * n;
            const int16_t* ib[1] = {src};
            int16_t* ob[1] = {out_.data()};
            AgcDigital_Process(&d_, ib, 1, src, ob, static_cast<uint32_t>(rate_));
            benchmark::DoNotOptimize(out_.data());
        }
    }

private:
    int rate_;
    const Pcm& in_;
    Pcm out_;
    AgcDigital d_;
    uint64_t next_ = 0;
};

// The published digital stage on the same input: 16 kHz as one band, 32 kHz as two 16 kHz
// bands (how the published design runs that rate).
class OracleDigital {
public:
    explicit OracleDigital(int rate) : rate_(rate), in_(StageInput(rate)), a_(160), b_(160)
    {
        WebRtcAgc_InitDigital(&d_, 3);
        WebRtcAgc_CalculateGainTable(d_.gainTable, 9, 3, 1, 9);
    }
    __attribute__((noinline)) void Run(int64_t frames)
    {
        const size_t bands = static_cast<size_t>(rate_ / 16000);
        const size_t n = static_cast<size_t>(rate_ / 100);
        const size_t total = in_.size() / n;
        for (int64_t f = 0; f < frames; ++f) {
            const int16_t* src = in_.data() + (next_++ % total) * n;
            const int16_t* ib[2] = {src, src + 160};
            int16_t* ob[2] = {a_.data(), b_.data()};
            WebRtcAgc_ProcessDigital(&d_, ib, bands, ob, static_cast<uint32_t>(rate_), 0);
            benchmark::DoNotOptimize(a_.data());
        }
    }

private:
    int rate_;
    const Pcm& in_;
    Pcm a_, b_;
    OracleDigitalAgc d_;
    uint64_t next_ = 0;
};

// Our fixed-digital mode through the handle, 10 ms blocks processed in place.
class OurFixed {
public:
    explicit OurFixed(int rate) : in_(StageInput(rate)), work_(static_cast<size_t>(rate / 100))
    {
        const AgcConfig cfg = {3, 14, 6, 1, 0, 127, 0, 0};
        Agc_Init(agc_.get(), 0, 255, 3, static_cast<uint32_t>(rate), &cfg);
    }
    OurFixed(const OurFixed&) = delete;
    OurFixed& operator=(const OurFixed&) = delete;
    __attribute__((noinline)) void Run(int64_t frames)
    {
        const size_t n = work_.size();
        const size_t total = in_.size() / n;
        for (int64_t f = 0; f < frames; ++f) {
            std::memcpy(work_.data(), in_.data() + (next_++ % total) * n, n * sizeof(int16_t));
            int16_t* ch[1] = {work_.data()};
            Agc_ProcessFixed(agc_.get(), ch, 1, static_cast<int16_t>(n), work_.data(), ch);
            benchmark::DoNotOptimize(work_.data());
        }
    }

private:
    const Pcm& in_;
    Pcm work_;
    VAV::HandleOwner<AgcState, Agc_Free> agc_ = VAV::MakeHandle<Agc_Free>(Agc_Create);
    uint64_t next_ = 0;
};

// Per 10 ms frame; compare BM_Stage<OurDigital> and BM_Stage<OurFixed> with
// BM_Stage<OracleDigital> at the same rate (the ratios are printed after the table).
template <class Workload>
void BM_Stage(benchmark::State& state)
{
    Workload w(static_cast<int>(state.range(0)));
    for (auto _ : state) w.Run(1);
}
BENCHMARK_TEMPLATE(BM_Stage, OurDigital)->Arg(16000)->Arg(32000);
BENCHMARK_TEMPLATE(BM_Stage, OurFixed)->Arg(16000)->Arg(32000);
BENCHMARK_TEMPLATE(BM_Stage, OracleDigital)->Arg(16000)->Arg(32000);

double WallSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Cost {
    double cpuNs, wallNs;  // per 10 ms frame, medians over the rounds
};

// Ours and the oracle in alternating rounds (ABBA order), so that a load change on the
// machine hits both alike; each side's median per frame over the rounds.
template <class Ours>
void MeasurePair(int rate, int rounds, int64_t frames, Cost* ours, Cost* oracle)
{
    Ours a(rate);
    OracleDigital b(rate);
    a.Run(frames);  // warm caches and the signal's start-up
    b.Run(frames);
    std::vector<double> cpu[2], wall[2];
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int side = (r + k) % 2;
            const double c0 = ThreadSeconds(), w0 = WallSeconds();
            if (side == 0) {
                a.Run(frames);
            } else {
                b.Run(frames);
            }
            cpu[side].push_back((ThreadSeconds() - c0) * 1e9 / frames);
            wall[side].push_back((WallSeconds() - w0) * 1e9 / frames);
        }
    }
    *ours = {Median(cpu[0]), Median(wall[0])};
    *oracle = {Median(cpu[1]), Median(wall[1])};
}

void PrintStageRatios(int rounds, int64_t frames)
{
    std::printf(
        "\nper 10 ms frame, ours beside the published digital stage, median of %d alternating rounds of %lld "
        "frames\n",
        rounds, static_cast<long long>(frames));
    std::printf("%-14s %6s %12s %14s %10s %11s\n", "stage", "rate", "ours cpu ns", "oracle cpu ns",
                "ratio cpu", "ratio wall");
    for (int rate : {16000, 32000}) {
        for (int fixed = 0; fixed < 2; ++fixed) {
            Cost ours{}, oracle{};
            if (fixed) {
                MeasurePair<OurFixed>(rate, rounds, frames, &ours, &oracle);
            } else {
                MeasurePair<OurDigital>(rate, rounds, frames, &ours, &oracle);
            }
            std::printf("%-14s %6d %12.0f %14.0f %10.3f %11.3f\n", fixed ? "fixed mode" : "digital stage",
                        rate, ours.cpuNs, oracle.cpuNs, ours.cpuNs / oracle.cpuNs,
                        ours.wallNs / oracle.wallNs);
        }
    }
}

// A set number of frames through each workload at one rate, untimed: for instruction
// counters, e.g. valgrind --tool=callgrind, then callgrind_annotate --inclusive=yes.
void RunFrames(int rate, int64_t frames)
{
    OurDigital a(rate);
    OurFixed b(rate);
    OracleDigital c(rate);
    a.Run(frames);
    b.Run(frames);
    c.Run(frames);
}

double SecondDbfs(const Pcm& x, int rate, int second)
{
    return qeptest::RmsDbfs(x, static_cast<size_t>(second) * rate, static_cast<size_t>(second + 1) * rate);
}

void PrintLevelsAfterTenSeconds()
{
    for (int rate : {16000, 32000}) {
        const Pcm in = TestSpeech(rate, 10.0, -42);
        const Pcm ours = RunAll<OurAgc>(in, rate);
        const Pcm peer = RunAll<PeerAgc>(in, rate);
        std::printf("quiet speech at %d Hz, second 9-10: input %.1f dBFS, ours %.1f dBFS, webrtc %.1f dBFS\n",
                    rate, SecondDbfs(in, rate, 9), SecondDbfs(ours, rate, 9), SecondDbfs(peer, rate, 9));
    }
}

int CompareOnWav(const std::string& path, const std::string& outDir)
{
    qeptest::Wav w;
    if (!qeptest::ReadWav(path, w) || w.channels != 1 ||
        (w.rate != 8000 && w.rate != 16000 && w.rate != 32000)) {
        std::fprintf(stderr, "%s: need a mono 16-bit WAV at 8000, 16000 or 32000 Hz\n", path.c_str());
        return 1;
    }
    const Pcm ours = RunAll<OurAgc>(w.samples, w.rate);
    const Pcm peer = RunAll<PeerAgc>(w.samples, w.rate);
    std::printf("second  input  ours  webrtc (dBFS RMS)\n");
    for (int s = 0; static_cast<size_t>(s + 1) * w.rate <= w.samples.size(); ++s)
        std::printf("%6d %6.1f %5.1f %7.1f\n", s, SecondDbfs(w.samples, w.rate, s),
                    SecondDbfs(ours, w.rate, s), SecondDbfs(peer, w.rate, s));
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

int main(int argc, char** argv)
{
    SetAveLogCallback(&Quiet);
    std::string wav, out;
    int rate = 32000;
    int64_t frames = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--wav") == 0) wav = argv[i + 1];
        if (std::strcmp(argv[i], "--out") == 0) out = argv[i + 1];
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoll(argv[i + 1]);
        if (std::strcmp(argv[i], "--rate") == 0) rate = std::atoi(argv[i + 1]);
    }
    if (!wav.empty()) return CompareOnWav(wav, out);
    if (frames > 0) {
        RunFrames(rate, frames);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintStageRatios(31, 2000);
    PrintLevelsAfterTenSeconds();
    return 0;
}
