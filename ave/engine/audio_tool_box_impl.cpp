// Engine object: creation, wiring, destruction, the four life-cycle operations and the task
// list of "main_work_thread".
#include "ave/engine/audio_tool_box_impl.h"

#include <memory>
#include <new>

extern "C" {
#include <libavutil/log.h>
}

#include "ave/framework/app_state_service.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "ave/framework/event_tracer.h"
#include "ave/framework/ve_native_config.h"

namespace VAV {

namespace {

// Printed by CreateInstance, Start, Stop and DestroyInstance, so a log shows which build the
// engine came from.
constexpr const char* kBuildTag = "b05cd47f56";

// The listener until SetNotify: every event is dropped.
class EmptyStreamNotify final : public CAudioToolBox::IStreamNotify {
public:
    int32_t OnRecordBegin() override { return 0; }
    int32_t OnRecordEnd(bool, uint32_t) override { return 0; }
    int32_t OnRecordError(int32_t) override { return 0; }
    int32_t OnRecordProgress(uint32_t) override { return 0; }
    int32_t OnRecordPaused() override { return 0; }
    int32_t OnPlayBegin(int32_t) override { return 0; }
    int32_t OnPlayEnd(bool) override { return 0; }
    int32_t OnPlayError(int32_t) override { return 0; }
    int32_t OnPlayProgress(int32_t) override { return 0; }
    int32_t OnDecodeBegin(int32_t, int32_t) override { return 0; }
    int32_t OnDecodeEnd(int32_t, bool) override { return 0; }
    int32_t OnDecodeError(int32_t, int32_t) override { return 0; }
    int32_t OnDecodeFrame(int32_t, uint32_t, const int16_t*, int32_t) override { return 0; }
};

// It holds no state, so one static object can serve several engines and threads at once.
EmptyStreamNotify g_emptyNotify;

}  // namespace

CAudioToolBoxImpl::CAudioToolBoxImpl()
{
    // Set in the constructor, so an event raised before SetNotify finds a receiver and not the
    // null pointer the member starts with.
    listener_.store(&g_emptyNotify);
    modules_.reserve(16);
}

// The order matters: the modules are stopped while their threads can still post tasks, then the
// task thread goes, and only then the channels those tasks may touch. The embedded modules
// themselves are destroyed after this body, with the other members.
CAudioToolBoxImpl::~CAudioToolBoxImpl()
{
    AveLog("[INFO] engine -- destroy\n");
    // An engine destroyed while started: stop it first, so no device thread delivers into a
    // module that is already gone; a recording still running ends with it.
    if (started_.load()) Stop();
    enc_.ActiveStream(false);
    recorder_.StopRecord();
    // The list holds plain pointers to embedded members, so clearing it frees nothing.
    modules_.clear();
    // Pending tasks run first; after this nothing can be posted. Then the decode channels go,
    // last to first, so no task can reach a channel that is gone.
    taskThread_.Stop();
    // Set to zero before the array is freed, because every loop over the decode channels is
    // bounded by this count.
    maxChannels_ = 0;
    decodeChannels_.reset();
    posted_.DropAll();
}

// On false the caller destroys the half-built engine. The destructor copes with that, since
// `started_` is still false and the Stop that would walk the decode channels is skipped.
bool CAudioToolBoxImpl::Create()
{
    // Services start unreferenced: the context's reference, taken by AddService, owns them.
    auto* appState = new (std::nothrow) AppStateService();
    // A service that cannot be allocated is left out and does not fail the creation; the same
    // holds for the tracer below.
    if (appState != nullptr) {
        context_.AddService(appState);
        // The link holds a reference of its own. It is declared after `context_`, so it is
        // destroyed, and thereby unlinked, before the context is.
        appStateLink_.Link(appState);
    }
    ConfigStore::Instance().SetConfig("audio_profile=medium");
    auto* tracer = new (std::nothrow) CEventTracer();
    if (tracer != nullptr) {
        const TraceReportDelegate report = TraceReportDelegate::Bind(this, &CAudioToolBoxImpl::OnTraceReport);
        tracer->Video().report = report;
        tracer->Audio().report = report;
        tracer->Socket().report = report;
        context_.AddService(tracer);
    }
    AveLog("[INFO] engine -- create\n");

    const int configured = ConfigStore::Instance().GetWholeNumber("max_channels", 1);
    // The unsigned comparison also catches negative settings: 3 stays 3, 20 becomes 12, and -1
    // turns into 4294967295 and so becomes 12 as well. Zero is accepted and means no decode
    // channels.
    maxChannels_ = static_cast<uint32_t>(configured) >= static_cast<uint32_t>(kMaxDecodeChannels)
                       ? static_cast<uint32_t>(kMaxDecodeChannels)
                       : static_cast<uint32_t>(configured);
    AveLog("[INFO] engine -- create max channels:%u\n", maxChannels_);
    // With a count of zero the pointer stays null on purpose, so the check below treats null as a
    // failure only when channels were asked for.
    decodeChannels_.reset(maxChannels_ > 0 ? new (std::nothrow) CDecodeChannel[maxChannels_] : nullptr);
    if (maxChannels_ > 0 && decodeChannels_ == nullptr) {
        AveLog("[INFO] engine -- create decode channels failed : ENOMEM\n");
        return false;
    }
    for (uint32_t i = 0; i < maxChannels_; ++i) decodeChannels_[i].SetChannelIndex(static_cast<int32_t>(i));
    // Slot 0 belongs to the play channel and decode channel i uses slot i + 1, so the array has
    // one entry more than the 12 channels. 0 is the idle state.
    for (auto& s : channelStates_) s.store(0);

    // Must be set before the channels start to report, as the receiver reaches the engine only
    // through this pointer.
    decodeNotify_.engine = this;
    proxy_.SetCaptureClock(&clock_);
    proxy_.SetAudioSource(0);
    proxy_.SetDeviceErrorCallback(DeviceErrorDelegate::Bind(this, &CAudioToolBoxImpl::OnDeviceError));
    proxy_.SetDeviceEventCallback(DeviceEventDelegate::Bind(this, &CAudioToolBoxImpl::OnDeviceEvent));
    proxy_.SetRouteChangedCallback(RouteChangedDelegate::Bind(this, &CAudioToolBoxImpl::OnAudioRouteChanged));
    proxy_.SetAgcEnableCallback(AgcEnableDelegate::Bind(this, &CAudioToolBoxImpl::OnEnablePrep));
    proxy_.SetPublishTraceCallback(PublishTraceDelegate::Bind(this, &CAudioToolBoxImpl::OnPublishTrace));
    proxy_.SetTraceCallback(TraceDelegate::Bind(this, &CAudioToolBoxImpl::OnTraceReport));
    // The capture-level query answers from the pre-processing module (the device never asks).
    proxy_.SetCaptureLevelCallback(CaptureLevelDelegate::Bind(&prep_, &CPrep::TakeCaptureLevel));
    proxy_.SetDeviceInitCallback(DeviceInitDelegate::Bind(this, &CAudioToolBoxImpl::OnDeviceInit));
    proxy_.SetDeviceUninitCallback(DeviceUninitDelegate::Bind(this, &CAudioToolBoxImpl::OnDeviceUninit));
    proxy_.SetRenderTailCallback(Delegate<>::Bind(this, &CAudioToolBoxImpl::OnRenderTailEnd));
    // The order of the AppendModule calls is the order in which modules are later created,
    // initialised, started, stopped and uninitialised. The device proxy has to stay first: Start
    // relies on it when the device fails.
    AppendModule(&proxy_);
    AppendModule(&clock_);

    enc_.SetChannelIndex(0);
    enc_.encodeFailedDelegate = CEnc::EncodeFailedDelegate::Bind(this, &CAudioToolBoxImpl::OnEncodeFailed);
    AppendModule(&enc_);

    prep_.EnableAec(0);
    AppendModule(&prep_);

    recorder_.SetRecorderIndex(0);
    recorder_.Muxer().SetId(0);
    recorder_.beginMuxDelegate = CRecorder::BeginMuxDelegate::Bind(this, &CAudioToolBoxImpl::OnBeginMux);
    recorder_.endMuxDelegate = CRecorder::EndMuxDelegate::Bind(this, &CAudioToolBoxImpl::OnEndMux);
    recorder_.Muxer().progressDelegate =
        CMuxer::ProgressDelegate::Bind(this, &CAudioToolBoxImpl::OnMuxProgress);
    recorder_.Muxer().limitDelegate = CMuxer::LimitDelegate::Bind(this, &CAudioToolBoxImpl::OnMuxLimit);
    AppendModule(&recorder_);

    // The play channel shares its event receiver with the decode channels, which are numbered from
    // 0, so -1 tells its events apart.
    playChannel_.SetChannelIndex(-1);
    playChannel_.SetNotify(&decodeNotify_);
    AppendModule(&playChannel_);
    context_.AddTickSink(Delegate<>::Bind(&playChannel_, &CDecodeChannel::OnTick));

    for (CModuleBase* m : modules_) {
        m->OnCreate();
        m->SetContext(&context_);
    }
    // The decode channels are not in `modules_`, so each life-cycle step needs a second loop for
    // them, here as in Start and Stop.
    for (uint32_t i = 0; i < maxChannels_; ++i) {
        decodeChannels_[i].OnCreate();
        decodeChannels_[i].SetContext(&context_);
        decodeChannels_[i].SetNotify(&decodeNotify_);
    }

    Connect(&proxy_, kDevicePortRenderReference, &prep_, CPrep::kInRenderReference);
    Connect(&proxy_, kDevicePortCapture, &prep_, CPrep::kInCapture);
    Connect(&prep_, CPrep::kOutProcessed, &enc_, CEnc::kInPcm);
    Connect(&enc_, CEnc::kOutPackets, &recorder_, CRecorder::kInAudio);
    Connect(&playChannel_, CDecodeChannel::kOutPcm, &proxy_, CAudioDeviceProxy::kInRender);

    // Started last, when everything a task could reach has been built and wired.
    if (taskThread_.GetState() == TaskQueueThread::kStopped && taskThread_.Start("main_work_thread") != 0) {
        // Nothing would run the engine's tasks: no engine rather than one that never answers.
        AveLog("[ERROR] engine -- main_work_thread cannot be started\n");
        return false;
    }
    return true;
}

void CAudioToolBoxImpl::AppendModule(CModuleBase* module)
{
    modules_.push_back(module);
}

// Hands the sink of the downstream input port to the upstream output port, so from then on the
// upstream module delivers straight into the downstream one. Both ports must exist on their
// modules.
void CAudioToolBoxImpl::Connect(CModuleBase* up, int outPort, CModuleBase* down, int inPort)
{
    AveLog("[INFO] engine -- connect module [%s:%d] => [%s:%d]\n", up->GetName(), outPort, down->GetName(),
           inPort);
    up->SetSink(outPort, down->GetSink(inPort));
}

// Touches no module: it only sets up FFmpeg's logging, which is process-wide, and opens the way
// for Start.
int32_t CAudioToolBoxImpl::Init()
{
    AveLog("[INFO] engine -- init\n");
    if (initialised_.load()) {
        AveLog("[WARNING] engine -- already initialized\n");
        return kEngineAlready;
    }
    if (ConfigStore::Instance().GetBool("ffmpeg_enable_log_for_debug", false)) {
        av_log_set_callback(&FFmpegLogCallback);
    }
    // FFmpeg applies this level in its default callback only, so the default output is silenced
    // while a callback installed above still receives every message.
    av_log_set_level(AV_LOG_QUIET);
    initialised_ = true;
    return kEngineOk;
}

// Only clears the flag. The started check comes first, so a running engine is refused with -4 and
// stays as it was; Init, Uninit, Uninit returns 0, 0, -2.
int32_t CAudioToolBoxImpl::Uninit()
{
    AveLog("[INFO] engine -- uninit\n");
    if (started_.load()) {
        AveLog("[WARNING] engine -- started\n");
        return kEngineStillStarted;
    }
    if (initialised_.load()) {
        initialised_ = false;
        return kEngineOk;
    }
    AveLog("[WARNING] engine -- not initialized\n");
    return kEngineNotInitialised;
}

// Needs Init first. `started_` is set at the very end, so a Start that fails on the way leaves the
// engine counted as not started.
int32_t CAudioToolBoxImpl::Start()
{
    AveLog("[INFO] engine -- starting engine (%s)\n", kBuildTag);
    if (started_.load()) {
        AveLog("[WARNING] engine -- already started\n");
        return kEngineAlready;
    }
    if (!initialised_.load()) {
        AveLog("[WARNING] engine -- not initialized\n");
        return kEngineNotInitialised;
    }
    proxy_.SetMode(kDeviceModePlay);
    proxy_.Pause();
    for (CModuleBase* m : modules_) {
        AveLog("[INFO] engine -- initializing module [%s]\n", m->GetName());
        // InitModule runs for each module, but only a failure of the device proxy ends the start;
        // other results are ignored. As the proxy is first in the list, no other module has been
        // initialised by then and nothing has to be undone.
        if (m->InitModule() != 0 && m == &proxy_) {
            // The device's thread could not be made: an engine without a device never answers.
            AveLog("[ERROR] engine -- device cannot be initialised\n");
            return kEngineNotStarted;
        }
    }
    AveLog("[INFO] engine -- start context\n");
    // A separate loop, so that no module in the graph starts delivering before its neighbours have
    // been initialised.
    for (CModuleBase* m : modules_) {
        AveLog("[INFO] engine -- starting module [%s]\n", m->GetName());
        m->StartModule();
    }
    for (uint32_t i = 0; i < maxChannels_; ++i) {
        decodeChannels_[i].InitModule();
        decodeChannels_[i].StartModule();
    }
    // Read on each Start, so a changed setting takes effect the next time the engine is started.
    prep_.SetSkipEffects(ConfigStore::Instance().GetBool("publish_skip_sound_effects", false));
    AveLog("[INFO] engine -- started\n");
    started_ = true;
    return kEngineOk;
}

// Works in three passes: end what is running, stop every module, then uninitialise every module. A
// second call returns -3.
int32_t CAudioToolBoxImpl::Stop()
{
    AveLog("[INFO] engine -- stopping (%s)\n", kBuildTag);
    if (!started_.load()) {
        AveLog("[WARNING] engine -- not started\n");
        return kEngineNotStarted;
    }
    if (!initialised_.load()) {
        AveLog("[WARNING] engine -- not initialized\n");
        return kEngineNotInitialised;
    }
    // Has to come before the modules are stopped, as the recorder and the channels are still
    // needed to finish their work and report it.
    EndActivities();
    for (CModuleBase* m : modules_) {
        AveLog("[INFO] engine -- stopping module [%s]\n", m->GetName());
        m->StopModule();
    }
    for (uint32_t i = 0; i < maxChannels_; ++i) decodeChannels_[i].StopModule();
    AveLog("[INFO] engine -- stop context\n");
    // Begins only after all modules and decode channels have stopped, so none is uninitialised
    // while another still delivers into it.
    for (CModuleBase* m : modules_) {
        AveLog("[INFO] engine -- uninit module [%s]\n", m->GetName());
        m->UninitModule();
    }
    for (uint32_t i = 0; i < maxChannels_; ++i) decodeChannels_[i].UninitModule();
    VENativeConfig::Instance().Flush(0);
    AveLog("[INFO] engine -- stopped\n");
    // Cleared last, so Uninit is refused until the modules have been taken down.
    started_ = false;
    return kEngineOk;
}

void CAudioToolBoxImpl::EndActivities()
{
    // Each activity the stop ends reports once that it was stopped: a recording that began is
    // completed with its total, one that had not begun is cancelled (its file removed), and a
    // playback or decode ends as stopped by the user once its channel has let go of the file.
    {
        // Keeps StartRecord out while the state is read and changed, so the decision below holds
        // for the recording that is then stopped.
        std::lock_guard<std::recursive_mutex> lock(recordMutex_);
        const int32_t state = recordState_.load();
        if (state == kRecordRecording || state == kRecordStarting) {
            AveLog("[INFO] engine -- stop record for engine stop, began:%d\n",
                   state == kRecordRecording ? 1 : 0);
            // StopRecording expects the stopping state to be set already. A recording found idle
            // or already stopping is left alone, so it is not ended twice.
            recordState_ = kRecordStopping;
            const bool began = state == kRecordRecording;
            // A running recording gives (false, 0, true) and is completed; one still starting
            // gives (true, 0, false) and is cancelled.
            StopRecording(!began, 0, began);
        }
    }
    if (channelStates_[0].load() != kPlayIdle) {
        {
            // ClaimPlayEnd requires this lock. It is held for the claim alone and released before
            // the channel is asked to stop.
            std::lock_guard<std::mutex> lock(playEndMutex_);
            ClaimPlayEnd(PlayEnd::kStopped, 0);  // unless its end came first
        }
        playChannel_.RequestStop();
    }
    for (uint32_t i = 0; i < maxChannels_; ++i) {
        if (channelStates_[i + 1].load() == kDecodeIdle) continue;
        // Set before the request, so an end that follows at once already finds the decode marked
        // as stopped by the user.
        stoppedByUser_[i + 1] = true;
        decodeChannels_[i].RequestStop();
    }
}

// Runs on the task thread. What `a` and `b` mean depends on the kind: for kErrorStop `a` is the
// cancel flag and `b` the error, while for kDecodeError they are the channel and its code.
void CAudioToolBoxImpl::RunPosted(PostedTask& task)
{
    switch (task.kind) {
        case PostedTask::kStopRecord: StopRecordTask(task.serial); break;
        case PostedTask::kRecordError:
            // An error of an earlier recording is dropped here; the other recording tasks are
            // handed the serial along with the call.
            if (task.serial == recordSerial_.load()) Listener()->OnRecordError(task.a);
            break;
        case PostedTask::kErrorStop: ErrorStopTask(task.serial, task.a != 0, task.b); break;
        case PostedTask::kUnbegunPause: UnbegunPauseTask(task.serial); break;
        case PostedTask::kDecodeEnd: DecodeEndTask(task.a); break;
        case PostedTask::kDecodeError: DecodeErrorTask(task.a, task.b); break;
        case PostedTask::kPlayError:
            // A device error reported for a playback that is over does not touch the next one.
            if (task.serial == playSerial_.load()) FailPlay(task.a, true);
            break;
        case PostedTask::kPlayTailEnd: PlayTailEndTask(task.serial); break;
    }
}

// Accepts the reports of both the tracer and the device proxy and drops them.
int CAudioToolBoxImpl::OnTraceReport(int /*kind*/, int /*code*/, int /*channel*/)
{
    return 0;
}

}  // namespace VAV

