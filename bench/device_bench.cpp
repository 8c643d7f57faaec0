// The capture device path: CPU per second of captured audio (the simulator delivering as
// fast as it can) and the time from a delivery to the 10 ms frame on the proxy's port 0,
// each beside a bare OHAudio capturer in the same process (the platform's own cost), with
// the ratio and the difference printed as counters.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ave/framework/ave_log.h"
#include "ohaudio/native_audiocapturer.h"
#include "ohaudio/native_audiostreambuilder.h"
#include "qepsim/qepsim.h"
#include "tests/support/device_harness.h"

namespace {

void Quiet(unsigned, const char*) {}

double ProcessCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The peer: an OHAudio capturer whose callback only counts and notes the time.
struct BareCapturer {
    OH_AudioStreamBuilder* builder = nullptr;
    OH_AudioCapturer* capturer = nullptr;
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> lastNs{0};
    int rate = 16000;

    static int32_t OnRead(OH_AudioCapturer*, void* user, void*, int32_t length)
    {
        BareCapturer* self = static_cast<BareCapturer*>(user);
        self->lastNs.store(NowNs());
        self->bytes.fetch_add(length);
        return 0;
    }
    void Open()
    {
        OH_AudioStreamBuilder_Create(&builder, AUDIOSTREAM_TYPE_CAPTURER);
        OH_AudioStreamBuilder_SetSamplingRate(builder, 16000);
        OH_AudioStreamBuilder_SetChannelCount(builder, 1);
        OH_AudioCapturer_Callbacks cb = {};
        cb.OH_AudioCapturer_OnReadData = &OnRead;
        OH_AudioStreamBuilder_SetCapturerCallback(builder, cb, this);
        OH_AudioStreamBuilder_GenerateCapturer(builder, &capturer);
        int32_t r = 0;
        OH_AudioCapturer_GetSamplingRate(capturer, &r);
        rate = r;
        OH_AudioCapturer_Start(capturer);
    }
    void Close()
    {
        OH_AudioCapturer_Stop(capturer);
        OH_AudioCapturer_Release(capturer);
        OH_AudioStreamBuilder_Destroy(builder);
    }
};

constexpr int kFrames = 3000;  // 30 s of audio per iteration

void Setup(int grantedRate)
{
    SetAveLogCallback(&Quiet);
    qepsim_reset();
    qepsim_set_render_never_pull(1);
    qepsim_capture_signal_clear(0);
    qepsim_capture_add_sine(440.0, -20.0);
    qepsim_set_granted_format(QEPSIM_CAPTURER, grantedRate, 1);
}

// arg: granted capture rate (16000 passes through, 48000 is converted to 32000).
void BM_DeviceCapturePath(benchmark::State& state)
{
    const int granted = static_cast<int>(state.range(0));
    double deviceCpu = 0;
    double bareCpu = 0;
    double audioSeconds = 0;
    for (auto _ : state) {
        Setup(granted);
        qepsim_set_pacing(0);
        {
            devtest::DeviceHarness h;
            h.Start();
            const double c0 = ProcessCpuSeconds();
            h.StartRecord();
            h.capture.WaitFrames(kFrames);
            deviceCpu += ProcessCpuSeconds() - c0;
            h.StopRecord();
            h.Stop();
        }
        audioSeconds += kFrames / 100.0;
        BareCapturer bare;
        const double c1 = ProcessCpuSeconds();
        bare.Open();
        const int64_t want = static_cast<int64_t>(bare.rate / 100 * 2) * kFrames;
        while (bare.bytes.load() < want) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        bare.Close();
        bareCpu += ProcessCpuSeconds() - c1;
    }
    qepsim_reset();
    SetAveLogCallback(nullptr);
    state.counters["device_cpu_ms_per_audio_s"] = 1000.0 * deviceCpu / audioSeconds;
    state.counters["bare_cpu_ms_per_audio_s"] = 1000.0 * bareCpu / audioSeconds;
}
BENCHMARK(BM_DeviceCapturePath)
    ->Arg(16000)
    ->Arg(48000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Manual pacing, 10 ms deliveries: from the start of a delivery step to the frame on port 0,
// against the same step with a bare capturer. The difference is what the device path adds.
void BM_CaptureToFrameLatency(benchmark::State& state)
{
    const int granted = static_cast<int>(state.range(0));
    std::vector<double> deviceUs;
    std::vector<double> bareUs;
    for (auto _ : state) {
        Setup(granted);
        qepsim_set_manual(1);
        qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
        struct Stamp {
            std::atomic<int64_t> ns{0};
            int OnData(VAV::IDataBuffer*, intptr_t)
            {
                ns.store(NowNs());
                return 0;
            }
            int OnFormat(VAV::AudioFormatRecord*) { return 0; }
        } stamp;
        {
            devtest::DeviceHarness h;
            VAV::SinkRecord sink;
            sink.data = VAV::DataDelegate::Bind(&stamp, &Stamp::OnData);
            sink.format = VAV::FormatDelegate::Bind(&stamp, &Stamp::OnFormat);
            h.proxy.SetSink(0, sink);
            h.Start();
            h.StartRecord();
            for (int i = 0; i < 500; ++i) {
                const int64_t t0 = NowNs();
                qepsim_step(QEPSIM_CAPTURER, 1);
                deviceUs.push_back(static_cast<double>(stamp.ns.load() - t0) / 1000.0);
            }
            h.Stop();
        }
        BareCapturer bare;
        bare.Open();
        for (int i = 0; i < 500; ++i) {
            const int64_t t0 = NowNs();
            qepsim_step(QEPSIM_CAPTURER, 1);
            bareUs.push_back(static_cast<double>(bare.lastNs.load() - t0) / 1000.0);
        }
        bare.Close();
    }
    qepsim_reset();
    SetAveLogCallback(nullptr);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    const double d = median(deviceUs);
    const double b = median(bareUs);
    state.counters["device_median_us"] = d;
    state.counters["bare_median_us"] = b;
    state.counters["added_by_device_us"] = d - b;
}
BENCHMARK(BM_CaptureToFrameLatency)
    ->Arg(16000)
    ->Arg(48000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
