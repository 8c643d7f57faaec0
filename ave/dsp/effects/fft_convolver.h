// Uniformly partitioned FFT convolver (overlap-add): a FIR filter of up to 16 blocks of B taps
// runs at the cost of one forward and one inverse 2B-point transform per block, adding no delay.
// Each input block is transformed once, multiplied with every partition's spectrum and summed
// into a ring of P + 1 spectral slots, one per future output block; the due slot is transformed
// back and overlap-added. The partitions can be spread over several Accumulate steps.
//
// Per input block: FftConvolver_TransformBlock, FftConvolver_Accumulate once per step,
// FftConvolver_OutputBlock. Output block m is the convolution of all input so far with the
// filter for samples mB .. mB + B - 1. One thread at a time; the owner serialises calls.
#pragma once

#include <cstdint>

struct FftWorkspace;

constexpr int kFftConvolverMaxPartitions = 16;
constexpr int kFftConvolverMaxSlots = kFftConvolverMaxPartitions + 1;

// Spectra are kept split (bins 0..B): re[k], im[k] with im the true imaginary part. Filter
// spectra hold the filter times B, so the 2/(2B) forward scaling gives the path unit gain.
struct FftConvolver {
    int32_t stepIndex;
    int32_t stepCount;
    int32_t ringIndex;
    int32_t block;
    int32_t* stepBounds;  // stepCount + 1 partition indexes (malloc)
    float* time;          // 2B
    float* spectrum;      // 2B + 2, packed
    float* blockRe;       // B + 1
    float* blockIm;
    int32_t partitions;
    float** filterRe;  // 16 tables of B + 1
    float** filterIm;
    int32_t ringSize;
    float** accRe;  // 17 slots of B + 1
    float** accIm;
    float* overlap;  // B
    FftWorkspace* fft;
    // Geometry fixed by Create; a load must fit it.
    int32_t createdBlock;
    int32_t createdSteps;
};

// Allocates every buffer for blocks of B samples and up to `stepCount` steps. The filter and its
// length are not used (the filter comes with FftConvolver_LoadFilter). The record is cleared
// first, so after a failure FftConvolver_Destroy releases exactly what was allocated. 0, or -1
// on the first allocation failure, for a null record, for a B whose 2B-point transform does not
// exist or a step count below 1.
int FftConvolver_Create(FftConvolver* conv, const float* filter, int length, int block, int stepCount);
// Cuts h[0..length) into P = ceil(length / B) partitions spread over stepCount steps and clears
// the history. -1 (nothing changed) when the convolver is not created, h is null, length is
// outside 1..16B, or B or stepCount differ from the created geometry (more steps than created
// would not fit); -1 also when the 2B-point transform cannot be set up.
int FftConvolver_LoadFilter(FftConvolver* conv, const float* h, int length, int block, int stepCount);
// Forgets all input so far (the ring and the overlap), keeping the filter. Null is ignored.
void FftConvolver_ClearHistory(FftConvolver* conv);
// Transforms B input samples into the block spectrum.
void FftConvolver_TransformBlock(FftConvolver* conv, const float* x);
// Adds this step's partition products into the ring and moves to the next step.
void FftConvolver_Accumulate(FftConvolver* conv);
// Emits the next B output samples.
void FftConvolver_OutputBlock(FftConvolver* conv, float* y);
// Releases every buffer that was allocated and clears the pointers; the record stays with the
// owner. Null is ignored.
void FftConvolver_Destroy(FftConvolver* conv);
