// Sibilance control on planar 16-bit PCM: the signal is split at a cut-off into a low and a
// high band, the high band is compressed above a threshold, the bands are added back. Mode 0:
// cascaded biquad crossover and a feed-forward compressor; mode 1: one-pole split with an
// envelope limiter. Disabled by default: it then only keeps itself initialised for the
// stream's rate and channel count and copies src to dst when they differ. As a stage of the
// capture chain it runs on the planar frame after the equaliser.
#pragma once

#include <cstdint>

#include "ave/engine/capture/capture_stage.h"

namespace VAV {

class DeEsser : public CaptureStage {
public:
    const char* Name() const override { return "de-esser"; }
    void Configure(const CaptureFormat& /*format*/) override { Init(); }
    bool Process(CaptureFrame& frame) override
    {
        Process(frame.work, frame.work, frame.rate, frame.channels, frame.samples);
        return true;
    }
    static constexpr int kMaxChannels = 2;

    int Init();
    // n samples per channel (at most 960 in mode 0, 480 in mode 1); src may equal dst.
    int Process(const int16_t* src, int16_t* dst, int rate, int channels, int n);

    // Settings; each change re-initialises at the next frame.
    void SetEnable(bool on) { enable_ = on; }
    void SetMode(int mode);
    void SetThreshold(float db);
    void SetCutoff(int hz);

    bool Initialised() const { return initialised_; }
    float ThresholdDb() const { return thresholdDb_; }  // after clamping (mode 0)

private:
    struct Biquad {
        float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    };
    struct Section {
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        float Run(const Biquad& q, float x);
    };
    struct Crossover {
        Biquad low, high;
        Section lowState[2], highState[2];
        int32_t rate = 0;
        int32_t cutoff = 0;
    };
    struct Compressor {
        float threshold = 0.0f;  // parameters in 0..1
        float attack = 0.005f;
        float release = 0.0f;
        float ratio = 0.13793103f;
        float knee = 0.95f;
        float makeup = 0.375f;
        float mix = 1.0f;
        bool linked = false;
        bool apply = true;
        float attackCoef = 0, releaseCoef = 0, thresholdDb = 0, thresholdLin = 0, ratioValue = 0,
              makeupLin = 0;
        float envelope[2] = {0, 0};
    };
    struct BandLimiter {
        float c0 = 0, c1 = 0, x = 0.1f, thresholdLin = 0, attack = 0.01f, release = 0.962f, smoothing = 0,
              highGain = 0;
        float u[2] = {0, 0}, l[2] = {0, 0}, w[2] = {0, 0};
    };

    void Compress(float* const* high, int channels, int n);
    void Limit(int16_t* dst, int channels, int n);

    int32_t rate_ = -1;
    int32_t channels_ = -1;
    float thresh_ = -27.0f;
    int32_t freqCutoff_ = 4000;
    bool enable_ = false;
    bool configChanged_ = false;
    bool initialised_ = false;
    Crossover crossover_[kMaxChannels];
    Compressor compressor_;
    BandLimiter limiter_;
    int32_t mode_ = 0;
    float thresholdDb_ = -27.0f;
};

}  // namespace VAV
