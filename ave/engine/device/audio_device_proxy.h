// The device proxy "ADevProxy": the engine module that owns the audio device (CDeviceImpl)
// and runs every device operation the engine requests on its own task thread
// "ADeviceProxy_%02d", one at a time, in posting order. Settings given before the device
// exists are kept and handed to it, in a fixed order, when InitModule creates it.
//
// Ports. Input (any port number): the play channel's decoded PCM, passed through on the
// caller's thread to the device's render input. Outputs 0 (captured PCM and its format, on
// the OHAudio capture thread) and 1 (render reference) are the records the engine wires to
// pre-processing; the device calls them itself.
//
// Engine order: construction, SetAudioSource(0), SetCaptureClock; Start: SetMode(1), Pause,
// InitModule, StartModule; StartRecord: SetMode(2), ResumeModule; StopRecord: Pause,
// DeactivateCapture; StartPlay: SetMode(1), ResumeModule; StopPlay: Pause; Stop:
// StopModule, UninitModule. Pause, StopModule and UninitModule wait for the device; the
// others are fire-and-forget. Device failures reach the engine through the device-error
// callback as ("microphone", code, 0) or ("speaker", code, 0), each reported once.
//
// Device events (platform callbacks, the helper's and the app state's notifications, the rate
// monitors) and the periodic stall check reach the proxy thread without ever waiting for room
// in its queue: the thread that releases a stream waits for that stream's callbacks, so a
// callback that waited for the proxy thread could wait for ever. They keep their place among
// the device calls: a call posted between two events runs between them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ave/engine/device/device_callbacks.h"
#include "ave/engine/device/render_tail_watch.h"
#include "ave/framework/engine_timer.h"
#include "ave/framework/module_base.h"
#include "ave/framework/posted_task_list.h"
#include "ave/framework/task_queue_thread.h"

namespace VAV {

class CCaptureClock;
class CDeviceImpl;
struct AudioFormatRecord;
struct EventRecord;
class IDataBuffer;

class CAudioDeviceProxy : public CModuleBase {
public:
    explicit CAudioDeviceProxy(int deviceIndex = 0);
    ~CAudioDeviceProxy() override;

    // Ports: PCM to play in (any port number gives it); outputs as the device's (kDevicePort*).
    static constexpr int kInRender = 0;

    // Module operations.
    int OnCreate() override { return 0; }
    int SetContext(EngineContext* context) override;
    SinkRecord GetSink(int inputPort) override;               // the pass-through record, any port
    int SetSink(int outputPort, SinkRecord record) override;  // ports 0-3; -1 otherwise
    int InitModule() override;                                // 0, or -1 when no device could be made
    int StartModule() override;
    int StopModule() override;    // waits
    int UninitModule() override;  // waits; the task thread ends
    const char* GetName() const override { return "ADevProxy"; }
    void OnNotify(int /*code*/, intptr_t /*arg1*/, intptr_t /*arg2*/) override {}

    // Engine requests (engine thread).
    int SetMode(int mode);  // 0, or -1 when the post failed
    int ResumeModule();
    int Pause();  // waits
    // Returns once the device calls posted before it have run: a speaker's start among them,
    // and its failure reported. Not on the proxy thread.
    void WaitPostedCalls();
    int DeactivateCapture();
    int SetSpeakerphoneOn(bool on);
    // The in-ear monitor on or off: kept for the next device and handed to the current one
    // (which turns it on only on a route other than the built-in speaker).
    int EnableLoopback(bool on);
    void SetAudioSource(int source);  // -1 none, 0 the built-in OHAudio device
    // Rate monitors (engine thread, run on the device; what they find is relayed to the proxy
    // thread): 0, with {frames counted, frames per second}.
    int CheckCaptureFps(FpsStats* out);
    int CheckRenderFps(FpsStats* out);
    // The end of a message: watches, off the caller's thread, while the speaker takes the
    // blocks of the play stream that has ended (up to its last block, as the device marked it at
    // the stream's end; all the blocks queued now when it marked none); the render-tail callback
    // reports the watch's end once they were taken, the speaker took none for a second (not
    // counting a system pause, after whose resume they play), the proxy stopped, or
    // EndRenderTail cut it. False, and nothing reported, when the speaker has taken them all or
    // no device plays: the caller goes on at once.
    bool WatchQueuedRenderPlayed();
    // Cuts the watch under way (its end reported at once); nothing when none runs. Any thread.
    void EndRenderTail() { tailWatch_.Cut(); }
    bool RenderTailWatched() { return tailWatch_.Watching(); }
    // The play stream has ended and the speaker has taken its last block: the message was heard
    // to its end, whether or not the engine has begun to watch for it or the watch has reported
    // it. Until the next resume.
    bool StreamEndPlayed();

    // Settings handed to the device at creation.
    void SetCaptureClock(CCaptureClock* clock) { captureClock_ = clock; }
    void SetStereoCapture(int stereo) { stereoCapture_ = stereo; }
    void SetLoopbackEnable(bool on) { loopbackEnable_ = on; }
    void SetLoopbackVolume(int volume) { loopbackVolume_ = volume; }
    void SetCaptureMarker(bool on) { captureMarker_ = on; }
    void SetRenderMarker(bool on) { renderMarker_ = on; }
    void SetDisableAtInit(bool disable) { disableAtInit_ = disable; }

