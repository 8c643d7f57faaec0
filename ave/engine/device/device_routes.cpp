// Device routes, interruptions and monitors: the route and speakerphone choice, the events
// relayed to the proxy thread (app state, route, interruptions, call state), the state events
// sent down the capture output, the rate monitors with the stall and background-mute checks,
// and the "DeviceTrace" timers.
//
// Everything that restarts or stops streams runs on the proxy thread: notifications from the
// platform, the helper or the engine's statistics thread are relayed there as device events.
#include <cmath>

#include "ave/engine/device/capture_clock.h"
#include "ave/engine/device/device_impl.h"
#include "ave/engine/device/oh_audio_dev.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/event_codes.h"

namespace VAV {

namespace {

constexpr int kMonitorWindowMs = 400;
constexpr int kNotifyAfterStartMs = 500;
constexpr int kNotifyCaptureStalled = 0;
constexpr int kNotifyRenderStalled = 1;
constexpr int kNotifyCaptureFine = 2;
constexpr int kDirectionCapture = 0;  // as the OHAudio device names them
constexpr int kDirectionRender = 1;

bool VoiceMode(int workMode)
{
    return workMode == kWorkModeVoip || workMode == kWorkModeVoipPlay;
}

bool CaptureModeOf(int workMode)
{
    return workMode == kWorkModeVoip || workMode == kWorkModeRecord;
}

// The rate since the last evaluation, or the last statistics within the window.
FpsStats Evaluate(int64_t count, int64_t now, int64_t* lastCount, int64_t* lastTime, FpsStats* stats,
                  bool* evaluated)
{
    *evaluated = false;
    if (now - *lastTime < kMonitorWindowMs) {
        return *stats;
    }
    const double elapsed = static_cast<double>(now - *lastTime) / 1000.0;
    stats->rate = count < *lastCount ? 0.0 : static_cast<double>(count - *lastCount) / elapsed;
    stats->count = static_cast<int32_t>(count);
    *lastCount = count;
    *lastTime = now;
    *evaluated = true;
    return *stats;
}

}  // namespace

// ---- Routes ---------------------------------------------------------------------------------

int CDeviceImpl::SetSpeakerphoneOn(bool on)
{
    AveLog("[Info] device -- set speakerphone on: %d", on ? 1 : 0);
    speakerphone_ = on;
    return SetRoute(route_, true);
}

int CDeviceImpl::SetRoute(int route, bool forced)
{
    if (route == kRouteSpeaker || route == kRouteReceiver) {
        route = speakerphone_ ? kRouteSpeaker : kRouteReceiver;  // the built-in pair follows the speakerphone
    }
    if (route == route_ && !forced) {
        return -1;
    }
    AveLog("[Info] device -- set audio route: %s", RouteName(route));
    LoopbackOff();
    route_ = route;
    UpdateMode(route);
    if (started_) {
        if (native_ != nullptr && renderUse_ != nullptr && VoiceMode(workMode_)) {
            if (route == kRouteSpeaker) {
                native_->SetDefaultOutputDevice(true);
            } else if (route == kRouteReceiver) {
                native_->SetDefaultOutputDevice(false);
            }
        }
        routeCallback_(ReportedRoute(route), RawRoute(route));
    }
    return 0;
}

// ---- The helper's notifications (any thread) ------------------------------------------------

void CDeviceImpl::OnAudioInitialized(int32_t route)
{
    AveLog("[INFO] device -- audio initialized. current route:%s", RouteName(route));
    // Applied on the proxy thread; a start that comes first picks it up.
    pendingInitialRoute_.store(route);
    eventRelay_(kDeviceEventInitialRoute, route);
}

void CDeviceImpl::OnRouteChanged(int32_t route)
{
    eventRelay_(kDeviceEventRoute, route);
}

void CDeviceImpl::OnCallStateChanged(int32_t state)
{
    eventRelay_(kDeviceEventCallState, state);
}

void CDeviceImpl::OnRenderVolumeChanged(int32_t volume)
{
    const int old = renderVolume_.load();
    if (volume != old) {
        AveLog("[INFO] device -- rnd volume changed! %d -> %d", old, volume);
        renderVolume_.store(volume);
    }
}

// ---- Device events (proxy thread) -----------------------------------------------------------

int CDeviceImpl::OnAppState(uint8_t state)
{
    // Carried to the proxy thread as device event 0.
    return eventRelay_(kDeviceEventAppState, state);
}

int CDeviceImpl::OnAudioEvent(int type, int value)
{
    switch (type) {
        case kDeviceEventAppState: return OnAppStateEvent(value != 0);
        case kDeviceEventRoute:
            if (value != route_) {
                AveLog("[INFO] device -- route changed! %s -> %s", RouteName(route_), RouteName(value));
                return SetRoute(value, false);
            }
            return 0;
        case kDeviceEventResume: return Resume(value);
        case kDeviceEventPauseKeepRender: return PauseFor(value, true);
        case kDeviceEventPause: return PauseFor(value, false);
        case kDeviceEventRestartRender: return RestartRender();
        case kDeviceEventCallState: return OnCallState(value);
        case kDeviceEventInitialRoute: {
            const int route = pendingInitialRoute_.exchange(-1);
            return route >= 0 ? SetRoute(route, false) : 0;
        }
        case kDeviceEventNotify: return OnNotify(value);
        case kDeviceEventSystemPause: return PauseFor(0, true, value == kDirectionCapture);
        case kDeviceEventSystemStop:
            // The system ended the stream and sends no resume: the activity ends with a
            // failure of that direction (a recording keeps what it captured).
            PauseFor(0, false);
            errorCallback_(value == kDirectionRender ? kDeviceErrorSpeaker : kDeviceErrorMicrophone, 0, 0);
            return 0;
        case kDeviceEventNativeError:
            renderState_.SetNativeState(DirectionState::kNativeError);
            captureState_.SetNativeState(DirectionState::kNativeError);
            errorCallback_(value == kDirectionRender ? kDeviceErrorSpeaker : kDeviceErrorMicrophone, 0, 0);
            return 0;
        default: return 0;
    }
}

int CDeviceImpl::OnNativeEvent(int direction, int forced, int hint)
{
    // The platform's thread: interruptions are relayed while the device is started, with the
    // stream they hit.
    if (!started_) {
        return 0;
    }
    if (hint == 1) {
        return eventRelay_(kDeviceEventResume, 0);
    }
    if (forced != 0 && hint == 2) {
        return eventRelay_(kDeviceEventSystemPause, direction);
    }
    if (forced != 0 && hint == 3) {
        return eventRelay_(kDeviceEventSystemStop, direction);
    }
    return 0;  // duck, unduck and shared hints
}

int CDeviceImpl::OnNativeError(int direction, int /*error*/)
{
    return eventRelay_(kDeviceEventNativeError, direction);
}

int CDeviceImpl::Resume(int reason)
{
    AveLog("[Info] device -- Resume reason %d, working status:%d.", reason, workingStatus_.load());
    if (workingStatus_ == kWorkingPausedByUser && reason != 2) {
        AveLog("[Info] device -- device is paused by user, resume device later.");
        return 0;
    }
    if ((workingStatus_ == kWorkingActive && renderState_.nativeStatus == DirectionState::kNativeRunning) ||
        !started_) {
        return 0;
    }
    if (Restart() == 0) {
        workingStatus_ = kWorkingActive;
    } else {
        workingStatus_ = reason == 1 ? kWorkingPausedBySystem : kWorkingActive;
        AveLog("[ERROR] device -- Resume failed. working status:%d", workingStatus_.load());
    }
    return 0;
}

int CDeviceImpl::RestartRender()
{
    StopRenderSide(true);
    return StartRnd();
}

int CDeviceImpl::RestartOnError()
{
    if (started_ && (captureState_.nativeStatus == DirectionState::kNativeError ||
                     renderState_.nativeStatus == DirectionState::kNativeError)) {
        AveLog("[Info] device -- ReStart for DEVICE_STATE_ERROR");
        return Restart();
    }
    return 0;
}

int CDeviceImpl::OnAppStateEvent(bool background)
{
    const bool was = inBackground_.load();
    if (!background && was) {
        if (workingStatus_ == kWorkingPausedBySystem) {
            AveLog("[INFO] device -- resume for back to foreground");
            Resume(1);
        } else if (renderState_.nativeStatus == DirectionState::kNativeRunning &&
                   renderPullCount_.load() != 0) {
            const int64_t pulls = static_cast<int64_t>(renderPullCount_.load() - backgroundPulls_);
            const int64_t expected = (NowMs() - backgroundSinceMs_) / 20;
            if (pulls < expected) {
                AveLog(
                    "[INFO] device -- restart render for back to foreground. Because app not keeps "
                    "background alive");
                RestartRender();
            }
        }
        if (captureState_.nativeStatus == DirectionState::kNativeError) {
            ++captureErrorCount_;
            errorCallback_(kDeviceErrorMicrophone, 0, 0);
        }
        if (renderState_.nativeStatus == DirectionState::kNativeError) {
            ++renderErrorCount_;
            errorCallback_(kDeviceErrorSpeaker, 0, 0);
        }
    } else if (background && !was) {
        backgroundSinceMs_ = NowMs();
        backgroundPulls_ = renderPullCount_.load();
    }
    inBackground_.store(background);
    return 0;
}

int CDeviceImpl::OnCallState(int value)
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
    if (workingStatus_ == kWorkingPausedBySystem && state == 0 && !inBackground_.load()) {
        Resume(1);
    }
    return 0;
}

