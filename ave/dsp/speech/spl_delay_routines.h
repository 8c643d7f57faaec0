// Fixed-point routines of WebRTC's signal-processing library used by the binary-spectrum delay
// estimator's front end, bit for bit: floor square root, largest magnitude, complex bit reversal,
// the radix-2 complex FFT with its 1024-entry Q15 sine table, and the two-band QMF analysis.
#pragma once

#include <cstddef>
#include <cstdint>

// floor(sqrt(value)) for value >= 0; 0 for negative values.
int32_t SplSqrtFloor(int32_t value);
// Largest |value| (32767 for -32768); -1 for a null vector or a length below 1.
int16_t SplMaxAbsW16(const int16_t* vector, int length);
// In-place bit-reversal permutation of 2^stages interleaved complex values.
void SplComplexBitReverse(int16_t* data, int stages);
// In-place complex FFT of 2^stages interleaved values, each stage halving its outputs.
// mode 1 rounds (high accuracy), mode 0 truncates. -1 for more than 1024 points.
int SplComplexFft(int16_t* data, int stages, int mode);
// Two-band split: length input samples give length/2 low-band and high-band samples. Each state
// holds six words and carries its branch across calls. length/2 must not exceed 320.
void SplAnalysisQmf(const int16_t* input, size_t length, int16_t* low, int16_t* high, int32_t* state1,
                    int32_t* state2);
// The Q15 sine table: round(32767 sin(2 pi i / 1024)) as the published FFT uses it.
const int16_t* SplSinTable1024();
// Q14 square-root Hanning window of the mobile echo canceller (65 entries, 0 .. 16384).
const int16_t* SplSqrtHanningQ14();
