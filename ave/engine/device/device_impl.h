// The OHAudio audio device: decides from the requested mode and the route how the platform
// streams are set up, starts, stops, pauses and restarts them, and stands in a dummy render
// loop (10 ms engine ticks on "rnd_thread") while no native render runs.
//
// The device owns its parts and wires them: the capture side (DeviceCaptureSide), the render
// side (DeviceRenderSide), the route (DeviceRoutes), the interruptions (DeviceInterruptions), the
// monitors (DeviceMonitors), the state events (DeviceStateEvents), the ArkTS helper and the
// shared OHAudio device (NativeDeviceUses). What stays here is the work mode and the life cycle:
// which streams a mode needs, and stopping, restarting, pausing and resuming both together.
//
// Threads: control operations on the proxy thread; the capture side's frames (and the whole
// capture chain behind output port 0) on the platform's capture thread; the render side's pulls
// on the platform's render thread; the render loop and the dummy loops on "rnd_thread" and
// "cap_thread".
// Created paused by the proxy: no stream opens until SetMode/ResumeModule. Capture is
// requested at 16000 Hz mono, render at 16000 Hz stereo; a capture granted above 32000 Hz
// is converted to 32000 Hz. Errors: ("microphone", 0 | -1 | -3 | -4, 0), ("speaker", 0 | -1, 0).
#pragma once

#include <cstdint>

#include "ave/engine/device/audio_device_event_notify.h"
#include "ave/engine/device/audio_loopback.h"
#include "ave/engine/device/device.h"
#include "ave/engine/device/device_capture_side.h"
#include "ave/engine/device/device_control.h"
#include "ave/engine/device/device_helper.h"
#include "ave/engine/device/device_interruptions.h"
#include "ave/engine/device/device_monitors.h"
#include "ave/engine/device/device_render_side.h"
#include "ave/engine/device/device_routes.h"
#include "ave/engine/device/device_state_events.h"
#include "ave/engine/device/device_status.h"
#include "ave/engine/device/direction_state.h"
#include "ave/engine/device/native_device_uses.h"

namespace VAV {

class CDeviceImpl : public CDevice, public IAudioDeviceEventNotify, private IDeviceControl {
public:
    CDeviceImpl();
    ~CDeviceImpl() override;

    int SetContext(EngineContext* context) override;
    SinkRecord GetSink(int inputPort) override;  // the render input, any port
    int InitModule() override;
    int StartModule() override;
    int StopModule() override;
    int UninitModule() override;

    int SetMode(int configMode) override;
    int ActivateCapture() override;
    int DeactivateCapture() override;
    int Pause() override { return PauseFor(2, false); }
    int ResumeModule() override;
    int EnableLoopback(bool on) override { return render_.EnableLoopback(on); }
    int SetLoopbackVolume(int volume) override { return render_.SetLoopbackVolume(volume); }
    CAudioLoopback* GetLoopback() override { return &render_.Loopback(); }
    const CAudioLoopback& Loopback() const { return render_.Loopback(); }
    int SetCapDev(const char* name) override;
    int SetRndDev(const char* name) override;
    bool IsCaptureRunning() override
    {
        return capture_.State().nativeStatus == DirectionState::kNativeRunning;
    }
    bool IsRenderRunning() override { return render_.State().nativeStatus == DirectionState::kNativeRunning; }
    int QueuedRenderBlocks() override { return render_.QueuedBlocks(); }
    uint64_t HeardRenderBytes() const { return render_.HeardBytes(); }
    uint64_t QueuedRenderBytesEnd() const { return render_.QueuedBytesEnd(); }
    int64_t RenderStreamEnd() const { return render_.StreamEnd(); }
    void ForgetRenderStreamEnd() { render_.ForgetStreamEnd(); }
    int OnAudioEvent(int type, int value) override;
    int SetSpeakerphoneOn(bool on) override;
    int SetRoute(int route, bool forced);
    int CheckCaptureFps(FpsStats* out) override { return monitors_.CheckCaptureFps(out); }
    int CheckRenderFps(FpsStats* out) override { return monitors_.CheckRenderFps(out); }
    int RestartOnError() override;
    int LogDeviceTrace(int which) override { return monitors_.LogDeviceTrace(which); }
    void SetAppVolume(float volume) override { monitors_.SetAppVolume(volume); }
    float GetRenderVolume() override { return static_cast<float>(render_.SystemVolume()); }
    void SetCaptureMarker(bool on) override;
    void SetRenderMarker(bool on) override;