// ---- State events ---------------------------------------------------------------------------

void CDeviceImpl::SetCaptureMarker(bool on)
{
    captureMarker_ = on;
    OnCaptureStateChanged(captureState_.nativeStatus, captureState_.moduleState);
}

void CDeviceImpl::SetRenderMarker(bool on)
{
    renderMarker_ = on;
    OnRenderStateChanged(renderState_.nativeStatus, renderState_.moduleState);
}

int CDeviceImpl::SendStateEvent(bool capture, int code, int64_t value)
{
    std::atomic<int>& last = capture ? lastCaptureEvent_ : lastRenderEvent_;
    if (last.exchange(code) == code) {
        return 0;  // a change of value alone is not sent
    }
    if (!capture) {
        lastRenderEventValue_.store(value);
    }
    DeviceStateEvent event;
    event.code = code;
    event.value = value;
    return outputs_[kDevicePortCapture].event(event.AsRecord(), 0);
}

int CDeviceImpl::OnCaptureStateChanged(int native, int module)
{
    if (module != DirectionState::kModuleStarted || !reportCaptureEvents_) {
        return 0;
    }
    if (native == DirectionState::kNativeStarting || native == DirectionState::kNativeRunning) {
        if (captureMarker_) {
            return SendStateEvent(true, kEventCaptureStopped, 3);
        }
        if (backgroundMute_.load()) {
            return SendStateEvent(true, kEventCaptureStopped, 5);
        }
        return SendStateEvent(true, kEventCaptureRunning, 0);
    }
    if (native == DirectionState::kNativeError) {
        return SendStateEvent(true, kEventCaptureStopped, micPermission_ ? -1 : -3);
    }
    return SendStateEvent(true, kEventCaptureStopped, workingStatus_ == kWorkingPausedBySystem ? 4 : 2);
}

