// Calls a bound member every interval milliseconds, for a limited duration, on its own
// command-ring thread. Ticks keep their phase: due times advance by whole intervals from the
// start, and a late tick is followed at once by the next.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ave/framework/command_ring_thread.h"
#include "ave/framework/delegate.h"

namespace VAV {

class EngineTimer {
public:
    explicit EngineTimer(const char* name);
    ~EngineTimer();
    EngineTimer(const EngineTimer&) = delete;
    EngineTimer& operator=(const EngineTimer&) = delete;

    // -1 without a bound tick, or for a start-once timer started before; 0 otherwise (also
    // when it is already running). -1 as well when its thread cannot be made.
    int Start();
    // Ends a running timer and waits for its body to return; 0.
    int Stop();
    // The body on the timer's thread.
    int Run();

    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    const std::string& Name() const { return name_; }

    // Set by the owner before Start.
    int intervalMs = 0;
    int durationMs = 0;
    bool once = false;
    Delegate<> tick;

private:
    std::string name_;
    CommandRingThread ring_;
    std::atomic<bool> running_{false};
    bool started_ = false;
    sem_t wait_;
    std::recursive_mutex mutex_;
};

// Monotonic clock in milliseconds, rounded to the nearest millisecond.
int64_t MonotonicMs();

}  // namespace VAV
