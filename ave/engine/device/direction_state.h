// State of one device direction (capture or render): the module state the engine asked for,
// the native stream's status and the dummy stream that stands in while no native stream
// runs. The rules start and stop the dummy as the two states change.
#pragma once

#include "ave/framework/delegate.h"

namespace VAV {

struct DirectionState {
    static constexpr int kModuleStarted = 1;
    static constexpr int kModuleStopped = 3;
    static constexpr int kNativeStarting = 0;
    static constexpr int kNativeRunning = 1;
    static constexpr int kNativeStopped = 3;
    static constexpr int kNativeError = -1;  // DEVICE_STATE_ERROR

    int moduleState = kModuleStopped;
    int nativeStatus = kNativeStopped;
    bool dummyRunning = false;
    bool dummyAllowed = false;
    Delegate<> startDummy;
    Delegate<> stopDummy;
    Delegate<int, int> observer;  // (native status, module state)

    void SetNativeState(int s);
    void SetModuleState(int m);
    // Stores `allowed` and returns the previous value; with apply, starts or stops the dummy.
    bool SetDummyAllowed(bool allowed, bool apply);

private:
    void StartDummy();
    void StopDummy();
};

}  // namespace VAV
