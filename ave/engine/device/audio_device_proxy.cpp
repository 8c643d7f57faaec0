// Device proxy: owns the device and serialises its control on "ADeviceProxy_%02d".
#include "ave/engine/device/audio_device_proxy.h"

#include <semaphore.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "ave/engine/device/device_impl.h"
#include "ave/engine/device/device_status.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"

namespace VAV {

namespace {
// The stall check runs on the proxy thread every interval while the proxy is started.
constexpr int kStallCheckIntervalMs = 2000;
constexpr int kTimerForeverMs = 0x7fffffff;
}  // namespace

CAudioDeviceProxy::CAudioDeviceProxy(int deviceIndex)
    : CModuleBase("ADevProxy"), deviceIndex_(deviceIndex), timer_("CTimer")
{
    timer_.intervalMs = kStallCheckIntervalMs;
    timer_.durationMs = kTimerForeverMs;
    timer_.tick = Delegate<>::Bind(this, &CAudioDeviceProxy::TimerBody);
    tailWatch_.SetProbe(RenderTailWatch::PlayedProbe::Bind(this, &CAudioDeviceProxy::HeardRenderBytes));
    tailWatch_.SetHeldProbe(RenderTailWatch::HeldProbe::Bind(this, &CAudioDeviceProxy::RenderHeldBySystem));
    tailWatch_.SetClockProbe(RenderTailWatch::ClockProbe::Bind(this, &CAudioDeviceProxy::DeviceNowMs));
}

CAudioDeviceProxy::~CAudioDeviceProxy()
{
    timer_.Stop();
    tailWatch_.Stop();
    thread_.Stop();
    if (device_ != nullptr) {
        // The engine skipped UninitModule: tear the device down here, on this thread.
        device_->StopModule();
        device_->UninitModule();
        std::lock_guard<std::mutex> lock(destroyMutex_);
        device_.reset();
    }
    thread_.Destroy();
}

int CAudioDeviceProxy::SetContext(EngineContext* context)
{
    context_ = context;
    return 0;
}

SinkRecord CAudioDeviceProxy::GetSink(int /*inputPort*/)
{
    SinkRecord record;
    record.data = DataDelegate::Bind(this, &CAudioDeviceProxy::OnInputData);
    record.format = FormatDelegate::Bind(this, &CAudioDeviceProxy::OnInputFormat);
    record.event = EventDelegate::Bind(this, &CAudioDeviceProxy::OnInputEvent);
    return record;
}

int CAudioDeviceProxy::SetSink(int outputPort, SinkRecord record)
{
    if (outputPort < 0 || outputPort >= kDeviceOutputPorts) {
        return -1;
    }
    outputs_[outputPort] = record;
    return 0;
}

int CAudioDeviceProxy::OnInputData(IDataBuffer* frame, intptr_t arg)
{
    return deviceInput_.data.IsBound() ? deviceInput_.data.Invoke(frame, arg) : 0;
}

int CAudioDeviceProxy::OnInputFormat(AudioFormatRecord* format)
{
    if (format == nullptr || !deviceInput_.format.IsBound()) {
        return 0;
    }
    int rate = 0;
    int channels = 0;
    format->GetAudio(nullptr, &rate, &channels, nullptr);
    if (rate == 0 || channels == 0) {
        return 0;
    }
    return deviceInput_.format.Invoke(format);
}

int CAudioDeviceProxy::OnInputEvent(EventRecord* event, intptr_t arg)
{
    return deviceInput_.event.IsBound() ? deviceInput_.event.Invoke(event, arg) : 0;
}

int CAudioDeviceProxy::PostAndWait(Delegate<> call)
{
    sem_t done;
    sem_init(&done, 0, 0);
    int status = 0;
    thread_.PostCall(call, &done, &status);
    while (sem_wait(&done) != 0) {}
    sem_destroy(&done);
    return status;
}

int CAudioDeviceProxy::CreateDevice()
{
    if (audioSource_ != 0) {
        if (audioSource_ == -1) {
            onDeviceInit_(deviceIndex_, nullptr, -1);
        }
        return -1;
    }
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- Create");
    CDeviceImpl* device = nullptr;
    {
        std::lock_guard<std::mutex> lock(destroyMutex_);
        device_.reset(new (std::nothrow) CDeviceImpl());  // the old one was destroyed first
        device = device_.get();
    }
    if (device == nullptr) {
        return -1;
    }
    device->SetErrorCallback(onError_);
    device->SetEventCallback(onEvent_);
    device->SetThirdCallback(onThird_);
    device->SetRouteCallback(onRoute_);
    device->SetAgcCallback(onAgc_);
    device->SetPublishTraceCallback(onPublishTrace_);
    device->SetTraceCallback(onTrace_);
    device->SetVolumeCallback(onCaptureLevel_);
    device->SetSpareCallbacks(spare1_, spare2_);
    device->SetEventRelay(DeviceEventRelay::Bind(this, &CAudioDeviceProxy::OnDeviceEventRelay));
    device->SetCountGetter(DeviceCountGetter::Bind(this, &CAudioDeviceProxy::TaskCount));
    device->SetDeviceIndex(deviceIndex_);
    for (int port = 0; port < 3; ++port) {
        device->SetSink(port, outputs_[port]);
    }
    deviceInput_ = device->GetSink(0);
    if (audioSource_ != 1) {
        onDeviceInit_(deviceIndex_, device, audioSource_);
    }
    device->SetCaptureClock(captureClock_);
    device->SetContext(context_);
    device->SetOwnerPointer(this);
    (void)reservedParam_;
    device->SetStereoCapture(stereoCapture_);
    if (disableAtInit_) {
        AveLog("[WARNING] device -- disable audio device at init.");
    }
    device->EnableLoopback(loopbackEnable_);
    device->SetLoopbackVolume(loopbackVolume_);
    if (!resume_) {
        device->Pause();
    }
    device->SetCaptureMarker(captureMarker_);
    device->SetRenderMarker(renderMarker_);
    device->SetSpeakerphoneOn(speakerphone_);
    device->SetMode(mode_);
    (void)secondMode_;
    (void)reserved1_;
    (void)reserved2_;
    return 0;
}

int CAudioDeviceProxy::InitModule()
{
    if (audioSource_ != -1 && thread_.GetState() == TaskQueueThread::kStopped) {
        char name[32];
        std::snprintf(name, sizeof(name), "ADeviceProxy_%02d", deviceIndex_);
        if (thread_.Start(name) != 0) {
            // Nothing would run the device's tasks: the engine cannot start.
            AveLog("[ERROR] device -- proxy thread cannot be started\n");
            return -1;
        }
    }
    if (CreateDevice() != 0) {
        return -1;
    }
    thread_.PostTask(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskInitDevice));
    return 0;
}

