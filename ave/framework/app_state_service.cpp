#include "ave/framework/app_state_service.h"

namespace VAV {

int AppStateService::AddObserver(AppStateObserver observer)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (count_ < kMaxAppStateObservers) {
        observers_[count_++] = observer;
    }
    return count_;
}

int AppStateService::RemoveObserver(AppStateObserver observer)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int i = 0;
    while (i < count_) {
        if (observers_[i] == observer) {
            observers_[i] = observers_[count_ - 1];  // the moved-in slot is examined again
            observers_[count_ - 1] = AppStateObserver();
            --count_;
        } else {
            ++i;
        }
    }
    return count_;
}

int AppStateService::GetObserverCount()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return count_;
}

uint8_t AppStateService::GetState()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return state_;
}

void AppStateService::SetState(uint8_t state)
{
    // Under the lock: once RemoveObserver has returned, the observer is not called any more
    // (it may be going away). The lock is recursive, so an observer may read the state.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    state_ = state;
    for (int i = 0; i < count_; ++i) {
        observers_[i](state);
    }
}

}  // namespace VAV
