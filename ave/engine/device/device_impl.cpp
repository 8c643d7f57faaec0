// Audio device: construction, modes, life cycle, pause/resume/restart and the native-device
// uses. The capture path is in device_capture.cpp, the render path in device_render.cpp.
#include "ave/engine/device/device_impl.h"

#include <cstdint>
#include <new>
#include <string>

#include "ave/engine/device/capture_clock.h"
#include "ave/engine/device/oh_audio_dev.h"
#include "ave/framework/app_state_service.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "ave/framework/engine_context.h"

namespace VAV {

namespace {

constexpr const char* kHelperClass = "ZuZozuvUvoruz";

bool CapturesIn(int workMode)
{
    return workMode == kWorkModeVoip || workMode == kWorkModeRecord;
}

}  // namespace

CDeviceImpl::CDeviceImpl()
{
    sem_init(&renderTickSem_, 0, 0);
    sem_init(&dummyCapWake_, 0, 0);
    referenceQueue_.Configure(640, 1, -1, -1, true);
    renderQueue_.Configure(640, 1, -1, -1, true);
    captureState_.startDummy = Delegate<>::Bind(this, &CDeviceImpl::StartDummyCap);
    captureState_.stopDummy = Delegate<>::Bind(this, &CDeviceImpl::StopDummyCap);
    captureState_.observer = Delegate<int, int>::Bind(this, &CDeviceImpl::OnCaptureStateChanged);
    renderState_.startDummy = Delegate<>::Bind(this, &CDeviceImpl::StartDummyRnd);
    renderState_.stopDummy = Delegate<>::Bind(this, &CDeviceImpl::StopDummyRnd);
    renderState_.observer = Delegate<int, int>::Bind(this, &CDeviceImpl::OnRenderStateChanged);
    captureTraceTimer_.tick = Delegate<>::Bind(this, &CDeviceImpl::CaptureTraceTick);
    renderTraceTimer_.tick = Delegate<>::Bind(this, &CDeviceImpl::RenderTraceTick);
    ConfigStore& config = ConfigStore::Instance();
    loopbackAfterPrep_ = config.GetBool("audio_loopback_after_prep", false);
    const bool aecA = config.GetBool("audio_loopback_enable_aec", false);
    const bool aecB = config.GetBool("audio_loopback_enalbe_aec", false);
    loopbackAec_ = loopbackAfterPrep_ && (aecA || aecB);

    // The ArkTS helper. Without an ArkTS side the creation fails at once and the device keeps
    // its defaults (no preferred rates, no routing manager, no permission check).
    const int err = InternalNewJsObj(&helper_.helper, kHelperClass, "V(V)");
    if (err != 0) {
        AveLog("[ERROR] jshelp -- NewJsObj Failed[className=%s, err:%d]", kHelperClass, err);
        AveLog("[ERROR] device -- failed to new js object, err:%d", -1);
    } else {
        helper_.helper.ready = true;
        // The routing manager would be fetched here (OH_AudioManager_GetAudioRoutingManager).
    }
    AveLog("[Info] device -- loopback after_prep:%d, aec:%d,%d", loopbackAfterPrep_ ? 1 : 0,
           loopbackAec_ ? 1 : 0, (aecA || aecB) ? 1 : 0);
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- CDeviceImpl finish.");
}

CDeviceImpl::~CDeviceImpl()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- ~CDeviceImpl finish.");
    // The trace ticks read this object: end them before anything of it goes.
    captureTraceTimer_.Stop();
    renderTraceTimer_.Stop();
    if (appState_ != nullptr) {
        {
            std::lock_guard<std::recursive_mutex> lock(appState_->Mutex());
            appState_->RemoveObserver(Delegate<uint8_t>::Bind(this, &CDeviceImpl::OnAppState));
        }
        appState_->Release();
        appState_ = nullptr;
    }
    // Streams still open (UninitModule not run) are closed before the rings go.
    StopCaptureSide();
    StopRenderSide(true);
    ReleaseUse(&captureUse_);
    ReleaseUse(&renderUse_);
    UninitJsHelper();
    InternalDeleteJsObj(&helper_.helper);
    capThread_.Destroy();
    rndThread_.Destroy();
    captureFrame_.FreeMemory();
    referenceFrame_.FreeMemory();
    referenceQueue_.Destroy();
    renderQueue_.Destroy();
    sem_destroy(&renderTickSem_);
    sem_destroy(&dummyCapWake_);
}

