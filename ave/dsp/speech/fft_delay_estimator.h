// Type-3 delay estimator core: the lag (in blocks, 0..historySize-1) between far end and near end
// from the magnitude-squared coherence of the near spectrum with each delayed far spectrum over
// 32 speech bands, made robust by a histogram of the last 500 confident lags.
// The far history is a linear buffer with a fill level counted from the oldest end; the front end
// advances it once per near block and feeds far blocks into the room at the front.
// All memory is taken at Create; Init allocates nothing.
#pragma once

#include <cstdint>

struct FftDelayEstimator;

// Null on allocation failure. Logs its creation.
FftDelayEstimator* DelayEstimator3_Create(int historySize, int channel);
void DelayEstimator3_Free(FftDelayEstimator* self);
// 0, or -1 for null or a rate other than 8000, 16000, 32000 (the object stays uninitialised).
int DelayEstimator3_Init(FftDelayEstimator* self, int sampleRate);
// One far block of blockLength samples: 1 while room remains, 0 when the history is full,
// -1 for null data or an uninitialised object.
int DelayEstimator3_AddFar(FftDelayEstimator* self, const int16_t* block);
// One near block: the delay in blocks, -2 while unknown; *stable receives the stable flag.
// -1 (stable 0) for null data or an uninitialised object.
int DelayEstimator3_Process(FftDelayEstimator* self, const int16_t* block, int* stable);
// Moves the history by one block: 1, or 0 when it is empty.
int DelayEstimator3_Advance(FftDelayEstimator* self);
// Smoothed far/near imbalance in blocks, clamped to [fill - historySize, fill].
int DelayEstimator3_QueryOffset(FftDelayEstimator* self, int nearBlocks, int farBlocks);
int DelayEstimator3_GetOffset(const FftDelayEstimator* self);
// Re-indexes all lag-indexed state by a blocks (clamped to the history). 0.
int DelayEstimator3_ApplyOffset(FftDelayEstimator* self, int a);

// Read-outs for tests.
int DelayEstimator3_Fill(const FftDelayEstimator* self);
int DelayEstimator3_Imbalance(const FftDelayEstimator* self);
int DelayEstimator3_Delay(const FftDelayEstimator* self);
