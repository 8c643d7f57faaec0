// Rate transposer: resamples the voice changer's float stream by interpolation, so pitch and
// duration change together. Settings may come from any thread; they are stored under the mutex
// and applied at the next putSamples. Rates outside 1/16..16 (and non-finite ones) and channel
// counts other than 1 and 2 are refused with a log line and change nothing. The anti-alias
// filter exists but stays switched off.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ave/dsp/effects/aa_filter.h"
#include "ave/dsp/effects/fifo_sample_buffer.h"
#include "ave/dsp/effects/interpolators.h"

namespace VAV {

class RateTransposer : public FIFOProcessor {
public:
    RateTransposer();
    // Takes an interpolator of the given kind (0 linear, 1 cubic, 2 Shannon) in place of the cubic one.
    explicit RateTransposer(int interpolation);
    ~RateTransposer() override;
    RateTransposer(const RateTransposer&) = delete;
    RateTransposer& operator=(const RateTransposer&) = delete;

    void putSamples(const float* samples, uint32_t n) override;
    int isEmpty() const override;
    void clear() override;
    virtual void setRate(double newRate);

    int SetInit(int on);
    void SetSampleRateAndChannels(int sr, int ch);
    void SetDynShift(bool on);

    const TransposerBase& transposer() const { return *pTransposer; }
    uint32_t inputFrames() const { return inputBuffer.numSamples(); }

private:
    std::recursive_mutex mutex;
    double pendingRate = 1.0;
    int32_t channels = 1;
    bool dynShift = false;
    int32_t sampleRate = 0;
    std::atomic<bool> changed{false};
    bool init = false;
    std::unique_ptr<AAFilter> pAAFilter;
    std::unique_ptr<TransposerBase> pTransposer;
    FIFOSampleBuffer inputBuffer{1};
    FIFOSampleBuffer midBuffer{1};
    FIFOSampleBuffer outputBuffer{1};
    bool bUseAAFilter = false;
};

}  // namespace VAV