int CDeviceImpl::SetContext(EngineContext* context)
{
    if (context == nullptr) {
        renderTick_ = Delegate<>();
        return 0;
    }
    renderTick_ = context->GetTickDelegate();
    AppStateService* service = static_cast<AppStateService*>(context->FindService("AppState"));
    if (service != nullptr) {
        service->AddRef();
    }
    if (appState_ != nullptr) {
        appState_->Release();
    }
    appState_ = service;
    if (appState_ != nullptr) {
        AveLog("[DEBUG] auto_lock 1");
        {
            std::lock_guard<std::recursive_mutex> lock(appState_->Mutex());
            AveLog("[DEBUG] auto_lock 2");
            if (appState_->GetObserverCount() < kMaxAppStateObservers) {
                appState_->AddObserver(Delegate<uint8_t>::Bind(this, &CDeviceImpl::OnAppState));
            }
            inBackground_ = appState_->GetState() == 1;
        }
        AveLog("[DEBUG] auto_lock 3");
    }
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- SetContext");
    return 0;
}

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

int CDeviceImpl::AdjustMode(int route, int mode, int* wantedChannels)
{
    ConfigStore& config = ConfigStore::Instance();
    const bool karaoke = config.GetBool("adapt_to_system_karaoke", false);
    const bool detectHeadset = config.GetBool("audio_device_detect_headset", true);
    const bool wired =
        ((route == kRouteHeadSet || route == kRouteUsbHeadSet) && (detectHeadset || karaoke)) ||
        route == kRouteUsbAudio || karaoke;
    if (wired) {
        if (mode == kWorkModeVoip) {
            mode = kWorkModeRecord;
        } else if (mode == kWorkModeVoipPlay) {
            mode = kWorkModeMusic;
        }
    }
    bool forcedVoip = false;
    if (!config.GetBool("bluetooth_capture_only_voip", false) && route == kRouteBluetooth &&
        mode == kWorkModeRecord) {
        mode = kWorkModeVoip;
        forcedVoip = true;
        AveLog("[INFO] device -- alert mode to VOIP for AUDIO_ROUTE_BLUETOOTH");
    } else if (route == kRouteReceiver) {
        if (mode == kWorkModeRecord) {
            mode = kWorkModeVoip;
        } else if (mode == kWorkModeMusic) {
            mode = kWorkModeVoipPlay;
        }
    }
    int channels = 1;
    if (!forcedVoip && mode == kWorkModeRecord && stereoCapture_ != 0 &&
        (route == kRouteSpeaker || route == kRouteUsbAudio || route == kRouteUsbHeadSet)) {
        channels = 2;
    }
    if (wantedChannels != nullptr) {
        *wantedChannels = channels;
    }
    return mode;
}

int CDeviceImpl::SetMode(int configMode)
{
    if ((deviceFlags_ & 1) == 0) {
        if (configMode == 0) {
            configMode = 3;
            AveLog("[Info] device -- set mode, alert mode to VOIP_PLAY for only render device.");
        } else if (configMode == 2) {
            configMode = 1;
            AveLog("[Info] device -- set mode, alert mode to MUSIC for only render device.");
        }
    }
    AveLog("[INFO] device -- set mode, old config: %d  work: %d new config: %d.", configMode_, workMode_,
           configMode);
    configMode_ = configMode;
    return UpdateMode(route_) ? 1 : 0;
}

bool CDeviceImpl::UpdateMode(int route)
{
    int wanted = 1;
    const int mode = AdjustMode(route, configMode_, &wanted);
    if (mode == workMode_ && wanted == captureChannels_) {
        return false;
    }
    AveLog("[INFO] device -- update mode, config mode:%d old mode:%d new mode:%d ch:%d/%d", configMode_,
           workMode_, mode, wanted, captureChannels_.load());
    workMode_ = mode;
    wantedCaptureChannels_ = wanted;
    if (started_) {
        if (workingStatus_ != kWorkingActive) {
            AveLog("[Info] device -- device is paused, restart device later.");
        } else {
            Restart();
        }
    }
    return true;
}

