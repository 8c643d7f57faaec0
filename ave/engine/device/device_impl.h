// The OHAudio audio device: decides from the requested mode and the route how the platform
// streams are set up, starts, stops, pauses and restarts them, and stands in a dummy render
// loop (10 ms engine ticks on "rnd_thread") while no native render runs.
//
// Threads: control operations on the proxy thread; OnCapFrame (and the whole capture chain
// behind output port 0) on the platform's capture thread; OnPullAudioFrame on the platform's
// render thread; the render loop and the dummy loops on "rnd_thread" and "cap_thread".
// Created paused by the proxy: no stream opens until SetMode/ResumeModule. Capture is
// requested at 16000 Hz mono, render at 16000 Hz stereo; a capture granted above 32000 Hz
// is converted to 32000 Hz. Errors: ("microphone", 0 | -1 | -3 | -4, 0), ("speaker", 0 | -1, 0).
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ave/engine/device/audio_device_event_notify.h"
#include "ave/engine/device/audio_loopback.h"
#include "ave/engine/device/capture_preset_eq.h"
#include "ave/engine/device/capture_reframer.h"
#include "ave/engine/device/device.h"
#include "ave/engine/device/direction_state.h"
#include "ave/engine/device/js_helper.h"
#include "ave/framework/audio_route.h"
#include "ave/framework/command_ring_thread.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/engine_timer.h"
#include "ave/framework/frame_pool.h"
#include "ave/framework/pcm/pcm_resampler.h"
#include "ave/framework/relaxed_atomic.h"

namespace VAV {

class AppStateService;
class COHAudioDev;

// Work modes.
constexpr int kWorkModeVoip = 0;
constexpr int kWorkModeMusic = 1;
constexpr int kWorkModeRecord = 2;
constexpr int kWorkModeVoipPlay = 3;

// Working status.
constexpr int kWorkingActive = 0;
constexpr int kWorkingPausedBySystem = 2;
constexpr int kWorkingPausedByUser = 3;

// A capture that delivers nothing for this long while recording reports microphone -4.
constexpr int kCaptureStallMs = 4000;

// Device event types relayed to the proxy thread (OnAudioEvent). 0 to 10 come from the app
// state service, the helper and the platform's interruptions; the rest keep work that must not
// run beside the proxy thread off the threads that notice it.
constexpr int kDeviceEventAppState = 0;
constexpr int kDeviceEventRoute = 1;
constexpr int kDeviceEventResume = 4;
constexpr int kDeviceEventPauseKeepRender = 5;
constexpr int kDeviceEventPause = 6;
constexpr int kDeviceEventRestartRender = 9;
constexpr int kDeviceEventCallState = 10;
constexpr int kDeviceEventInitialRoute = 100;  // the helper's route at start
constexpr int kDeviceEventNotify = 101;        // a rate monitor's finding (0 stalled, 2 fine)
constexpr int kDeviceEventNativeError = 102;   // the platform's error callback (value: direction)
constexpr int kDeviceEventSystemPause = 103;   // a forced pause (value: direction)
constexpr int kDeviceEventSystemStop = 104;    // a forced stop (value: direction)

class CDeviceImpl : public CDevice, public IAudioDeviceEventNotify {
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
    int EnableLoopback(bool on) override;
    int SetLoopbackVolume(int volume) override;
    CAudioLoopback* GetLoopback() override { return &loopback_; }
    const CAudioLoopback& Loopback() const { return loopback_; }
    int SetCapDev(const char* name) override;
    int SetRndDev(const char* name) override;
    bool IsCaptureRunning() override { return captureState_.nativeStatus == DirectionState::kNativeRunning; }
    bool IsRenderRunning() override { return renderState_.nativeStatus == DirectionState::kNativeRunning; }
    int QueuedRenderBlocks() override { return renderQueue_.GetQueuedCount(); }
    uint64_t PlayedRenderBlocks() override { return renderBlocksPlayed_.load(); }
    int OnAudioEvent(int type, int value) override;
    int SetSpeakerphoneOn(bool on) override;
    int SetRoute(int route, bool forced);
    int CheckCaptureFps(FpsStats* out) override;
    int CheckRenderFps(FpsStats* out) override;
    int RestartOnError() override;
    int LogDeviceTrace(int which) override;
    void SetAppVolume(float volume) override { appVolume_.store(volume); }
    float GetRenderVolume() override { return static_cast<float>(renderVolume_.load()); }
    void SetCaptureMarker(bool on) override;
    void SetRenderMarker(bool on) override;

