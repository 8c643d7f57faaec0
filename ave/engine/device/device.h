// The audio device base "dev": output ports, the capture clock, the callbacks the proxy
// hands over at creation and the settings every device keeps. CDeviceImpl is the OHAudio
// device; this base gives the neutral answers of a device that does nothing.
#pragma once

#include <cstdint>

#include "ave/engine/device/device_callbacks.h"
#include "ave/framework/engine_timer.h"
#include "ave/framework/module_base.h"

namespace VAV {

class CAudioLoopback;
class CCaptureClock;

class CDevice : public CModuleBase {
public:
    CDevice();
    ~CDevice() override;

    int SetSink(int outputPort, SinkRecord record) override;
    int StopModule() override;  // stops both trace timers

    // Control operations (the proxy thread).
    virtual int SetMode(int configMode)
    {
        (void)configMode;
        return 0;
    }
    virtual int SetSpeakerphoneOn(bool on)
    {
        speakerphone_ = on;
        return 0;
    }
    virtual int ActivateCapture() { return 0; }
    virtual int DeactivateCapture() { return 0; }
    virtual int Pause() { return -1; }
    virtual int ResumeModule() { return -1; }
    virtual int OnAudioEvent(int type, int value)
    {
        (void)type;
        (void)value;
        return 0;
    }
    virtual int EnableLoopback(bool on)
    {
        (void)on;
        return -1;
    }
    virtual int SetLoopbackVolume(int volume)
    {
        (void)volume;
        return -1;
    }
    // The in-ear monitor loopback the device drains, or null.
    virtual CAudioLoopback* GetLoopback() { return nullptr; }
    virtual int SetCapDev(const char* name)
    {
        (void)name;
        return -1;
    }
    virtual int SetRndDev(const char* name)
    {
        (void)name;
        return -1;
    }
    // Rate monitors: write {frames counted, frames per second}.
    virtual int CheckCaptureFps(FpsStats* out)
    {
        (void)out;
        return 0;
    }
    virtual int CheckRenderFps(FpsStats* out)
    {
        (void)out;
        return 0;
    }
    virtual int RestartOnError() { return 0; }
    virtual int LogDeviceTrace(int which)
    {
        (void)which;
        return 0;
    }
    virtual void SetAppVolume(float volume) { (void)volume; }
    virtual float GetRenderVolume() { return 0.0f; }
    virtual bool IsCaptureRunning() { return false; }
    virtual bool IsRenderRunning() { return false; }
    // Render blocks waiting for the speaker, and blocks the speaker has taken so far.
    virtual int QueuedRenderBlocks() { return 0; }
    virtual uint64_t PlayedRenderBlocks() { return 0; }

    // Settings handed over by the proxy at creation.
    void SetDeviceFlags(int flags) { deviceFlags_ = flags; }
    void SetCaptureClock(CCaptureClock* clock) { captureClock_ = clock; }
    void SetDeviceIndex(int index) { deviceIndex_ = index; }
    void SetStereoCapture(int stereo) { stereoCapture_ = stereo; }
    void SetOwnerPointer(void* owner) { owner_ = owner; }
    virtual void SetCaptureMarker(bool on) { captureMarker_ = on; }
    virtual void SetRenderMarker(bool on) { renderMarker_ = on; }
    void SetAgcCallback(AgcEnableDelegate d) { agcCallback_ = d; }
    void SetErrorCallback(DeviceErrorDelegate d) { errorCallback_ = d; }
    void SetEventCallback(DeviceEventDelegate d) { eventCallback_ = d; }
    void SetThirdCallback(DeviceThirdDelegate d) { thirdCallback_ = d; }
    void SetRouteCallback(RouteChangedDelegate d) { routeCallback_ = d; }
    void SetSpareCallbacks(SpareDelegate a, SpareDelegate b)
    {
        spare1_ = a;
        spare2_ = b;
    }
    void SetPublishTraceCallback(PublishTraceDelegate d) { publishTraceCallback_ = d; }
    void SetTraceCallback(TraceDelegate d) { traceCallback_ = d; }
    void SetVolumeCallback(CaptureLevelDelegate d) { volumeCallback_ = d; }
    void SetEventRelay(DeviceEventRelay d) { eventRelay_ = d; }
    void SetCountGetter(DeviceCountGetter d) { countGetter_ = d; }

    int DeviceIndex() const { return deviceIndex_; }
    int TimerNoOp() { return 0; }

protected:
    SinkRecord outputs_[kDeviceOutputPorts];
    CCaptureClock* captureClock_ = nullptr;
    DeviceErrorDelegate errorCallback_;
    DeviceEventDelegate eventCallback_;
    RouteChangedDelegate routeCallback_;
    SpareDelegate spare1_;
    SpareDelegate spare2_;
    DeviceThirdDelegate thirdCallback_;
    bool loopbackAfterPrep_ = false;
    bool loopbackAec_ = false;
    bool captureFormatPending_ = true;
    int stereoCapture_ = 0;
    AgcEnableDelegate agcCallback_;
    EngineTimer captureTraceTimer_;
    EngineTimer renderTraceTimer_;
    PublishTraceDelegate publishTraceCallback_;
    TraceDelegate traceCallback_;
    bool captureMarker_ = false;
    bool renderMarker_ = false;
    bool speakerphone_ = true;
    DeviceEventRelay eventRelay_;
    DeviceCountGetter countGetter_;
    void* owner_ = nullptr;
    CaptureLevelDelegate volumeCallback_;
    bool reportCaptureEvents_ = true;
    bool reportRenderEvents_ = true;
    int deviceIndex_ = 0;
    int deviceFlags_ = 3;  // bit 0: can capture
};

}  // namespace VAV
