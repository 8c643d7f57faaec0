// Transient (key-click) suppressor: cost per 10 ms frame of the capture adapter, beside WebRTC's
// transient suppressor (AudioProcessing with the experimental noise suppression and the
// key-press flag set, and its high-pass filter so that the frame is copied out), and the click reduction of both on the same
// input: key clicks every 150 ms over a speech-like voice with a -60 dBFS noise floor.
#include <benchmark/benchmark.h>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "ave/dsp/speech/tns.h"
#include "ave/framework/ave_log.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

void Quiet(unsigned, const char*) {}

class Peer {
public:
    explicit Peer(int rate) : block_(static_cast<size_t>(rate / 100))
    {
        webrtc::Config config;
        config.Set<webrtc::ExperimentalNs>(new webrtc::ExperimentalNs(true));
        apm_.reset(webrtc::AudioProcessing::Create(config));
        // With no component switched on the frame is handed back untouched; its high-pass
        // filter (below the voice) makes it copy the processed frame out.
        apm_->high_pass_filter()->Enable(true);
    }
    void Block(int16_t* pcm)
    {
        frame_.sample_rate_hz_ = static_cast<int>(block_ * 100);
        frame_.num_channels_ = 1;
        frame_.samples_per_channel_ = block_;
        std::memcpy(frame_.data_, pcm, block_ * sizeof(int16_t));
        apm_->set_stream_key_pressed(true);
        apm_->ProcessStream(&frame_);
        std::memcpy(pcm, frame_.data_, block_ * sizeof(int16_t));
    }

private:
    size_t block_;
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    webrtc::AudioFrame frame_;
};

struct Input {
    Pcm voice, mixed;
    std::vector<size_t> starts;
};

Input MakeInput(int rate, double seconds)
{
    Input in;
    SpeechLikeOptions o;
    o.dbfs = -30.0;
    in.voice = Mix(SpeechLike(rate, seconds, o), WhiteNoise(rate, seconds, -60.0));
    in.mixed = Mix(in.voice, KeyClicks(rate, seconds, 0.15, -6.0, in.starts));
    return in;
}

// Click energy (output minus voice, +-10 ms around each click after the first second) and the
// voice level away from the clicks, each as output minus input in dB.
void Measure(const char* name, const Input& in, const Pcm& out, int rate)
{
    const long lag = CrossCorrelationLag(in.voice, out, rate / 20);
    const size_t half = static_cast<size_t>(rate / 100);
    const size_t away = static_cast<size_t>(rate / 50);
    std::vector<char> nearClick(in.voice.size(), 0), nearWide(in.voice.size(), 0);
    for (size_t s : in.starts) {
        for (size_t i = s - std::min(s, away); i < std::min(in.voice.size(), s + away); ++i) {
            nearWide[i] = 1;
            if (i + half >= s && i < s + half) nearClick[i] = 1;
        }
    }
    double clickIn = 1e-9, clickOut = 1e-9, voiceIn = 1e-9, voiceOut = 1e-9;
    for (size_t i = static_cast<size_t>(rate); i + static_cast<size_t>(lag) < out.size(); ++i) {
        const double v = in.voice[i];
        const double o = out[i + static_cast<size_t>(lag)];
        if (nearClick[i]) {
            clickIn += (in.mixed[i] - v) * (in.mixed[i] - v);
            clickOut += (o - v) * (o - v);
        }
        if (!nearWide[i]) {
            voiceIn += v * v;
            voiceOut += o * o;
        }
    }
    std::printf("  %-28s lag %5.1f ms  clicks %6.1f dB  voice between clicks %+5.2f dB\n", name,
                1000.0 * lag / rate, 10.0 * std::log10(clickOut / clickIn),
                10.0 * std::log10(voiceOut / voiceIn));
}

void QualityTable()
{
    std::printf(
        "Click reduction, key clicks every 150 ms (2 ms bursts, -6 dBFS peak) over voice at -30 dBFS:\n");
    for (int rate : {16000, 32000}) {
        const Input in = MakeInput(rate, 10.0);
        const size_t b = static_cast<size_t>(rate / 100);
        Pcm ours = in.mixed, peer = in.mixed;
        Tns tns;
        tns.Init(rate, 1);
        Peer webrtc(rate);
        for (size_t at = 0; at + b <= in.mixed.size(); at += b) {
            tns.Process(&ours[at], static_cast<int>(b), 1, 1.0f);
            webrtc.Block(&peer[at]);
        }
        std::printf(" %d Hz\n", rate);
        Measure("ours (Tns)", in, ours, rate);
        Measure("WebRTC transient suppressor", in, peer, rate);
    }
}

void BM_Tns(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const int channels = static_cast<int>(state.range(1));
    const Input in = MakeInput(rate, 4.0);
    const int n = rate / 100;
    Tns tns;
    tns.Init(rate, channels);
    std::vector<int16_t> frame(static_cast<size_t>(n) * channels);
    size_t at = 0;
    for (auto _ : state) {
        if (at + n > in.mixed.size()) at = 0;
        for (int c = 0; c < channels; ++c) std::memcpy(&frame[c * n], &in.mixed[at], sizeof(int16_t) * n);
        tns.Process(frame.data(), n * channels, channels, 1.0f);
        benchmark::DoNotOptimize(frame.data());
        at += n;
    }
    state.SetLabel("per 10 ms frame");
}

void BM_WebRtcTransientSuppressor(benchmark::State& state)
{
    const int rate = static_cast<int>(state.range(0));
    const Input in = MakeInput(rate, 4.0);
    const size_t n = static_cast<size_t>(rate / 100);
    Peer peer(rate);
    std::vector<int16_t> frame(n);
    size_t at = 0;
    for (auto _ : state) {
        if (at + n > in.mixed.size()) at = 0;
        std::memcpy(frame.data(), &in.mixed[at], sizeof(int16_t) * n);
        peer.Block(frame.data());
        benchmark::DoNotOptimize(frame.data());
        at += n;
    }
    state.SetLabel("per 10 ms frame");
}

}  // namespace

BENCHMARK(BM_Tns)->Args({8000, 1})->Args({16000, 1})->Args({32000, 1})->Args({32000, 2})->Args({44100, 2});
BENCHMARK(BM_WebRtcTransientSuppressor)->Arg(16000)->Arg(32000);

int main(int argc, char** argv)
{
    SetAveLogCallback(Quiet);
    QualityTable();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
