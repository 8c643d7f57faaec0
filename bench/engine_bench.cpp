// The engine recording a voice message, in one process beside a peer:
//  - CPU per second of recording: the CPU time the engine spends on a recording divided by
//    the seconds recorded, as a fraction of one core; beside WebRTC's audio processing (noise
//    suppression kHigh + adaptive digital gain control) plus a bare fdk-aac encode with the
//    settings our encoder uses (AAC-LC 44.1 kHz mono 48 kbit/s, afterburner) of the same audio.
//    "ratio" is ours / peer.
//    The simulated device is test scaffolding (on the device its threads belong to the OS),
//    yet our capture chain runs inside its callbacks: the simulator measures the CPU spent
//    inside them, so the engine's share is its own threads plus those callbacks. The ratio
//    with the whole process (simulator included) is printed too, with every thread's CPU.
//  - The cost of one thread wake-up on this machine (a thread woken every 10 ms through a
//    semaphore), and what the engine's wake-ups per second of audio cost at that price: the
//    engine wakes a thread for every 10 ms frame by design (encoder, render tick), and the
//    peer runs in one loop without any.
//  - Stop-to-file-closed latency: how long StopRecord takes (the file is closed and the muxer
//    thread joined when it returns).
//  - Peak RSS while recording over the idle engine's.
// The microphone is the simulated device in real time, playing a recorded voice; noise
// suppression and gain control are on, as the public interface sets them for a message.
#include <benchmark/benchmark.h>
#include <fdk-aac/aacenc_lib.h>
#include <time.h>

#include <dirent.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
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

// CPU seconds and times scheduled per thread name, from /proc/self/task/*/schedstat
// (nanoseconds on CPU, waits, timeslices). Threads of one name are summed; a thread that ended
// is no longer counted.
struct ThreadUse {
    double cpu = 0;
    double slices = 0;
};

std::map<std::string, ThreadUse> ThreadCpu()
{
    std::map<std::string, ThreadUse> out;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(dir + "/comm");
        std::ifstream stat(dir + "/schedstat");
        std::string name;
        double ns = 0, waited = 0, slices = 0;
        if (!std::getline(comm, name) || !(stat >> ns >> waited >> slices)) continue;
        out[name].cpu += ns * 1e-9;
        out[name].slices += slices;
    }
    closedir(d);
    return out;
}