int CDeviceImpl::OnRenderStateChanged(int native, int module)
{
    if (module != DirectionState::kModuleStarted || !reportRenderEvents_) {
        return 0;
    }
    if (native == DirectionState::kNativeStarting || native == DirectionState::kNativeRunning) {
        return SendStateEvent(false, renderMarker_ ? kEventRenderStopped : kEventRenderRunning,
                              renderMarker_ ? 3 : 0);
    }
    if (native == DirectionState::kNativeError) {
        return SendStateEvent(false, kEventRenderStopped, -1);
    }
    return SendStateEvent(false, kEventRenderStopped, workingStatus_ == kWorkingPausedBySystem ? 4 : 2);
}

// ---- Rate monitors --------------------------------------------------------------------------

int CDeviceImpl::CheckCaptureFps(FpsStats* out)
{
    // The engine's statistics thread: findings go to the proxy thread.
    return MonitorCapture(out, false);
}

int CDeviceImpl::MonitorCapture(FpsStats* out, bool onProxyThread)
{
    FpsStats stats;
    bool evaluated = false;
    {
        std::lock_guard<std::mutex> lock(monitorMutex_);
        int64_t lastCount = captureStatLast_;
        stats = Evaluate(captureStatCount_.load(), NowMs(), &lastCount, &captureStatTime_, &captureStats_,
                         &evaluated);
        captureStatLast_ = static_cast<int>(lastCount);
    }
    if (out != nullptr) {
        *out = stats;
    }
    // The proxy's own periodic check acts on the last statistics as well.
    if (!evaluated && !onProxyThread) {
        return 0;
    }
    int notify = -1;
    if (stats.rate <= 0.0) {
        notify = kNotifyCaptureStalled;
    }
    if (stats.rate < 3.0) {
        if (captureState_.nativeStatus == DirectionState::kNativeRunning && deviceIndex_ == 0) {
            captureTraceTimer_.Start();
        }
    } else if (deviceIndex_ == 0) {
        notify = kNotifyCaptureFine;
    }
    if (notify >= 0) {
        if (onProxyThread) {
            OnNotify(notify);
        } else {
            eventRelay_(kDeviceEventNotify, notify);
        }
    }
    return 0;
}

