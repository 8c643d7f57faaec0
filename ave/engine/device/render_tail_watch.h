// The end of a message: the blocks still queued for the speaker when the play channel ran out
// are waited for on a thread of their own ("ADevRenderTail"), so that the engine's task thread
// and the requests stay free meanwhile. A watch ends, and reports once through its callback,
// when the speaker has taken those blocks, when it has taken none for a second of the device's
// clock (stopped or stalled), when the device is gone, or at once when the owner cuts it (a stop, a request that
// needs the player, the device's stop). While the system holds the speaker (paused until its
// resume) the watch waits, as the rest of a message waits: the blocks play after the resume.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ave/framework/delegate.h"
#include "ave/framework/named_thread.h"

namespace VAV {

class RenderTailWatch {
public:
    // How far the speaker has got (bytes taken), or -1 once there is no device to ask.
    using PlayedProbe = ValueDelegate<int64_t>;
    // True while the system holds the speaker: its blocks wait for the system's resume.
    using HeldProbe = ValueDelegate<bool>;
    // The device's clock, in milliseconds: the second without a pull is counted on it, as the
    // device counts its own stalls (the steady clock until one is bound).
    using ClockProbe = ValueDelegate<int64_t>;

    RenderTailWatch() = default;
    ~RenderTailWatch() { Stop(); }
    RenderTailWatch(const RenderTailWatch&) = delete;
    RenderTailWatch& operator=(const RenderTailWatch&) = delete;

    // Bound before Start. onEnd runs on the watch's thread, or on the thread that cuts the
    // watch, and must not wait for either.
    void SetProbe(PlayedProbe probe) { probe_ = probe; }
    void SetHeldProbe(HeldProbe probe) { heldProbe_ = probe; }
    void SetClockProbe(ClockProbe probe) { clockProbe_ = probe; }
    void SetOnEnd(Delegate<> onEnd) { onEnd_ = onEnd; }

    // Starts the thread when it does not run; 0, or -1 when it cannot be made.
    int Start();
    // Cuts the watch under way, then ends the thread; no watch is taken afterwards.
    void Stop();

    // Watches until the speaker has got to `target` (it is at `played`). False, and
    // nothing reported, when there is nothing to wait for or no thread to wait on: the caller
    // goes on at once.
    bool Watch(uint64_t played, uint64_t target);
    // Ends the watch under way at once: its end is reported before this returns, unless the
    // watch's thread is reporting it already. Nothing when no watch runs.
    void Cut();

    bool Watching();

private:
    int Loop();

    int64_t NowMs();

    PlayedProbe probe_;
    HeldProbe heldProbe_;
    ClockProbe clockProbe_;
    Delegate<> onEnd_;
    NamedThread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool running_ = false;  // the thread takes watches
    bool watching_ = false;
    uint64_t played_ = 0;
    uint64_t target_ = 0;
    int64_t lastPullMs_ = 0;
};

}  // namespace VAV
