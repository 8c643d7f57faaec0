// Audio device: construction and wiring of its parts, modes, life cycle, and
// pause/resume/restart of both directions together.
#include "ave/engine/device/device_impl.h"

#include <string>

#include "ave/engine/device/capture_clock.h"
#include "ave/framework/app_state_service.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "ave/framework/engine_context.h"

namespace VAV {

// Members are built in the order the header declares them, not in the order written here. render_
// takes the state and reference queue of capture_, and events_, monitors_ and interruptions_ take
// parts declared above them, so moving a member in the header can hand a part something not yet
// built.
CDeviceImpl::CDeviceImpl()
    : capture_(settings_, status_, routes_, helper_, native_),
      render_(settings_, status_, routes_, helper_, native_, capture_.State(), capture_.ReferenceQueue()),
      events_(settings_, status_, capture_),
      monitors_({settings_, status_, capture_, render_, events_, helper_, *this, captureTraceTimer_,
                 renderTraceTimer_}),
      interruptions_({settings_, status_, capture_, render_, routes_, *this})
{
    // From here the parts talk through delegates holding raw pointers to sibling members. State
    // changes of both directions go to events_, native starts and trace ticks to monitors_.
    capture_.State().observer = Delegate<int, int>::Bind(&events_, &DeviceStateEvents::OnCaptureStateChanged);
    render_.State().observer = Delegate<int, int>::Bind(&events_, &DeviceStateEvents::OnRenderStateChanged);
    capture_.onNativeStart = Delegate<>::Bind(&monitors_, &DeviceMonitors::OnCaptureStarted);
    render_.onNativeStart = Delegate<>::Bind(&monitors_, &DeviceMonitors::OnRenderStarted);
    captureTraceTimer_.tick = Delegate<>::Bind(&monitors_, &DeviceMonitors::CaptureTraceTick);
    renderTraceTimer_.tick = Delegate<>::Bind(&monitors_, &DeviceMonitors::RenderTraceTick);
    ConfigStore& config = ConfigStore::Instance();
    const bool afterPrep = config.GetBool("audio_loopback_after_prep", false);
    const bool aecA = config.GetBool("audio_loopback_enable_aec", false);
    const bool aecB = config.GetBool("audio_loopback_enalbe_aec", false);
    render_.SetLoopbackAfterPrep(afterPrep);
    // The links carry the platform's callbacks to the parts: pulls and handed-on blocks to
    // render_, frames to capture_, interruptions and errors to interruptions_. They are set before
    // any stream is opened, so a stream finds its receivers in place.
    NativeDeviceUses::Links links;
    links.pull = COHAudioDev::RenderPullDelegate::Bind(&render_, &DeviceRenderSide::OnPull);
    links.handedOn = COHAudioDev::RenderHandedOnDelegate::Bind(&render_, &DeviceRenderSide::OnHandedOn);
    links.capture = COHAudioDev::CaptureDelegate::Bind(&capture_, &DeviceCaptureSide::OnFrame);
    links.event =
        COHAudioDev::NativeEventDelegate::Bind(&interruptions_, &DeviceInterruptions::OnNativeEvent);
    links.error =
        COHAudioDev::NativeErrorDelegate::Bind(&interruptions_, &DeviceInterruptions::OnNativeError);
    links.loopback = &render_.Loopback();
    links.loopbackAfterPrep = afterPrep;
    native_.SetLinks(links);
    // The second number is 1 when an aec key and after_prep are both on, the third when an aec key
    // is on by itself. With after_prep off and one aec key on, the line reads after_prep:0,
    // aec:0,1.
    AveLog("[Info] device -- loopback after_prep:%d, aec:%d,%d", afterPrep ? 1 : 0,
           afterPrep && (aecA || aecB) ? 1 : 0, (aecA || aecB) ? 1 : 0);
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- CDeviceImpl finish.");
}

CDeviceImpl::~CDeviceImpl()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- ~CDeviceImpl finish.");
    // The trace ticks read this object: end them before anything of it goes.
    captureTraceTimer_.Stop();
    renderTraceTimer_.Stop();
    // Takes the observer off the app state service and drops the reference to it. The destructor
    // of interruptions_ calls Detach again and then finds a null pointer.
    interruptions_.Detach();
    // Streams still open (UninitModule not run) are closed before the rings go.
    capture_.Stop();
    render_.Stop(true);
    // The streams are stopped first, then released, and the threads are destroyed last.
    native_.ReleaseCapture();
    native_.ReleaseRender();
    helper_.Delete();
    capture_.DestroyThread();
    render_.DestroyThread();
}

