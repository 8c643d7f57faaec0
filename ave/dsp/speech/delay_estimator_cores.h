// Entry points of the delay estimator cores of types 1 (binary spectrum) and 2 (matched filter)
// and the fixed-point spectrum helpers of the type-1 path. Type 3 is in fft_delay_estimator.h.
#pragma once

#include <cstdint>

#include "ave/dsp/speech/fft_delay_estimator.h"

struct BinaryDelayCore;
struct MatchedFilterDelayEstimator;

// Type 1: binary-spectrum estimator over 32 bands of a 65-bin fixed-point spectrum.
BinaryDelayCore* DelayEstimator1_Create(int spectrumSize, int maxDelay, int lookahead, int channel);
void DelayEstimator1_Free(BinaryDelayCore* self);
int DelayEstimator1_Init(BinaryDelayCore* self, int sampleRate);
int DelayEstimator1_AddFar(BinaryDelayCore* self, const uint16_t* magnitudes, int spectrumSize, int q);
int DelayEstimator1_Process(BinaryDelayCore* self, const uint16_t* magnitudes, int spectrumSize, int q);
int DelayEstimator1_Advance(BinaryDelayCore* self, int farBlocks);
int DelayEstimator1_GetOffset(const BinaryDelayCore* self);
int DelayEstimator1_ApplyOffset(BinaryDelayCore* self, int offset);

// Type 2: matched-filter estimator on blocks decimated to 4 kHz.
MatchedFilterDelayEstimator* DelayEstimator2_Create(int channel);
void DelayEstimator2_Free(MatchedFilterDelayEstimator* self);
int DelayEstimator2_Init(MatchedFilterDelayEstimator* self, int sampleRate);
int DelayEstimator2_AddFar(MatchedFilterDelayEstimator* self, const int16_t* samples, int count);
int DelayEstimator2_Process(MatchedFilterDelayEstimator* self, const int16_t* samples, int count);
int DelayEstimator2_Advance(MatchedFilterDelayEstimator* self, int farBlocks);
int DelayEstimator2_GetOffset(const MatchedFilterDelayEstimator* self, int* offset, int* raw);
int DelayEstimator2_ApplyOffset(MatchedFilterDelayEstimator* self, int* offset);

// 65 magnitudes of a 128-sample window (previous block, current block) through the Q14
// square-root Hanning window and a 128-point fixed-point FFT; returns the normalisation shift.
int DelayEstimator_ComputeSpectrum(const int16_t* window, int16_t* complexOut, uint16_t* magnitudes,
                                   int32_t* sum);
// Two-band split of a 128-sample block into 64-sample low and high bands.
void DelayEstimator_SplitBands(const int16_t* in, int16_t* low, int16_t* high, int32_t* state1,
                               int32_t* state2);
// The last delay of a type-2 core (tests).
int DelayEstimator2_LastDelay(const MatchedFilterDelayEstimator* self);
