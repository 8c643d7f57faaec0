// The device's monitors: the capture and render rate monitors (frames per second over at least
// 400 ms), the capture stall check (microphone -4 once per capture start when no frame came for
// kCaptureStallMs while recording), the render stall check (speaker -4 once per render start
// when no pull came for kRenderStallMs while only playing), the background mute (a muted app in
// the background reports its capture stopped), the permission re-check of a failed capture, and
// the "DeviceTrace" logs.
//
// In: the sides' counters and states. Out: findings relayed to the proxy thread (device event
// kDeviceEventNotify) or handled there (OnNotify), microphone errors, the trace timers.
// Threads: CheckCaptureFps/CheckRenderFps on the engine's statistics thread; the rest on the
// proxy thread; the statistics under one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ave/engine/device/device.h"

namespace VAV {

class DeviceCaptureSide;
class DeviceHelper;
class DeviceRenderSide;
class DeviceStateEvents;
class IDeviceControl;
struct DeviceStatus;

// A capture that delivers nothing for this long while recording reports microphone -4.
constexpr int kCaptureStallMs = 4000;
// A speaker that pulls nothing for this long while only playing reports speaker -4.
constexpr int kRenderStallMs = 4000;

class DeviceMonitors {
public:
    struct Parts {
        const DeviceSettings& settings;
        const DeviceStatus& status;
        DeviceCaptureSide& capture;
        const DeviceRenderSide& render;
        DeviceStateEvents& events;
        DeviceHelper& helper;
        IDeviceControl& control;
        EngineTimer& captureTraceTimer;
        EngineTimer& renderTraceTimer;
    };
    explicit DeviceMonitors(const Parts& parts) : p_(parts) {}

    // A capture start begins: the count and the stall check start over.
    int OnCaptureStarted();
    int CheckCaptureFps(FpsStats* out);
    int CheckRenderFps(FpsStats* out);
    // The proxy's periodic stall check; 1 when it reported a stall just now.
    int CheckCaptureStall();
    // A render start begins: the render stall check starts over.
    int OnRenderStarted();
    // The proxy's periodic check of the speaker; 1 when it reported a stall just now.
    int CheckRenderStall();
    // A rate monitor's finding, on the proxy thread.
    int OnNotify(int event);
    void SetAppVolume(float volume) { appVolume_.store(volume); }

    int LogDeviceTrace(int which);
    int CaptureTraceTick();
    int RenderTraceTick();

private:
    int MonitorCapture(FpsStats* out, bool onProxyThread);
    void UpdateBackgroundMute();
    void OnCaptureStalled(int64_t now, int64_t sinceStart);

    Parts p_;
    bool stallReported_ = false;
    bool renderStallReported_ = false;
    std::atomic<float> appVolume_{0.0f};
    std::mutex mutex_;
    int captureStatLast_ = 0;
    int64_t captureStatTime_ = 0;
    FpsStats captureStats_;
    uint32_t renderStatLast_ = 0;
    int64_t renderStatTime_ = 0;
    FpsStats renderStats_;
};

}  // namespace VAV