    // The helper's notifications.
    void OnAudioInitialized(int32_t route) override { interruptions_.OnAudioInitialized(route); }
    void OnRouteChanged(int32_t route) override { interruptions_.OnRouteChanged(route); }
    void OnCallStateChanged(int32_t state) override { interruptions_.OnCallStateChanged(state); }
    void OnRenderVolumeChanged(int32_t volume) override { render_.SetSystemVolume(volume); }

    // Around a resume the proxy posts: expected on the engine's thread before the post, ran on
    // the proxy thread after it (or at once when the post is refused). In between the dummy
    // render loop holds the engine's ticks, so a playback starting meanwhile is heard from its
    // first block once the resume has started the speaker.
    void ExpectResume() { render_.HoldDummyTicks(); }
    void ResumeRan() { render_.ReleaseDummyTicks(); }

    // The clock of the monitors, the stall checks, the background timing and the wait for a
    // message's end (tests pace it).
    using MsClock = DeviceStatus::MsClock;
    void SetClock(MsClock clock) { status_.clock.store(clock != nullptr ? clock : &MonotonicMs); }
    int64_t NowMs() const { return status_.NowMs(); }

    // keepCapture: the platform paused the capturer itself; it is kept so that its resume is
    // heard (a released capturer never gets one).
    int PauseFor(int reason, bool keepRender, bool keepCapture = false) override;
    // The stall check: called periodically on the proxy thread while the device is started.
    // Reports microphone -4 once per capture start when no frame came for kCaptureStallMs.
    int CheckCaptureStall() { return monitors_.CheckCaptureStall(); }
    // The same for the speaker while only playing: speaker -4 once per render start when no pull
    // came for kRenderStallMs.
    int CheckRenderStall() { return monitors_.CheckRenderStall(); }
    // Both checks, as the proxy runs them.
    int CheckStalls() { return CheckCaptureStall() | CheckRenderStall(); }

    // Inspection.
    int WorkMode() const { return status_.workMode; }
    int ConfigMode() const { return status_.configMode; }
    int WorkingStatus() const { return status_.working; }
    bool Started() const { return status_.started.load(); }
    int CallState() const { return interruptions_.CallState(); }
    bool BackgroundMute() const { return events_.BackgroundMute(); }
    bool InBackground() const { return status_.inBackground.load(); }
    bool Initialised() const { return initialised_; }
    int CaptureRate() const { return capture_.Rate(); }
    int CaptureChannels() const { return capture_.Channels(); }
    int RenderRate() const { return render_.Rate(); }
    int RenderChannels() const { return render_.Channels(); }
    int RenderTargetLevel() const { return render_.TargetLevel(); }
    int RenderCushion() const { return render_.Cushion(); }
    int NativeDeviceUsers() const { return native_.Users(); }
    bool PresetEqOff() const { return capture_.PresetEqOff(); }
    const DirectionState& CaptureState() const { return capture_.State(); }
    const DirectionState& RenderState() const { return render_.State(); }
    bool DummyRenderRunning() const { return render_.DummyRunning(); }
    void SetMicrophonePermission(bool granted) { capture_.SetMicPermission(granted); }
    int Route() const { return routes_.Current(); }
    uint32_t RenderLoopCount() const { return render_.LoopTrace(0); }
    bool RenderPullsServed() const { return render_.PullsServed(); }
    uint64_t RenderEmptyPulls() const { return render_.EmptyPulls(); }
    uint64_t RecycledRenderBlocks() const { return render_.RecycledBlocks(); }

private:
    // Modes and life cycle (the proxy thread).
    bool UpdateMode(int route);
    void ApplyWorkMode();
    int Restart() override;
    int RestartRender() override;
    void StopBoth();
    void ReleaseBoth();
    void ReleaseKeptStreams();

    DeviceStatus status_;
    DeviceRoutes routes_;
    DeviceHelper helper_;
    NativeDeviceUses native_;
    DeviceCaptureSide capture_;
    DeviceRenderSide render_;
    DeviceStateEvents events_;
    DeviceMonitors monitors_;
    DeviceInterruptions interruptions_;
    bool initialised_ = false;
    int streamType_ = 1;
    int audioSource_ = 0;
    int deviceType_ = 0;
    int renderUsageClass_ = 0;
};

}  // namespace VAV
