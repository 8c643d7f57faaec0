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
    AppStateObserver snapshot[kMaxAppStateObservers];
    int n = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        state_ = state;
        n = count_;
        for (int i = 0; i < n; ++i) {
            snapshot[i] = observers_[i];
        }
    }
    for (int i = 0; i < n; ++i) {
        snapshot[i](state);
    }
}

}  // namespace VAV
