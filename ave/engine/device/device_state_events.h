// The state events the device sends down its capture output: whether the microphone and the
// speaker run, and why not (marker, background mute, error, system or own pause). A direction's
// state is reported while the engine has it started; a change of value alone is not sent.
//
// In: the direction states' changes (their observers), the markers and the background mute.
// Out: events on output port 0. Threads: any that changes a direction state (under its lock).
#pragma once

#include <atomic>
#include <cstdint>

#include "ave/engine/device/device.h"

namespace VAV {

class DeviceCaptureSide;
struct DeviceStatus;

class DeviceStateEvents {
public:
    DeviceStateEvents(const DeviceSettings& settings, const DeviceStatus& status,
                      const DeviceCaptureSide& capture)
        : settings_(settings), status_(status), capture_(capture)
    {}

    int OnCaptureStateChanged(int native, int module);
    int OnRenderStateChanged(int native, int module);

    // Whether the direction's changes are reported at all (off while stopped or rebuilt).
    void ReportCapture(bool on) { reportCapture_ = on; }
    void ReportRender(bool on) { reportRender_ = on; }
    // The capture is reported stopped while the app is muted in the background.
    bool BackgroundMute() const { return backgroundMute_.load(); }
    void SetBackgroundMute(bool on) { backgroundMute_.store(on); }

private:
    int Send(bool capture, int code, int64_t value);

    const DeviceSettings& settings_;
    const DeviceStatus& status_;
    const DeviceCaptureSide& capture_;
    bool reportCapture_ = true;
    bool reportRender_ = true;
    std::atomic<bool> backgroundMute_{false};
    std::atomic<int> lastCaptureEvent_{-1};
    std::atomic<int> lastRenderEvent_{-1};
    std::atomic<int64_t> lastRenderEventValue_{0};
};

}  // namespace VAV
