// Test kit for the engine: a listener that records every event with the thread it arrived on,
// and a PCM source that stands in for the capture chain by feeding the encode module's input.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ave/engine/audio_tool_box.h"
#include "ave/engine/audio_tool_box_impl.h"
#include "tests/support/frame_feed.h"
#include "tests/support/thread_probe.h"

namespace enginetest {

struct Event {
    std::string name;  // "begin", "end", "error", "progress", ...
    int64_t a = 0;
    int64_t b = 0;
    std::string thread;
};

class Listener : public VAV::CAudioToolBox::IStreamNotify {
public:
    virtual ~Listener() = default;

    int32_t OnRecordBegin() override { return Add("begin", 0, 0); }
    int32_t OnRecordEnd(bool isCancel, uint32_t total) override
    {
        return Add("end", isCancel ? 1 : 0, total);
    }
    int32_t OnRecordError(int32_t error) override { return Add("error", error, 0); }
    int32_t OnRecordProgress(uint32_t ms) override { return Add("progress", ms, 0); }
    int32_t OnRecordPaused() override { return Add("paused", 0, 0); }
    int32_t OnPlayBegin(int32_t total) override { return Add("play_begin", total, 0); }
    int32_t OnPlayEnd(bool autoEnd) override { return Add("play_end", autoEnd ? 1 : 0, 0); }
    int32_t OnPlayError(int32_t error) override { return Add("play_error", error, 0); }
    int32_t OnPlayProgress(int32_t ms) override { return Add("play_progress", ms, 0); }
    int32_t OnDecodeBegin(int32_t ch, int32_t total) override { return Add("decode_begin", ch, total); }
    int32_t OnDecodeEnd(int32_t ch, bool autoEnd) override { return Add("decode_end", ch, autoEnd ? 1 : 0); }
    int32_t OnDecodeError(int32_t ch, int32_t error) override { return Add("decode_error", ch, error); }
    int32_t OnDecodeFrame(int32_t ch, uint32_t pos, const int16_t*, int32_t len) override
    {
        return Add("decode_frame", ch, static_cast<int64_t>(pos) << 32 | static_cast<uint32_t>(len));
    }

    // Waits until `count` events named `name` arrived (hang guard: 30 s).
    bool WaitFor(const std::string& name, size_t count = 1, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return CountLocked(name) >= count; });
    }
    // Waits for the end of a recording: "end" or "error".
    bool WaitRecordOver(size_t count = 1, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return CountLocked("end") + CountLocked("error") >= count; });
    }
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<Event> Named(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Event> out;
        for (const Event& e : events_)
            if (e.name == name) out.push_back(e);
        return out;
    }
    size_t Count(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(name);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

protected:
    virtual void OnEvent(const Event&) {}

private:
    int32_t Add(const char* name, int64_t a, int64_t b)
    {
        Event e{name, a, b, qeptest::CurrentThreadComm()};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
        }
        cv_.notify_all();
        OnEvent(e);
        return 0;
    }
    size_t CountLocked(const std::string& name) const
    {
        size_t n = 0;
        for (const Event& e : events_)
            if (e.name == name) ++n;
        return n;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

// Stands in for the capture chain (device and pre-processing): pushes 10 ms frames of 16 kHz
// mono PCM into the encode module's input pin, as the chain's output would.
class PcmSource {
public:
    explicit PcmSource(VAV::CAudioToolBoxImpl& engine) : sink_(engine.Enc().GetSink(0)), enc_(engine.Enc())
    {
        feed_.rate = 16000;
        feed_.SendFormat(sink_);
    }
    ~PcmSource() { StopLoop(); }

    // Sends `pcm` now, 10 ms at a time, keeping at most `maxQueued` frames waiting at the encoder.
    void Send(const std::vector<int16_t>& pcm, int maxQueued = 8,
              const std::atomic<bool>* keepGoing = nullptr)
    {
        const size_t step = 160;
        for (size_t i = 0; i < pcm.size(); i += step) {
            if (keepGoing != nullptr && !keepGoing->load()) return;
            std::vector<int16_t> frame(pcm.begin() + static_cast<long>(i),
                                       pcm.begin() + static_cast<long>(std::min(pcm.size(), i + step)));
            feed_.Send(sink_, frame);
            while (enc_.IsActive() && enc_.QueuedFrames() > maxQueued) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    // Waits until the encoder took every queued frame.
    void Drain()
    {
        for (int i = 0; i < 20000 && enc_.IsActive() && enc_.QueuedFrames() > 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Loops `pcm` on a thread of its own until StopLoop, like a live microphone.
    void StartLoop(std::vector<int16_t> pcm, int maxQueued = 4)
    {
        run_ = true;
        thread_ = std::thread([this, pcm = std::move(pcm), maxQueued] {
            while (run_.load()) Send(pcm, maxQueued, &run_);
        });
    }
    void StopLoop()
    {
        run_ = false;
        if (thread_.joinable()) thread_.join();
    }

private:
    VAV::SinkRecord sink_;
    VAV::CEnc& enc_;
    qeptest::PcmFeed feed_;
    std::atomic<bool> run_{false};
    std::thread thread_;
};

}  // namespace enginetest
