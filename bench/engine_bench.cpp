// The engine recording a voice message, in one process beside a peer:
//  - CPU per second of recording: the process CPU time the engine spends on a recording
//    (every engine thread: encode, mux, and the capture chain's work on the feeding thread),
//    divided by the seconds recorded, as a fraction of one core; beside WebRTC's audio
//    processing (noise suppression kHigh + adaptive digital gain control) plus a bare fdk-aac
//    encode (AAC-LC 44.1 kHz mono 48 kbit/s) of the same audio. "ratio" is ours / peer.
//  - Stop-to-file-closed latency: how long StopRecord takes (the file is closed and the muxer
//    thread joined when it returns).
//  - Peak RSS while recording over the idle engine's.
// The microphone is the simulated device in real time, playing a recorded voice; noise
// suppression and gain control are on, as the public interface sets them for a message.
#include <benchmark/benchmark.h>
#include <fdk-aac/aacenc_lib.h>
#include <time.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ave/engine/audio_tool_box_impl.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/pcm/pcm_resampler.h"
#include "qepsim/qepsim.h"
#include "tests/ave/engine/engine_listener.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"

namespace {

void Quiet(unsigned, const char*) {}

double ProcessSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double ThreadSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds per thread name (utime + stime of /proc/self/task/*/stat).
std::map<std::string, double> ThreadCpu()
{
    std::map<std::string, double> out;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        const size_t open = all.find('('), close = all.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = all.substr(open + 1, close - open - 1);
        std::istringstream rest(all.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stod(field);
            if (i == 15) stime = std::stod(field);
        }
        out[name] += (utime + stime) / tick;
    }
    closedir(d);
    return out;
}

long RssKb()
{
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

const qeptest::Pcm& Voice16k()
{
    static qeptest::Pcm pcm = [] {
        qeptest::Wav wav;
        qeptest::ReadWav(qeptest::SourceDir() + "/tests/data/voice_16k.wav", wav);
        qeptest::Pcm out;
        for (int i = 0; i < 2; ++i) out.insert(out.end(), wav.samples.begin(), wav.samples.end());
        return out;  // about 18 s
    }();
    return pcm;
}

struct EngineRun {
    double cpuSeconds = 0;
    double audioSeconds = 0;
    double stopMs = 0;
    long rssOverIdleKb = 0;
};

// Records `seconds` of the simulated voice in real time.
EngineRun RecordOnce(const std::string& path, double seconds)
{
    EngineRun run;
    const qeptest::Pcm& voice = Voice16k();
    qepsim_reset();
    qepsim_set_capture_pcm(voice.data(), static_cast<int>(voice.size()), 16000, 1);
    qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
    qepsim_set_pacing(1.0);
    enginetest::Listener listener;
    VAV::CAudioToolBox* engine = CreateInstance();
    engine->Init();
    engine->Start();
    engine->SetNotify(&listener);
    engine->EnableNS(1);
    engine->SetNSMode(1);
    engine->EnableAGC(1);
    const long idleRss = RssKb();
    long peakRss = idleRss;
    const VAV::RecordFormat format{1, 48000};
    const double cpu0 = ProcessSeconds();
    engine->StartRecord(path.c_str(), &format, 600000, 500);
    const size_t wanted = static_cast<size_t>(seconds * 1000 / 500);
    for (size_t n = 1; n <= wanted; ++n) {
        listener.WaitFor("progress", n, 5000);
        peakRss = std::max(peakRss, RssKb());
    }
    if (seconds >= 10.0) {
        std::printf("CPU by thread while recording %.0f s:", seconds);
        for (const auto& [name, cpu] : ThreadCpu()) std::printf(" %s %.3f s;", name.c_str(), cpu);
        std::printf("\n");
    }
    const auto t0 = std::chrono::steady_clock::now();
    engine->StopRecord(false);
    const auto t1 = std::chrono::steady_clock::now();
    run.cpuSeconds = ProcessSeconds() - cpu0;
    const std::vector<enginetest::Event> ends = listener.Named("end");
    run.audioSeconds = ends.empty() ? seconds : ends[0].b / 1000.0;
    run.stopMs = std::chrono::duration<double, std::milli>(t1 - t0).count();
    run.rssOverIdleKb = peakRss - idleRss;
    engine->Stop();
    engine->Uninit();
    DestroyInstance(engine);
    qepsim_reset();
    return run;
}

// WebRTC's processing and a bare fdk-aac encoder on the same audio, on this thread.
double PeerCpuSeconds()
{
    const qeptest::Pcm& voice = Voice16k();
    std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create());
    apm->high_pass_filter()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable(true);
    webrtc::GainControl* gc = apm->gain_control();
    gc->set_mode(webrtc::GainControl::kAdaptiveDigital);
    gc->Enable(true);

    HANDLE_AACENCODER enc = nullptr;
    aacEncOpen(&enc, 0, 1);
    aacEncoder_SetParam(enc, AACENC_AOT, 2);
    aacEncoder_SetParam(enc, AACENC_SAMPLERATE, 44100);
    aacEncoder_SetParam(enc, AACENC_CHANNELMODE, MODE_1);
    aacEncoder_SetParam(enc, AACENC_BITRATE, 48000);
    aacEncoder_SetParam(enc, AACENC_TRANSMUX, TT_MP4_RAW);
    aacEncEncode(enc, nullptr, nullptr, nullptr, nullptr);

    PcmResampler resampler;
    PcmResampler::Reset(&resampler);
    std::vector<float> buf(160);
    std::vector<int16_t> frame(160);
    std::vector<int16_t> up(2048);
    std::vector<int16_t> pending;
    std::vector<uint8_t> out(8192);

    const double t0 = ThreadSeconds();
    for (size_t i = 0; i + 160 <= voice.size(); i += 160) {
        for (int k = 0; k < 160; ++k) buf[k] = voice[i + k] / 32768.0f;
        float* ch[1] = {buf.data()};
        apm->ProcessStream(ch, 160, 16000, webrtc::AudioProcessing::kMono, 16000,
                           webrtc::AudioProcessing::kMono, ch);
        for (int k = 0; k < 160; ++k) {
            const float v = std::round(buf[k] * 32768.0f);
            frame[k] = static_cast<int16_t>(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
        }
        int bytes = static_cast<int>(up.size() * 2);
        if (PcmResampler::Process(&resampler, frame.data(), 320, 16000, 1, up.data(), &bytes, 44100, 1) ==
            0) {
            pending.insert(pending.end(), up.begin(), up.begin() + bytes / 2);
        }
        while (pending.size() >= 1024) {
            void* inPtr = pending.data();
            INT inId = IN_AUDIO_DATA, inSize = 2048, inElem = 2;
            AACENC_BufDesc inDesc{1, &inPtr, &inId, &inSize, &inElem};
            void* outPtr = out.data();
            INT outId = OUT_BITSTREAM_DATA, outSize = static_cast<INT>(out.size()), outElem = 1;
            AACENC_BufDesc outDesc{1, &outPtr, &outId, &outSize, &outElem};
            AACENC_InArgs inArgs{1024, 0};
            AACENC_OutArgs outArgs{};
            aacEncEncode(enc, &inDesc, &outDesc, &inArgs, &outArgs);
            benchmark::DoNotOptimize(outArgs.numOutBytes);
            pending.erase(pending.begin(), pending.begin() + 1024);
        }
    }
    const double t1 = ThreadSeconds();
    aacEncClose(&enc);
    return t1 - t0;
}

void BM_RecordCpuPerSecond(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    qeptest::TempDir dir;
    double ours = 0, audio = 0, peer = 0, peerAudio = 0;
    for (auto _ : state) {
        const EngineRun run = RecordOnce(dir.File("bench.m4a"), 10.0);
        ours += run.cpuSeconds;
        audio += run.audioSeconds;
        peer += PeerCpuSeconds();
        peerAudio += static_cast<double>(Voice16k().size()) / 16000.0;
    }
    const double oursFraction = ours / audio;
    const double peerFraction = peer / peerAudio;
    state.counters["ours_core_fraction"] = oursFraction;
    state.counters["peer_core_fraction"] = peerFraction;
    state.counters["ratio"] = peerFraction > 0 ? oursFraction / peerFraction : 0;
    std::printf(
        "record CPU per second of audio: ours %.4f core, WebRTC NS+AGC + fdk-aac %.4f core, ratio %.2f\n",
        oursFraction, peerFraction, peerFraction > 0 ? oursFraction / peerFraction : 0.0);
}
BENCHMARK(BM_RecordCpuPerSecond)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_StopToFileClosed(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    qeptest::TempDir dir;
    double worst = 0, total = 0;
    long rss = 0;
    int n = 0;
    for (auto _ : state) {
        const EngineRun run = RecordOnce(dir.File("stop.m4a"), 2.0);
        state.SetIterationTime(run.stopMs / 1000.0);
        worst = std::max(worst, run.stopMs);
        total += run.stopMs;
        rss = std::max(rss, run.rssOverIdleKb);
        ++n;
    }
    state.counters["stop_ms_mean"] = total / n;
    state.counters["stop_ms_worst"] = worst;
    state.counters["peak_rss_over_idle_kb"] = static_cast<double>(rss);
    std::printf(
        "stop to file closed: mean %.1f ms, worst %.1f ms (target <= 50); peak RSS over idle %ld KiB\n",
        total / n, worst, rss);
}
BENCHMARK(BM_StopToFileClosed)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