void CDeviceImpl::ApplyWorkMode()
{
    if (workMode_ < 0 || workMode_ > 3) {
        return;
    }
    const bool voice = workMode_ == kWorkModeVoip || workMode_ == kWorkModeVoipPlay;
    if ((deviceFlags_ & 1) != 0) {
        renderUsageClass_ = voice ? 3 : 0;
    }
    audioSource_ = voice ? 7 : 0;
    helper_.audioSource = audioSource_;
    if (helper_.initialised) {
        int32_t ignored = 0;
        const int err =
            InternalCallMethodIntI(&helper_.helper, "SetAudioSource", "(I)V", audioSource_, &ignored);
        if (err != 0) {
            AveLog("[ERROR] device -- failed to call %s function, err:%d", "SetAudioSource", err);
        }
    }
    streamType_ = voice ? 2 : 1;
    helper_.streamType = streamType_;
    if (helper_.initialised) {
        int32_t ignored = 0;
        const int err =
            InternalCallMethodIntI(&helper_.helper, "SetStreamType", "(I)I", streamType_, &ignored);
        if (err != 0) {
            AveLog("[ERROR] device -- failed to call %s function, err:%d", "SetStreamType", err);
        }
    }
    agcCallback_(1, 1, voice ? 0 : 1);
}

// ---- Native device uses ---------------------------------------------------------------------
// A use is a per-direction pointer: taking a use that is held, or releasing one that is not,
// changes nothing, so the count never leaks or goes negative.

COHAudioDev* CDeviceImpl::GetNativeDevice()
{
    if (native_ == nullptr) {
        native_ = new (std::nothrow) COHAudioDev(
            Delegate<uint8_t*, int*>::Bind(this, &CDeviceImpl::OnPullAudioFrame),
            Delegate<const uint8_t*, int>::Bind(this, &CDeviceImpl::OnCapFrame),
            Delegate<int, int, int>::Bind(this, &CDeviceImpl::OnNativeEvent),
            Delegate<int, int>::Bind(this, &CDeviceImpl::OnNativeError), &loopback_, loopbackAfterPrep_);
        if (native_ == nullptr) {
            AveLog("[ERROR] device -- create native device error");
            return nullptr;
        }
    }
    native_->SetOutputDeviceLock(deviceType_);
    return native_;
}

void CDeviceImpl::TakeUse(COHAudioDev** use)
{
    if (*use == nullptr) {
        *use = native_;
        ++nativeUsers_;
    }
}

void CDeviceImpl::ReleaseUse(COHAudioDev** use)
{
    if (*use == nullptr) {
        return;
    }
    *use = nullptr;
    if (--nativeUsers_ <= 0) {
        nativeUsers_ = 0;
        AveLog("[Info] device -- destroy native dev");
        delete native_;
        native_ = nullptr;
    }
}

int CDeviceImpl::InitNativeDevRnd()
{
    // Preferred rates come from the routing manager or the helper; neither exists here.
    if (helper_.initialised) {
        const int rate = InternalCallMethodInt(&helper_.helper, "GetPreferredRndSampleRate", "()I");
        if (rate > 0) {
            renderRate_ = rate;
        } else {
            AveLog("[WARNING] device -- failed to get preferred rnd sample rate");
        }
    } else {
        AveLog("[WARNING] device -- failed to get preferred rnd sample rate");
    }
    AveLog("[INFO] device -- preferred rnd sample rate:%d", renderRate_);
    if (GetNativeDevice() == nullptr) {
        return -1;
    }
    TakeUse(&renderUse_);
    native_->SetRenderUsage(streamType_);
    return 0;
}

