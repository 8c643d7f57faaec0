// The engine recording a voice message, in one process beside a peer:
//  - CPU per second of recording: the CPU time the engine spends on a recording divided by
//    the seconds recorded, as a fraction of one core; beside WebRTC's audio processing (noise
//    suppression kHigh + adaptive digital gain control) plus a bare fdk-aac encode with the
//    settings our encoder uses (AAC-LC 44.1 kHz mono 48 kbit/s, afterburner) of the same audio,
//    run in one loop. "ratio" is ours / peer.
//    The simulated device is test scaffolding (on the device its threads belong to the OS),
//    yet our capture chain runs inside its callbacks: the simulator measures the CPU spent
//    inside them, so the engine's share is its own threads plus those callbacks (and its
//    StartRecord on the caller's thread). The ratio with the whole process (simulator
//    included) is printed too, with every thread's CPU.
//  - The same peer paced like the engine on the same simulated device: its processing in the
//    capture callback, an encode thread woken for every 10 ms frame, a thread writing each
//    packet to a file, a tick thread woken at each render pull. "paced_ratio" is engine / that.
//  - The cost of one thread wake-up on this machine (a thread woken every 10 ms through a
//    semaphore), and what the engine's wake-ups per second of audio cost at that price.
//  - Stop-to-file-closed latency: how long StopRecord takes (the file is closed and the muxer
//    thread joined when it returns).
//  - Peak RSS while recording over the idle engine's.
// The microphone is the simulated device in real time, playing a recorded voice; noise
// suppression and gain control are on, as the public interface sets them for a message.
#include <benchmark/benchmark.h>
#include <fdk-aac/aacenc_lib.h>
#include <time.h>

#include <dirent.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ave/engine/audio_tool_box_impl.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/pcm/pcm_resampler.h"
#include "ohaudio/native_audiocapturer.h"
#include "ohaudio/native_audiorenderer.h"
#include "ohaudio/native_audiostreambuilder.h"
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
    double startCpuSeconds = 0;                  // StartRecord on the caller's thread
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
    const double start0 = ThreadSeconds();
    engine->StartRecord(path.c_str(), &format, 600000, 500);
    run.startCpuSeconds = ThreadSeconds() - start0;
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

// WebRTC's processing (high-pass, noise suppression kHigh, adaptive digital gain control) on
// 10 ms frames of 16 kHz mono, then the frames resampled to 44.1 kHz and encoded by fdk-aac with
// our encoder's settings.
class PeerChain {
public:
    PeerChain() : apm_(webrtc::AudioProcessing::Create())
    {
        apm_->high_pass_filter()->Enable(true);
        apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
        apm_->noise_suppression()->Enable(true);
        webrtc::GainControl* gc = apm_->gain_control();
        gc->set_mode(webrtc::GainControl::kAdaptiveDigital);
        gc->Enable(true);
        aacEncOpen(&enc_, 0, 1);
        aacEncoder_SetParam(enc_, AACENC_AOT, 2);
        aacEncoder_SetParam(enc_, AACENC_SAMPLERATE, 44100);
        aacEncoder_SetParam(enc_, AACENC_CHANNELMODE, MODE_1);
        aacEncoder_SetParam(enc_, AACENC_BITRATE, 48000);
        aacEncoder_SetParam(enc_, AACENC_TRANSMUX, TT_MP4_RAW);
        aacEncoder_SetParam(enc_, AACENC_AFTERBURNER, 1);  // as our encoder: same work per frame
        aacEncEncode(enc_, nullptr, nullptr, nullptr, nullptr);
        PcmResampler::Reset(&resampler_);
    }
    ~PeerChain() { aacEncClose(&enc_); }
    PeerChain(const PeerChain&) = delete;
    PeerChain& operator=(const PeerChain&) = delete;

