// Direction state rules.
#include "ave/engine/device/direction_state.h"

namespace VAV {

// Callers hold mutex_. The flag is set before the delegate runs, so a rule re-entered from it on
// the same thread sees a running dummy and does not start a second.
void DirectionState::StartDummy()
{
    dummyRunning = true;
    startDummy();
}

void DirectionState::StopDummy()
{
    dummyRunning = false;
    stopDummy();
}

void DirectionState::SetNativeState(int s)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A repeated status ends here, without a call to the observer.
    if (s == nativeStatus) {
        return;
    }
    nativeStatus = s;
    if (s == kNativeStopped || s == kNativeError) {
        if (moduleState == kModuleStarted && dummyAllowed && !dummyRunning) {
            StartDummy();
        }
    } else if ((s == kNativeStarting || s == kNativeRunning) && dummyRunning) {
        StopDummy();
    }
    observer(nativeStatus.load(), moduleState.load());
}

bool DirectionState::MarkRunning()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (nativeStatus != kNativeStarting) {
        return false;
    }
    nativeStatus = kNativeRunning;
    observer(nativeStatus.load(), moduleState.load());
    return true;
}

// There is no test for an unchanged state: the observer is called each time, with the lock held.
void DirectionState::SetModuleState(int m)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (m == kModuleStopped && dummyRunning) {
        StopDummy();
    } else if (m == kModuleStarted && !NativeActive() && dummyAllowed && !dummyRunning) {
        // Stored early so that code run by the dummy's start already reads the module as started.
        moduleState = m;
        StartDummy();
    }
    moduleState = m;
    observer(nativeStatus.load(), moduleState.load());
}

bool DirectionState::SetDummyAllowed(bool allowed, bool apply)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const bool previous = dummyAllowed;
    dummyAllowed = allowed;
    // Without apply, a running dummy goes on; the flag is next read when a state change could
    // start one.
    if (apply) {
        if (allowed && !NativeActive() && moduleState == kModuleStarted) {
            if (!dummyRunning) {
                StartDummy();
            }
        } else if (!allowed && dummyRunning) {
            StopDummy();
        }
    }
    return previous;
}

}  // namespace VAV
