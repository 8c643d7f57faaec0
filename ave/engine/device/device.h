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

// What the proxy hands a device: its output ports, the capture clock, the callbacks and the
// settings. Written by the setters on the proxy thread; the device's parts read it.
struct DeviceSettings {
    SinkRecord outputs[kDeviceOutputPorts];
    CCaptureClock* captureClock = nullptr;
    DeviceErrorDelegate errorCallback;
    DeviceEventDelegate eventCallback;
    RouteChangedDelegate routeCallback;
    SpareDelegate spare1;
    SpareDelegate spare2;
    DeviceThirdDelegate thirdCallback;
    AgcEnableDelegate agcCallback;
    PublishTraceDelegate publishTraceCallback;
    TraceDelegate traceCallback;
    CaptureLevelDelegate volumeCallback;
    DeviceEventRelay eventRelay;
    DeviceCountGetter countGetter;
    void* owner = nullptr;
    int stereoCapture = 0;
    bool captureMarker = false;
    bool renderMarker = false;
    bool speakerphone = true;
    int deviceIndex = 0;
    int deviceFlags = 3;  // bit 0: can capture
};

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
        settings_.speakerphone = on;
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
    // Render blocks waiting for the speaker.
    virtual int QueuedRenderBlocks() { return 0; }

    // Settings handed over by the proxy at creation.
    void SetDeviceFlags(int flags) { settings_.deviceFlags = flags; }
    void SetCaptureClock(CCaptureClock* clock) { settings_.captureClock = clock; }
    void SetDeviceIndex(int index) { settings_.deviceIndex = index; }
    void SetStereoCapture(int stereo) { settings_.stereoCapture = stereo; }
    void SetOwnerPointer(void* owner) { settings_.owner = owner; }
    virtual void SetCaptureMarker(bool on) { settings_.captureMarker = on; }
    virtual void SetRenderMarker(bool on) { settings_.renderMarker = on; }
    void SetAgcCallback(AgcEnableDelegate d) { settings_.agcCallback = d; }
    void SetErrorCallback(DeviceErrorDelegate d) { settings_.errorCallback = d; }
    void SetEventCallback(DeviceEventDelegate d) { settings_.eventCallback = d; }
    void SetThirdCallback(DeviceThirdDelegate d) { settings_.thirdCallback = d; }
    void SetRouteCallback(RouteChangedDelegate d) { settings_.routeCallback = d; }
    void SetSpareCallbacks(SpareDelegate a, SpareDelegate b)
    {
        settings_.spare1 = a;
        settings_.spare2 = b;
    }
    void SetPublishTraceCallback(PublishTraceDelegate d) { settings_.publishTraceCallback = d; }
    void SetTraceCallback(TraceDelegate d) { settings_.traceCallback = d; }
    void SetVolumeCallback(CaptureLevelDelegate d) { settings_.volumeCallback = d; }
    void SetEventRelay(DeviceEventRelay d) { settings_.eventRelay = d; }
    void SetCountGetter(DeviceCountGetter d) { settings_.countGetter = d; }

    int DeviceIndex() const { return settings_.deviceIndex; }
    int TimerNoOp() { return 0; }

protected:
    DeviceSettings settings_;
    EngineTimer captureTraceTimer_;
    EngineTimer renderTraceTimer_;
};

}  // namespace VAV
