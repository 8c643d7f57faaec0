// A device-level harness: the device proxy driven the way the engine drives it, with the
// simulated OHAudio layer as the platform. Collectors record what reaches the proxy's output
// ports, the engine callbacks and the render ticks, and let tests wait on them.
#pragma once

#include <gtest/gtest.h>
#include <semaphore.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ave/engine/app_state_link.h"
#include "ave/engine/device/audio_device_proxy.h"
#include "ave/engine/device/capture_clock.h"
#include "ave/engine/device/device_impl.h"
#include "ave/framework/app_state_service.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/engine_context.h"
#include "ave/framework/event_codes.h"
#include "qepsim/qepsim.h"
#include "tests/support/thread_probe.h"

namespace devtest {

using namespace std::chrono_literals;

constexpr auto kGuard = 20s;  // hang guard only

// What arrives on one output port.
struct PortCollector {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int16_t> samples;
    std::vector<int64_t> pts;
    std::vector<int> sizes;
    std::vector<uint32_t> flags;
    std::vector<char> order;  // 'F' format, 'D' data
    int formatRate = 0;
    int formatChannels = 0;
    int formatSamples = 0;
    int formatCodec = 0;
    std::vector<std::string> threads;

    int OnData(VAV::IDataBuffer* f, intptr_t)
    {
        std::lock_guard<std::mutex> lock(m);
        const int n = f->plane[0] != nullptr ? f->planeLength[0] : 0;
        const int16_t* s = reinterpret_cast<const int16_t*>(f->plane[0]);
        samples.insert(samples.end(), s, s + n / 2);
        pts.push_back(f->pts);
        sizes.push_back(n);
        flags.push_back(f->flags);
        order.push_back('D');
        if (threads.size() < 4) {
            threads.push_back(qeptest::CurrentThreadComm());
        }
        cv.notify_all();
        return 0;
    }
    int OnFormat(VAV::AudioFormatRecord* f)
    {
        std::lock_guard<std::mutex> lock(m);
        f->GetAudio(&formatCodec, &formatRate, &formatChannels, &formatSamples);
        order.push_back('F');
        return 0;
    }
    // Device state events {code, value} in arrival order.
    std::vector<std::pair<int, int64_t>> events;
    int OnEvent(VAV::EventRecord* e, intptr_t)
    {
        if (e == nullptr) {
            return 0;
        }
        VAV::DeviceStateEvent record;
        std::memcpy(&record, static_cast<const void*>(e), sizeof(record));
        std::lock_guard<std::mutex> lock(m);
        events.emplace_back(record.code, record.value);
        cv.notify_all();
        return 0;
    }
    std::vector<std::pair<int, int64_t>> Events()
    {
        std::lock_guard<std::mutex> lock(m);
        return events;
    }
    VAV::SinkRecord Sink()
    {
        VAV::SinkRecord r;
        r.data = VAV::DataDelegate::Bind(this, &PortCollector::OnData);
        r.format = VAV::FormatDelegate::Bind(this, &PortCollector::OnFormat);
        r.event = VAV::EventDelegate::Bind(this, &PortCollector::OnEvent);
        return r;
    }
    size_t Frames()
    {
        std::lock_guard<std::mutex> lock(m);
        return sizes.size();
    }
    bool WaitFrames(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kGuard, [&] { return sizes.size() >= n; });
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m);
        samples.clear();
        pts.clear();
        sizes.clear();
        flags.clear();
        order.clear();
        events.clear();
    }
};

struct ErrorCollector {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, int>> errors;
    int OnError(const char* kind, int code, int)
    {
        std::lock_guard<std::mutex> lock(m);
        errors.emplace_back(kind != nullptr ? kind : "", code);
        cv.notify_all();
        return 0;
    }
    bool Wait(size_t n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kGuard, [&] { return errors.size() >= n; });
    }
    std::vector<std::pair<std::string, int>> Get()
    {
        std::lock_guard<std::mutex> lock(m);
        return errors;
    }
};

// (route, raw route) pairs of the route callback, and the trace callback's directions.
struct RouteCollector {
    std::mutex m;
    std::vector<std::pair<int, int>> routes;
    std::vector<int> traces;
    int OnRoute(int route, int raw)
    {
        std::lock_guard<std::mutex> lock(m);
        routes.emplace_back(route, raw);
        return 0;
    }
    int OnTrace(int which, int, int)
    {
        std::lock_guard<std::mutex> lock(m);
        traces.push_back(which);
        return 0;
    }
    std::vector<std::pair<int, int>> Routes()
    {
        std::lock_guard<std::mutex> lock(m);
        return routes;
    }
    size_t Traces(int which)
    {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<size_t>(std::count(traces.begin(), traces.end(), which));
    }
};

