// The device's monitors.
#include "ave/engine/device/device_monitors.h"

#include "ave/engine/device/capture_clock.h"
#include "ave/engine/device/device_capture_side.h"
#include "ave/engine/device/device_control.h"
#include "ave/engine/device/device_helper.h"
#include "ave/engine/device/device_render_side.h"
#include "ave/engine/device/device_state_events.h"
#include "ave/engine/device/device_status.h"
#include "ave/framework/ave_log.h"

namespace VAV {

namespace {

// Turns the capture and render counters into rates and reacts when a direction slows down or
// stops. MonitorCapture serves two callers: the statistics thread, whose findings are relayed as
// device events, and the proxy's periodic check, which hands them straight to OnNotify. OnNotify
// then updates the background mute or works through the stall cases by native state. The rate
// baselines are shared under mutex_, while the two stall flags lie outside it. OnCaptureStarted
// and OnRenderStarted must run at each start, or a stall after an earlier reported one would stay
// silent.
constexpr int kMonitorWindowMs = 400;
constexpr int kNotifyAfterStartMs = 500;
constexpr int kNotifyCaptureStalled = 0;
constexpr int kNotifyRenderStalled = 1;
constexpr int kNotifyCaptureFine = 2;

// The rate since the last evaluation, or the last statistics within the window.
FpsStats Evaluate(int64_t count, int64_t now, int64_t* lastCount, int64_t* lastTime, FpsStats* stats,
                  bool* evaluated)
{
    *evaluated = false;
    // Inside the window the baseline stays put, so frequent calls cannot shrink the interval: a
    // call 150 ms after the last evaluation gets the old statistics back with evaluated left
    // false.
    if (now - *lastTime < kMonitorWindowMs) {
        return *stats;
    }
    const double elapsed = static_cast<double>(now - *lastTime) / 1000.0;
    // 40 new frames over 400 ms give 40 / 0.4 = 100 per second. A counter below its baseline, as
    // after a reset, gives 0 instead of a negative rate.
    stats->rate = count < *lastCount ? 0.0 : static_cast<double>(count - *lastCount) / elapsed;
    stats->count = static_cast<int32_t>(count);
    *lastCount = count;
    *lastTime = now;
    *evaluated = true;
    return *stats;
}

}  // namespace

int DeviceMonitors::OnCaptureStarted()
{
    stallReported_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    // The baseline is the current count paired with the start time, so frames of an earlier run do
    // not enter the first rate.
    captureStatLast_ = p_.capture.StatCount();
    captureStatTime_ = p_.capture.StartTimeMs();
    return 0;
}

int DeviceMonitors::CheckCaptureFps(FpsStats* out)
{
    // The engine's statistics thread: findings go to the proxy thread.
    return MonitorCapture(out, false);
}

int DeviceMonitors::MonitorCapture(FpsStats* out, bool onProxyThread)
{
    FpsStats stats;
    bool evaluated = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Evaluate works on 64-bit counts while the member is narrower, hence the local copy,
        // written back before the lock is released.
        int64_t lastCount = captureStatLast_;
        stats = Evaluate(p_.capture.StatCount(), p_.status.NowMs(), &lastCount, &captureStatTime_,
                         &captureStats_, &evaluated);
        captureStatLast_ = static_cast<int>(lastCount);
    }
    if (out != nullptr) {
        *out = stats;
    }
    // The proxy's own periodic check acts on the last statistics as well.
    if (!evaluated && !onProxyThread) {
        return 0;
    }
    const int deviceIndex = p_.settings.deviceIndex;
    int notify = -1;
    // Three bands result: at 0 a stall is notified, between 0 and 3 only the trace timer may
    // start, and from 3 upwards capture counts as fine. Only device 0 traces or reports fine; the
    // stall finding goes out for any index.
    if (stats.rate <= 0.0) {
        notify = kNotifyCaptureStalled;
    }
    if (stats.rate < 3.0) {
        if (p_.capture.State().nativeStatus == DirectionState::kNativeRunning && deviceIndex == 0) {
            p_.captureTraceTimer.Start();
        }
    } else if (deviceIndex == 0) {
        notify = kNotifyCaptureFine;
    }
    if (notify >= 0) {
        // On the proxy thread the finding is handled at once, so CheckCaptureStall can see a
        // changed stallReported_ as soon as MonitorCapture returns.
        if (onProxyThread) {
            OnNotify(notify);
        } else {
            p_.settings.eventRelay(kDeviceEventNotify, notify);
        }
    }
    return 0;
}