int CAudioDeviceProxy::StartModule()
{
    if (HasDevice()) {
        thread_.PostTask(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskStartDevice));
    }
    started_ = true;
    timer_.Start();
    if (tailWatch_.Start() != 0) {
        // The ends of messages are then not waited for: the last queued blocks may be cut.
        AveLog("[ERROR] device -- render tail thread cannot be started\n");
    }
    return 0;
}

int CAudioDeviceProxy::StopModule()
{
    resume_ = true;
    started_ = false;
    timer_.Stop();
    tailWatch_.Stop();  // a message's end still watched is reported now
    if (HasDevice()) {
        PostAndWait(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskStopDevice));
    }
    return 0;
}

int CAudioDeviceProxy::UninitModule()
{
    onDeviceUninit_(deviceIndex_);
    PostAndWait(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskDestroyDevice));
    thread_.Stop();
    if (HasDevice()) {
        // The task thread was not running: nothing else can reach the device now.
        TaskDestroyDevice();
    }
    deviceInput_ = SinkRecord{};
    return 0;
}

int CAudioDeviceProxy::SetMode(int mode)
{
    mode_ = mode;
    if (!HasDevice()) {
        return 0;
    }
    int status = 0;
    thread_.PostCall(Delegate<int>::Bind(this, &CAudioDeviceProxy::TaskSetMode), mode, nullptr, &status);
    return status == 0 ? 0 : -1;
}

int CAudioDeviceProxy::ResumeModule()
{
    resume_ = true;
    std::lock_guard<std::mutex> lock(destroyMutex_);
    if (device_ != nullptr) {
        // The start of the speaker waits for the proxy thread, which a busy machine or earlier
        // device work can hold up: until it runs, the device's dummy render loop must not tick
        // away the first blocks of the playback this resume is for.
        device_->ExpectResume();
        // A new activity: the end marked for the last stream is no longer its end.
        device_->ForgetRenderStreamEnd();
        if (thread_.PostTask(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskResumeDevice)) != 0) {
            device_->ResumeRan();
        }
    }
    return 0;
}

int CAudioDeviceProxy::Pause()
{
    resume_ = false;
    if (HasDevice()) {
        PostAndWait(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskPauseDevice));
    }
    return 0;
}

bool CAudioDeviceProxy::HasDevice()
{
    std::lock_guard<std::mutex> lock(destroyMutex_);
    return device_ != nullptr;
}

