// A small client of the simulated OHAudio device in place of the engine: builds one stream,
// records what its callbacks see and checks the thread guarantees on the way.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ohaudio/native_audiocapturer.h"
#include "ohaudio/native_audiorenderer.h"
#include "ohaudio/native_audiostreambuilder.h"
#include "qepsim/qepsim.h"

namespace simtest {

// This clock advances only while the calling thread is on a core, so time spent blocked or
// preempted doesn't count. 2 s and 5 ns come back as 2000000005; the cast keeps the product in 64
// bits.
inline int64_t ThreadCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Spins until the thread itself has used `ns` of CPU, so on a busy machine it lasts longer in wall
// time. Zero or a negative amount returns after the first reading in the loop.
inline void SpinThreadCpu(int64_t ns)
{
    const int64_t end = ThreadCpuNs() + ns;
    while (ThreadCpuNs() < end) {}
}

// One non-data callback as Note records it. `a` and `b` hold force type and hint for an interrupt;
// for a stream event or an error `a` is the code and `b` is 0. `stateSeen` is what State()
// returned inside the callback.
struct Event {
    int kind;  // 0 interrupt, 1 stream event, 2 error
    int a;
    int b;
    int stateSeen;
};

// Holds one stream, a renderer or a capturer by `type_`. The stream keeps `this` as user data, and
// its callbacks may write here from another thread while the test drives Start, Stop and the
// getters; the destructor's Release comes before the members those callbacks use are destroyed.
class SimClient {
public:
    explicit SimClient(int type) : type_(type) {}
    ~SimClient() { Release(); }

    // Builds and generates the stream; returns the generate result (or the failing step's).
    int Build(int rate, int channels, int usageOrSource = -1)
    {
        int r = OH_AudioStreamBuilder_Create(&builder_, static_cast<OH_AudioStream_Type>(type_));
        if (r != AUDIOSTREAM_SUCCESS) return r;
        OH_AudioStreamBuilder_SetSamplingRate(builder_, rate);
        OH_AudioStreamBuilder_SetChannelCount(builder_, channels);
        OH_AudioStreamBuilder_SetSampleFormat(builder_, AUDIOSTREAM_SAMPLE_S16LE);
        OH_AudioStreamBuilder_SetEncodingType(builder_, AUDIOSTREAM_ENCODING_TYPE_RAW);
        if (type_ == QEPSIM_RENDERER) {
            if (usageOrSource >= 0)
                OH_AudioStreamBuilder_SetRendererInfo(builder_,
                                                      static_cast<OH_AudioStream_Usage>(usageOrSource));
            OH_AudioRenderer_Callbacks cb = {};
            cb.OH_AudioRenderer_OnWriteData = &OnWrite;
            cb.OH_AudioRenderer_OnStreamEvent = &OnRendererStreamEvent;
            cb.OH_AudioRenderer_OnInterruptEvent = &OnRendererInterrupt;
            cb.OH_AudioRenderer_OnError = &OnRendererError;
            OH_AudioStreamBuilder_SetRendererCallback(builder_, cb, this);
            r = OH_AudioStreamBuilder_GenerateRenderer(builder_, &renderer_);
        } else {
            if (usageOrSource >= 0)
                OH_AudioStreamBuilder_SetCapturerInfo(builder_,
                                                      static_cast<OH_AudioStream_SourceType>(usageOrSource));
            OH_AudioCapturer_Callbacks cb = {};
            cb.OH_AudioCapturer_OnReadData = &OnRead;
            cb.OH_AudioCapturer_OnStreamEvent = &OnCapturerStreamEvent;
            cb.OH_AudioCapturer_OnInterruptEvent = &OnCapturerInterrupt;
            cb.OH_AudioCapturer_OnError = &OnCapturerError;
            OH_AudioStreamBuilder_SetCapturerCallback(builder_, cb, this);
            r = OH_AudioStreamBuilder_GenerateCapturer(builder_, &capturer_);
        }
        OH_AudioStreamBuilder_Destroy(builder_);
        builder_ = nullptr;
        return r;
    }

    bool HasStream() const { return renderer_ || capturer_; }