int DeviceMonitors::CheckRenderFps(FpsStats* out)
{
    FpsStats stats;
    bool evaluated = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int64_t lastCount = renderStatLast_;
        stats = Evaluate(p_.render.Pulls(), p_.status.NowMs(), &lastCount, &renderStatTime_, &renderStats_,
                         &evaluated);
        renderStatLast_ = static_cast<uint32_t>(lastCount);
    }
    if (out != nullptr) {
        *out = stats;
    }
    // A rate of exactly 3.0 still passes as slow here, whereas the capture monitor already treats
    // it as fine.
    if (!evaluated || p_.settings.deviceIndex != 0 || stats.rate > 3.0) {
        return 0;
    }
    if (stats.rate <= 0.0) {
        p_.settings.eventRelay(kDeviceEventNotify, kNotifyRenderStalled);
    }
    if (p_.render.State().nativeStatus == DirectionState::kNativeRunning) {
        p_.renderTraceTimer.Start();
    }
    return 0;
}

int DeviceMonitors::CheckCaptureStall()
{
    // The proxy's periodic check: the capture monitor, with its findings handled here.
    const DeviceStatus& status = p_.status;
    if (!status.started || status.working != kWorkingActive || !CapturesIn(status.workMode)) {
        return 0;
    }
    // Comparing the flag before and after gives 1 only for the call that raised it; later checks
    // of the same stall return 0.
    const bool before = stallReported_;
    MonitorCapture(nullptr, true);
    return stallReported_ && !before ? 1 : 0;
}

int DeviceMonitors::OnRenderStarted()
{
    renderStallReported_ = false;
    return 0;
}

int DeviceMonitors::CheckRenderStall()
{
    // A speaker whose stream stopped pulling (the platform lost its thread, or never started it)
    // would hold a playback for ever: the playback ends with the speaker's failure. Capture
    // modes have the capture's own check; in the background the platform may hold the app's
    // renderer, which the return to the foreground restarts.
    const DeviceStatus& status = p_.status;
    if (!status.started || status.working != kWorkingActive || CapturesIn(status.workMode) ||
        status.inBackground.load() || renderStallReported_ || !p_.render.State().NativeActive()) {
        return 0;
    }
    // Silence is measured from the last pull and not from the rate, so this check does not depend
    // on the statistics thread having run.
    const int64_t silentMs = status.NowMs() - p_.render.LastPullMs();
    if (silentMs < kRenderStallMs) {
        return 0;
    }
    // Set before the callback, so a further check does not report the same stall again until
    // OnRenderStarted clears it.
    renderStallReported_ = true;
    AveLog("[ERROR] device -- render stalled for %d ms", static_cast<int>(silentMs));
    p_.settings.errorCallback(kDeviceErrorSpeaker, kSpeakerErrorStalled, 0);
    return 1;
}

int DeviceMonitors::OnNotify(int event)
{
    const int64_t now = p_.status.NowMs();
    const int64_t sinceStart = now - p_.capture.StartTimeMs();
    // In the first 500 ms after a capture start both findings are dropped, since a stream that is
    // still coming up can show a rate of 0.
    if (sinceStart < kNotifyAfterStartMs) {
        return 0;
    }
    if (event == kNotifyCaptureFine) {
        UpdateBackgroundMute();
    } else if (event == kNotifyCaptureStalled) {
        OnCaptureStalled(now, sinceStart);
    }
    return 0;
}