int CDeviceImpl::InitNativeDevCap()
{
    if (helper_.initialised) {
        const int rate = InternalCallMethodInt(&helper_.helper, "GetPreferredCapSampleRate", "()I");
        if (rate > 0) {
            captureRate_ = rate;
        } else {
            AveLog("[WARNING] device -- failed to get preferred cap sample rate");
        }
    } else {
        AveLog("[WARNING] device -- failed to get preferred cap sample rate");
    }
    AveLog("[INFO] device -- preferred cap sample rate:%d", captureRate_.load());
    if (GetNativeDevice() == nullptr) {
        AveLogLevel(kAveLogError, "[ERROR] device -- InitNativeDevCap failed");
        return -1;
    }
    TakeUse(&captureUse_);
    AveLogLevel(kAveLogInfo, "[INFO] device -- InitNativeDevCap succ");
    native_->SetCaptureSource(audioSource_);
    return 0;
}

// ---- Helper ---------------------------------------------------------------------------------

void CDeviceImpl::InitJsHelper()
{
    AveLog("[INFO] device -- init");
    if (!helper_.initialised && helper_.helper.ready) {
        int32_t answer = -1;
        const int err =
            InternalCallMethodIntJZ(&helper_.helper, "Init", "(JZ)I",
                                    static_cast<int64_t>(reinterpret_cast<intptr_t>(&helper_)), 1, &answer);
        if (err != 0) {
            AveLog("[ERROR] device -- failed to call Init function, err:%d", err);
        } else if (answer != 0) {
            AveLog("[ERROR] device -- failed to Init, err:%d", answer);
        } else {
            helper_.initialised = true;
        }
    }
    constexpr int kAbsent = INT32_MIN;
    int type = ConfigStore::Instance().GetInt("ohos_device_type", kAbsent);
    if (type == kAbsent) {
        type = -1;
    }
    if (type == -1 && ConfigStore::Instance().GetInt("ohos_device_type", kAbsent) == kAbsent &&
        helper_.initialised) {
        type = InternalCallMethodInt(&helper_.helper, "GetDeviceType", "()Z");
    }
    deviceType_ = type < 0 ? 0 : type;
    ApplyWorkMode();
    AveLog("[INFO] device -- init: done");
}

void CDeviceImpl::UninitJsHelper()
{
    if (helper_.initialised) {
        InternalCallMethodVoid(&helper_.helper, "UnInit", "()V");
        helper_.initialised = false;
    }
}

// ---- Life cycle -----------------------------------------------------------------------------

int CDeviceImpl::InitModule()
{
    AveLogLevel(kAveLogInfo, "[INFO] device -- InitModule start.");
    initialised_ = false;
    ConfigStore& config = ConfigStore::Instance();
    renderChannels_ = config.GetBool("audio_device_render_in_mono", false) ? 1 : 2;
    const std::string profile = config.GetString("audio_profile", "high");
    if (profile == "low") {
        captureRateStartIndex_ = 3;
    } else if (profile == "medium") {
        captureRateStartIndex_ = 2;
    } else if (profile == "high") {
        captureRateStartIndex_ = 1;
    }
    referenceQueue_.Configure(640, 1, -1, -1, true);
    capThread_.Start("cap_thread");
    rndThread_.Start("rnd_thread");
    InitJsHelper();
    if (workingStatus_ != kWorkingPausedByUser) {
        AveLog("[INFO] device -- init rnd");
        InitNativeDevRnd();
        if (CapturesIn(workMode_)) {
            AveLogLevel(kAveLogInfo, "[INFO] device -- InitCap");
            captureChannels_ = wantedCaptureChannels_;
            InitNativeDevCap();
        }
    }
    initialised_ = true;
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- InitModule[mode=%d].", workMode_);
    return 0;
}

