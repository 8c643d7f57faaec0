// Decoded frames reach the application at once on the decode thread, while the decoder-started
// event is queued on "qep_audio_mt"; when that thread is busy, frames would overtake their
// started event. The gate holds a decode channel's thread at its begin until the started event
// has been delivered (or dropped, when "qep_audio_mt" is gone). A shut-down lifts the gate: the
// engine's stop waits for the decode threads, so nothing may wait on "qep_audio_mt" then; a
// decode let through so, its started event not delivered, must not hand out its frames.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

class DecodeStartGate {
    struct State {
        std::mutex mutex;
        std::condition_variable opened;
        bool lifted = false;
    };

public:
    // One started event. Delivered() when it has run, or when the closure that would run it
    // is dropped unrun.
    class Pass {
    public:
        explicit Pass(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void Delivered();

    private:
        friend class DecodeStartGate;
        std::shared_ptr<State> state_;
        bool delivered_ = false;  // under state_->mutex
    };

    DecodeStartGate() : state_(std::make_shared<State>()) {}

    std::shared_ptr<Pass> NewPass() const { return std::make_shared<Pass>(state_); }
    // Returns at once when the pass was delivered or the gate is lifted; otherwise calls
    // `waiting` once and blocks until one of them happens. True when the pass was delivered.
    template <typename F>
    bool Wait(const Pass& pass, F waiting) const
    {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (pass.delivered_ || state_->lifted) return pass.delivered_;
        }
        waiting();
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->opened.wait(lock, [&] { return pass.delivered_ || state_->lifted; });
        return pass.delivered_;
    }
    // Lifted: no decode thread waits, until Lower().
    void Lift();
    void Lower();

private:
    std::shared_ptr<State> state_;
};
