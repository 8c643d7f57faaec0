// The device's interruptions: the app going to the background and back, the call state, and
// the platform's interruptions and stream errors. Notifications from the platform, the helper and
// the app state service are relayed to the proxy thread as device events; there they pause,
// resume or restart the device, or end the activity with a failure of the direction the system
// stopped.
//
// In: the notifications (any thread) and the relayed events (proxy thread). Out: device events,
// microphone and speaker errors, the notice of a system pause while capturing, the device's
// restart, pause and resume.
#pragma once

#include <cstdint>

#include "ave/engine/device/device.h"

namespace VAV {

class AppStateService;
class DeviceCaptureSide;
class DeviceRenderSide;
class DeviceRoutes;
class EngineContext;
class IDeviceControl;
struct DeviceStatus;

// Stream directions as the OHAudio device names them.
constexpr int kDirectionCapture = 0;
constexpr int kDirectionRender = 1;

class DeviceInterruptions {
public:
    struct Parts {
        const DeviceSettings& settings;
        DeviceStatus& status;
        DeviceCaptureSide& capture;
        DeviceRenderSide& render;
        DeviceRoutes& routes;
        IDeviceControl& control;
    };
    explicit DeviceInterruptions(const Parts& parts) : p_(parts) {}
    ~DeviceInterruptions();
    DeviceInterruptions(const DeviceInterruptions&) = delete;
    DeviceInterruptions& operator=(const DeviceInterruptions&) = delete;

    // The app state service of the engine context (null: none), observed from here on.
    void Attach(AppStateService* service);
    void StopObserving();
    // Stops observing and lets the service go.
    void Detach();
    // Reads the app's state again (a start).
    void RefreshBackground();

    // Notifications (any thread), relayed to the proxy thread.
    int OnAppState(uint8_t state);
    void OnAudioInitialized(int32_t route);
    void OnRouteChanged(int32_t route);
    void OnCallStateChanged(int32_t state);
    int OnNativeEvent(int direction, int forced, int hint);
    int OnNativeError(int direction, int error);

    // The relayed events (proxy thread).
    int Resume(int reason);
    int OnAppStateEvent(bool background);
    int OnCallState(int value);
    int OnSystemPause(int direction);
    int OnSystemStop(int direction);
    int OnNativeErrorEvent(int direction);
    int CallState() const { return callState_; }

private:
    Parts p_;
    AppStateService* appState_ = nullptr;
    int callState_ = -1;
    int64_t backgroundSinceMs_ = 0;
    uint32_t backgroundPulls_ = 0;
};

}  // namespace VAV