// The engine's render tick: counts ticks, notes the thread, and (when feeding) pushes one
// 10 ms block of a known sequence into the proxy's input, as the play channel does.
struct RenderFeeder {
    std::mutex m;
    std::condition_variable cv;
    int ticks = 0;
    int pushed = 0;
    std::vector<std::string> threads;
    bool feed = false;
    // While set, each tick waits before it feeds: the render loop held up, as on a busy machine.
    bool hold = false;
    bool formatSent = false;
    int rate = 16000;
    int channels = 2;
    VAV::SinkRecord input;
    VAV::CDataBufferImpl frame;
    std::vector<int16_t> block;

    ~RenderFeeder() { frame.plane[0] = nullptr; }

    // Sample k of the fed sequence: never zero, so silence stands out.
    static int16_t Sample(int64_t k) { return static_cast<int16_t>(1 + (k * 37) % 30000); }

    // The threads noted so far; the ticks may still be coming.
    std::vector<std::string> Threads()
    {
        std::lock_guard<std::mutex> lock(m);
        return threads;
    }

    int OnTick()
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, kGuard, [&] { return !hold; });
        ++ticks;
        if (threads.size() < 8) {
            threads.push_back(qeptest::CurrentThreadComm());
        }
        if (feed) {
            if (!formatSent) {
                VAV::AudioFormatRecord f;
                f.Init();
                f.SetAudio(4097, rate, channels, rate / 100, nullptr, 0, 0);
                input.format(&f);
                formatSent = true;
            }
            const int n = rate / 100 * channels;
            block.resize(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) {
                block[static_cast<size_t>(i)] = Sample(static_cast<int64_t>(pushed) * n + i);
            }
            frame.plane[0] = reinterpret_cast<uint8_t*>(block.data());
            frame.planeLength[0] = n * 2;
            frame.externalMemory = 1;
            input.data(&frame, 0);
            ++pushed;
        }
        cv.notify_all();
        return 0;
    }
    void Hold(bool on)
    {
        {
            std::lock_guard<std::mutex> lock(m);
            hold = on;
        }
        cv.notify_all();
    }
    bool WaitTicks(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kGuard, [&] { return ticks >= n; });
    }
    int Pushed()
    {
        std::lock_guard<std::mutex> lock(m);
        return pushed;
    }
    bool WaitPushed(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kGuard, [&] { return pushed >= n; });
    }
};

struct NoOp {
    int Run() { return 0; }
};

struct FnCall {
    std::function<int()> fn;
    int Run() { return fn(); }
};

// Runs `call` on the proxy's thread, after everything posted before it; its result.
inline int RunOnProxyThread(VAV::CAudioDeviceProxy& proxy, VAV::Delegate<> call)
{
    sem_t done;
    sem_init(&done, 0, 0);
    int result = -1;
    proxy.TaskThread().PostCall(call, &done, nullptr, &result);
    while (sem_wait(&done) != 0) {}
    sem_destroy(&done);
    return result;
}

// Returns once every device operation posted to the proxy before it has run.
inline void SyncProxy(VAV::CAudioDeviceProxy& proxy)
{
    static NoOp noop;
    RunOnProxyThread(proxy, VAV::Delegate<>::Bind(&noop, &NoOp::Run));
}

class DeviceHarness {
public:
    DeviceHarness()
    {
        auto* appState = new VAV::AppStateService();
        context_.AddService(appState);
        // The app's state follows the simulated platform's (qepsim_set_app_state), as in the engine.
        appStateLink_.Link(appState);
        context_.AddTickSink(VAV::Delegate<>::Bind(&feeder, &RenderFeeder::OnTick));
        feeder.input = proxy.GetSink(0);
        // Construction as the engine does it.
        proxy.SetAudioSource(0);
        proxy.SetCaptureClock(&clock);
        proxy.SetContext(&context_);
        proxy.SetSink(0, capture.Sink());
        proxy.SetSink(1, reference.Sink());
        proxy.SetDeviceErrorCallback(VAV::DeviceErrorDelegate::Bind(&errors, &ErrorCollector::OnError));
        proxy.SetRouteChangedCallback(VAV::RouteChangedDelegate::Bind(&routes, &RouteCollector::OnRoute));
        proxy.SetTraceCallback(VAV::TraceDelegate::Bind(&routes, &RouteCollector::OnTrace));
    }
    ~DeviceHarness()
    {
        if (running_) {
            Stop();
        }
    }