    // Engine callbacks, bound before InitModule.
    void SetDeviceErrorCallback(DeviceErrorDelegate d) { onError_ = d; }
    void SetDeviceEventCallback(DeviceEventDelegate d) { onEvent_ = d; }
    void SetRouteChangedCallback(RouteChangedDelegate d) { onRoute_ = d; }
    void SetAgcEnableCallback(AgcEnableDelegate d) { onAgc_ = d; }
    void SetPublishTraceCallback(PublishTraceDelegate d) { onPublishTrace_ = d; }
    void SetTraceCallback(TraceDelegate d) { onTrace_ = d; }
    void SetCaptureLevelCallback(CaptureLevelDelegate d) { onCaptureLevel_ = d; }
    void SetDeviceInitCallback(DeviceInitDelegate d) { onDeviceInit_ = d; }
    void SetDeviceUninitCallback(DeviceUninitDelegate d) { onDeviceUninit_ = d; }
    // Runs on the watch's thread or on the thread that cuts it: must not wait for either.
    void SetRenderTailCallback(Delegate<> d) { tailWatch_.SetOnEnd(d); }

    // Inspection (tests, statistics).
    CDeviceImpl* Device() const { return device_.get(); }
    const CaptureLevelDelegate& CaptureLevelCallback() const { return onCaptureLevel_; }
    bool IsStarted() const { return started_; }
    bool ResumeFlag() const { return resume_; }
    int Mode() const { return mode_; }
    int DeviceIndex() const { return deviceIndex_; }
    TaskQueueThread& TaskThread() { return thread_; }

    // Input pass-through (play channel's thread).
    int OnInputData(IDataBuffer* frame, intptr_t arg);
    int OnInputFormat(AudioFormatRecord* format);
    int OnInputEvent(EventRecord* event, intptr_t arg);

    // Device events relayed to the proxy thread (any thread; never waits). A burst of the same
    // event still waiting is handled once; call states always count (two in a row mean more
    // than one).
    int OnDeviceEventRelay(int type, int value);

private:
    struct RelayedEvent {
        int type = 0;
        int value = 0;
        bool operator==(const RelayedEvent& other) const
        {
            return type == other.type && value == other.value;
        }
    };

    int CreateDevice();
    // The proxy thread destroys the device: other threads ask for it under destroyMutex_.
    bool HasDevice();
    int PostAndWait(Delegate<> call);
    // Runs a device operation on the proxy thread; one that runs out of memory half way is
    // reported as a failure of the direction in use.
    template <typename Body>
    int Guarded(Body body);
    // Posted bodies (proxy thread).
    int TaskInitDevice();
    int TaskStartDevice();
    int TaskStopDevice();
    int TaskPauseDevice();
    int TaskResumeDevice();
    int TaskDeactivateCapture();
    int TaskSetMode(int mode);
    int TaskSetSpeakerphone(bool on);
    int TaskEnableLoopback(bool on);
    int TaskDestroyDevice();
    int TaskDeviceEvent(int type, int value);
    void RunRelayed(RelayedEvent& event);
    void DropRelayed(RelayedEvent& event);
    int TaskUnbindInput();
    int TaskUninitCallback();
    int TaskCount();
    int TaskNothing() { return 0; }
    int TaskCheckStall();
    int TimerBody();
    int64_t HeardRenderBytes();  // the tail watch's probe: -1 without a started device
    bool RenderHeldBySystem();   // the tail watch's probe: the system paused the device
    int64_t DeviceNowMs();       // the tail watch's clock: the device's

    SinkRecord outputs_[kDeviceOutputPorts];
    SinkRecord deviceInput_;
    EngineContext* context_ = nullptr;
    std::unique_ptr<CDeviceImpl> device_;
    std::mutex destroyMutex_;           // held to delete device_ and by readers on other threads
    std::atomic<bool> started_{false};  // read by the timer and by relaying native threads
    int audioSource_ = -1;
    int mode_ = kDeviceModePlay;
    int secondMode_ = 2;
    int stereoCapture_ = 0;
    bool loopbackEnable_ = false;
    int loopbackVolume_ = 60;
    bool speakerphone_ = true;
    int reservedParam_ = -1;
    std::atomic<bool> resume_{true};  // written by the engine's threads and the stop at uninit
    bool captureMarker_ = false;
    bool renderMarker_ = false;
    bool disableAtInit_ = false;
    int deviceIndex_ = 0;
    int reserved1_ = 3;
    int reserved2_ = 3;
    CCaptureClock* captureClock_ = nullptr;

    DeviceErrorDelegate onError_;
    DeviceEventDelegate onEvent_;
    DeviceThirdDelegate onThird_;
    RouteChangedDelegate onRoute_;
    AgcEnableDelegate onAgc_;
    PublishTraceDelegate onPublishTrace_;
    TraceDelegate onTrace_;
    CaptureLevelDelegate onCaptureLevel_;
    DeviceInitDelegate onDeviceInit_;
    DeviceUninitDelegate onDeviceUninit_;

    TaskQueueThread thread_;
    PostedTaskList<CAudioDeviceProxy, RelayedEvent> relayed_{
        &thread_, this, &CAudioDeviceProxy::RunRelayed, &CAudioDeviceProxy::DropRelayed,
        PostedTaskList<CAudioDeviceProxy, RelayedEvent>::Admission::kWhileRunning};
    std::atomic<bool> stallCheckPosted_{false};  // one periodic check waits at most
    EngineTimer timer_;
    RenderTailWatch tailWatch_;
    SpareDelegate spare1_;
    SpareDelegate spare2_;
};

}  // namespace VAV