// A null context clears the render tick and leaves the attached app state service alone. Otherwise
// the service is looked up by name; a failed lookup gives Attach a null, which detaches the old
// service and attaches nothing.
int CDeviceImpl::SetContext(EngineContext* context)
{
    if (context == nullptr) {
        render_.SetTick(Delegate<>());
        return 0;
    }
    render_.SetTick(context->GetTickDelegate());
    interruptions_.Attach(static_cast<AppStateService*>(context->FindService("AppState")));
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- SetContext");
    return 0;
}

// The delegates point straight at render_, so a record must not be used after the device is gone.
SinkRecord CDeviceImpl::GetSink(int /*inputPort*/)
{
    SinkRecord record;
    record.data = DataDelegate::Bind(&render_, &DeviceRenderSide::OnInput);
    record.format = FormatDelegate::Bind(&render_, &DeviceRenderSide::OnFormat);
    record.event = EventDelegate::Bind(&render_, &DeviceRenderSide::OnEvent);
    return record;
}

// The name is ignored and 0 returned, so a caller cannot tell from the result that the choice of
// device did not change.
int CDeviceImpl::SetCapDev(const char* /*name*/)
{
    AveLog("[Warning] device -- SetCapDev unsupported");
    return 0;
}

int CDeviceImpl::SetRndDev(const char* /*name*/)
{
    AveLog("[Warning] device -- SetRndDev unsupported");
    return 0;
}

// ---- Modes ----------------------------------------------------------------------------------

int CDeviceImpl::SetMode(int configMode)
{
    // Bit 0 clear means the device only renders, so the two modes below are replaced by playing
    // ones: 0 becomes 3 and 2 becomes 1, while 1 and 3 pass unchanged.
    if ((settings_.deviceFlags & 1) == 0) {
        if (configMode == 0) {
            configMode = 3;
            AveLog("[Info] device -- set mode, alert mode to VOIP_PLAY for only render device.");
        } else if (configMode == 2) {
            configMode = 1;
            AveLog("[Info] device -- set mode, alert mode to MUSIC for only render device.");
        }
    }
    AveLog("[INFO] device -- set mode, old config: %d  work: %d new config: %d.", status_.configMode,
           status_.workMode, configMode);
    // Stored before UpdateMode, which reads it to work out the mode. The result is 1 when the work
    // mode or the channel count changed and 0 when both already fitted.
    status_.configMode = configMode;
    return UpdateMode(routes_.Current()) ? 1 : 0;
}

// Turns route and configured mode into a work mode and a capture channel count. True means a
// change was stored, not that the streams already follow it: a failed Restart is not passed on.
bool CDeviceImpl::UpdateMode(int route)
{
    int wanted = 1;
    const int mode = DeviceRoutes::AdaptMode(route, status_.configMode, settings_.stereoCapture, &wanted);
    // The wanted count is compared with what the capture side has now. If the mode stays the same
    // but wanted goes from 1 to 2, this still counts as a change.
    if (mode == status_.workMode && wanted == capture_.Channels()) {
        return false;
    }
    AveLog("[INFO] device -- update mode, config mode:%d old mode:%d new mode:%d ch:%d/%d",
           status_.configMode, status_.workMode, mode, wanted, capture_.Channels());
    status_.workMode = mode;
    status_.wantedCaptureChannels = wanted;
    if (status_.started) {
        // The new mode is already stored, so the Restart done by a later resume picks it up.
        // Restarting here would open streams during a pause.
        if (status_.working != kWorkingActive) {
            AveLog("[Info] device -- device is paused, restart device later.");
        } else {
            Restart();
        }
    }
    return true;
}

// Sets what the next InitNative calls read, so it must run before them. A voice mode gives audio
// source 7 and stream type 2, other modes 0 and 1. A work mode outside 0 to 3 leaves everything as
// it was.
void CDeviceImpl::ApplyWorkMode()
{
    const int workMode = status_.workMode;
    if (workMode < 0 || workMode > 3) {
        return;
    }
    const bool voice = VoiceMode(workMode);
    // Restart compares this class with the one the new mode needs to decide whether the speaker
    // can keep running. Without bit 0 it keeps its earlier value.
    if ((settings_.deviceFlags & 1) != 0) {
        renderUsageClass_ = voice ? 3 : 0;
    }
    audioSource_ = voice ? 7 : 0;
    helper_.SetAudioSource(audioSource_);
    streamType_ = voice ? 2 : 1;
    helper_.SetStreamType(streamType_);
    settings_.agcCallback(1, 1, voice ? 0 : 1);
}

// ---- Life cycle -----------------------------------------------------------------------------

