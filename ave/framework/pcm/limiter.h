// Output limiter for float samples on the 16-bit scale (full scale 32768): peak levels of 20
// sub-frames per 10 ms block, instant attack, slow decay (about 2 dB/s), a fixed 32-knot gain
// curve and per-sample gain interpolation. Planar multichannel blocks; rates up to 48 kHz.
#pragma once

#include <cstdint>

struct LimiterLevelEstimator {
    float envelopeState;
    int32_t subFrameLength;
    int32_t lastSubFrameLength;
};

// Channel count and samples per channel of one block.
struct LimiterFrame {
    int channels;
    int samplesPerChannel;
};

struct Limiter {
    static constexpr int kSubFrames = 20;
    static constexpr int kMaxBlock = 480;

    LimiterLevelEstimator estimator;
    float scalingFactors[kSubFrames + 1];
    float perSampleFactors[kMaxBlock];
    float lastScalingFactor;
    int32_t sampleRate;
    int32_t samplesPerBlock;
    int32_t blockSubFrameLength;
    int32_t blockLastSubFrameLength;
};

// Allocation failure is fatal (never returns null).
Limiter* Limiter_Create();
void Limiter_Free(Limiter* limiter);
// Start values for a record embedded by value (what Limiter_Create gives).
void Limiter_InitRecord(Limiter* limiter);
// -1 for null; otherwise Limiter_ResetState and 0.
int Limiter_Reset(Limiter* limiter);
// Envelope back to 0; the last gain and the set-up stay.
void Limiter_ResetState(Limiter* limiter);
// Limits in place. Blocks are 10 ms; longer blocks are taken in 10 ms pieces and a shorter
// block (or last piece) counts as one block of its own length. -1 when the
// rate is above 48000 Hz or below 100 Hz, or with more than 8 channels (nothing changed).
int Limiter_Process(Limiter* limiter, float* const* planes, LimiterFrame frame, int sampleRate);
// Planar float in, planar 16-bit out, truncating toward zero. Without a limiter, above
// 48000 Hz or above 2 channels it only converts. The input is changed. Always 0.
int Limiter_ProcessFloatToS16(Limiter* limiter, float* in, int samplesPerChannel, int sampleRate,
                              int channels, int16_t* out);

// The limiter's gain for one smoothed level (exposed for tests).
float Limiter_GainForLevel(float level);