    // One 10 ms frame in place.
    void Process(int16_t* frame)
    {
        for (int k = 0; k < 160; ++k) buf_[k] = frame[k] / 32768.0f;
        float* ch[1] = {buf_};
        apm_->ProcessStream(ch, 160, 16000, webrtc::AudioProcessing::kMono, 16000,
                            webrtc::AudioProcessing::kMono, ch);
        for (int k = 0; k < 160; ++k) {
            const float v = std::round(buf_[k] * 32768.0f);
            frame[k] = static_cast<int16_t>(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
        }
    }

    // One processed 10 ms frame; returns the bytes of the packet it completed, if any (441
    // samples at 44.1 kHz are less than one 1024-sample AAC frame: at most one per call).
    int Encode(const int16_t* frame)
    {
        int bytes = static_cast<int>(sizeof up_);
        if (PcmResampler::Process(&resampler_, frame, 320, 16000, 1, up_, &bytes, 44100, 1) == 0) {
            pending_.insert(pending_.end(), up_, up_ + bytes / 2);
        }
        int coded = 0;
        while (pending_.size() >= 1024) {
            void* inPtr = pending_.data();
            INT inId = IN_AUDIO_DATA, inSize = 2048, inElem = 2;
            AACENC_BufDesc inDesc{1, &inPtr, &inId, &inSize, &inElem};
            void* outPtr = out_;
            INT outId = OUT_BITSTREAM_DATA, outSize = static_cast<INT>(sizeof out_), outElem = 1;
            AACENC_BufDesc outDesc{1, &outPtr, &outId, &outSize, &outElem};
            AACENC_InArgs inArgs{1024, 0};
            AACENC_OutArgs outArgs{};
            aacEncEncode(enc_, &inDesc, &outDesc, &inArgs, &outArgs);
            coded += outArgs.numOutBytes;
            pending_.erase(pending_.begin(), pending_.begin() + 1024);
        }
        return coded;
    }
    const uint8_t* packet() const { return out_; }

private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    HANDLE_AACENCODER enc_ = nullptr;
    PcmResampler resampler_;
    float buf_[160] = {};
    int16_t up_[2048] = {};
    std::vector<int16_t> pending_;
    uint8_t out_[8192] = {};
};

// The peer on the same audio in one loop on this thread: no device, no thread hops.
double PeerCpuSeconds()
{
    const qeptest::Pcm& voice = Voice16k();
    PeerChain chain;
    int16_t frame[160];
    const double t0 = ThreadSeconds();
    for (size_t i = 0; i + 160 <= voice.size(); i += 160) {
        std::memcpy(frame, voice.data() + i, sizeof frame);
        chain.Process(frame);
        benchmark::DoNotOptimize(chain.Encode(frame));
    }
    return ThreadSeconds() - t0;
}

// The peer paced like the engine, on the same simulated device and formats: processing inside
// the capture callback, which wakes an encode thread for every frame; packets written to a file
// by a thread woken for each; a renderer pulling silence that wakes a tick thread at each pull.
// Returns the CPU of those threads plus the device callbacks, per second of audio.
class PacedPeer {
public:
    double Run(const qepsim_stream_info& cap, const qepsim_stream_info& rnd, double seconds,
               const std::string& path)
    {
        const qeptest::Pcm& voice = Voice16k();
        qepsim_reset();
        qepsim_set_capture_pcm(voice.data(), static_cast<int>(voice.size()), 16000, 1);
        qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
        qepsim_set_pacing(1.0);
        qepsim_set_cpu_accounting(1);
        file_ = std::fopen(path.c_str(), "wb");
        setvbuf(file_, nullptr, _IONBF, 0);  // as our muxer: each packet reaches the file
        sem_init(&encodeSem_, 0, 0);
        sem_init(&muxSem_, 0, 0);
        sem_init(&tickSem_, 0, 0);
        std::thread encoder([this] { EncodeLoop(); });
        std::thread muxer([this] { MuxLoop(); });
        std::thread ticker([this] { TickLoop(); });
        OH_AudioStreamBuilder* cb = nullptr;
        OH_AudioStreamBuilder* rb = nullptr;
        OH_AudioCapturer* capturer = nullptr;
        OH_AudioRenderer* renderer = nullptr;
        OH_AudioStreamBuilder_Create(&cb, AUDIOSTREAM_TYPE_CAPTURER);
        OH_AudioStreamBuilder_SetSamplingRate(cb, cap.granted_rate);
        OH_AudioStreamBuilder_SetChannelCount(cb, cap.granted_channels);
        OH_AudioCapturer_Callbacks ccb = {};
        ccb.OH_AudioCapturer_OnReadData = &PacedPeer::OnRead;
        OH_AudioStreamBuilder_SetCapturerCallback(cb, ccb, this);
        OH_AudioStreamBuilder_GenerateCapturer(cb, &capturer);
        OH_AudioStreamBuilder_Create(&rb, AUDIOSTREAM_TYPE_RENDERER);
        OH_AudioStreamBuilder_SetSamplingRate(rb, rnd.granted_rate);
        OH_AudioStreamBuilder_SetChannelCount(rb, rnd.granted_channels);
        OH_AudioRenderer_Callbacks rcb = {};
        rcb.OH_AudioRenderer_OnWriteData = &PacedPeer::OnWrite;
        OH_AudioStreamBuilder_SetRendererCallback(rb, rcb, this);
        OH_AudioStreamBuilder_GenerateRenderer(rb, &renderer);
        const std::map<std::string, ThreadUse> before = ThreadCpu();
        OH_AudioCapturer_Start(capturer);
        OH_AudioRenderer_Start(renderer);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const std::map<std::string, ThreadUse> used = ThreadCpuSince(before);
        qepsim_stream_info capInfo{}, rndInfo{};
        qepsim_last_stream(QEPSIM_CAPTURER, &capInfo);
        qepsim_last_stream(QEPSIM_RENDERER, &rndInfo);
        OH_AudioCapturer_Stop(capturer);
        OH_AudioRenderer_Stop(renderer);
        quit_ = true;
        sem_post(&encodeSem_);
        sem_post(&muxSem_);
        sem_post(&tickSem_);
        encoder.join();
        muxer.join();
        ticker.join();
        OH_AudioCapturer_Release(capturer);
        OH_AudioRenderer_Release(renderer);
        OH_AudioStreamBuilder_Destroy(cb);
        OH_AudioStreamBuilder_Destroy(rb);
        std::fclose(file_);
        sem_destroy(&encodeSem_);
        sem_destroy(&muxSem_);
        sem_destroy(&tickSem_);
        qepsim_reset();
        const double audio =
            static_cast<double>(capInfo.bytes) / (cap.granted_rate * cap.granted_channels * 2);
        if (audio <= 0) return 0;
        threads.clear();
        threads["capture callback"].cpu = static_cast<double>(capInfo.callback_cpu_ns) * 1e-9 / audio;
        threads["render callback"].cpu = static_cast<double>(rndInfo.callback_cpu_ns) * 1e-9 / audio;
        double cpu = threads["capture callback"].cpu + threads["render callback"].cpu;
        for (const auto& [name, use] : used) {
            if (name.rfind("peer_", 0) != 0) continue;
            threads[name] = {use.cpu / audio, use.slices / audio};
            cpu += use.cpu / audio;
        }
        return cpu;
    }

private:
    static int32_t OnRead(OH_AudioCapturer*, void* user, void* buffer, int32_t length)
    {
        auto* self = static_cast<PacedPeer*>(user);
        if (length != 320) return 0;  // the 10 ms mono chunks asked for
        std::array<int16_t, 160> frame;
        std::memcpy(frame.data(), buffer, sizeof frame);
        self->chain_.Process(frame.data());
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->frames_.push_back(frame);
        }
        sem_post(&self->encodeSem_);
        return 0;
    }