int CDeviceImpl::StartModule()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartModule .");
    if (!initialised_) {
        AveLogLevel(kAveLogWarning, "[WARNING] device -- Module init failed, can't start module.");
        return -1;
    }
    reportCaptureEvents_ = true;
    reportRenderEvents_ = true;
    referenceQueue_.RecycleAll();
    renderState_.SetDummyAllowed(true, false);
    captureState_.SetDummyAllowed(ConfigStore::Instance().GetBool("audio_capture_dummy", false), false);
    const int initialRoute = pendingInitialRoute_.exchange(-1);
    if (initialRoute >= 0) {
        SetRoute(initialRoute, false);
    }
    const int route = route_;
    routeCallback_(ReportedRoute(route), RawRoute(route));
    if (appState_ != nullptr) {
        inBackground_ = appState_->GetState() == 1;
    }
    if (workingStatus_ != kWorkingPausedByUser) {
        int result = StartRnd();
        if (CapturesIn(workMode_)) {
            result |= StartCap();
        }
        if (result == 0) {
            workingStatus_ = kWorkingActive;
        }
    }
    renderState_.SetModuleState(DirectionState::kModuleStarted);
    started_ = true;
    return 0;
}

void CDeviceImpl::StopCaptureSide(bool uninitNative)
{
    if (uninitNative && native_ != nullptr && captureUse_ != nullptr) {
        native_->StopCapture();
        native_->UninitCapture();
    }
    if (captureState_.nativeStatus != DirectionState::kNativeStopped) {
        captureState_.StopRunningDummy();
        RunOnRing(&capThread_, this, &CDeviceImpl::NoOp);
        if (captureClock_ != nullptr) {
            captureClock_->Reset();
        }
    }
    captureState_.SetNativeState(DirectionState::kNativeStopped);
}

void CDeviceImpl::StopRenderLoop()
{
    // The render loop ends first: a dummy started while it still ran (a stream error marks the
    // render side failed under a live loop) is queued behind it on "rnd_thread", and the wait
    // for the dummy to end would otherwise wait for a loop that nothing stops.
    renderRunning_.store(false);
    sem_post(&renderTickSem_);
    renderState_.StopRunningDummy();
    RunOnRing(&rndThread_, this, &CDeviceImpl::NoOp);
}

void CDeviceImpl::StopRenderSide(bool uninitNative, bool keepQueue)
{
    if (uninitNative && native_ != nullptr && renderUse_ != nullptr) {
        native_->StopRender();
        native_->UninitRender();
    }
    if (renderState_.nativeStatus != DirectionState::kNativeStopped) {
        StopRenderLoop();
    }
    if (!keepQueue) {
        renderQueue_.RecycleAll();
    }
    renderState_.SetNativeState(DirectionState::kNativeStopped);
}

int CDeviceImpl::StopModule()
{
    CDevice::StopModule();
    started_ = false;
    reportCaptureEvents_ = false;
    captureState_.SetModuleState(DirectionState::kModuleStopped);
    renderState_.SetModuleState(DirectionState::kModuleStopped);
    StopCaptureSide();
    StopRenderSide(true);
    if (captureClock_ != nullptr) {
        captureClock_->Reset();
    }
    return 0;
}

int CDeviceImpl::UninitModule()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- UninitModule");
    initialised_ = false;
    if (appState_ != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(appState_->Mutex());
        appState_->RemoveObserver(Delegate<uint8_t>::Bind(this, &CDeviceImpl::OnAppState));
    }
    AveLog("[INFO] device -- uninit cap");
    ReleaseUse(&captureUse_);
    AveLog("[INFO] device -- uninit rnd");
    ReleaseUse(&renderUse_);
    AveLog("[INFO] device -- uninit");
    UninitJsHelper();
    AveLog("[INFO] device -- uninit: done");
    capThread_.Stop();
    rndThread_.Stop();
    return 0;
}

