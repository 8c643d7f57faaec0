// FIR engines of the voice changer: a plain float engine and a 4-lane one, FIRFilterSSE, whose
// lanes are SSE on x86, NEON on ARM and plain arrays elsewhere (ave/framework/float4.h).
// Outputs y[j] = sum_i x[j+i] * coeff[i]; `length` frames stay behind as history.
// The 4-lane stereo engine emits an even count of frames; the plain one emits numSamples - length.
#pragma once

#include <cstdint>
#include <memory>

namespace VAV {

// Bit set of x86 instruction-set extensions: 0x01 MMX, 0x08 SSE, 0x10 SSE2; 0 on other processors.
uint32_t detectCPUextensions();
// Whether the factories pick the 4-lane engines: where the probe reports SSE on x86, and always
// elsewhere, so that every processor runs the same engines.
bool useFourLaneEngines();

class VC_FIRFilter {
public:
    VC_FIRFilter() = default;
    virtual uint32_t evaluateFilterStereo(float* dest, const float* src, uint32_t numSamples) const;
    virtual uint32_t evaluateFilterMono(float* dest, const float* src, uint32_t numSamples) const;
    virtual uint32_t evaluateFilterMulti(float* dest, const float* src, uint32_t numSamples,
                                         uint32_t numChannels) const;
    virtual ~VC_FIRFilter();
    virtual void setCoefficients(const float* coeffs, uint32_t newLength, uint32_t resultDivFactor);

    VC_FIRFilter(const VC_FIRFilter&) = delete;
    VC_FIRFilter& operator=(const VC_FIRFilter&) = delete;

    uint32_t evaluate(float* dest, const float* src, uint32_t numSamples, uint32_t numChannels) const;
    uint32_t getLength() const { return length; }
    const float* coefficients() const { return filterCoeffs; }

    // The 4-lane engine where useFourLaneEngines() says so, else the plain one.
    static std::unique_ptr<VC_FIRFilter> newInstance();

protected:
    uint32_t length = 0;
    uint32_t lengthDiv8 = 0;
    uint32_t resultDivFactor = 0;
    float resultDivider = 0.0f;
    float* filterCoeffsUnaligned = nullptr;
    float* filterCoeffs = nullptr;
};

class FIRFilterSSE : public VC_FIRFilter {
public:
    FIRFilterSSE() = default;
    ~FIRFilterSSE() override;
    uint32_t evaluateFilterStereo(float* dest, const float* src, uint32_t numSamples) const override;
    uint32_t evaluateFilterMono(float* dest, const float* src, uint32_t numSamples) const override;
    void setCoefficients(const float* coeffs, uint32_t newLength, uint32_t resultDivFactor) override;

private:
    float* filterCoeffsUnalign = nullptr;
    float* filterCoeffsAlign = nullptr;  // every coefficient twice in a row
};

// 16-byte aligned allocation helper shared by the voice-changer stages; *raw receives what to free.
float* AllocAlignedFloats(uint32_t count, float** raw);

}  // namespace VAV
