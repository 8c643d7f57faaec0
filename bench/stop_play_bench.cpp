// How soon a stop is answered while a message plays: from qep_audio_stop_play to player
// stopped, through the C interface over the simulated speaker in real time, 32 stops at moments
// spread over the first second and a half of each file, and the AAC decodes between the call
// and the answer (a stop throws away what the player read ahead: what is decoded then is at
// most the block under way). Files: a voice message as the library records it; stereo frames
// each filled to the largest length with zeros then 0xFF behind the audio (a shape the decoder
// looks past with more than one decode), and so HE-AAC v2 frames (slow ones); eight channels
// at 96 kHz (slow frames). Then the time
// a qep_audio_uninit queued while each file plays takes to have run, 8 times. The main prints median and worst of
// each; a stop that waits for nothing keeps them to a render tick or two whatever the file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>

#include "api/engine_factory.h"
#include "api/qep_audio.h"
#include "ave/engine/audio_tool_box_impl.h"
#include "ave/engine/playback/audio_decoder.h"
#include "qepsim/qepsim.h"
#include "tests/api/api_events.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

QEP_TEST_DEFINE_PASSWORD_LOOKUP()

namespace {

constexpr int kStops = 32;
constexpr int kUninits = 8;

std::atomic<VAV::CAudioToolBox*> g_engine{nullptr};

VAV::CAudioToolBox* CreateEngine()
{
    VAV::CAudioToolBox* engine = ::CreateInstance();
    g_engine.store(engine);
    return engine;
}

void DestroyEngine(VAV::CAudioToolBox* engine)
{
    g_engine.store(nullptr);
    ::DestroyInstance(engine);
}

// The play channel's AAC decodes so far, under the channel's lock, which every decode holds.
int64_t Decodes()
{
    auto* engine = static_cast<VAV::CAudioToolBoxImpl*>(g_engine.load());
    if (engine == nullptr) return 0;
    VAV::CDecodeChannel& channel = engine->PlayChannel();
    std::lock_guard<std::recursive_mutex> lock(channel.StateLock());
    const auto* aac = dynamic_cast<const VAV::CAacDecoder*>(channel.Reader().Decoder());
    return aac != nullptr ? aac->Decodes() : 0;
}

struct Files {
    qeptest::TempDir dir;
    std::string voice = dir.File("voice.m4a");
    std::string padded = dir.File("padded.aac");
    std::string eight = dir.File("eight96k.m4a");
    std::string heV2 = dir.File("he_v2_padded.aac");
    Files()
    {
        qeptest::SpeechLikeOptions left;
        qeptest::EncodeWithFfmpeg(qeptest::SpeechLike(16000, 6.0, left), 16000, 1, "-c:a aac -b:a 32k",
                                  voice);
        qeptest::SpeechLikeOptions right;
        right.seed = 11;
        const std::string stereo = dir.File("stereo.aac");
        qeptest::EncodeWithFfmpeg(qeptest::Interleave(qeptest::SpeechLike(44100, 6.0, left),
                                                      qeptest::SpeechLike(44100, 6.0, right)),
                                  44100, 2, "-c:a aac -b:a 128k -f adts", stereo);
        qeptest::WriteFileBytes(padded,
                                qeptest::PaddedAdtsFrames(qeptest::ReadFileBytes(stereo),
                                                          qeptest::AdtsPadding::kZerosThenFf, 0x1FFF));
        qeptest::RunFfmpeg(
            "-f lavfi -i 'aevalsrc=0.2*sin(2*PI*300*t)|0.2*sin(2*PI*400*t)|0.2*sin(2*PI*500*t)|"
            "0.1*sin(2*PI*60*t)|0.2*sin(2*PI*600*t)|0.2*sin(2*PI*700*t)|0.2*sin(2*PI*800*t)|"
            "0.2*sin(2*PI*900*t):s=96000:d=6:c=7.1' -c:a aac -b:a 512k '" +
            eight + "'");
        const std::string heStereo = dir.File("he_v2.aac");
        qeptest::EncodeWithCommand(qeptest::Interleave(qeptest::SpeechLike(44100, 6.0, left),
                                                       qeptest::SpeechLike(44100, 6.0, right)),
                                   44100, 2, "fdkaac -S -p 29 -b 32 -f 2 -o {out} {in}", heStereo);
        qeptest::WriteFileBytes(heV2, qeptest::PaddedAdtsFrames(qeptest::ReadFileBytes(heStereo),
                                                                qeptest::AdtsPadding::kZerosThenFf, 0x1FFF));
    }
};

Files& TheFiles()
{
    static Files files;
    return files;
}

bool PlayerEnded(const std::vector<qeptest::ApiEvent>& all)
{
    for (const auto& e : all)
        if (e.name == "playerEnded" || e.name == "playerStopped" || e.name == "playerFailed") return true;
    return false;
}

double Median(std::vector<double> v)
{
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_StopAnswer(benchmark::State& state)
{
    const int64_t kind = state.range(0);
    const std::string& path = kind == 3   ? TheFiles().heV2
                              : kind == 2 ? TheFiles().eight
                              : kind == 1 ? TheFiles().padded
                                          : TheFiles().voice;
    const char* label = kind == 3   ? "HE-AAC v2 zeros then 0xFF"
                        : kind == 2 ? "8 channels 96 kHz"
                        : kind == 1 ? "stereo zeros then 0xFF"
                                    : "voice message";
    state.SetLabel(label);
    SetEngineFactoryForTest(EngineFactory{&CreateEngine, &DestroyEngine});
    qeptest::RegisterAllCallbacks();
    qeptest::ApiEvents& events = qeptest::ApiEvents::Get();
    qepsim_reset();
    qepsim_set_pacing(1.0);
    std::vector<double> stopMs;
    std::vector<double> decodes;
    std::vector<double> uninitMs;
    int stopped = 0;
    for (auto _ : state) {
        qep_audio_init(nullptr);
        for (int i = 0; i < kStops; ++i) {
            events.Clear();
            qep_audio_start_play(path.c_str(), 0);
            if (!events.WaitFor("playerStarted")) break;
            // Moments spread over the first 1.5 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 47) % 1480));
            const int64_t before = Decodes();
            const auto t0 = std::chrono::steady_clock::now();
            qep_audio_stop_play();
            if (!events.WaitUntil(PlayerEnded)) break;
            const auto t1 = std::chrono::steady_clock::now();
            stopped += events.Named("playerStopped").empty() ? 0 : 1;
            stopMs.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            decodes.push_back(static_cast<double>(Decodes() - before));
        }
        qep_audio_uninit();
        for (int i = 0; i < kUninits; ++i) {
            qep_audio_init(nullptr);
            events.Clear();
            qep_audio_start_play(path.c_str(), 0);
            if (!events.WaitFor("playerStarted")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(300 + i * 100));
            const auto t0 = std::chrono::steady_clock::now();
            qep_audio_uninit();
            (void)qep_audio_is_playing();  // waits for the queued uninit to have run
            uninitMs.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    SetEngineFactoryForTest(EngineFactory{nullptr, nullptr});
    const double worst = stopMs.empty() ? 0.0 : *std::max_element(stopMs.begin(), stopMs.end());
    const auto over100 = std::count_if(stopMs.begin(), stopMs.end(), [](double ms) { return ms > 100.0; });
    const double mostDecodes = decodes.empty() ? 0.0 : *std::max_element(decodes.begin(), decodes.end());
    const double worstUninit = uninitMs.empty() ? 0.0 : *std::max_element(uninitMs.begin(), uninitMs.end());
    state.counters["stop_ms_median"] = Median(stopMs);
    state.counters["stop_ms_worst"] = worst;
    state.counters["stops_over_100ms"] = static_cast<double>(over100);
    state.counters["decodes_median"] = Median(decodes);
    state.counters["decodes_most"] = mostDecodes;
    state.counters["uninit_ms_median"] = Median(uninitMs);
    state.counters["uninit_ms_worst"] = worstUninit;
    std::printf(
        "%s: %zu stops (%d answered stopped): median %.1f ms, worst %.1f ms, %ld over 100 ms; decodes "
        "between the stop and its answer: median %.0f, most %.0f; uninit while playing: median %.1f ms, "
        "worst %.1f ms\n",
        label, stopMs.size(), stopped, Median(stopMs), worst, static_cast<long>(over100), Median(decodes),
        mostDecodes, Median(uninitMs), worstUninit);
}
BENCHMARK(BM_StopAnswer)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
