// The device's state events.
#include "ave/engine/device/device_state_events.h"

#include "ave/engine/device/device_capture_side.h"
#include "ave/engine/device/device_status.h"
#include "ave/engine/device/direction_state.h"
#include "ave/framework/event_codes.h"

namespace VAV {

int DeviceStateEvents::Send(bool capture, int code, int64_t value)
{
    std::atomic<int>& last = capture ? lastCaptureEvent_ : lastRenderEvent_;
    // The exchange compares and remembers in one step. Stopped with 3 (marker) followed by stopped
    // with 4 (system pause) sends only the first.
    if (last.exchange(code) == code) {
        return 0;  // a change of value alone is not sent
    }
    if (!capture) {
        lastRenderEventValue_.store(value);
    }
    DeviceStateEvent event;
    event.code = code;
    event.value = value;
    return settings_.outputs[kDevicePortCapture].event(event.AsRecord(), 0);
}

// The order of the tests ranks the reasons: a marker (3) hides a background mute (5), and either
// hides a running stream.
int DeviceStateEvents::OnCaptureStateChanged(int native, int module)
{
    // The last code sent stays remembered, so when reports resume with that same code nothing goes
    // out.
    if (module != DirectionState::kModuleStarted || !reportCapture_) {
        return 0;
    }
    if (native == DirectionState::kNativeStarting || native == DirectionState::kNativeRunning) {
        if (settings_.captureMarker) {
            return Send(true, kEventCaptureStopped, 3);
        }
        if (backgroundMute_.load()) {
            return Send(true, kEventCaptureStopped, 5);
        }
        return Send(true, kEventCaptureRunning, 0);
    }
    if (native == DirectionState::kNativeError) {
        // An error without microphone permission is reported as -3, with it as -1.
        return Send(true, kEventCaptureStopped, capture_.MicPermission() ? -1 : -3);
    }
    // 4 stands for a system pause, 2 for other stops, a user pause included.
    return Send(true, kEventCaptureStopped, status_.working == kWorkingPausedBySystem ? 4 : 2);
}

// Unlike capture, render knows no background mute and gives one error value, -1.
int DeviceStateEvents::OnRenderStateChanged(int native, int module)
{
    if (module != DirectionState::kModuleStarted || !reportRender_) {
        return 0;
    }
    if (native == DirectionState::kNativeStarting || native == DirectionState::kNativeRunning) {
        return Send(false, settings_.renderMarker ? kEventRenderStopped : kEventRenderRunning,
                    settings_.renderMarker ? 3 : 0);
    }
    if (native == DirectionState::kNativeError) {
        return Send(false, kEventRenderStopped, -1);
    }
    return Send(false, kEventRenderStopped, status_.working == kWorkingPausedBySystem ? 4 : 2);
}

}  // namespace VAV
