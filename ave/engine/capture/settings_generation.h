// Settings written on any thread and read on the capture thread. A setter changes the pending
// copy under a lock and moves the generation on; the capture thread takes a copy when it sees a
// new generation, so every frame runs with one consistent set, and a frame where nothing
// changed costs one atomic load. A step a setter asks for (a reset, a new mode to hand over)
// is a counter in the settings: the stage that carries it out keeps the count it last did.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace VAV {

template <class T>
class SettingsGeneration {
public:
    // Any thread: `edit` changes the pending settings.
    template <class Edit>
    void Change(Edit&& edit)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        edit(pending_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    // Capture thread only: the newest settings, copied when a setter has run since the last call.
    const T& Latest()
    {
        if (generation_.load(std::memory_order_acquire) != seen_) {
            std::lock_guard<std::mutex> lock(mutex_);
            latest_ = pending_;
            seen_ = generation_.load(std::memory_order_relaxed);
        }
        return latest_;
    }
    // Any thread: a copy of the newest settings.
    T Pending() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return pending_;
    }

private:
    mutable std::mutex mutex_;
    T pending_{};
    T latest_{};
    uint64_t seen_ = 0;
    std::atomic<uint64_t> generation_{0};
};

}  // namespace VAV
