// The decoder-frame callback of the C interface tests: every block's PCM per channel, and a
// "decoderFrame" event (channel, bytes) in the order of all other events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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
    static void Callback(int32_t channel, const uint8_t* data, uint32_t length, qep_audio_format)
    {
        Frames& f = Get();
        {
            std::lock_guard<std::mutex> lock(f.mutex_);
            if (channel >= 0 && channel < kChannels && data != nullptr) {
                const auto* pcm = reinterpret_cast<const int16_t*>(data);
                f.pcm_[channel].insert(f.pcm_[channel].end(), pcm, pcm + length / 2);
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
        count_ = 0;
    }
    Pcm Of(int channel)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return pcm_[channel];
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

}  // namespace qeptest
