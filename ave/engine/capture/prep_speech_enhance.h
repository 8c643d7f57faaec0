// The speech-enhancement stage of the capture chain: one owned instance (echo canceller, delay
// estimator, noise suppressor) shared by the capture side, which processes the near end, and the
// render side, which feeds the far end; a lock keeps them apart. The instance exists from the
// module's set-up to its tear-down; without it the stage passes frames through.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "ave/dsp/speech/speech_enhance.h"
#include "ave/framework/handle_owner.h"

namespace VAV {

class PrepSpeechEnhance {
public:
    struct Settings {
        int deviceLatency = -1;
        int rate = 16000;
        int channels = 1;
        int aecMode = 0;
        int nsMode = 1;
        int routeFlag = 1;
        int routeAdaptive = 0;
    };
    // What one frame runs through.
    struct Switches {
        int aec = 1;
        int ns = 1;
        int delayEstimation = 1;
        int echoShape = 0;
    };

    // Replaces the instance with a new one; false (and no instance) when it cannot be made.
    bool Create(int delayEstimatorType, int32_t* error);
    void Destroy();
    // Capture thread: whether an instance exists.
    bool Exists() const { return se_ != nullptr; }
    void Configure(const Settings& settings);
    // Clears the instance's state and gives it the modes and route again.
    void Reset(const Settings& settings);
    void SetNsMode(int mode);
    void SetAecMode(int mode);
    void SetDeviceLatency(int ms);

    // Planar frame in (n per channel), planar result in `out` with its length and channels. A
    // frame the instance refuses, or any frame without an instance, goes out unchanged. 0, or
    // the instance's error.
    int Process(const int16_t* in, int n, int channels, int16_t* out, int32_t* outN, int32_t* outChannels,
                const Switches& switches);
    // The echo delay (ms) of a channel; -1 when unknown.
    int Delay(int channel);
    // Render side: one far-end frame (interleaved, n per channel) with the render level.
    void FarEnd(const int16_t* pcm, int n, int channels, float renderLevel);
    int FarEndFrames() const { return farEndFrames_.load(std::memory_order_relaxed); }

private:
    void Apply(const Settings& settings);

    HandleOwner<SpeechEnhance, SpeechEnhance_Free> se_;  // empty until Create, and after a failed creation
    std::mutex seLock_;  // far end (render side) and processing (capture side)
    std::atomic<int> farEndFrames_{0};
};

}  // namespace VAV
