// Collects a decode channel's events (begin, PCM blocks, end, errors) with the thread each
// arrived on, and lets a test wait for the run to finish. Header-only: it needs the engine
// core, which the test kit library does not link.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ave/engine/playback/decode_channel.h"

namespace qeptest {

class DecodeEvents : public VAV::CDecodeChannel::IStreamNotify {
public:
    struct Block {
        int64_t positionMs;
        int32_t bytes;
    };

    int OnBegin(int32_t channel, int64_t durationMs) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        order.push_back("begin");
        beginChannel = channel;
        duration = durationMs;
        beginThread = ThreadName();
        cv_.notify_all();
        return 0;
    }
    int OnEnd(int32_t /*channel*/) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        order.push_back("end");
        ++ends;
        cv_.notify_all();
        return 0;
    }
    int OnError(int32_t /*channel*/, int32_t code) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        order.push_back("error");
        errors.push_back(code);
        cv_.notify_all();
        return 0;
    }
    int OnProgress(int32_t /*channel*/, int64_t positionMs, const int16_t* pcm, int32_t bytes) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (order.empty() || order.back() != "frames") order.push_back("frames");
        blocks.push_back({positionMs, bytes});
        if (pcm != nullptr && bytes > 0) samples.insert(samples.end(), pcm, pcm + bytes / 2);
        if (frameThread.empty()) frameThread = ThreadName();
        cv_.notify_all();
        return 0;
    }

    // Waits until `done` holds (hang guard: `seconds`).
    template <typename Pred>
    bool WaitFor(Pred done, double seconds = 60.0)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)),
                            [&] { return done(*this); });
    }
    // The run is over: an end, or an error with no begin (nothing more will come).
    bool WaitFinished(double seconds = 60.0)
    {
        return WaitFor([](const DecodeEvents& e) { return e.ends > 0 || (!e.errors.empty() && !e.Began()); },
                       seconds);
    }
    bool Began() const
    {
        for (const auto& o : order)
            if (o == "begin") return true;
        return false;
    }
    template <typename F>
    auto Locked(F f)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(*this);
    }

    std::vector<std::string> order;
    std::vector<Block> blocks;
    std::vector<int16_t> samples;
    std::vector<int32_t> errors;
    int ends = 0;
    int32_t beginChannel = 0;
    int64_t duration = -1;
    std::string beginThread;
    std::string frameThread;

private:
    static std::string ThreadName()
    {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        return name;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
};

}  // namespace qeptest
