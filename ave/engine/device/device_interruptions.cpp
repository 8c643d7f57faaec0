// The device's interruptions.
//
// Everything that restarts or stops streams runs on the proxy thread: notifications from the
// platform, the helper or the app state service are relayed there as device events.
#include "ave/engine/device/device_interruptions.h"

#include "ave/engine/device/device_capture_side.h"
#include "ave/engine/device/device_control.h"
#include "ave/engine/device/device_render_side.h"
#include "ave/engine/device/device_routes.h"
#include "ave/engine/device/device_status.h"
#include "ave/framework/app_state_service.h"
#include "ave/framework/ave_log.h"

namespace VAV {

DeviceInterruptions::~DeviceInterruptions()
{
    Detach();
}

void DeviceInterruptions::Detach()
{
    if (appState_ != nullptr) {
        StopObserving();
        appState_->Release();
        appState_ = nullptr;
    }
}

// ---- The app state service ----------------------------------------------------------------------

void DeviceInterruptions::Attach(AppStateService* service)
{
    if (service != nullptr) {
        service->AddRef();
    }
    if (appState_ != nullptr) {
        appState_->Release();
    }
    appState_ = service;
    if (appState_ == nullptr) {
        return;
    }
    AveLog("[DEBUG] auto_lock 1");
    {
        std::lock_guard<std::recursive_mutex> lock(appState_->Mutex());
        AveLog("[DEBUG] auto_lock 2");
        if (appState_->GetObserverCount() < kMaxAppStateObservers) {
            appState_->AddObserver(Delegate<uint8_t>::Bind(this, &DeviceInterruptions::OnAppState));
        }
        p_.status.inBackground = appState_->GetState() == 1;
    }
    AveLog("[DEBUG] auto_lock 3");
}

void DeviceInterruptions::StopObserving()
{
    if (appState_ != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(appState_->Mutex());
        appState_->RemoveObserver(Delegate<uint8_t>::Bind(this, &DeviceInterruptions::OnAppState));
    }
}

void DeviceInterruptions::RefreshBackground()
{
    if (appState_ != nullptr) {
        p_.status.inBackground = appState_->GetState() == 1;
    }
}

// ---- Notifications (any thread) -----------------------------------------------------------------

int DeviceInterruptions::OnAppState(uint8_t state)
{
    return p_.settings.eventRelay(kDeviceEventAppState, state);
}

void DeviceInterruptions::OnAudioInitialized(int32_t route)
{
    AveLog("[INFO] device -- audio initialized. current route:%s", RouteName(route));
    // Applied on the proxy thread; a start that comes first picks it up.
    p_.routes.SetPending(route);
    p_.settings.eventRelay(kDeviceEventInitialRoute, route);
}

void DeviceInterruptions::OnRouteChanged(int32_t route)
{
    p_.settings.eventRelay(kDeviceEventRoute, route);
}

void DeviceInterruptions::OnCallStateChanged(int32_t state)
{
    p_.settings.eventRelay(kDeviceEventCallState, state);
}

int DeviceInterruptions::OnNativeEvent(int direction, int forced, int hint)
{
    // The platform's thread: interruptions are relayed while the device is started, with the
    // stream they hit.
    if (!p_.status.started) {
        return 0;
    }
    if (hint == 1) {
        return p_.settings.eventRelay(kDeviceEventResume, 0);
    }
    if (forced != 0 && hint == 2) {
        return p_.settings.eventRelay(kDeviceEventSystemPause, direction);
    }
    if (forced != 0 && hint == 3) {
        return p_.settings.eventRelay(kDeviceEventSystemStop, direction);
    }
    return 0;  // duck, unduck and shared hints
}

int DeviceInterruptions::OnNativeError(int direction, int /*error*/)
{
    return p_.settings.eventRelay(kDeviceEventNativeError, direction);
}

// ---- Relayed events (proxy thread) --------------------------------------------------------------

int DeviceInterruptions::Resume(int reason)
{
    DeviceStatus& status = p_.status;
    AveLog("[Info] device -- Resume reason %d, working status:%d.", reason, status.working.load());
    if (status.working == kWorkingPausedByUser && reason != 2) {
        AveLog("[Info] device -- device is paused by user, resume device later.");
        return 0;
    }
    if ((status.working == kWorkingActive &&
         p_.render.State().nativeStatus == DirectionState::kNativeRunning) ||
        !status.started) {
        return 0;
    }
    if (p_.control.Restart() == 0) {
        status.working = kWorkingActive;
    } else {
        status.working = reason == 1 ? kWorkingPausedBySystem : kWorkingActive;
        AveLog("[ERROR] device -- Resume failed. working status:%d", status.working.load());
    }
    return 0;
}

int DeviceInterruptions::OnAppStateEvent(bool background)
{
    DeviceStatus& status = p_.status;
    const bool was = status.inBackground.load();
    if (!background && was) {
        // In the background the platform may hold the speaker, started, rebuilt or running:
        // only time in which it could pull counts towards a stall.
        p_.render.RestartStallWindow();
        if (status.working == kWorkingPausedBySystem) {
            AveLog("[INFO] device -- resume for back to foreground");
            Resume(1);
        } else if (p_.render.State().nativeStatus == DirectionState::kNativeRunning &&
                   p_.render.Pulls() != 0) {
            const int64_t pulls = static_cast<int64_t>(p_.render.Pulls() - backgroundPulls_);
            const int64_t expected = (status.NowMs() - backgroundSinceMs_) / 20;
            if (pulls < expected) {
                AveLog(
                    "[INFO] device -- restart render for back to foreground. Because app not keeps "
                    "background alive");
                p_.control.RestartRender();
            }
        }
        if (p_.capture.State().nativeStatus == DirectionState::kNativeError) {
            p_.capture.CountError();
            p_.settings.errorCallback(kDeviceErrorMicrophone, 0, 0);
        }
        if (p_.render.State().nativeStatus == DirectionState::kNativeError) {
            p_.render.CountError();
            p_.settings.errorCallback(kDeviceErrorSpeaker, 0, 0);
        }
    } else if (background && !was) {
        backgroundSinceMs_ = status.NowMs();
        backgroundPulls_ = p_.render.Pulls();
    }
    status.inBackground.store(background);
    return 0;
}

int DeviceInterruptions::OnCallState(int value)
{
    const int old = callState_;
    int state = -1;
    switch (value) {
        case 0: state = 0; break;
        case 1: state = old == 1 ? 3 : 1; break;
        case 2: state = (old == 1 || old == 2) ? 0 : (old == 3 ? 2 : old); break;
        case 3: state = 3; break;
        default: state = -1; break;
    }
    callState_ = state;
    AveLog("[INFO] device -- call state changed. %d %d -> %d", value, old, state);
    if (p_.status.working == kWorkingPausedBySystem && state == 0 && !p_.status.inBackground.load()) {
        Resume(1);
    }
    return 0;
}

int DeviceInterruptions::OnSystemPause(int direction)
{
    // The system holds the streams until its resume. A recording that had not begun cannot begin
    // meanwhile: the engine is told, and decides.
    const bool paused = p_.status.started && p_.status.working == kWorkingActive;
    p_.control.PauseFor(0, true, direction == kDirectionCapture);
    if (paused && CapturesIn(p_.status.workMode)) {
        p_.settings.eventCallback(kDeviceNoticeSystemPause, direction == kDirectionRender
                                                                ? kDeviceNoticeSpeaker
                                                                : kDeviceNoticeMicrophone);
    }
    return 0;
}

int DeviceInterruptions::OnSystemStop(int direction)
{
    // The system ended the stream and sends no resume: the activity ends with a failure of that
    // direction (a recording keeps what it captured).
    p_.control.PauseFor(0, false);
    p_.settings.errorCallback(direction == kDirectionRender ? kDeviceErrorSpeaker : kDeviceErrorMicrophone, 0,
                              0);
    return 0;
}

int DeviceInterruptions::OnNativeErrorEvent(int direction)
{
    p_.render.State().SetNativeState(DirectionState::kNativeError);
    p_.capture.State().SetNativeState(DirectionState::kNativeError);
    p_.settings.errorCallback(direction == kDirectionRender ? kDeviceErrorSpeaker : kDeviceErrorMicrophone, 0,
                              0);
    return 0;
}

}  // namespace VAV