int CDeviceImpl::InitModule()
{
    AveLogLevel(kAveLogInfo, "[INFO] device -- InitModule start.");
    // Stays false until the end, so StartModule refuses to run before the setup is through.
    initialised_ = false;
    capture_.Init(ConfigStore::Instance().GetString("audio_profile", "high"));
    render_.Init();
    deviceType_ = helper_.Init();
    ApplyWorkMode();
    AveLog("[INFO] device -- init: done");
    // While paused by the user no stream is opened. The Restart in ResumeModule opens them later,
    // once the module is started.
    if (status_.working != kWorkingPausedByUser) {
        AveLog("[INFO] device -- init rnd");
        render_.InitNative(streamType_, deviceType_);
        if (CapturesIn(status_.workMode)) {
            AveLogLevel(kAveLogInfo, "[INFO] device -- InitCap");
            capture_.UseWantedChannels(status_.wantedCaptureChannels);
            // The results of both InitNative calls are not looked at, so this method returns 0
            // even when a stream could not be set up.
            capture_.InitNative(audioSource_, deviceType_);
        }
    }
    initialised_ = true;
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- InitModule[mode=%d].", status_.workMode);
    return 0;
}

int CDeviceImpl::StartModule()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartModule .");
    if (!initialised_) {
        AveLogLevel(kAveLogWarning, "[WARNING] device -- Module init failed, can't start module.");
        return -1;
    }
    events_.ReportCapture(true);
    events_.ReportRender(true);
    capture_.ReferenceQueue().RecycleAll();
    render_.State().SetDummyAllowed(true, false);
    capture_.State().SetDummyAllowed(ConfigStore::Instance().GetBool("audio_capture_dummy", false), false);
    // A route reported before the start is applied now. started is still false, so SetRoute
    // neither restarts streams nor reports the route; the callback below reports it once, pending
    // route or not.
    const int initialRoute = routes_.TakePending();
    if (initialRoute >= 0) {
        SetRoute(initialRoute, false);
    }
    const int route = routes_.Current();
    settings_.routeCallback(ReportedRoute(route), RawRoute(route));
    interruptions_.RefreshBackground();
    // The device becomes active when each stream the mode needs has started. If one fails, the
    // working status stays as it was, but the module still counts as started and 0 is returned, so
    // a later resume can try again.
    if (status_.working != kWorkingPausedByUser) {
        int result = render_.Start();
        if (CapturesIn(status_.workMode)) {
            result |= capture_.Start();
        }
        if (result == 0) {
            status_.working = kWorkingActive;
        }
    }
    render_.State().SetModuleState(DirectionState::kModuleStarted);
    // Set last: until then route and mode changes do not restart anything, and OnNativeEvent drops
    // the platform's interruptions.
    status_.started = true;
    return 0;
}

int CDeviceImpl::StopModule()
{
    CDevice::StopModule();
    // Cleared before the streams stop, so interruptions raised by the platform meanwhile are
    // dropped. The working status is left alone: a device stopped while active starts its streams
    // at the next StartModule.
    status_.started = false;
    events_.ReportCapture(false);
    capture_.State().SetModuleState(DirectionState::kModuleStopped);
    render_.State().SetModuleState(DirectionState::kModuleStopped);
    StopBoth();
    // The clock is optional.
    if (settings_.captureClock != nullptr) {
        settings_.captureClock->Reset();
    }
    return 0;
}

int CDeviceImpl::UninitModule()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- UninitModule");
    initialised_ = false;
    // Ends the app state notifications before the streams go. The observer is added again by
    // SetContext, not by InitModule.
    interruptions_.StopObserving();
    ReleaseBoth();
    AveLog("[INFO] device -- uninit");
    helper_.Uninit();
    AveLog("[INFO] device -- uninit: done");
    // The threads are stopped here but destroyed in the destructor.
    capture_.StopThread();
    render_.StopThread();
    return 0;
}

void CDeviceImpl::StopBoth()
{
    capture_.Stop();
    render_.Stop(true);
}

void CDeviceImpl::ReleaseBoth()
{
    capture_.Release();
    render_.Release();
}

