// The device's capture side: opens and starts the microphone stream, turns its frames into
// exact 10 ms frames (converted above 32000 Hz, to the wanted channel count, or from a rate the
// speech processing cannot run at), stamps them by the capture clock, equalises them in RECORD
// mode and hands them to output port 0, after the render reference queued since the last frame
// has gone out on port 1. While no microphone stream runs, a dummy loop on "cap_thread" may
// stand in with 10 ms frames of silence.
//
// In: frames from the platform's capture thread (OnFrame), the played blocks the render side
// queues (ReferenceQueue). Out: the capture and reference ports, microphone errors, and
// `onNativeStart` when a stream start begins (the monitors restart their count).
// Threads: Start/Stop on the proxy thread; OnFrame on the platform's capture thread; the dummy
// loop on "cap_thread". The state rules run under the direction state's lock.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "ave/engine/device/capture_preset_eq.h"
#include "ave/engine/device/capture_reframer.h"
#include "ave/engine/device/device.h"
#include "ave/engine/device/direction_state.h"
#include "ave/framework/command_ring_thread.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/frame_pool.h"
#include "ave/framework/pcm/pcm_resampler.h"
#include "ave/framework/relaxed_atomic.h"

namespace VAV {

class DeviceHelper;
class DeviceRoutes;
class NativeDeviceUses;
struct DeviceStatus;

class DeviceCaptureSide {
public:
    DeviceCaptureSide(const DeviceSettings& settings, const DeviceStatus& status, const DeviceRoutes& routes,
                      DeviceHelper& helper, NativeDeviceUses& native);
    ~DeviceCaptureSide();
    DeviceCaptureSide(const DeviceCaptureSide&) = delete;
    DeviceCaptureSide& operator=(const DeviceCaptureSide&) = delete;

    // Life cycle (proxy thread).
    void Init(const std::string& profile);  // the rate profile, the reference queue, "cap_thread"
    void StopThread() { thread_.Stop(); }
    void DestroyThread() { thread_.Destroy(); }
    int InitNative(int audioSource, int deviceType);
    int Start();
    void Stop(bool uninitNative = true);
    void Release();  // lets the native device go
    void UseWantedChannels(int channels) { channels_ = channels; }

    // Media (the platform's capture thread).
    int OnFrame(const uint8_t* data, int bytes);

    DirectionState& State() { return state_; }
    const DirectionState& State() const { return state_; }
    FramePool& ReferenceQueue() { return referenceQueue_; }
    Delegate<> onNativeStart;

    int Rate() const { return rate_; }
    int Channels() const { return channels_; }
    bool PresetEqOff() const { return presetEqOff_; }
    bool MicPermission() const { return micPermission_; }
    void SetMicPermission(bool granted) { micPermission_ = granted; }
    void CountError() { ++errorCount_; }
    // Monitoring: frames counted since the start, when the start began, when the last frame came.
    int StatCount() const { return statCount_.load(); }
    int64_t StartTimeMs() const { return startTimeMs_; }
    int64_t LastFrameMs() const { return lastFrameMs_.load(); }
    uint32_t Trace(int i) const { return trace_[i].load(); }

private:
    int StartNative();
    void ReportError();
    void DrainReference();
    void SendFormat();
    int SendFrame(const uint8_t* pcm, int length, int64_t pts);
    int DummyLoop();
    int StartDummy();
    int StopDummy();
    int NoOp() { return 0; }

    const DeviceSettings& settings_;
    const DeviceStatus& status_;
    const DeviceRoutes& routes_;
    DeviceHelper& helper_;
    NativeDeviceUses& native_;

    CommandRingThread thread_;
    DirectionState state_;
    FramePool referenceQueue_;
    // Written by the capture path on the platform's thread, read by control operations.
    Relaxed<int> rate_{16000};
    Relaxed<int> channels_{1};
    PcmResampler resampler_ = {};
    PcmResampler referenceResampler_ = {};
    CaptureReframer reframer_;
    int reframerSamples_ = 0;
    int rateStartIndex_ = 1;
    int errorCount_ = 0;
    bool micPermission_ = true;
    bool formatPending_ = true;
    bool presetEqOff_ = false;
    CapturePresetEq presetEq_;
    std::atomic<bool> dummyRunning_{false};
    sem_t dummyWake_;
    // Counted on the media threads, read by the monitors and the trace log.
    Relaxed<uint32_t> trace_[5] = {};
    uint32_t frameCount_ = 0;
    int64_t startTimeMs_ = 0;
    std::atomic<int64_t> lastFrameMs_{0};
    std::atomic<int> statCount_{0};
    // Capture-thread buffers: conversion output and the dummy's silence.
    static constexpr int kMaxWideFrames = 1920;    // 10 ms at the highest rate
    int16_t convertBuffer_[640] = {};              // 1280 bytes
    int16_t wideBuffer_[2 * kMaxWideFrames] = {};  // the first two channels of a wider microphone
    int16_t referenceBuffer_[960] = {};            // 1920 bytes
    uint8_t silence_[1920] = {};
    CDataBufferImpl frame_;
    CDataBufferImpl referenceFrame_;
};

}  // namespace VAV