    static int32_t OnWrite(OH_AudioRenderer*, void* user, void* buffer, int32_t length)
    {
        std::memset(buffer, 0, static_cast<size_t>(length));
        sem_post(&static_cast<PacedPeer*>(user)->tickSem_);
        return 0;
    }

    void EncodeLoop()
    {
        pthread_setname_np(pthread_self(), "peer_encode");
        for (;;) {
            while (sem_wait(&encodeSem_) != 0) {}
            if (quit_) return;
            std::array<int16_t, 160> frame;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (frames_.empty()) continue;
                frame = frames_.front();
                frames_.pop_front();
            }
            const int bytes = chain_.Encode(frame.data());
            if (bytes > 0) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    packets_.emplace_back(chain_.packet(), chain_.packet() + bytes);
                }
                sem_post(&muxSem_);
            }
        }
    }

    void MuxLoop()
    {
        pthread_setname_np(pthread_self(), "peer_mux");
        for (;;) {
            while (sem_wait(&muxSem_) != 0) {}
            if (quit_) return;
            std::vector<uint8_t> packet;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (packets_.empty()) continue;
                packet.swap(packets_.front());
                packets_.pop_front();
            }
            std::fwrite(packet.data(), 1, packet.size(), file_);
        }
    }

    void TickLoop()
    {
        pthread_setname_np(pthread_self(), "peer_tick");
        for (;;) {
            while (sem_wait(&tickSem_) != 0) {}
            if (quit_) return;
        }
    }