void CAudioDeviceProxy::WaitPostedCalls()
{
    // A thread that has stopped refuses the call and the wait ends at once.
    PostAndWait(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskNothing));
}

int CAudioDeviceProxy::DeactivateCapture()
{
    if (HasDevice()) {
        thread_.PostTask(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskDeactivateCapture));
    }
    return 0;
}

int CAudioDeviceProxy::SetSpeakerphoneOn(bool on)
{
    speakerphone_ = on;
    if (HasDevice()) {
        thread_.PostCall(Delegate<bool>::Bind(this, &CAudioDeviceProxy::TaskSetSpeakerphone), on);
    }
    return 0;
}

int CAudioDeviceProxy::EnableLoopback(bool on)
{
    loopbackEnable_ = on;
    if (HasDevice()) {
        thread_.PostCall(Delegate<bool>::Bind(this, &CAudioDeviceProxy::TaskEnableLoopback), on);
    }
    return 0;
}

void CAudioDeviceProxy::SetAudioSource(int source)
{
    if (source == audioSource_) {
        return;
    }
    AveLog("[Info] device -- SetAudioSource [index:%d, source:%d]", deviceIndex_, source);
    if (!started_) {
        audioSource_ = source;
        return;
    }
    if (HasDevice()) {
        PostAndWait(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskStopDevice));
        PostAndWait(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskUninitCallback));
        PostAndWait(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskUnbindInput));
        PostAndWait(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskDestroyDevice));
    }
    const int old = audioSource_;
    audioSource_ = source;
    if (old == -1) {
        char name[32];
        std::snprintf(name, sizeof(name), "ADeviceProxy_%02d", deviceIndex_);
        thread_.Start(name);
    }
    if (source == -1) {
        thread_.Stop();
        CreateDevice();
        return;
    }
    if (CreateDevice() != 0) {
        return;
    }
    if (source == 0) {
        thread_.PostTask(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskInitDevice));
        thread_.PostTask(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskStartDevice));
    } else {
        PostAndWait(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskInitDevice));
        PostAndWait(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskStartDevice));
    }
}

int CAudioDeviceProxy::CheckCaptureFps(FpsStats* out)
{
    std::lock_guard<std::mutex> lock(destroyMutex_);
    return device_ != nullptr ? device_->CheckCaptureFps(out) : 0;
}

int CAudioDeviceProxy::CheckRenderFps(FpsStats* out)
{
    std::lock_guard<std::mutex> lock(destroyMutex_);
    return device_ != nullptr ? device_->CheckRenderFps(out) : 0;
}

bool CAudioDeviceProxy::WatchQueuedRenderPlayed()
{
    uint64_t heard = 0;
    uint64_t target = 0;
    {
        // A stop may destroy the device on another thread: it is read only under destroyMutex_.
        std::lock_guard<std::mutex> lock(destroyMutex_);
        if (device_ == nullptr || !started_) return false;
        heard = device_->HeardRenderBytes();
        // The device marked the message's last sample as its last block came: the blocks queued
        // after it (silence) are not the message's. Without a mark, all of the queue.
        const int64_t end = device_->RenderStreamEnd();
        target = end >= 0 ? static_cast<uint64_t>(end) : device_->QueuedRenderBytesEnd();
    }
    return tailWatch_.Watch(heard, target);
}

bool CAudioDeviceProxy::StreamEndPlayed()
{
    std::lock_guard<std::mutex> lock(destroyMutex_);
    if (device_ == nullptr || !started_) return false;
    const int64_t end = device_->RenderStreamEnd();
    return end >= 0 && device_->HeardRenderBytes() >= static_cast<uint64_t>(end);
}

int64_t CAudioDeviceProxy::HeardRenderBytes()
{
    std::lock_guard<std::mutex> lock(destroyMutex_);
    if (device_ == nullptr || !started_) return -1;
    return static_cast<int64_t>(device_->HeardRenderBytes());
}

int64_t CAudioDeviceProxy::DeviceNowMs()
{
    std::lock_guard<std::mutex> lock(destroyMutex_);
    return device_ != nullptr ? device_->NowMs() : MonotonicMs();
}

bool CAudioDeviceProxy::RenderHeldBySystem()
{
    std::lock_guard<std::mutex> lock(destroyMutex_);
    return device_ != nullptr && started_ && device_->WorkingStatus() == kWorkingPausedBySystem;
}

int CAudioDeviceProxy::OnDeviceEventRelay(int type, int value)
{
    // The device pointer belongs to the proxy thread: the task checks it there.
    if (!started_) {
        return 0;
    }
    const RelayedEvent event{type, value};
    if (type == kDeviceEventCallState) {
        relayed_.Post(event);
    } else {
        relayed_.PostCoalesced(event);
    }
    return 0;
}