int CDeviceImpl::Restart()
{
    const bool capAllowed = captureState_.SetDummyAllowed(false, false);
    const bool rndAllowed = renderState_.SetDummyAllowed(false, false);
    reportCaptureEvents_ = workMode_ == kWorkModeMusic;
    const int newClass = (workMode_ == kWorkModeMusic || workMode_ == kWorkModeRecord) ? 0 : 3;
    const bool rebuild =
        newClass != renderUsageClass_ || (renderState_.nativeStatus != DirectionState::kNativeStarting &&
                                          renderState_.nativeStatus != DirectionState::kNativeRunning);
    StopCaptureSide();
    if (rebuild) {
        StopRenderSide(true, workingStatus_ == kWorkingPausedBySystem);
        AveLog("[INFO] device -- uninit cap");
        ReleaseUse(&captureUse_);
        AveLog("[INFO] device -- uninit rnd");
        ReleaseUse(&renderUse_);
    } else {
        AveLog("[INFO] device -- uninit cap");
        ReleaseUse(&captureUse_);
    }
    reportCaptureEvents_ = true;
    ApplyWorkMode();
    LoopbackOff();
    int result = 0;
    if (rebuild) {
        AveLog("[INFO] device -- init rnd");
        InitNativeDevRnd();
        result = StartRnd();
    }
    if (renderUse_ != nullptr && (workMode_ == kWorkModeVoip || workMode_ == kWorkModeVoipPlay)) {
        if (route_ == kRouteSpeaker) {
            native_->SetDefaultOutputDevice(true);
        } else if (route_ == kRouteReceiver) {
            native_->SetDefaultOutputDevice(false);
        }
    }
    if (CapturesIn(workMode_)) {
        AveLogLevel(kAveLogInfo, "[INFO] device -- InitCap");
        captureChannels_ = wantedCaptureChannels_;
        InitNativeDevCap();
        result |= StartCap();
    }
    captureState_.SetDummyAllowed(capAllowed, true);
    renderState_.SetDummyAllowed(rndAllowed, true);
    return result;
}

void CDeviceImpl::ReleaseKeptStreams()
{
    StopCaptureSide();
    StopRenderSide(true);
    AveLog("[INFO] device -- uninit cap");
    ReleaseUse(&captureUse_);
    AveLog("[INFO] device -- uninit rnd");
    ReleaseUse(&renderUse_);
}

int CDeviceImpl::PauseFor(int reason, bool keepRender, bool keepCapture)
{
    AveLog("[Info] device -- Pause reason %d, working status:%d.", reason, workingStatus_.load());
    if (workingStatus_ != kWorkingActive) {
        if (reason == 2) {
            // The engine's own pause while the system holds the device: the streams kept for
            // the system's resume are let go, since nothing is to resume now.
            const bool keptStreams = workingStatus_ == kWorkingPausedBySystem;
            workingStatus_ = kWorkingPausedByUser;
            if (keptStreams && started_) {
                ReleaseKeptStreams();
            }
        }
        return 0;
    }
    workingStatus_ = reason == 2 ? kWorkingPausedByUser : kWorkingPausedBySystem;
    if (started_) {
        StopCaptureSide(!keepCapture);
        // Blocks already queued are played after the system's resume, not thrown away.
        StopRenderSide(!keepRender, reason != 2);
        if (!keepRender) {
            AveLog("[INFO] device -- uninit cap");
            ReleaseUse(&captureUse_);
            AveLog("[INFO] device -- uninit rnd");
            ReleaseUse(&renderUse_);
        }
    }
    return 0;
}

int CDeviceImpl::ResumeModule()
{
    int wanted = 1;
    const int mode = AdjustMode(route_, configMode_, &wanted);
    if (mode != workMode_) {
        AveLog("[Info] device -- alert mode in ResumeModule, config_mode:%d old mode:%d new mode:%d.",
               configMode_, workMode_, mode);
        workMode_ = mode;
        wantedCaptureChannels_ = wanted;
    }
    AveLog("[Info] device -- Resume reason %d, working status:%d.", 2, workingStatus_.load());
    if ((workingStatus_ == kWorkingActive && renderState_.nativeStatus == DirectionState::kNativeRunning) ||
        !started_) {
        return 0;
    }
    const int result = Restart();
    workingStatus_ = kWorkingActive;
    if (result != 0) {
        AveLog("[ERROR] device -- Resume failed. working status:%d", 0);
    }
    return 0;
}

int CDeviceImpl::ActivateCapture()
{
    captureState_.SetModuleState(DirectionState::kModuleStarted);
    return 0;
}

int CDeviceImpl::DeactivateCapture()
{
    captureState_.SetModuleState(DirectionState::kModuleStopped);
    return 0;
}

}  // namespace VAV
