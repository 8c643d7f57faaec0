// Sample pipes of the voice changer: every stage takes interleaved float frames and hands them on.
// A "sample" here is one frame (one value per channel); all counts are frame counts.
// FIFOProcessor forwards the reading side to the pipe that holds its results.
#pragma once

#include <cstdint>

namespace VAV {

class FIFOSamplePipe {
public:
    virtual ~FIFOSamplePipe() = default;
    virtual float* ptrBegin() = 0;
    virtual void putSamples(const float* samples, uint32_t n) = 0;
    virtual uint32_t receiveSamples(float* out, uint32_t maxSamples) = 0;
    virtual uint32_t receiveSamples(uint32_t maxSamples) = 0;
    virtual uint32_t numSamples() const = 0;
    virtual int isEmpty() const = 0;
    virtual void clear() = 0;
    virtual uint32_t adjustAmountOfSamples(uint32_t n) = 0;
};

class FIFOProcessor : public FIFOSamplePipe {
public:
    float* ptrBegin() override { return output->ptrBegin(); }
    uint32_t receiveSamples(float* out, uint32_t maxSamples) override
    {
        return output->receiveSamples(out, maxSamples);
    }
    uint32_t receiveSamples(uint32_t maxSamples) override { return output->receiveSamples(maxSamples); }
    uint32_t numSamples() const override { return output->numSamples(); }
    int isEmpty() const override { return output->isEmpty(); }
    uint32_t adjustAmountOfSamples(uint32_t n) override { return output->adjustAmountOfSamples(n); }

protected:
    explicit FIFOProcessor(FIFOSamplePipe* out = nullptr) : output(out) {}
    void setOutPipe(FIFOSamplePipe* out) { output = out; }

    FIFOSamplePipe* output;  // not owned: a buffer member of the concrete processor
};

}  // namespace VAV