void CAudioDeviceProxy::RunRelayed(RelayedEvent& event)
{
    TaskDeviceEvent(event.type, event.value);
}

void CAudioDeviceProxy::DropRelayed(RelayedEvent& event)
{
    AveLog("[Info] device -- event %d (%d) dropped: the device thread takes no more", event.type,
           event.value);
}

int CAudioDeviceProxy::TimerBody()
{
    // On the timer's thread, which the proxy thread waits for when the proxy stops: the check
    // itself runs on the proxy thread, in order with the control operations, and is posted
    // without waiting for room; one check waiting is enough.
    if (started_ && !stallCheckPosted_.exchange(true) &&
        thread_.PostTaskNoWait(Delegate<>::Bind(this, &CAudioDeviceProxy::TaskCheckStall)) != 0) {
        stallCheckPosted_ = false;
    }
    return 0;
}

// ---- Proxy-thread bodies --------------------------------------------------------------------

template <typename Body>
int CAudioDeviceProxy::Guarded(Body body)
{
    if (device_ == nullptr) {
        return -1;
    }
    try {
        return body(*device_);
    } catch (const std::bad_alloc&) {
        // Streams left half made neither run nor report: the activity ends with its device's
        // failure instead of waiting for ever.
        AveLog("[ERROR] device -- out of memory in a device operation");
        if (device_ != nullptr && onError_.IsBound()) {
            onError_(CapturesIn(device_->WorkMode()) ? kDeviceErrorMicrophone : kDeviceErrorSpeaker, 0, 0);
        }
        return -1;
    }
}

int CAudioDeviceProxy::TaskInitDevice()
{
    const int result = Guarded([](CDeviceImpl& d) { return d.InitModule(); });
    if (device_ != nullptr && audioSource_ == 1) {
        onDeviceInit_(deviceIndex_, device_.get(), 1);
    }
    return result;
}

int CAudioDeviceProxy::TaskStartDevice()
{
    return Guarded([](CDeviceImpl& d) { return d.StartModule(); });
}

int CAudioDeviceProxy::TaskStopDevice()
{
    return Guarded([](CDeviceImpl& d) { return d.StopModule(); });
}

int CAudioDeviceProxy::TaskPauseDevice()
{
    return Guarded([](CDeviceImpl& d) { return d.Pause(); });
}

int CAudioDeviceProxy::TaskResumeDevice()
{
    const int result = Guarded([](CDeviceImpl& d) { return d.ResumeModule(); });
    if (device_ != nullptr) {
        device_->ResumeRan();
    }
    return result;
}

int CAudioDeviceProxy::TaskDeactivateCapture()
{
    return Guarded([](CDeviceImpl& d) { return d.DeactivateCapture(); });
}

int CAudioDeviceProxy::TaskSetMode(int mode)
{
    return Guarded([mode](CDeviceImpl& d) { return d.SetMode(mode); });
}

int CAudioDeviceProxy::TaskSetSpeakerphone(bool on)
{
    return Guarded([on](CDeviceImpl& d) { return d.SetSpeakerphoneOn(on); });
}

int CAudioDeviceProxy::TaskEnableLoopback(bool on)
{
    return Guarded([on](CDeviceImpl& d) { return d.EnableLoopback(on); });
}

int CAudioDeviceProxy::TaskDestroyDevice()
{
    if (device_ == nullptr) {
        return 0;
    }
    // The device goes whatever its uninit ran into: its destruction closes what is left.
    Guarded([](CDeviceImpl& d) { return d.UninitModule(); });
    std::lock_guard<std::mutex> lock(destroyMutex_);
    device_.reset();
    return 0;
}

int CAudioDeviceProxy::TaskDeviceEvent(int type, int value)
{
    if (!started_) {
        return 0;
    }
    return Guarded([type, value](CDeviceImpl& d) { return d.OnAudioEvent(type, value); });
}

int CAudioDeviceProxy::TaskCheckStall()
{
    stallCheckPosted_ = false;
    if (!started_) {
        return 0;
    }
    return Guarded([](CDeviceImpl& d) { return d.CheckStalls(); });
}

int CAudioDeviceProxy::TaskUnbindInput()
{
    deviceInput_ = SinkRecord{};
    return 0;
}

int CAudioDeviceProxy::TaskUninitCallback()
{
    return onDeviceUninit_(deviceIndex_);
}

int CAudioDeviceProxy::TaskCount()
{
    return thread_.GetPendingCount();
}

}  // namespace VAV