// Rebuilds the streams for the current work mode. Capture is always released and opened anew if
// the mode captures; the speaker keeps playing when its usage class still fits. The working status
// is left to the callers, apart from being read here.
int CDeviceImpl::Restart()
{
    // No dummy loop may stand in while the streams are down. The earlier permissions are kept and
    // put back at the end.
    const bool capAllowed = capture_.State().SetDummyAllowed(false, false);
    const bool rndAllowed = render_.State().SetDummyAllowed(false, false);
    events_.ReportCapture(status_.workMode == kWorkModeMusic);
    const int newClass = (status_.workMode == kWorkModeMusic || status_.workMode == kWorkModeRecord) ? 0 : 3;
    // Must be worked out before ApplyWorkMode overwrites renderUsageClass_. Going from class 0 to
    // 3 rebuilds the speaker; staying at 3 with an active native render leaves it running and
    // replaces capture alone.
    const bool rebuild = newClass != renderUsageClass_ || !render_.State().NativeActive();
    capture_.Stop();
    if (rebuild) {
        // After a system pause the queued blocks are kept, as in PauseFor, so the message goes on
        // where it was held.
        render_.Stop(true, status_.working == kWorkingPausedBySystem);
        ReleaseBoth();
    } else {
        capture_.Release();
    }
    events_.ReportCapture(true);
    ApplyWorkMode();
    render_.LoopbackOff();
    int result = 0;
    if (rebuild) {
        AveLog("[INFO] device -- init rnd");
        render_.InitNative(streamType_, deviceType_);
        result = render_.Start();
    }
    // Comes after the rebuild, since the output is steered for the render that exists now.
    if (native_.Render() != nullptr && VoiceMode(status_.workMode)) {
        routes_.SteerOutput(native_.Device());
    }
    if (CapturesIn(status_.workMode)) {
        AveLogLevel(kAveLogInfo, "[INFO] device -- InitCap");
        capture_.UseWantedChannels(status_.wantedCaptureChannels);
        capture_.InitNative(audioSource_, deviceType_);
        // The codes are combined bit by bit, so a nonzero result says that something failed, not
        // which stream or why.
        result |= capture_.Start();
    }
    capture_.State().SetDummyAllowed(capAllowed, true);
    render_.State().SetDummyAllowed(rndAllowed, true);
    return result;
}

int CDeviceImpl::RestartRender()
{
    // The speaker is stopped only to be started again at once: no dummy stands in meanwhile.
    // Its ticks would run the message on with nothing to play it, and a busy machine that keeps
    // this thread from the start for a while would skip that much of the message.
    const bool allowed = render_.State().SetDummyAllowed(false, false);
    render_.Stop(true);
    // The stream is not released in between, so its rate and usage stay as they were set up.
    const int result = render_.Start();
    render_.State().SetDummyAllowed(allowed, true);
    return result;
}

// Returns 0 both when there was nothing to repair and when the restart worked.
int CDeviceImpl::RestartOnError()
{
    if (status_.started && (capture_.State().nativeStatus == DirectionState::kNativeError ||
                            render_.State().nativeStatus == DirectionState::kNativeError)) {
        AveLog("[Info] device -- ReStart for DEVICE_STATE_ERROR");
        return Restart();
    }
    return 0;
}

void CDeviceImpl::ReleaseKeptStreams()
{
    StopBoth();
    ReleaseBoth();
}

// Reason 2 is the user's pause, any other the system's. A user pause outranks a system one: it
// replaces it, while a system pause arriving during a user pause changes nothing.
int CDeviceImpl::PauseFor(int reason, bool keepRender, bool keepCapture)
{
    std::atomic<int>& working = status_.working;
    AveLog("[Info] device -- Pause reason %d, working status:%d.", reason, working.load());
    if (working != kWorkingActive) {
        if (reason == 2) {
            // The engine's own pause while the system holds the device: the streams kept for
            // the system's resume are let go, since nothing is to resume now.
            const bool keptStreams = working == kWorkingPausedBySystem;
            working = kWorkingPausedByUser;
            if (keptStreams && status_.started) {
                ReleaseKeptStreams();
            }
        }
        return 0;
    }
    working = reason == 2 ? kWorkingPausedByUser : kWorkingPausedBySystem;
    if (status_.started) {
        capture_.Stop(!keepCapture);
        // Blocks already queued are played after the system's resume, not thrown away.
        render_.Stop(!keepRender, reason != 2);
        // ReleaseBoth lets go of capture too, so keepCapture has an effect only together with
        // keepRender.
        if (!keepRender) {
            ReleaseBoth();
        }
    }
    return 0;
}

