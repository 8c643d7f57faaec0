// Anti-alias filter design and evaluation; see the header for the contract.
#include "ave/dsp/effects/aa_filter.h"

#include <cmath>
#include <vector>

namespace VAV {

AAFilter::AAFilter(uint32_t taps) : pFIR(VC_FIRFilter::newInstance()), cutoffFreq(0.5), length(taps)
{
    calculateCoeffs();
}

AAFilter::~AAFilter() = default;

void AAFilter::setCutoffFreq(double newCutoffFreq)
{
    cutoffFreq = newCutoffFreq;
    calculateCoeffs();
}

void AAFilter::calculateCoeffs()
{
    // The cutoff is a fraction of the sample rate: the constructor's 0.5 gives wc = pi, so the
    // sinc is practically zero at every tap but the centre.
    const double wc = 2.0 * M_PI * cutoffFreq;
    const double step = 2.0 * M_PI / length;
    std::vector<double> work(length);
    double sum = 0;
    for (uint32_t i = 0; i < length; ++i) {
        // Cast before subtracting, or the unsigned difference would wrap for taps left of the
        // centre; 32 taps give c from -16 to 15.
        const double c = static_cast<double>(static_cast<int>(i) - static_cast<int>(length / 2));
        const double t = c * wc;
        // The limit of sin(t)/t, avoiding 0/0 at the centre tap.
        const double h = t == 0.0 ? 1.0 : std::sin(t) / t;
        const double w = 0.54 + 0.46 * std::cos(step * c);
        work[i] = w * h;
        sum += work[i];
    }
    // Makes the taps sum to 16384, which is 2^14 and pairs with the 14 given to setCoefficients.
    const double scale = 16384.0 / sum;
    std::vector<float> coeffs(length);
    for (uint32_t i = 0; i < length; ++i) {
        const double v = work[i] * scale;
        // The half is added but the value keeps its fraction.
        coeffs[i] = static_cast<float>(v >= 0 ? v + 0.5 : v - 0.5);
    }
    pFIR->setCoefficients(coeffs.data(), length, 14);
}

uint32_t AAFilter::evaluate(FIFOSampleBuffer& dest, FIFOSampleBuffer& src) const
{
    const uint32_t n = src.numSamples();
    const uint32_t ch = src.getChannels();
    float* out = dest.ptrEnd(n);
    const uint32_t produced = pFIR->evaluate(out, src.ptrBegin(), n, ch);
    // Only what was produced is consumed, so leftover input stays in src for the next call.
    src.receiveSamples(produced);
    dest.putSamples(produced);
    return produced;
}

}  // namespace VAV
