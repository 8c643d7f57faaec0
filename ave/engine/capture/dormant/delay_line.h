// Multi-tap feed-forward echo on planar 16-bit PCM: the output is a dry part plus up to seven
// delayed copies of the input, each with its own gain. Settings are staged and take effect at
// the next frame. Off (copy-through) until enabled with at least one tap; the two rings of
// 240000 samples (5 s at 48 kHz) are allocated once with the object. As a stage of the capture
// chain it runs on the planar frame before pitch correction, and joins the chain when first
// reached for (the module makes it then).
#pragma once

#include <cstdint>
#include <vector>

#include "ave/engine/capture/capture_stage.h"

namespace VAV {

class DelayLine : public CaptureStage {
public:
    static constexpr int kMaxTaps = 7;
    static constexpr int kRingSamples = 240000;

    DelayLine();

    const char* Name() const override { return "delay-line"; }
    void Configure(const CaptureFormat& format) override { Reinit(format.rate); }
    bool Process(CaptureFrame& frame) override
    {
        Process(frame.work, frame.total, frame.work, frame.channels);
        return true;
    }
    int LatencyMs() const override { return latency_; }

    // Staged; applied by the next Process. Delays in ms, at most kMaxTaps taps.
    void SetTaps(int count, const int32_t* delayMs, const float* gains, float dryGain, float outputGain);
    void SetEnable(bool on);
    // A new rate is staged; both rings are cleared.
    void Reinit(int rate);

    // total samples over all channels, planar; in and out may be the same. 0 when the echo ran,
    // -1 when the frame was copied through (off, channels outside 1..2, not cleared, no taps).
    int Process(const int16_t* in, int total, int16_t* out, int channels);
    int Latency() const { return latency_; }
    bool Enabled() const { return enabled_; }

private:
    int32_t currentRate_ = 32000;
    int32_t pendingRate_ = 32000;
    std::vector<float> ring_[2];
    int32_t writePos_[2] = {0, 0};
    int32_t tapCount_ = 0;
    float dryGain_ = 1.0f;
    float outputGain_ = 1.0f;
    int32_t tapMs_[kMaxTaps] = {};
    float tapGain_[kMaxTaps] = {};
    int32_t tapSamples_[kMaxTaps] = {};
    int32_t ringLength_ = 0;
    int32_t latency_ = 0;
    bool paramsChanged_ = false;
    bool cleared_ = false;
    int32_t pendingTapCount_ = 0;
    float pendingDry_ = 1.0f;
    float pendingOutput_ = 1.0f;
    int32_t pendingMs_[kMaxTaps] = {};
    float pendingGain_[kMaxTaps] = {};
    bool enableRequested_ = false;
    bool enabled_ = false;
};

}  // namespace VAV