void DeviceMonitors::UpdateBackgroundMute()
{
    DeviceStateEvents& events = p_.events;
    const DirectionState& state = p_.capture.State();
    const float volume = appVolume_.load();
    // The mute begins only with volume 0, in the background and without a capture marker. It ends
    // on any nonzero volume, wherever the app is. BackgroundMute() in both conditions makes each
    // change happen once.
    if (volume == 0.0f && p_.status.inBackground.load() && !events.BackgroundMute() &&
        !p_.settings.captureMarker) {
        AveLog("[INFO] device -- background mute begin");
        // The flag changes first, then the unchanged native and module states are announced again,
        // so that handling of the announcement already finds the new mute value.
        events.SetBackgroundMute(true);
        events.OnCaptureStateChanged(state.nativeStatus, state.moduleState);
    } else if (volume != 0.0f && events.BackgroundMute()) {
        AveLog("[INFO] device -- background mute end");
        events.SetBackgroundMute(false);
        events.OnCaptureStateChanged(state.nativeStatus, state.moduleState);
    }
}

void DeviceMonitors::OnCaptureStalled(int64_t now, int64_t sinceStart)
{
    // Reported once per capture start, after kCaptureStallMs without a frame.
    DeviceCaptureSide& capture = p_.capture;
    DirectionState& state = capture.State();
    CCaptureClock* clock = p_.settings.captureClock;
    const int status = state.nativeStatus;
    if (status == DirectionState::kNativeRunning) {
        // The clock is reset on every stalled finding, even before the 4000 ms are over or after
        // the error has been reported.
        if (clock != nullptr) {
            clock->Reset();
        }
        // A running stream is judged by its last frame: 3900 ms of silence reports nothing, 4000
        // ms does. Its native state is left as running.
        const int64_t silentMs = now - capture.LastFrameMs();
        if (!stallReported_ && silentMs >= kCaptureStallMs) {
            stallReported_ = true;
            AveLog("[ERROR] device -- capture stalled for %d ms", static_cast<int>(silentMs));
            p_.settings.errorCallback(kDeviceErrorMicrophone, kMicErrorStalled, 0);
        }
    } else if (status == DirectionState::kNativeStarting) {
        if (clock != nullptr) {
            clock->Reset();
        }
        // No frame is expected from a stream that is still starting, so the time counts from the
        // start. Moving the state to error lets later findings reach the permission branch below.
        if (sinceStart > kCaptureStallMs && !stallReported_) {
            stallReported_ = true;
            AveLog("[ERROR] device -- capture stalled for %d ms", static_cast<int>(sinceStart));
            state.SetNativeState(DirectionState::kNativeError);
            p_.settings.errorCallback(kDeviceErrorMicrophone, kMicErrorStalled, 0);
        }
    } else if (status == DirectionState::kNativeError && !capture.MicPermission() &&
               p_.helper.Initialised()) {
        bool granted = false;
        if (p_.helper.CheckPermission(&granted) == 0 && granted) {
            AveLog("[INFO] device -- Restart capture after permission granted.");
            // Recorded before the restart; with the flag set, this branch no longer matches and
            // does not restart capture again at the next finding.
            capture.SetMicPermission(true);
            p_.control.RestartOnError();
        }
    }
}

// ---- Traces -------------------------------------------------------------------------------------

int DeviceMonitors::LogDeviceTrace(int which)
{
    const DeviceCaptureSide& c = p_.capture;
    const DeviceRenderSide& r = p_.render;
    // Zero selects the render counters and any other value the capture counters, matching the
    // first argument the tick methods give to traceCallback.
    if (which != 0) {
        AveLog("[Warning] DeviceTrace -- cap:%u %u %d %u %u.", c.Trace(0), c.Trace(1),
               static_cast<int>(c.Trace(2)), c.Trace(3), c.Trace(4));
    } else {
        AveLog("[Warning] DeviceTrace -- rnd:%u %u %u %u, sles:%u %u %u %u.", r.LoopTrace(0), r.LoopTrace(1),
               r.LoopTrace(2), r.LoopTrace(3), r.PullTrace(0), r.PullTrace(1), r.PullTrace(2),
               r.PullTrace(3));
    }
    return 0;
}

int DeviceMonitors::CaptureTraceTick()
{
    LogDeviceTrace(1);
    p_.settings.traceCallback(1, 0, 0);
    return 0;
}

int DeviceMonitors::RenderTraceTick()
{
    LogDeviceTrace(0);
    p_.settings.traceCallback(0, 0, 0);
    return 0;
}

}  // namespace VAV
