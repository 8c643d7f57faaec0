// The one OHAudio device both directions share, and each direction's use of it. A use is a
// per-direction pointer: taking a use that is held, or releasing one that is not, changes
// nothing, so the count never leaks or goes negative. The device goes when the last use does.
//
// Threads: taken and released on the proxy thread; the stream threads read a direction's use
// while its stream runs (the proxy stops the stream before it releases the use).
#pragma once

#include <memory>

#include "ave/engine/device/oh_audio_dev.h"

namespace VAV {

class CAudioLoopback;

class NativeDeviceUses {
public:
    // What a new device is built with: the media and event callbacks and the in-ear monitor.
    struct Links {
        COHAudioDev::RenderPullDelegate pull;
        COHAudioDev::RenderHandedOnDelegate handedOn;
        COHAudioDev::CaptureDelegate capture;
        COHAudioDev::NativeEventDelegate event;
        COHAudioDev::NativeErrorDelegate error;
        CAudioLoopback* loopback = nullptr;
        bool loopbackAfterPrep = false;
    };

    NativeDeviceUses() = default;
    ~NativeDeviceUses();
    NativeDeviceUses(const NativeDeviceUses&) = delete;
    NativeDeviceUses& operator=(const NativeDeviceUses&) = delete;

    void SetLinks(const Links& links) { links_ = links; }
    // The device (built on first use), with its output device lock set; null when it cannot be made.
    COHAudioDev* Get(int deviceType);
    // The device, or null while no use holds it.
    COHAudioDev* Device() const { return native_.get(); }

    COHAudioDev* Capture() const { return captureUse_; }
    COHAudioDev* Render() const { return renderUse_; }
    void TakeCapture() { Take(&captureUse_); }
    void TakeRender() { Take(&renderUse_); }
    void ReleaseCapture() { Release(&captureUse_); }
    void ReleaseRender() { Release(&renderUse_); }
    int Users() const { return users_; }

private:
    void Take(COHAudioDev** use);
    void Release(COHAudioDev** use);

    Links links_;
    std::unique_ptr<COHAudioDev> native_;
    COHAudioDev* captureUse_ = nullptr;
    COHAudioDev* renderUse_ = nullptr;
    int users_ = 0;
};

}  // namespace VAV