int CDeviceImpl::CheckRenderFps(FpsStats* out)
{
    FpsStats stats;
    bool evaluated = false;
    {
        std::lock_guard<std::mutex> lock(monitorMutex_);
        int64_t lastCount = renderStatLast_;
        stats = Evaluate(renderPullCount_.load(), NowMs(), &lastCount, &renderStatTime_, &renderStats_,
                         &evaluated);
        renderStatLast_ = static_cast<uint32_t>(lastCount);
    }
    if (out != nullptr) {
        *out = stats;
    }
    if (!evaluated || deviceIndex_ != 0 || stats.rate > 3.0) {
        return 0;
    }
    if (stats.rate <= 0.0) {
        eventRelay_(kDeviceEventNotify, kNotifyRenderStalled);
    }
    if (renderState_.nativeStatus == DirectionState::kNativeRunning) {
        renderTraceTimer_.Start();
    }
    return 0;
}

int CDeviceImpl::CheckCaptureStall()
{
    // The proxy's periodic check: the capture monitor, with its findings handled here.
    if (!started_ || workingStatus_ != kWorkingActive || !CaptureModeOf(workMode_)) {
        return 0;
    }
    const bool before = stallReported_;
    MonitorCapture(nullptr, true);
    return stallReported_ && !before ? 1 : 0;
}

int CDeviceImpl::OnNotify(int event)
{
    const int64_t now = NowMs();
    const int64_t sinceStart = now - captureStartTimeMs_;
    if (sinceStart < kNotifyAfterStartMs) {
        return 0;
    }
    if (event == kNotifyCaptureFine) {
        const float volume = appVolume_.load();
        if (volume == 0.0f && inBackground_.load() && !backgroundMute_.load() && !captureMarker_) {
            AveLog("[INFO] device -- background mute begin");
            backgroundMute_.store(true);
            OnCaptureStateChanged(captureState_.nativeStatus, captureState_.moduleState);
        } else if (volume != 0.0f && backgroundMute_.load()) {
            AveLog("[INFO] device -- background mute end");
            backgroundMute_.store(false);
            OnCaptureStateChanged(captureState_.nativeStatus, captureState_.moduleState);
        }
        return 0;
    }
    if (event != kNotifyCaptureStalled) {
        return 0;
    }
    // Stalled capture. Reported once per capture start, after kCaptureStallMs without a frame.
    const int status = captureState_.nativeStatus;
    if (status == DirectionState::kNativeRunning) {
        if (captureClock_ != nullptr) {
            captureClock_->Reset();
        }
        const int64_t silentMs = now - lastCaptureFrameMs_.load();
        if (!stallReported_ && silentMs >= kCaptureStallMs) {
            stallReported_ = true;
            AveLog("[ERROR] device -- capture stalled for %d ms", static_cast<int>(silentMs));
            errorCallback_(kDeviceErrorMicrophone, kMicErrorStalled, 0);
        }
    } else if (status == DirectionState::kNativeStarting) {
        if (captureClock_ != nullptr) {
            captureClock_->Reset();
        }
        if (sinceStart > kCaptureStallMs && !stallReported_) {
            stallReported_ = true;
            AveLog("[ERROR] device -- capture stalled for %d ms", static_cast<int>(sinceStart));
            captureState_.SetNativeState(DirectionState::kNativeError);
            errorCallback_(kDeviceErrorMicrophone, kMicErrorStalled, 0);
        }
    } else if (status == DirectionState::kNativeError && !micPermission_ && helper_.initialised) {
        bool granted = false;
        if (InternalCallMethodBool(&helper_.helper, "CheckPermission", "()Z", &granted) == 0 && granted) {
            AveLog("[INFO] device -- Restart capture after permission granted.");
            micPermission_ = true;
            RestartOnError();
        }
    }
    return 0;
}

// ---- Traces ---------------------------------------------------------------------------------

int CDeviceImpl::LogDeviceTrace(int which)
{
    if (which != 0) {
        AveLog("[Warning] DeviceTrace -- cap:%u %u %d %u %u.", captureTrace_[0].load(),
               captureTrace_[1].load(), static_cast<int>(captureTrace_[2].load()), captureTrace_[3].load(),
               captureTrace_[4].load());
    } else {
        AveLog("[Warning] DeviceTrace -- rnd:%u %u %u %u, sles:%u %u %u %u.", renderTrace_[0].load(),
               renderTrace_[1].load(), renderTrace_[2].load(), renderTrace_[3].load(), slesTrace_[0].load(),
               slesTrace_[1].load(), slesTrace_[2].load(), slesTrace_[3].load());
    }
    return 0;
}

int CDeviceImpl::CaptureTraceTick()
{
    LogDeviceTrace(1);
    traceCallback_(1, 0, 0);
    return 0;
}

int CDeviceImpl::RenderTraceTick()
{
    LogDeviceTrace(0);
    traceCallback_(0, 0, 0);
    return 0;
}

}  // namespace VAV