    // The helper's notifications.
    void OnAudioInitialized(int32_t route) override;
    void OnRouteChanged(int32_t route) override;
    void OnCallStateChanged(int32_t state) override;
    void OnRenderVolumeChanged(int32_t volume) override;

    // The clock of the monitors, the stall check and the background timing (tests pace it).
    using MsClock = int64_t (*)();
    void SetClock(MsClock clock) { clock_ = clock != nullptr ? clock : &MonotonicMs; }

    // keepCapture: the platform paused the capturer itself; it is kept so that its resume is
    // heard (a released capturer never gets one).
    int PauseFor(int reason, bool keepRender, bool keepCapture = false);
    // The stall check: called periodically on the proxy thread while the device is started.
    // Reports microphone -4 once per capture start when no frame came for kCaptureStallMs.
    int CheckCaptureStall();

    // Media paths.
    int OnCapFrame(const uint8_t* data, int bytes);     // platform capture thread
    int OnPullAudioFrame(uint8_t* buffer, int* bytes);  // platform render thread
    int OnRenderInput(IDataBuffer* frame, intptr_t arg);
    int OnRenderFormat(AudioFormatRecord* format);
    int OnRenderEvent(EventRecord* event, intptr_t arg);
    int OnNativeEvent(int direction, int forced, int hint);
    int OnNativeError(int direction, int error);

    // Inspection.
    int WorkMode() const { return workMode_; }
    int ConfigMode() const { return configMode_; }
    int WorkingStatus() const { return workingStatus_; }
    bool Started() const { return started_.load(); }
    int CallState() const { return callState_; }
    bool BackgroundMute() const { return backgroundMute_.load(); }
    bool InBackground() const { return inBackground_.load(); }
    bool Initialised() const { return initialised_; }
    int CaptureRate() const { return captureRate_; }
    int CaptureChannels() const { return captureChannels_; }
    int RenderRate() const { return renderRate_; }
    int RenderChannels() const { return renderChannels_; }
    int RenderTargetLevel() const { return renderTargetLevel_; }
    int NativeDeviceUsers() const { return nativeUsers_; }
    bool PresetEqOff() const { return presetEqOff_; }
    const DirectionState& CaptureState() const { return captureState_; }
    const DirectionState& RenderState() const { return renderState_; }
    bool DummyRenderRunning() const { return dummyRenderRunning_.load(); }
    void SetMicrophonePermission(bool granted) { micPermission_ = granted; }
    int Route() const { return route_; }
    uint32_t RenderLoopCount() const { return renderTrace_[0]; }

private:
    // Modes and life cycle.
    int AdjustMode(int route, int mode, int* wantedChannels);
    bool UpdateMode(int route);
    void ApplyWorkMode();
    int Restart();
    void StopCaptureSide(bool uninitNative = true);
    void ReleaseKeptStreams();
    void StopRenderSide(bool uninitNative, bool keepQueue = false);
    int InitNativeDevRnd();
    int InitNativeDevCap();
    COHAudioDev* GetNativeDevice();
    void TakeUse(COHAudioDev** use);
    void ReleaseUse(COHAudioDev** use);
    void InitJsHelper();
    void UninitJsHelper();

    // Capture path.
    int StartCap();
    int StartNativeDevCap();
    void ReportCaptureError();
    void DrainReference();
    void SendCaptureFormat();
    int SendCaptureFrame(const uint8_t* pcm, int length, int64_t pts);
    int DummyCapLoop();
    int StartDummyCap();
    int StopDummyCap();

    // Render path.
    int StartRnd();
    int StartNativeDevRnd();
    int RenderLoop();
    int DummyRndLoop();
    int StartDummyRnd();
    int StopDummyRnd();
    void StopRenderLoop();
    // Resets the loopback and turns it on (pre-filled to its target latency) or off.
    void SwitchLoopback(bool on);
    // Off for a route change or a restart; the next pull turns it on again while requested.
    void LoopbackOff();

    int NoOp() { return 0; }
    int OnCaptureStateChanged(int native, int module);
    int OnRenderStateChanged(int native, int module);
    int OnAppState(uint8_t state);

    // Routes, interruptions and monitors.
    int Resume(int reason);
    int RestartRender();
    int OnAppStateEvent(bool background);
    int OnCallState(int value);
    int OnNotify(int event);
    int SendStateEvent(bool capture, int code, int64_t value);
    int MonitorCapture(FpsStats* out, bool onProxyThread);
    int CaptureTraceTick();
    int RenderTraceTick();
    int64_t NowMs() const { return clock_(); }

