// What the simulated speaker plays: channel 0 of every buffer the renderers pulled, collected
// through the simulator's render tap (install with Install, remove with Remove; a tap that goes
// out of scope installed, a test that failed half way, removes itself).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qepsim/qepsim.h"

namespace qeptest {

struct SpeakerTap {
    std::mutex m;
    std::vector<int16_t> left;
    int rate = 0;
    int channels = 0;

    SpeakerTap() = default;
    SpeakerTap(const SpeakerTap&) = delete;
    SpeakerTap& operator=(const SpeakerTap&) = delete;
    ~SpeakerTap()
    {
        if (Installed() == this) Remove();
    }

    void Install()
    {
        Installed() = this;
        qepsim_set_render_tap(&SpeakerTap::Tap, this);
    }
    static void Remove()
    {
        qepsim_set_render_tap(nullptr, nullptr);
        Installed() = nullptr;
    }
    static std::atomic<SpeakerTap*>& Installed()
    {
        static std::atomic<SpeakerTap*> installed{nullptr};
        return installed;
    }
    static void Tap(void* user, int, const void* data, int bytes, int rate, int channels)
    {
        SpeakerTap* s = static_cast<SpeakerTap*>(user);
        std::lock_guard<std::mutex> lock(s->m);
        s->rate = rate;
        s->channels = channels;
        const int16_t* pcm = static_cast<const int16_t*>(data);
        for (int i = 0; i < bytes / 2; i += channels) s->left.push_back(pcm[i]);
    }
    // Samples [from, to) of channel 0 (clipped to what was played).
    std::vector<int16_t> Take(size_t from, size_t to)
    {
        std::lock_guard<std::mutex> lock(m);
        to = std::min(to, left.size());
        return from < to ? std::vector<int16_t>(left.begin() + static_cast<long>(from),
                                                left.begin() + static_cast<long>(to))
                         : std::vector<int16_t>();
    }
    // The rate of the buffers played so far (0 before the first), written by the speaker's thread
    // under the lock.
    int Rate()
    {
        std::lock_guard<std::mutex> lock(m);
        return rate;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lock(m);
        return left.size();
    }
    // Forgets what was played so far; what follows counts from 0.
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m);
        left.clear();
    }
};

}  // namespace qeptest
