// Low-pass anti-alias filter: Hamming-windowed sinc on a FIR engine. The cut-off is a fraction
// of the sampling rate (0.5 = Nyquist); the DC gain is about 1.
#pragma once

#include <cstdint>
#include <memory>

#include "ave/dsp/effects/fifo_sample_buffer.h"
#include "ave/dsp/effects/fir_filter.h"

namespace VAV {

class AAFilter {
public:
    explicit AAFilter(uint32_t taps);
    ~AAFilter();
    AAFilter(const AAFilter&) = delete;
    AAFilter& operator=(const AAFilter&) = delete;

    void setCutoffFreq(double newCutoffFreq);
    // Filters what src holds into dest; the last `length` frames stay in src as history.
    uint32_t evaluate(FIFOSampleBuffer& dest, FIFOSampleBuffer& src) const;
    uint32_t getLength() const { return pFIR->getLength(); }
    const VC_FIRFilter& engine() const { return *pFIR; }

private:
    void calculateCoeffs();

    std::unique_ptr<VC_FIRFilter> pFIR;
    double cutoffFreq;
    uint32_t length;
};

}  // namespace VAV