VAV::CAudioToolBox* CreateInstance()
{
    // Held by a smart pointer until the end, so a failed Create also runs the destructor and frees
    // what had been built.
    std::unique_ptr<VAV::CAudioToolBoxImpl> engine(new (std::nothrow) VAV::CAudioToolBoxImpl());
    if (engine == nullptr) {
        AveLog("[ERROR] engine -- CreateInstance Failed: ENOMEM.\n");
        return nullptr;
    }
    if (!engine->Create()) {
        return nullptr;
    }
    AveLog("[INFO] engine -- CreateInstance (%s): [%p] video:%d evs:%d, aac:%d, quic: %d, socks5: %d\n",
           VAV::kBuildTag, static_cast<void*>(engine.get()), 0, 0, 1, 0, 0);
    return engine.release();  // the caller's until DestroyInstance
}

void DestroyInstance(VAV::CAudioToolBox* engine)
{
    AveLog("[INFO] engine -- DestroyInstance (%s): [%p]\n", VAV::kBuildTag, static_cast<void*>(engine));
    // The interface's destructor is protected, so the pointer is cast to the implementation before
    // it can be deleted. The engine is destroyed when `owned` leaves scope, on the caller's
    // thread; for null nothing happens.
    std::unique_ptr<VAV::CAudioToolBoxImpl> owned(static_cast<VAV::CAudioToolBoxImpl*>(engine));
}
