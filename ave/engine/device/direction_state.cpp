// Direction state rules.
#include "ave/engine/device/direction_state.h"

namespace VAV {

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
    observer(nativeStatus, moduleState);
}

void DirectionState::SetModuleState(int m)
{
    if (m == kModuleStopped && dummyRunning) {
        StopDummy();
    } else if (m == kModuleStarted && !NativeActive() && dummyAllowed && !dummyRunning) {
        moduleState = m;
        StartDummy();
    }
    moduleState = m;
    observer(nativeStatus, moduleState);
}

bool DirectionState::SetDummyAllowed(bool allowed, bool apply)
{
    const bool previous = dummyAllowed;
    dummyAllowed = allowed;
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