    // Both flags must change before the device call, since the first data callback can arrive
    // while it is still running. If `stopped_` were cleared afterwards, Enter would count that
    // callback as one on a stopped stream. A failed start puts the former value back: false if the
    // stream was already running, true if it was idle.
    int Start()
    {
        inStart_ = true;
        const bool wasStopped = stopped_.exchange(false);
        int r = renderer_ ? OH_AudioRenderer_Start(renderer_) : OH_AudioCapturer_Start(capturer_);
        inStart_ = false;
        if (r != AUDIOSTREAM_SUCCESS) stopped_ = wasStopped;
        return r;
    }
    // Raises `stopped_` only once the device has returned success. Data callbacks entered while
    // the call is in progress are therefore allowed, and those entered after the flag is up count
    // as violations. A failed stop leaves the flag alone, as the stream may still be running.
    // Pause keeps the same rule.
    int Stop()
    {
        int r = renderer_ ? OH_AudioRenderer_Stop(renderer_) : OH_AudioCapturer_Stop(capturer_);
        if (r == AUDIOSTREAM_SUCCESS) stopped_ = true;
        return r;
    }
    int Pause()
    {
        int r = renderer_ ? OH_AudioRenderer_Pause(renderer_) : OH_AudioCapturer_Pause(capturer_);
        if (r == AUDIOSTREAM_SUCCESS) stopped_ = true;
        return r;
    }
    // Calling it again after success does nothing, so the destructor can follow an explicit
    // Release. On failure the handles stay, and a later call tries again.
    int Release()
    {
        if (!HasStream()) return AUDIOSTREAM_SUCCESS;
        int r = renderer_ ? OH_AudioRenderer_Release(renderer_) : OH_AudioCapturer_Release(capturer_);
        if (r == AUDIOSTREAM_SUCCESS) {
            stopped_ = true;
            renderer_ = nullptr;
            capturer_ = nullptr;
        }
        return r;
    }
    // AUDIOSTREAM_STATE_INVALID stands for no stream, before Build and after Release alike. It
    // doesn't take `mutex_`, which lets Note call it while holding that lock.
    int State()
    {
        OH_AudioStream_State s = AUDIOSTREAM_STATE_INVALID;
        if (renderer_) OH_AudioRenderer_GetCurrentState(renderer_, &s);
        if (capturer_) OH_AudioCapturer_GetCurrentState(capturer_, &s);
        return s;
    }
    int Rate()
    {
        int32_t v = 0;
        if (renderer_) OH_AudioRenderer_GetSamplingRate(renderer_, &v);
        if (capturer_) OH_AudioCapturer_GetSamplingRate(capturer_, &v);
        return v;
    }
    int Channels()
    {
        int32_t v = 0;
        if (renderer_) OH_AudioRenderer_GetChannelCount(renderer_, &v);
        if (capturer_) OH_AudioCapturer_GetChannelCount(capturer_, &v);
        return v;
    }
    OH_AudioRenderer* renderer() { return renderer_; }
    OH_AudioCapturer* capturer() { return capturer_; }

    // What the callbacks saw.
    std::vector<uint8_t> Bytes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bytes_;
    }
    std::vector<int> Sizes()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizes_;
    }
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    int64_t Calls() const { return calls_.load(); }
    // CPU time each data callback burns on the stream's thread (a client that does work).
    std::atomic<int64_t> busyCpuNs{0};
    // Thread CPU time the data callbacks took, measured by the client from their entry to
    // their return.
    int64_t CallbackCpuNs() const { return callbackCpuNs_.load(); }
    // Goes up for a data callback that begins while the stream is stopped and for one still
    // waiting on Start after 60 seconds. Event callbacks do not add to it.
    int Violations() const { return violations_.load(); }
    bool OnCallerThread() const { return onCallerThread_.load(); }
    // Waits until the callbacks have delivered or pulled at least `bytes`.
    bool WaitBytes(size_t bytes, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return total_ >= bytes; });
    }
    // When the callbacks had first delivered or pulled `bytes` in total.
    std::chrono::steady_clock::time_point ReachedAt(size_t bytes)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Marks are in order of growing totals, so the first match is the earliest. With callbacks
        // of 960 bytes the marks stand at 960 and 1920, and ReachedAt(1000) gives the time of the
        // second; a total not reached yet gives the maximum time point.
        for (const auto& m : marks_)
            if (m.first >= bytes) return m.second;
        return std::chrono::steady_clock::time_point::max();
    }
    size_t Total()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return total_;
    }
    // Renderer: the bytes it hands out come from this counter pattern.
    static uint8_t PatternByte(size_t i) { return static_cast<uint8_t>((i * 7 + i / 251) & 0xFF); }

