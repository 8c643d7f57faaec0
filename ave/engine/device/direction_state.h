// State of one device direction (capture or render): the module state the engine asked for,
// the native stream's status and the dummy stream that stands in while no native stream
// runs (or has failed). The rules start and stop the dummy as the two states change.
//
// The native status is set on the platform's stream threads (the first frame or pull of a
// start) as well as by the control operations on the proxy thread: the rules run under one
// lock, so the decision to start or stop the dummy is taken on a consistent state, and the
// fields read alone (is the native stream running?) are atomic.
#pragma once

#include <atomic>
#include <mutex>

#include "ave/framework/delegate.h"

namespace VAV {

struct DirectionState {
    static constexpr int kModuleStarted = 1;
    static constexpr int kModuleStopped = 3;
    static constexpr int kNativeStarting = 0;
    static constexpr int kNativeRunning = 1;
    static constexpr int kNativeStopped = 3;
    static constexpr int kNativeError = -1;  // DEVICE_STATE_ERROR

    std::atomic<int> moduleState{kModuleStopped};
    std::atomic<int> nativeStatus{kNativeStopped};
    std::atomic<bool> dummyRunning{false};
    std::atomic<bool> dummyAllowed{false};
    Delegate<> startDummy;
    Delegate<> stopDummy;
    Delegate<int, int> observer;  // (native status, module state)

    void SetNativeState(int s);
    // The first pull of a start, on the platform's thread: a starting stream becomes running,
    // decided under the lock, so a failure reported meanwhile stays. It never waits for the dummy's
    // thread (which may be waiting for this pull): no dummy runs while a start is under way.
    // True when it changed the status.
    bool MarkRunning();
    void SetModuleState(int m);
    // Stores `allowed` and returns the previous value; with apply, starts or stops the dummy.
    bool SetDummyAllowed(bool allowed, bool apply);
    // Stops a running dummy before its thread is waited for (a failed stream's dummy runs
    // until stopped, and a wait for its thread would never return).
    void StopRunningDummy()
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (dummyRunning) {
            StopDummy();
        }
    }

    // A failed native stream counts as not running: the dummy stands in for it as well, so
    // the engine's ticks (a playing channel's progress) never stop while the device runs.
    bool NativeActive() const
    {
        const int s = nativeStatus.load();
        return s == kNativeStarting || s == kNativeRunning;
    }

private:
    void StartDummy();
    void StopDummy();

    std::recursive_mutex mutex_;
};

}  // namespace VAV
