// Application state (0 foreground, 1 background) and the observers told of its changes.
#pragma once

#include <cstdint>
#include <mutex>

#include "ave/framework/delegate.h"
#include "ave/framework/service.h"

namespace VAV {

constexpr int kMaxAppStateObservers = 50;
using AppStateObserver = Delegate<uint8_t>;

class AppStateService : public IService {
public:
    AppStateService() : IService("AppState") {}

    // Registers an observer; a registration beyond the 50th is ignored. Returns the count.
    int AddObserver(AppStateObserver observer);
    // Removes every registration of the observer (same object and member). Returns the count.
    int RemoveObserver(AppStateObserver observer);
    int GetObserverCount();
    uint8_t GetState();
    // Stores the state and calls every observer with it, under the lock: an observer removed
    // is not called afterwards. An observer must not wait for a thread that takes the lock.
    void SetState(uint8_t state);

    std::recursive_mutex& Mutex() { return mutex_; }

private:
    std::recursive_mutex mutex_;
    uint8_t state_ = 0;
    int count_ = 0;
    AppStateObserver observers_[kMaxAppStateObservers];
};

}  // namespace VAV