    // The engine's Start.
    void Start()
    {
        clock.StartModule();
        proxy.SetMode(VAV::kDeviceModePlay);
        proxy.Pause();
        proxy.InitModule();
        proxy.StartModule();
        running_ = true;
        Sync();
    }
    void Stop()
    {
        proxy.StopModule();
        proxy.UninitModule();
        running_ = false;
    }
    void StartRecord()
    {
        proxy.SetMode(VAV::kDeviceModeRecord);
        proxy.ResumeModule();
        Sync();
    }
    void StopRecord()
    {
        proxy.Pause();
        proxy.DeactivateCapture();
        Sync();
    }
    void StartPlay()
    {
        proxy.SetMode(VAV::kDeviceModePlay);
        proxy.ResumeModule();
        Sync();
    }
    void StopPlay()
    {
        proxy.Pause();
        Sync();
    }
    // Returns once every operation posted before it has run on the proxy thread.
    void Sync() { RunOnProxy(VAV::Delegate<>::Bind(&noop_, &NoOp::Run)); }
    int RunOnProxy(VAV::Delegate<> call) { return RunOnProxyThread(proxy, call); }
    // Runs `fn` on the proxy thread, in order with the control operations; its result.
    int Run(std::function<int()> fn)
    {
        FnCall call{std::move(fn)};
        return RunOnProxy(VAV::Delegate<>::Bind(&call, &FnCall::Run));
    }
    VAV::CDeviceImpl* Device() { return proxy.Device(); }

    VAV::CCaptureClock clock;
    PortCollector capture;
    PortCollector reference;
    ErrorCollector errors;
    RouteCollector routes;
    RenderFeeder feeder;
    VAV::CAudioDeviceProxy proxy;

private:
    VAV::EngineContext context_;
    VAV::AppStateLink appStateLink_;
    NoOp noop_;
    bool running_ = false;
};

// Waits (hang guard only) until the device's render loop has gone round `n` times since its
// count (RenderLoopCount) was `start`.
inline bool WaitRenderLoopsSince(DeviceHarness& h, uint32_t start, uint32_t n)
{
    const auto until = std::chrono::steady_clock::now() + kGuard;
    while (h.Device()->RenderLoopCount() - start < n) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// The same, from now.
inline bool WaitRenderLoops(DeviceHarness& h, uint32_t n)
{
    return WaitRenderLoopsSince(h, h.Device()->RenderLoopCount(), n);
}

// Lines of the simulator's call log that start with `prefix` (e.g. "start capturer").
inline int CallLogCount(const std::string& prefix)
{
    std::vector<char> buf(1 << 20);
    qepsim_call_log(buf.data(), static_cast<int>(buf.size()));
    std::string log(buf.data());
    int count = 0;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) {
            end = log.size();
        }
        if (log.compare(pos, prefix.size(), prefix) == 0) {
            ++count;
        }
        pos = end + 1;
    }
    return count;
}

// Steps the simulated capturer until the harness has collected `frames` frames.
inline void CaptureFrames(DeviceHarness& h, size_t frames)
{
    for (int i = 0; i < 100000 && h.capture.Frames() < frames; ++i) {
        ASSERT_GE(qepsim_step(QEPSIM_CAPTURER, 1), 1) << "no running capturer";
    }
    ASSERT_GE(h.capture.Frames(), frames);
}

// What the simulated speaker played, for qepsim_set_render_tap(Tap, &data).
struct TapData {
    std::mutex m;
    std::vector<int16_t> samples;
    int rate = 0;
    int channels = 0;
};

inline void Tap(void* user, int, const void* data, int bytes, int rate, int channels)
{
    TapData* t = static_cast<TapData*>(user);
    std::lock_guard<std::mutex> lock(t->m);
    const int16_t* s = static_cast<const int16_t*>(data);
    t->samples.insert(t->samples.end(), s, s + bytes / 2);
    t->rate = rate;
    t->channels = channels;
}

}  // namespace devtest