public:
    // Per second of audio: CPU and times scheduled of each peer thread, CPU of the callbacks.
    std::map<std::string, ThreadUse> threads;

private:
    PeerChain chain_;
    std::mutex mutex_;
    std::deque<std::array<int16_t, 160>> frames_;
    std::deque<std::vector<uint8_t>> packets_;
    sem_t encodeSem_{}, muxSem_{}, tickSem_{};
    std::atomic<bool> quit_{false};
    FILE* file_ = nullptr;
};

// CPU of one cross-thread wake-up here: a ticker posts a semaphore every 10 ms to a worker that
// does nothing else. Each wake-up is counted where its CPU is spent, on each thread's own clock,
// rather than as the difference of two process totals, whose noise can exceed it: the worker's CPU
// from one return out of the wait to the next (going to sleep, switched back in) plus the ticker's
// CPU inside the post (the futex wake). Each is read around its span, less an empty read right
// after it, which costs as much as the reads around it. Single wake-ups now and then cost a
// hundred times the usual on a shared machine: the median is the figure, with its spread.
struct WakeCost {
    double median = 0, low = 0, high = 0;  // seconds: median, 10th and 90th percentile
};

WakeCost MeasureWakeCost()
{
    constexpr int kWakes = 200;
    std::vector<double> woken(kWakes), posting(kWakes);
    sem_t sem;
    sem_init(&sem, 0, 0);
    std::thread worker([&] {
        double last = ThreadSeconds();
        for (int i = 0; i < kWakes; ++i) {
            while (sem_wait(&sem) != 0) {}
            const double a = ThreadSeconds();
            const double b = ThreadSeconds();
            woken[static_cast<size_t>(i)] = (a - last) - (b - a);
            last = b;
        }
    });
    auto due = std::chrono::steady_clock::now();
    for (int i = 0; i < kWakes; ++i) {
        due += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(due);
        const double a = ThreadSeconds();
        sem_post(&sem);
        const double b = ThreadSeconds();
        const double c = ThreadSeconds();
        posting[static_cast<size_t>(i)] = (b - a) - (c - b);
    }
    worker.join();
    sem_destroy(&sem);
    std::vector<double> cost(kWakes);
    for (size_t i = 0; i < cost.size(); ++i) cost[i] = woken[i] + posting[i];
    std::sort(cost.begin(), cost.end());
    return {cost[kWakes / 2], cost[kWakes / 10], cost[kWakes * 9 / 10]};
}

