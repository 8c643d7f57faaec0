// A point in one of the engine's threads where a test holds it. Armed, the first thread to
// reach Hold waits there until Release. The test waits until the gate is holding, so it knows
// the engine stands at that point, then makes its request, however fast or slow the machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qeptest {

class HoldGate {
public:
    void Arm()
    {
        std::lock_guard<std::mutex> lock(m_);
        armed_ = true;
    }
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            armed_ = false;
        }
        cv_.notify_all();
    }
    // Whether a thread is held now.
    bool Holding()
    {
        std::lock_guard<std::mutex> lock(m_);
        return holding_;
    }
    // Waits until a thread is held; false at `hangGuard`.
    template <class Duration>
    bool WaitHolding(Duration hangGuard)
    {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, hangGuard, [this] { return holding_; });
    }
    // The held point: returns at once unless armed, else when released. Returns 0 (a tick or
    // task delegate's result).
    int Hold()
    {
        std::unique_lock<std::mutex> lock(m_);
        if (!armed_) return 0;
        holding_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !armed_; });
        holding_ = false;
        return 0;
    }
    // Releases the gate when a test leaves its scope, also on a failed assertion.
    struct Guard {
        HoldGate& gate;
        ~Guard() { gate.Release(); }
    };

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool holding_ = false;
};

}  // namespace qeptest