// What each thread used between two snapshots.
std::map<std::string, ThreadUse> ThreadCpuSince(const std::map<std::string, ThreadUse>& before)
{
    std::map<std::string, ThreadUse> now = ThreadCpu();
    for (auto& [name, use] : now) {
        const auto it = before.find(name);
        if (it != before.end()) {
            use.cpu -= it->second.cpu;
            use.slices -= it->second.slices;
        }
    }
    return now;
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
    std::map<std::string, ThreadUse> threadCpu;  // during the recording
    qepsim_stream_info capturer{};
    qepsim_stream_info renderer{};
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
    const std::map<std::string, ThreadUse> threads0 = ThreadCpu();
    qepsim_set_cpu_accounting(1);
    engine->StartRecord(path.c_str(), &format, 600000, 500);
    const size_t wanted = static_cast<size_t>(seconds * 1000 / 500);
    for (size_t n = 1; n <= wanted; ++n) {
        listener.WaitFor("progress", n, 5000);
        peakRss = std::max(peakRss, RssKb());
    }
    // The peer runs on this thread: only what it spent during the recording is counted.
    run.threadCpu = ThreadCpuSince(threads0);
    qepsim_last_stream(QEPSIM_CAPTURER, &run.capturer);
    qepsim_last_stream(QEPSIM_RENDERER, &run.renderer);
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
    aacEncoder_SetParam(enc, AACENC_AFTERBURNER, 1);  // as our encoder: same work per frame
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

// CPU of one cross-thread wake-up here: a ticker posts a semaphore every 10 ms to a worker
// that does nothing else; the ticker alone is measured too and taken off.
double WakeCostSeconds()
{
    constexpr int kTicks = 200;
    const auto tick = [](bool post, sem_t* sem) {
        auto due = std::chrono::steady_clock::now();
        for (int i = 0; i < kTicks; ++i) {
            due += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(due);
            if (post) sem_post(sem);
        }
    };
    sem_t sem;
    sem_init(&sem, 0, 0);
    const double c0 = ProcessSeconds();
    std::thread worker([&] {
        for (int i = 0; i < kTicks; ++i) {
            while (sem_wait(&sem) != 0) {}
        }
    });
    tick(true, &sem);
    worker.join();
    const double c1 = ProcessSeconds();
    tick(false, &sem);
    const double c2 = ProcessSeconds();
    sem_destroy(&sem);
    return std::max(0.0, ((c1 - c0) - (c2 - c1)) / kTicks);
}

void BM_RecordCpuPerSecond(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    qeptest::TempDir dir;
    constexpr double kSeconds = 10.0;
    double ours = 0, audio = 0, engine = 0, engineWakes = 0, window = 0, peer = 0, peerAudio = 0;
    std::map<std::string, ThreadUse> threads;
    qepsim_stream_info capturer{}, renderer{};
    for (auto _ : state) {
        const EngineRun run = RecordOnce(dir.File("bench.m4a"), kSeconds);
        ours += run.cpuSeconds;
        audio += run.audioSeconds;
        // Until the last progress event: the engine's own threads and its device callbacks.
        window += kSeconds;
        engine += static_cast<double>(run.capturer.callback_cpu_ns + run.renderer.callback_cpu_ns) * 1e-9;
        for (const auto& [name, use] : run.threadCpu) {
            threads[name].cpu += use.cpu;
            threads[name].slices += use.slices;
            if (name.rfind("ohsim_", 0) == 0) continue;
            engine += use.cpu;
            engineWakes += use.slices;
        }
        capturer = run.capturer;
        renderer = run.renderer;
        peer += PeerCpuSeconds();
        peerAudio += static_cast<double>(Voice16k().size()) / 16000.0;
    }
    std::printf("device streams: capture %d Hz x%d, render %d Hz x%d\n", capturer.granted_rate,
                capturer.granted_channels, renderer.granted_rate, renderer.granted_channels);
    // Every wake-up costs a context switch or two: their count per second of audio is printed
    // beside the CPU, as it does not depend on how loaded the machine is.
    std::printf("by thread while recording, per second of audio (core, times scheduled):");
    for (const auto& [name, use] : threads) {
        if (use.cpu / window >= 0.00005) {
            std::printf(" %s %.4f %.0f;", name.c_str(), use.cpu / window, use.slices / window);
        }
    }
    std::printf("\n");
    const double oursFraction = ours / audio;
    const double engineFraction = engine / window;
    const double peerFraction = peer / peerAudio;
    const double ratio = peerFraction > 0 ? oursFraction / peerFraction : 0;
    const double engineRatio = peerFraction > 0 ? engineFraction / peerFraction : 0;
    const double wake = WakeCostSeconds();
    const double wakesPerSecond = engineWakes / window;
    const double wakeFraction = wake * wakesPerSecond;
    state.counters["ours_core_fraction"] = oursFraction;
    state.counters["engine_core_fraction"] = engineFraction;
    state.counters["peer_core_fraction"] = peerFraction;
    state.counters["ratio"] = ratio;
    state.counters["engine_ratio"] = engineRatio;
    state.counters["wake_us"] = wake * 1e6;
    state.counters["engine_wakes_per_s"] = wakesPerSecond;
    std::printf(
        "record CPU per second of audio: engine %.4f core (its threads and device callbacks), whole "
        "process with the simulated device %.4f; WebRTC NS+AGC + fdk-aac %.4f core; ratio %.2f "
        "(target <= 1.0), %.2f with the simulator\n",
        engineFraction, oursFraction, peerFraction, engineRatio, ratio);
    std::printf(
        "wake-ups: one costs %.1f us of CPU on this machine; the engine's threads were scheduled %.0f "
        "times per second of audio, %.4f core at that price (%.2f of the peer's whole cost); the "
        "engine less its wake-ups %.4f core, ratio %.2f\n",
        wake * 1e6, wakesPerSecond, wakeFraction, peerFraction > 0 ? wakeFraction / peerFraction : 0,
        std::max(0.0, engineFraction - wakeFraction),
        peerFraction > 0 ? std::max(0.0, engineFraction - wakeFraction) / peerFraction : 0);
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