void BM_RecordCpuPerSecond(benchmark::State& state)
{
    char self[16] = {};
    pthread_getname_np(pthread_self(), self, sizeof self);
    const std::string kBenchThread = self;
    SetAveLogCallback(&Quiet);
    qeptest::TempDir dir;
    constexpr double kSeconds = 10.0;
    double ours = 0, audio = 0, engine = 0, engineWakes = 0, window = 0, peer = 0, peerAudio = 0;
    double pacedFraction = 0;
    std::map<std::string, ThreadUse> pacedThreads;
    std::map<std::string, ThreadUse> threads;
    qepsim_stream_info capturer{}, renderer{};
    for (auto _ : state) {
        const EngineRun run = RecordOnce(dir.File("bench.m4a"), kSeconds);
        ours += run.cpuSeconds;
        audio += run.audioSeconds;
        // Until the last progress event: the engine's own threads and its device callbacks.
        window += kSeconds;
        engine += static_cast<double>(run.capturer.callback_cpu_ns + run.renderer.callback_cpu_ns) * 1e-9;
        threads["capture callback"].cpu += static_cast<double>(run.capturer.callback_cpu_ns) * 1e-9;
        threads["render callback"].cpu += static_cast<double>(run.renderer.callback_cpu_ns) * 1e-9;
        // This thread is the application: only its StartRecord call is the engine's work; the
        // rest of its time it waits for progress events and reads the RSS.
        engine += run.startCpuSeconds;
        for (const auto& [name, use] : run.threadCpu) {
            threads[name].cpu += use.cpu;
            threads[name].slices += use.slices;
            if (name.rfind("ohsim_", 0) == 0 || name == kBenchThread) continue;
            engine += use.cpu;
            engineWakes += use.slices;
        }
        capturer = run.capturer;
        renderer = run.renderer;
        peer += PeerCpuSeconds();
        peerAudio += static_cast<double>(Voice16k().size()) / 16000.0;
        PacedPeer paced;
        pacedFraction += paced.Run(run.capturer, run.renderer, kSeconds, dir.File("peer.aac"));
        pacedThreads = paced.threads;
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
    const WakeCost wake = MeasureWakeCost();
    const double wakesPerSecond = engineWakes / window;
    const double wakeFraction = wake.median * wakesPerSecond;
    pacedFraction /= static_cast<double>(state.iterations());
    const double pacedRatio = pacedFraction > 0 ? engineFraction / pacedFraction : 0;
    state.counters["ours_core_fraction"] = oursFraction;
    state.counters["engine_core_fraction"] = engineFraction;
    state.counters["peer_core_fraction"] = peerFraction;
    state.counters["paced_peer_core_fraction"] = pacedFraction;
    state.counters["ratio"] = ratio;
    state.counters["engine_ratio"] = engineRatio;
    state.counters["paced_ratio"] = pacedRatio;
    state.counters["wake_us"] = wake.median * 1e6;
    state.counters["engine_wakes_per_s"] = wakesPerSecond;
    std::printf(
        "record CPU per second of audio: engine %.4f core (its threads and device callbacks), whole "
        "process with the simulated device %.4f; WebRTC NS+AGC + fdk-aac in one loop %.4f core; "
        "ratio %.2f (target <= 1.0), %.2f with the simulator\n",
        engineFraction, oursFraction, peerFraction, engineRatio, ratio);
    std::printf(
        "the same peer paced like the engine on the same simulated device (processing in the capture "
        "callback, an encode thread woken per frame, a writer per packet, a tick thread per render "
        "pull): %.4f core; engine / paced peer %.2f\n",
        pacedFraction, pacedRatio);
    std::printf("paced peer, per second of audio (core, times scheduled):");
    for (const auto& [name, use] : pacedThreads)
        std::printf(" %s %.4f %.0f;", name.c_str(), use.cpu, use.slices);
    std::printf("\n");
    std::printf(
        "wake-ups: one costs %.1f us of CPU on this machine (median of 200, %.1f-%.1f us from the 10th "
        "to the 90th percentile); the engine's threads were scheduled %.0f times per second of "
        "audio, %.4f core at that price (%.2f of the one-loop peer's whole cost)\n",
        wake.median * 1e6, wake.low * 1e6, wake.high * 1e6, wakesPerSecond, wakeFraction,
        peerFraction > 0 ? wakeFraction / peerFraction : 0);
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
