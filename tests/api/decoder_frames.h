// The decoder-frame callback of the C interface tests: every block's PCM per channel, and a
// "decoderFrame" event (channel, bytes) in the order of all other events.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "api/qep_audio.h"
#include "tests/api/api_events.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/support/signals.h"

namespace qeptest {

class Frames {
public:
    static Frames& Get()
    {
        static Frames* frames = new Frames();
        return *frames;
    }
    static void Callback(int32_t channel, const uint8_t* data, uint32_t length, qep_audio_format format)
    {
        Frames& f = Get();
        {
            std::lock_guard<std::mutex> lock(f.mutex_);
            if (channel >= 0 && channel < kChannels && data != nullptr) {
                const auto* pcm = reinterpret_cast<const int16_t*>(data);
                f.pcm_[channel].insert(f.pcm_[channel].end(), pcm, pcm + length / 2);
                f.format_[channel] = format;
            }
            ++f.count_;
        }
        f.cv_.notify_all();
        ApiEvents::Get().Add({"decoderFrame", {channel, static_cast<int32_t>(length)}, "", ""});
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& p : pcm_) p.clear();
        for (auto& format : format_) format = {};
        count_ = 0;
    }
    Pcm Of(int channel)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return pcm_[channel];
    }
    // The format of the channel's last frame (zeros before any).
    qep_audio_format FormatOf(int channel)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return format_[channel];
    }
    // Waits until a frame arrived or `other` holds, checking `other` every few milliseconds
    // (hang guard: 20 s). True when a frame arrived.
    template <typename F>
    bool WaitForFrameOr(F other)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::unique_lock<std::mutex> lock(mutex_);
        while (count_ == 0 && std::chrono::steady_clock::now() < until) {
            lock.unlock();
            if (other()) return false;
            lock.lock();
            cv_.wait_for(lock, std::chrono::milliseconds(5));
        }
        return count_ > 0;
    }

private:
    static constexpr int kChannels = 12;
    std::mutex mutex_;
    std::condition_variable cv_;
    Pcm pcm_[kChannels];
    qep_audio_format format_[kChannels] = {};
    size_t count_ = 0;
};

// The engine over the simulator with the frame callback registered, its frames cleared.
class FramesApiTest : public SimEngineApiTest {
protected:
    void SetUp() override
    {
        SimEngineApiTest::SetUp();
        qep_audio_register_on_decoder_frame_event(&Frames::Callback);
        Frames::Get().Clear();
    }
    void TearDown() override
    {
        SimEngineApiTest::TearDown();
        qep_audio_register_on_decoder_frame_event(nullptr);
    }
};

// `count` decode channels for the scope: the library made again with "max_channels" at `count`,
// and back at its default (1) after.
class DecodeChannels {
public:
    explicit DecodeChannels(int count)
    {
        qep_audio_set_advanced_config("max_channels", std::to_string(count).c_str());
        qep_audio_uninit();
        qep_audio_init(nullptr);
        Barrier();
    }
    ~DecodeChannels() { qep_audio_set_advanced_config("max_channels", "1"); }
    DecodeChannels(const DecodeChannels&) = delete;
    DecodeChannels& operator=(const DecodeChannels&) = delete;
};

// Whether `name` ends a decode or a playback.
inline bool IsTerminalEvent(const std::string& name)
{
    return name == "decoderEnded" || name == "decoderFailed" || name == "decoderStopped" ||
           name == "playerEnded" || name == "playerFailed" || name == "playerStopped" ||
           name == "playerInterrupted";
}

// Decodes `files` through the C interface, as many at once as there are channels, each batch to
// its terminal events: each file's decoder events and frames, in the files' order. False when a
// batch did not end (hang guard).
inline bool DecodeInBatches(const std::vector<std::string>& files, std::vector<std::vector<ApiEvent>>* events,
                            std::vector<Pcm>* decoded, std::vector<qep_audio_format>* formats = nullptr)
{
    constexpr size_t kBatch = 12;
    events->assign(files.size(), {});
    decoded->assign(files.size(), {});
    if (formats != nullptr) formats->assign(files.size(), {});
    for (size_t first = 0; first < files.size(); first += kBatch) {
        const size_t last = std::min(files.size(), first + kBatch);
        ApiEvents::Get().Clear();
        Frames::Get().Clear();
        for (size_t i = first; i < last; ++i)
            qep_audio_start_decode(files[i].c_str(), 500, static_cast<int32_t>(i - first));
        if (!ApiEvents::Get().WaitUntil([&](const std::vector<ApiEvent>& all) {
                size_t done = 0;
                for (const ApiEvent& e : all) done += IsTerminalEvent(e.name) ? 1 : 0;
                return done >= last - first;
            }))
            return false;
        Barrier();
        for (const ApiEvent& e : ApiEvents::Get().All()) {
            const size_t i = first + static_cast<size_t>(e.args.empty() ? 0 : e.args[0]);
            if (e.name.compare(0, 7, "decoder") == 0 && i < last) (*events)[i].push_back(e);
        }
        for (size_t i = first; i < last; ++i) {
            (*decoded)[i] = Frames::Get().Of(static_cast<int>(i - first));
            if (formats != nullptr) (*formats)[i] = Frames::Get().FormatOf(static_cast<int>(i - first));
        }
    }
    return true;
}

}  // namespace qeptest