private:
    // If the device ran the callback inside Start and waited for it, `inStart_` could not drop:
    // the loop would run its 60 seconds and then count a violation. Start clears `stopped_` in
    // advance, so a callback this early passes the first check.
    void Enter()
    {
        if (stopped_.load()) ++violations_;
        // A callback may begin the instant Start returns, before the flag is cleared; one that
        // keeps Start from returning is a fault. The caller may be kept off its core for a long
        // time on a busy machine: only a Start that has not returned by the hang guard counts.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (inStart_.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (inStart_.load()) ++violations_;
        if (std::this_thread::get_id() == caller_) onCallerThread_ = true;
        // Widen the window in which a racing Stop would be noticed.
        std::this_thread::yield();
    }
    // Runs Enter and the busy work before taking `mutex_`, so a callback that spins or waits on
    // Start does not block the readers.
    void Data(void* buffer, int32_t length, bool fill)
    {
        Enter();
        if (busyCpuNs > 0) SpinThreadCpu(busyCpuNs);
        std::lock_guard<std::mutex> lock(mutex_);
        auto* p = static_cast<uint8_t*>(buffer);
        // `total_` still holds the bytes before this buffer, so the pattern runs on across
        // callbacks. The `i / 251` term stops it repeating every 256 bytes: byte 0 is 0, byte 256
        // is (1792 + 1) & 0xFF = 1.
        if (fill)
            for (int32_t i = 0; i < length; ++i) p[i] = PatternByte(total_ + static_cast<size_t>(i));
        bytes_.insert(bytes_.end(), p, p + length);
        sizes_.push_back(length);
        total_ += static_cast<size_t>(length);
        marks_.emplace_back(total_, std::chrono::steady_clock::now());
        ++calls_;
        cv_.notify_all();
    }
    void Note(int kind, int a, int b)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::this_thread::get_id() == caller_) onCallerThread_ = true;
        events_.push_back(Event{kind, a, b, State()});
    }

    static int32_t OnWrite(OH_AudioRenderer*, void* ud, void* buffer, int32_t length)
    {
        // Taken before anything else, so the total covers the checks, the busy work and the
        // copying. A thread blocked on `mutex_` uses no CPU, so such waits add next to nothing.
        const int64_t t0 = ThreadCpuNs();
        auto* self = static_cast<SimClient*>(ud);
        self->Data(buffer, length, true);
        self->callbackCpuNs_ += ThreadCpuNs() - t0;
        return 0;
    }
    static int32_t OnRead(OH_AudioCapturer*, void* ud, void* buffer, int32_t length)
    {
        const int64_t t0 = ThreadCpuNs();
        auto* self = static_cast<SimClient*>(ud);
        self->Data(buffer, length, false);
        self->callbackCpuNs_ += ThreadCpuNs() - t0;
        return 0;
    }
    static int32_t OnRendererStreamEvent(OH_AudioRenderer*, void* ud, OH_AudioStream_Event e)
    {
        static_cast<SimClient*>(ud)->Note(1, e, 0);
        return 0;
    }
    static int32_t OnCapturerStreamEvent(OH_AudioCapturer*, void* ud, OH_AudioStream_Event e)
    {
        static_cast<SimClient*>(ud)->Note(1, e, 0);
        return 0;
    }
    static int32_t OnRendererInterrupt(OH_AudioRenderer*, void* ud, OH_AudioInterrupt_ForceType t,
                                       OH_AudioInterrupt_Hint h)
    {
        static_cast<SimClient*>(ud)->Note(0, t, h);
        return 0;
    }
    static int32_t OnCapturerInterrupt(OH_AudioCapturer*, void* ud, OH_AudioInterrupt_ForceType t,
                                       OH_AudioInterrupt_Hint h)
    {
        static_cast<SimClient*>(ud)->Note(0, t, h);
        return 0;
    }
    static int32_t OnRendererError(OH_AudioRenderer*, void* ud, OH_AudioStream_Result e)
    {
        static_cast<SimClient*>(ud)->Note(2, e, 0);
        return 0;
    }
    static int32_t OnCapturerError(OH_AudioCapturer*, void* ud, OH_AudioStream_Result e)
    {
        static_cast<SimClient*>(ud)->Note(2, e, 0);
        return 0;
    }

    const int type_;
    const std::thread::id caller_ = std::this_thread::get_id();
    OH_AudioStreamBuilder* builder_ = nullptr;
    OH_AudioRenderer* renderer_ = nullptr;
    OH_AudioCapturer* capturer_ = nullptr;
    std::atomic<bool> inStart_{false};
    // True until the first Start, so data arriving before it counts as a violation.
    std::atomic<bool> stopped_{true};
    std::atomic<int> violations_{0};
    std::atomic<bool> onCallerThread_{false};
    std::atomic<int64_t> calls_{0};
    std::atomic<int64_t> callbackCpuNs_{0};
    // Guards `bytes_`, `sizes_`, `events_`, `total_` and `marks_`. The atomics above are read
    // without it.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<uint8_t> bytes_;
    std::vector<int> sizes_;
    std::vector<Event> events_;
    size_t total_ = 0;
    std::vector<std::pair<size_t, std::chrono::steady_clock::time_point>> marks_;
};

inline qepsim_stream_info LastStream(int type)
{
    qepsim_stream_info info = {};
    qepsim_last_stream(type, &info);
    return info;
}

}  // namespace simtest
