// Interpolating transposers of the voice changer: linear, cubic and Shannon (8-tap Kaiser-sinc).
// `rate` is source frames consumed per output frame. transposeX writes output frames, returns
// their count and sets srcSamples to the frames consumed. The base `transpose` also runs the
// dynamic-shift mode: per 5.5 ms block a rate from a fixed 72-step semitone curve.
#pragma once

#include <cstdint>
#include <memory>

#include "ave/dsp/effects/fifo_sample_buffer.h"

namespace VAV {

class TransposerBase {
public:
    virtual void resetRegisters() = 0;
    virtual int transposeMono(float* dest, const float* src, int& srcSamples) = 0;
    virtual int transposeStereo(float* dest, const float* src, int& srcSamples) = 0;
    virtual int transposeMulti(float* dest, const float* src, int& srcSamples) = 0;
    virtual ~TransposerBase() = default;
    virtual int transpose(FIFOSampleBuffer& dest, FIFOSampleBuffer& src);
    virtual void setRate(double newRate) { rate = newRate; }
    virtual void setChannels(int n)
    {
        numChannels = n;
        resetRegisters();
    }

    // The process-wide interpolation setting: 0 linear, 1 cubic (always in use), 2 Shannon.
    static std::unique_ptr<TransposerBase> newInstance();
    static std::unique_ptr<TransposerBase> newInstance(int algorithm);

    // Semitone offset of dynamic-shift step i (0..71).
    static float curveSemitones(int i);

    double rate = 1.0;
    int32_t numChannels = 0;
    int32_t sampleRate = 0;
    bool dynShift = false;
    int32_t cycleCount = 0;
    int32_t outCount = 0;
    int32_t inCount = 0;
};

class InterpolateLinearFloat : public TransposerBase {
public:
    InterpolateLinearFloat() { resetRegisters(); }
    void resetRegisters() override { fract = 0; }
    int transposeMono(float* dest, const float* src, int& srcSamples) override;
    int transposeStereo(float* dest, const float* src, int& srcSamples) override;
    int transposeMulti(float* dest, const float* src, int& srcSamples) override;
    double fract = 0;
};

class InterpolateCubic : public TransposerBase {
public:
    InterpolateCubic() { resetRegisters(); }
    void resetRegisters() override { fract = 0; }
    int transposeMono(float* dest, const float* src, int& srcSamples) override;
    int transposeStereo(float* dest, const float* src, int& srcSamples) override;
    int transposeMulti(float* dest, const float* src, int& srcSamples) override;
    double fract = 0;

    // Mono makes four outputs at a time in lanes where the build has them (SSE); the same samples
    // as one at a time.
    static bool LanePathBuilt();
    // Lets a test run the one-at-a-time path where the lane path is built, to compare the two
    // (process-wide, from the next call on).
    static void SetLanesAllowed(bool allowed);
};

class InterpolateShannon : public TransposerBase {
public:
    InterpolateShannon() { resetRegisters(); }
    void resetRegisters() override { fract = 0; }
    int transposeMono(float* dest, const float* src, int& srcSamples) override;
    int transposeStereo(float* dest, const float* src, int& srcSamples) override;
    int transposeMulti(float*, const float*, int&) override { return 0; }
    double fract = 0;
};

}  // namespace VAV