// The engine's own resume, which also ends a user pause. The mode is worked out again first, and
// one Restart then covers both the mode and the resume.
int CDeviceImpl::ResumeModule()
{
    int wanted = 1;
    const int mode =
        DeviceRoutes::AdaptMode(routes_.Current(), status_.configMode, settings_.stereoCapture, &wanted);
    if (mode != status_.workMode) {
        AveLog("[Info] device -- alert mode in ResumeModule, config_mode:%d old mode:%d new mode:%d.",
               status_.configMode, status_.workMode, mode);
        status_.workMode = mode;
        status_.wantedCaptureChannels = wanted;
    }
    AveLog("[Info] device -- Resume reason %d, working status:%d.", 2, status_.working.load());
    // Before StartModule nothing happens and the status stays paused, so a resume has to come
    // after the start to open streams.
    if ((status_.working == kWorkingActive &&
         render_.State().nativeStatus == DirectionState::kNativeRunning) ||
        !status_.started) {
        return 0;
    }
    const int result = Restart();
    // Active even when Restart failed, unlike DeviceInterruptions::Resume, which returns to the
    // system pause for reason 1. The failure is logged and 0 returned.
    status_.working = kWorkingActive;
    if (result != 0) {
        AveLog("[ERROR] device -- Resume failed. working status:%d", 0);
    }
    return 0;
}

int CDeviceImpl::ActivateCapture()
{
    // StartModule marks just the render direction as started; capture gets its mark here. The
    // native stream is not opened or started by this call.
    capture_.State().SetModuleState(DirectionState::kModuleStarted);
    return 0;
}

int CDeviceImpl::DeactivateCapture()
{
    capture_.State().SetModuleState(DirectionState::kModuleStopped);
    return 0;
}

// ---- Routes and markers (proxy thread) ------------------------------------------------------

int CDeviceImpl::SetSpeakerphoneOn(bool on)
{
    AveLog("[Info] device -- set speakerphone on: %d", on ? 1 : 0);
    // Stored first because Choose reads it. The route itself is the current one, so the choice is
    // forced to make it count again.
    settings_.speakerphone = on;
    return SetRoute(routes_.Current(), true);
}

int CDeviceImpl::SetRoute(int route, bool forced)
{
    // Choose may put another route in place of the requested one; the rest works with its answer.
    // On refusal nothing has changed yet and -1 is returned.
    if (!routes_.Choose(&route, settings_.speakerphone, forced)) {
        return -1;
    }
    AveLog("[Info] device -- set audio route: %s", RouteName(route));
    render_.LoopbackOff();
    routes_.Set(route);
    UpdateMode(route);
    if (status_.started) {
        // Checked after UpdateMode, because a Restart in there may have replaced the render
        // stream.
        if (native_.Device() != nullptr && native_.Render() != nullptr && VoiceMode(status_.workMode)) {
            routes_.SteerOutput(native_.Device());
        }
        settings_.routeCallback(ReportedRoute(route), RawRoute(route));
    }
    return 0;
}

void CDeviceImpl::SetCaptureMarker(bool on)
{
    settings_.captureMarker = on;
    const DirectionState& state = capture_.State();
    // The direction's state has not changed, so its present values are handed to the reporter by
    // hand to make the new marker count.
    events_.OnCaptureStateChanged(state.nativeStatus, state.moduleState);
}

void CDeviceImpl::SetRenderMarker(bool on)
{
    settings_.renderMarker = on;
    const DirectionState& state = render_.State();
    events_.OnRenderStateChanged(state.nativeStatus, state.moduleState);
}

// ---- Device events (proxy thread) -----------------------------------------------------------

int CDeviceImpl::OnAudioEvent(int type, int value)
{
    // Runs the events relayed from other threads, one at a time on the proxy thread. What value
    // means depends on the type: a route, a pause or resume reason, a stream direction or a state.
    switch (type) {
        case kDeviceEventAppState: return interruptions_.OnAppStateEvent(value != 0);
        case kDeviceEventRoute:
            if (value != routes_.Current()) {
                AveLog("[INFO] device -- route changed! %s -> %s", RouteName(routes_.Current()),
                       RouteName(value));
                return SetRoute(value, false);
            }
            return 0;
        case kDeviceEventResume: return interruptions_.Resume(value);
        case kDeviceEventPauseKeepRender: return PauseFor(value, true);
        case kDeviceEventPause: return PauseFor(value, false);
        case kDeviceEventRestartRender: return RestartRender();
        case kDeviceEventCallState: return interruptions_.OnCallState(value);
        case kDeviceEventInitialRoute: {
            // The value is ignored in favour of the pending route. If StartModule has already
            // taken that one, nothing is left to do.
            const int route = routes_.TakePending();
            return route >= 0 ? SetRoute(route, false) : 0;
        }
        case kDeviceEventNotify: return monitors_.OnNotify(value);
        case kDeviceEventSystemPause: return interruptions_.OnSystemPause(value);
        case kDeviceEventSystemStop: return interruptions_.OnSystemStop(value);
        case kDeviceEventNativeError: return interruptions_.OnNativeErrorEvent(value);
        default: return 0;
    }
}

}  // namespace VAV
