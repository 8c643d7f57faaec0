// The first stage of the capture chain: a 50 Hz second-order Butterworth high-pass on the planar
// frame, one state per channel. Capture thread only.
#pragma once

#include <cstdint>

#include "ave/engine/capture/capture_stage.h"

namespace VAV {

class PrepHighPass : public CaptureStage {
public:
    const char* Name() const override { return "high-pass"; }
    // A new capture format (or the module's set-up) starts the filter again.
    void Configure(const CaptureFormat& format) override
    {
        if (format.scope != CaptureFormat::kEffects) Reset(format.rate);
    }
    bool Process(CaptureFrame& frame) override
    {
        Process(frame.planar, frame.samples, frame.channels);
        return true;
    }
    // Switched by "prep_high_pass_filter" (on by default).
    void SetEnabled(bool on) { highPassOn_ = on; }
    bool Enabled() const { return highPassOn_; }
    // Clears the state and picks the coefficients for `rate`; at a rate without them the filter
    // passes frames through.
    void Reset(int rate);
    // `channels` planes of n samples, one after another, filtered in place.
    void Process(int16_t* planar, int n, int channels);

private:
    void ProcessPlane(int16_t* plane, int n, int channel);

    // x1, x2, y1, y2 per channel.
    float hpState_[2][4] = {};
    const float* hpCoef_ = nullptr;  // {g, a1, a2}
    bool highPassOn_ = true;
};

}  // namespace VAV
