// Growable float frame FIFO; see the header for the contract.
#include "ave/dsp/effects/fifo_sample_buffer.h"

#include <cstdlib>
#include <cstring>

#include "ave/framework/ave_log.h"

namespace VAV {

FIFOSampleBuffer::FIFOSampleBuffer(int numChannels) : channels(static_cast<uint32_t>(numChannels))
{
    ensureCapacity(32);
}

FIFOSampleBuffer::~FIFOSampleBuffer()
{
    std::free(bufferUnaligned);
    bufferUnaligned = nullptr;
    buffer = nullptr;
}

uint32_t FIFOSampleBuffer::capacityFrames() const
{
    const uint32_t frameBytes = channels * 4u;
    return frameBytes == 0 ? 0 : sizeInBytes / frameBytes;
}

float* FIFOSampleBuffer::ptrBegin()
{
    return buffer + bufferPos * channels;
}

float* FIFOSampleBuffer::ptrEnd(uint32_t slack)
{
    ensureCapacity(samplesInBuffer + slack);
    return buffer + samplesInBuffer * channels;
}

void FIFOSampleBuffer::putSamples(const float* samples, uint32_t n)
{
    if (n == 0) {
        return;
    }
    std::memcpy(ptrEnd(n), samples, sizeof(float) * n * channels);
    samplesInBuffer += n;
}

void FIFOSampleBuffer::putSamples(uint32_t n)
{
    ensureCapacity(samplesInBuffer + n);
    samplesInBuffer += n;
}

uint32_t FIFOSampleBuffer::receiveSamples(float* out, uint32_t maxSamples)
{
    const uint32_t num = maxSamples < samplesInBuffer ? maxSamples : samplesInBuffer;
    if (num > 0) {
        std::memcpy(out, ptrBegin(), sizeof(float) * num * channels);
    }
    return receiveSamples(num);
}

uint32_t FIFOSampleBuffer::receiveSamples(uint32_t maxSamples)
{
    if (maxSamples < samplesInBuffer) {
        samplesInBuffer -= maxSamples;
        bufferPos += maxSamples;
        return maxSamples;
    }
    const uint32_t was = samplesInBuffer;
    samplesInBuffer = 0;  // bufferPos stays; the next ensureCapacity rewinds
    return was;
}

void FIFOSampleBuffer::clear()
{
    samplesInBuffer = 0;
    bufferPos = 0;
}

uint32_t FIFOSampleBuffer::adjustAmountOfSamples(uint32_t n)
{
    if (n < samplesInBuffer) {
        samplesInBuffer = n;
    }
    return samplesInBuffer;
}

void FIFOSampleBuffer::setChannels(int n)
{
    if (n != 1 && n != 2) {
        AveLogLevel(kAveLogError, "[ERROR] VoiceChanger: Error: Illegal number of channels\n");
        return;
    }
    samplesInBuffer = samplesInBuffer * channels / static_cast<uint32_t>(n);
    channels = static_cast<uint32_t>(n);
}

void FIFOSampleBuffer::ensureCapacity(uint32_t frames)
{
    if (frames > capacityFrames()) {
        sizeInBytes = (frames * channels * 4u + 4095u) & ~4095u;
        float* raw = static_cast<float*>(std::malloc(sizeInBytes + 16u));
        if (raw == nullptr) {
            std::abort();
        }
        float* aligned =
            reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(raw) + 15u) & ~static_cast<uintptr_t>(15u));
        if (samplesInBuffer > 0) {
            std::memcpy(aligned, ptrBegin(), sizeof(float) * samplesInBuffer * channels);
        }
        std::free(bufferUnaligned);
        bufferUnaligned = raw;
        buffer = aligned;
        bufferPos = 0;
    } else {
        rewind();
    }
}

void FIFOSampleBuffer::rewind()
{
    if (buffer != nullptr && bufferPos != 0) {
        std::memmove(buffer, ptrBegin(), sizeof(float) * samplesInBuffer * channels);
        bufferPos = 0;
    }
}

}  // namespace VAV
