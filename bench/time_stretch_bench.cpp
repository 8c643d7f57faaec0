// Cost of the stretchers per second of mono audio at tempo 1.25 (16, 32 and 48 kHz): the WSOLA
// stretcher and the phase vocoder, next to Debian's libsoundtouch at the same setting in the same
// process, and the ratio of each to it. A floor for the vocoder: only the transforms it cannot do
// without, at its own steps, with the project's transform.
#include <SoundTouch.h>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ave/dsp/effects/pvoc.h"
#include "ave/dsp/effects/td_stretch.h"
#include "ave/framework/pcm/fft.h"
#include "bench/cpu_time_reporter.h"
#include "bench/voice_tone.h"

namespace {

constexpr double kTempo = 1.25;

class Ours {
public:
    explicit Ours(int rate) : s(VAV::TDStretch::newInstance())
    {
        s->SetSampleRateAndChannels(rate, 1);
        s->SetInit(1);
        s->setTempo(kTempo);
    }
    uint32_t Block(const int16_t*, const float* in, uint32_t n, float* out, uint32_t room)
    {
        s->putSamples(in, n);
        return s->receiveSamples(out, room);
    }
    std::unique_ptr<VAV::TDStretch> s;
};

class Peer {
public:
    explicit Peer(int rate)
    {
        st.setSampleRate(static_cast<unsigned>(rate));
        st.setChannels(1);
        st.setTempo(kTempo);
    }
    uint32_t Block(const int16_t*, const float* in, uint32_t n, float* out, uint32_t room)
    {
        st.putSamples(in, n);
        return st.receiveSamples(out, room);
    }
    soundtouch::SoundTouch st;
};

// The phase vocoder as a stretcher: it also looks at the 16-bit input for transients.
class Vocoder {
public:
    explicit Vocoder(int rate)
    {
        p.SetSampleRateAndChannels(rate, 1);
        p.SetInit(1);
        p.setTempo(static_cast<float>(kTempo));
    }
    uint32_t Block(const int16_t* in16, const float* in, uint32_t n, float* out, uint32_t room)
    {
        p.detectTransients(in16, static_cast<int>(n), 0);
        p.putSamples(in, n);
        return p.receiveSamples(out, room);
    }
    VAV::CPvoc p;
};

// The vocoder's transforms alone. Per step (steps taken as the vocoder takes them: every analysis
// hop of N/4 * tempo frames, its fraction carried) the analysis transform, the synchronisation's
// inverse of the predicted frame and transform of the aligned one, and the synthesis inverse, in
// place on N points; per 5 ms block the onset detector's transform. The vocoder's own geometry is
// read from one set up for the rate.
class VocoderTransforms {
public:
    explicit VocoderTransforms(int rate)
    {
        VAV::CPvoc p;
        p.SetSampleRateAndChannels(rate, 1);
        p.SetInit(1);
        p.setTempo(static_cast<float>(kTempo));
        p.putSamples(nullptr, 0);
        n = p.fftSize();
        analysisHop = static_cast<float>(p.synthesisHop()) * p.appliedTempo();
        onsetN = p.onsetFftSize();
        onsetBlock = p.onsetBlockFrames();
        need = p.requiredFrames();
        buffered = static_cast<int>(p.inputFrames());  // the zeros put in front
        FFT_Create(&main);
        FFT_Init(main, n, 1);
        FFT_Create(&onset);
        FFT_Init(onset, onsetN, 1);
        const auto x = VoiceTone(rate);
        frame.assign(x.begin(), x.begin() + n);
        onsetFrame.assign(x.begin(), x.begin() + onsetN);
        onsetBins.resize(static_cast<size_t>(onsetN));
    }
    ~VocoderTransforms()
    {
        FFT_Free(&main);
        FFT_Free(&onset);
    }
    VocoderTransforms(const VocoderTransforms&) = delete;
    VocoderTransforms& operator=(const VocoderTransforms&) = delete;
    uint32_t Block(const int16_t*, const float*, uint32_t frames, float*, uint32_t)
    {
        for (uint32_t k = 0; k < frames / static_cast<uint32_t>(onsetBlock); ++k) {
            FFT_Forward(onsetFrame.data(), onsetBins.data(), onsetN, onset);
        }
        // A step whenever the buffered input holds what one needs, as in the vocoder. Forward and
        // inverse in turn leave the frame as it was.
        buffered += static_cast<int>(frames);
        while (buffered >= need) {
            float* f = frame.data();
            FFT_Forward(f, f, n, main);
            FFT_Inverse(f, f, n, main);
            FFT_Forward(f, f, n, main);
            FFT_Inverse(f, f, n, main);
            const float h = analysisHop + fraction;
            const int skip = static_cast<int>(h);
            fraction = h - static_cast<float>(skip);
            buffered -= skip;
        }
        return 0;
    }

private:
    FftWorkspace* main = nullptr;
    FftWorkspace* onset = nullptr;
    int n = 0;
    float analysisHop = 0.0f;
    float fraction = 0.0f;
    int need = 0;
    int buffered = 0;
    int onsetN = 0;
    int onsetBlock = 1;
    std::vector<float> frame;
    std::vector<float> onsetFrame;
    std::vector<float> onsetBins;
};

template <typename T>
void BM_Stretch(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const auto x16 = VoiceTone(rate);
    const std::vector<float> x(x16.begin(), x16.end());
    const uint32_t block = static_cast<uint32_t>(rate / 100);
    std::vector<float> out(8 * block);
    T impl(rate);
    size_t produced = 0;
    for (auto _ : state) {
        for (size_t at = 0; at + block <= x.size(); at += block) {
            produced += impl.Block(x16.data() + at, x.data() + at, block, out.data(), 8 * block);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["out_per_in"] =
        benchmark::Counter(static_cast<double>(produced) /
                           (static_cast<double>(state.iterations()) * static_cast<double>(x.size())));
}

// Time per iteration is the cost of one second of audio.
BENCHMARK_TEMPLATE(BM_Stretch, Ours)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Stretch, Vocoder)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Stretch, VocoderTransforms)
    ->Arg(16000)
    ->Arg(32000)
    ->Arg(48000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Stretch, Peer)->Arg(16000)->Arg(32000)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* rate : {"16000", "32000", "48000"}) {
        const double peer = reporter.times[std::string("BM_Stretch<Peer>/") + rate];
        for (const char* ours : {"Ours", "Vocoder"}) {
            const double cost = reporter.times[std::string("BM_Stretch<") + ours + ">/" + rate];
            if (cost > 0 && peer > 0) {
                std::printf("cost ratio %s/libsoundtouch tempo %.2f at %s Hz: %.2f\n",
                            ours[0] == 'O' ? "TDStretch" : "CPvoc", kTempo, rate, cost / peer);
            }
        }
        const double floor = reporter.times[std::string("BM_Stretch<VocoderTransforms>/") + rate];
        if (floor > 0 && peer > 0) {
            std::printf("floor ratio CPvoc transforms/libsoundtouch tempo %.2f at %s Hz: %.2f\n", kTempo,
                        rate, floor / peer);
        }
    }
    benchmark::Shutdown();
    return 0;
}
