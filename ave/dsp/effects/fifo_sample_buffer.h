// Growable FIFO of interleaved float frames (1 or 2 channels). Storage is 16-byte aligned,
// grows in 4096-byte steps and never shrinks; reads never move data, a write compacts at most once.
#pragma once

#include "ave/dsp/effects/fifo_sample_pipe.h"

namespace VAV {

class FIFOSampleBuffer : public FIFOSamplePipe {
public:
    explicit FIFOSampleBuffer(int numChannels = 2);
    ~FIFOSampleBuffer() override;
    FIFOSampleBuffer(const FIFOSampleBuffer&) = delete;
    FIFOSampleBuffer& operator=(const FIFOSampleBuffer&) = delete;

    float* ptrBegin() override;
    void putSamples(const float* samples, uint32_t n) override;
    uint32_t receiveSamples(float* out, uint32_t maxSamples) override;
    uint32_t receiveSamples(uint32_t maxSamples) override;
    uint32_t numSamples() const override { return samplesInBuffer; }
    int isEmpty() const override { return samplesInBuffer == 0 ? 1 : 0; }
    void clear() override;
    uint32_t adjustAmountOfSamples(uint32_t n) override;
    // Counts n frames the caller already wrote through ptrEnd.
    virtual void putSamples(uint32_t n);

    // Room for `slack` more frames; returns where the next frame goes.
    float* ptrEnd(uint32_t slack);
    // 1 or 2 only; the stored count is rescaled and callers clear afterwards.
    void setChannels(int n);
    void ensureCapacity(uint32_t frames);
    void rewind();

    uint32_t getCapacityBytes() const { return sizeInBytes; }
    uint32_t getChannels() const { return channels; }
    const float* storage() const { return buffer; }

private:
    uint32_t capacityFrames() const;

    float* buffer = nullptr;
    float* bufferUnaligned = nullptr;
    uint32_t sizeInBytes = 0;
    uint32_t samplesInBuffer = 0;
    uint32_t channels = 0;
    uint32_t bufferPos = 0;
};

}  // namespace VAV
