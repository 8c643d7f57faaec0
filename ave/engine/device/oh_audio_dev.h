// The native OHAudio device "oh_audio": one renderer and one capturer over the platform's
// OHAudio C API. Whatever sizes the platform delivers or asks for, the device above sees
// exact 10 ms blocks at the granted format: captured bytes are collected and cut into 10 ms
// frames (the capture delegate), and render requests are filled by pulling 10 ms blocks (the
// render pull delegate) and keeping the remainder for the next request.
// Unless the loopback is taken after pre-processing, the in-ear monitor loopback is fed with
// every capture delivery and mixed into every pulled block here.
// Control operations run on the device proxy's thread; OnCaptureData and OnRenderRequest on
// the platform's stream threads. Each buffer is touched by one platform thread, and by control
// operations only while its stream is stopped.
//
// The platform's callbacks reach this object through a link per stream (the callbacks' user
// data). A stream the platform refuses to release is cut loose at once: its link stops passing
// callbacks on (waiting for one that is running), and the stream is kept to be released later,
// at the latest by a later device once the platform lets go, so that no callback ever reaches
// this object after it let go of the stream or was destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ave/engine/device/native_audio_device.h"
#include "ave/framework/delegate.h"
#include "ave/framework/relaxed_atomic.h"
#include "ohaudio/native_audiocapturer.h"
#include "ohaudio/native_audiorenderer.h"
#include "ohaudio/native_audiostreambuilder.h"

namespace VAV {

class CAudioLoopback;

class COHAudioDev : public CNativeAudioDevice {
public:
    using RenderPullDelegate = Delegate<uint8_t*, int*>;    // (block, bytes in and out)
    using CaptureDelegate = Delegate<const uint8_t*, int>;  // (10 ms frame, bytes)
    using NativeEventDelegate = Delegate<int, int, int>;    // (1 render / 0 capture, forced, hint)
    using NativeErrorDelegate = Delegate<int, int>;         // (1 render / 0 capture, error)
    // After each render request: the bytes of the last block pulled that the platform has not
    // taken yet (they go out with its next request).
    using RenderHandedOnDelegate = Delegate<int>;

    // OHAudio stream states.
    static constexpr int kStateInvalid = -1;
    static constexpr int kStateNew = 0;
    static constexpr int kStatePrepared = 1;
    static constexpr int kStateRunning = 2;
    static constexpr int kStateStopped = 3;
    static constexpr int kStateReleased = 4;
    static constexpr int kStatePaused = 5;

    // loopback may be null (no in-ear monitor).
    COHAudioDev(RenderPullDelegate pull, CaptureDelegate capture, NativeEventDelegate event,
                NativeErrorDelegate error, CAudioLoopback* loopback, bool loopbackAfterPrep,
                RenderHandedOnDelegate handedOn = RenderHandedOnDelegate());
    ~COHAudioDev() override;
    COHAudioDev(const COHAudioDev&) = delete;
    COHAudioDev& operator=(const COHAudioDev&) = delete;

    int InitRender(int channels, int sampleRate) override;  // always 0; see HasRenderer
    int UninitRender() override;
    int StartRender() override;  // 0, or -1 when the platform refused
    int StopRender() override;
    int SetRenderUsage(int streamType) override;
    int SetCaptureSource(int source) override;
    int InitCapture(int channels, int sampleRate) override;  // 0, -2 (not PREPARED) or the platform error
    int UninitCapture() override;
    int StartCapture() override;  // 0, or -1 (no capturer or refused)
    int StopCapture() override;
    int SetDefaultOutputDevice(bool speaker) override;  // 0, or -1 when the platform refused
    void SetOutputDeviceLock(int lock) override { outputDeviceLock_ = lock; }

    bool HasRenderer() const { return renderer_ != nullptr; }
    bool HasCapturer() const { return capturer_ != nullptr; }
    int RenderRate() const { return renderRate_; }
    int RenderChannels() const { return renderChannels_; }
    int CaptureRate() const { return captureRate_; }
    int CaptureChannels() const { return captureChannels_; }
    int RenderState() const { return renderState_; }
    int CaptureState() const { return captureState_; }
    int RenderUsage() const { return renderUsage_; }
    int CaptureSource() const { return captureSource_; }

    // Platform threads.
    void OnCaptureData(const uint8_t* data, int length);
    void OnRenderRequest(uint8_t* buffer, int length);
    void OnInterrupt(int direction, int forceType, int hint);
    void OnPlatformError(int direction, int error);

    static const char* StateName(int state);

    // What each platform callback is given as user data.
    struct StreamLink;

private:
    int CurrentRenderState();
    int CurrentCaptureState();
    void KeepBuilder(OH_AudioStreamBuilder** slot, OH_AudioStreamBuilder* builder);

    RenderPullDelegate pull_;
    RenderHandedOnDelegate handedOn_;
    CaptureDelegate capture_;
    NativeEventDelegate event_;
    NativeErrorDelegate error_;
    CAudioLoopback* loopback_ = nullptr;
    bool loopbackAfterPrep_ = false;

    int renderRate_ = 48000;
    int renderChannels_ = 2;
    int renderFrameBytes_ = 1920;
    std::vector<uint8_t> renderBuffer_;
    int renderLength_ = 0;
    int captureRate_ = 48000;
    int captureChannels_ = 1;
    int captureFrameBytes_ = 960;
    std::vector<uint8_t> captureBuffer_;
    int captureLength_ = 0;

    OH_AudioCapturer* capturer_ = nullptr;
    OH_AudioRenderer* renderer_ = nullptr;
    std::unique_ptr<StreamLink> captureLink_;
    std::unique_ptr<StreamLink> renderLink_;
    OH_AudioStreamBuilder* captureBuilder_ = nullptr;
    OH_AudioStreamBuilder* renderBuilder_ = nullptr;
    int renderUsage_ = 1;
    int captureSource_ = 0;
    int latencyMode_ = 1;
    // Read by the stream callbacks too: a stream whose stop the platform refused keeps calling.
    Relaxed<int> captureState_{kStateReleased};
    Relaxed<int> renderState_{kStateReleased};
    int outputDeviceLock_ = 0;
};

}  // namespace VAV
