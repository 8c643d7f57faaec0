// The native audio device as the audio device drives it: one renderer and one capturer of the
// platform, set up for the device's work mode. COHAudioDev is the one implementation.
#pragma once

namespace VAV {

class CNativeAudioDevice {
public:
    virtual ~CNativeAudioDevice() = default;

    virtual int InitRender(int channels, int sampleRate) = 0;
    virtual int UninitRender() = 0;
    virtual int StartRender() = 0;
    virtual int StopRender() = 0;
    virtual int SetRenderUsage(int streamType) = 0;
    virtual int SetCaptureSource(int source) = 0;
    virtual int InitCapture(int channels, int sampleRate) = 0;
    virtual int UninitCapture() = 0;
    virtual int StartCapture() = 0;
    virtual int StopCapture() = 0;
    // Only a voice-communication renderer has a choice of output.
    virtual int SetDefaultOutputDevice(bool /*speaker*/) { return 0; }
    virtual void SetOutputDeviceLock(int /*lock*/) {}

protected:
    CNativeAudioDevice() = default;
    CNativeAudioDevice(const CNativeAudioDevice&) = delete;
    CNativeAudioDevice& operator=(const CNativeAudioDevice&) = delete;
};

}  // namespace VAV