    Delegate<> renderTick_;
    FramePool referenceQueue_;
    CommandRingThread capThread_;
    CommandRingThread rndThread_;
    struct HelperRecord {
        bool initialised = false;
        JsHelper helper;
        int streamType = 1;
        int audioSource = 0;
        void* routingManager = nullptr;
        int candidateRates[4] = {48000, 32000, 16000, 8000};
    } helper_;
    // Written by the capture path on the platform's thread, read by control operations.
    Relaxed<int> captureRate_{16000};
    Relaxed<int> captureChannels_{1};
    int renderRate_ = 16000;
    int renderChannels_ = 2;
    int wantedCaptureChannels_ = 1;
    int renderInputRate_ = 16000;
    int renderInputChannels_ = 1;
    int renderInputSamples_ = 160;
    PcmResampler renderInputResampler_ = {};
    PcmResampler referenceResampler_ = {};
    PcmResampler captureResampler_ = {};
    CaptureReframer reframer_;
    int reframerSamples_ = 0;
    DirectionState captureState_;
    DirectionState renderState_;
    int workMode_ = -1;
    int configMode_ = -1;
    int captureErrorCount_ = 0;
    int renderErrorCount_ = 0;
    std::atomic<bool> started_{false};
    bool initialised_ = false;
    std::atomic<int> workingStatus_{kWorkingActive};
    COHAudioDev* native_ = nullptr;
    COHAudioDev* captureUse_ = nullptr;
    COHAudioDev* renderUse_ = nullptr;
    int nativeUsers_ = 0;
    int streamType_ = 1;
    int audioSource_ = 0;
    int deviceType_ = 0;
    FramePool renderQueue_;
    std::atomic<int> renderTargetLevel_{0};
    int adjustCounter_ = 0;
    std::atomic<bool> renderRunning_{false};
    sem_t renderTickSem_;
    std::atomic<bool> loopbackRequested_{false};
    CAudioLoopback loopback_{30, 0, 80, true};  // in-ear monitor; off until requested
    int pullCount_ = 0;
    int captureRateStartIndex_ = 1;
    std::atomic<bool> dummyCapRunning_{false};
    std::atomic<bool> dummyRenderRunning_{false};
    sem_t dummyCapWake_;
    int64_t captureStartTimeMs_ = 0;
    std::atomic<bool> inBackground_{false};
    bool micPermission_ = true;
    int renderUsageClass_ = 0;
    std::atomic<int> route_{0};  // written on the proxy thread, read by the stream threads too
    AppStateService* appState_ = nullptr;
    bool presetEqOff_ = false;
    CapturePresetEq presetEq_;
    // Counted on the media threads, read by the trace log.
    Relaxed<uint32_t> captureTrace_[5] = {};
    Relaxed<uint32_t> renderTrace_[4] = {};
    Relaxed<uint32_t> slesTrace_[4] = {};
    uint32_t captureFrameCount_ = 0;
    std::atomic<uint32_t> renderPullCount_{0};
    std::atomic<uint64_t> renderBlocksPlayed_{0};
    // Rate statistics and the stall check.
    std::atomic<int64_t> lastCaptureFrameMs_{0};
    std::atomic<int> captureStatCount_{0};
    Relaxed<int> renderTickCount_{0};
    bool stallReported_ = false;
    MsClock clock_ = &MonotonicMs;
    std::mutex monitorMutex_;
    int captureStatLast_ = 0;
    int64_t captureStatTime_ = 0;
    FpsStats captureStats_;
    uint32_t renderStatLast_ = 0;
    int64_t renderStatTime_ = 0;
    FpsStats renderStats_;
    // Routes, calls, background and state events.
    int callState_ = -1;
    std::atomic<int> renderVolume_{-2};
    std::atomic<float> appVolume_{0.0f};
    std::atomic<bool> backgroundMute_{false};
    int64_t backgroundSinceMs_ = 0;
    uint32_t backgroundPulls_ = 0;
    std::atomic<int> pendingInitialRoute_{-1};
    std::atomic<int> lastCaptureEvent_{-1};
    std::atomic<int> lastRenderEvent_{-1};
    std::atomic<int64_t> lastRenderEventValue_{0};
    // Capture-thread buffers: conversion output and the dummy's silence.
    int16_t convertBuffer_[640] = {};    // 1280 bytes
    int16_t referenceBuffer_[960] = {};  // 1920 bytes
    uint8_t silence_[1920] = {};
    CDataBufferImpl captureFrame_;
    CDataBufferImpl referenceFrame_;
};

}  // namespace VAV
