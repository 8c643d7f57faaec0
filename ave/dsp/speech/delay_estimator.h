// Delay estimator front end: buffers the rendered far end, keeps a 150-block history of far
// blocks, drives one of three estimator cores (1 binary spectrum, 2 matched filter, 3 coherence;
// any other type passes the far end through with zero delay), smooths the core's delay into the
// delay applied to the far end, compensates drift between far and near buffers and reports a
// stable delay in milliseconds.
// Also owns the speech-enhancement container's four re-framing rings (near mix and own channel,
// residual and echo), which the container reads and writes directly.
// No lock: AddFarend and Process must not run at the same time on one estimator.
#pragma once

#include <cstdint>

#include "ave/dsp/speech/ring_buffer.h"

struct BinaryDelayCore;
struct MatchedFilterDelayEstimator;
struct FftDelayEstimator;
struct DelayEstimator;

using DelayEstimatorStep = const int16_t* (*)(DelayEstimator* self, const int16_t* near, int count,
                                              int16_t* outBuffer);

constexpr int kDelayHistorySlots = 150;
constexpr int kDelayMaxBlock = 128;

struct DelayEstimator {
    int32_t initialised;
    int32_t sampleRate;
    RingBuffer* farMix;
    RingBuffer* farLeft;
    RingBuffer* farRight;
    RingBuffer* nearRingA;  // near mix (both channels averaged), written by the container
    RingBuffer* nearRingB;  // the channel's own near end
    RingBuffer* outRingA;   // residual floats
    RingBuffer* outRingB;   // echo floats
    BinaryDelayCore* core1;
    MatchedFilterDelayEstimator* core2;
    FftDelayEstimator* core3;
    int16_t farHistory[3][kDelayHistorySlots][kDelayMaxBlock];  // mix, left, right
    int32_t readSlot;
    int32_t writeSlot;
    // How many slots readSlot stands ahead of writeSlot, unwrapped (negative: behind). Within a
    // step the read slot may run ahead of far blocks still to be stored; when they never come,
    // the slot it points at holds a block 150 slots old, so reads are clamped to writeSlot.
    int32_t readLead;
    alignas(32) int16_t farWindow[128];
    alignas(32) int16_t nearWindow[128];
    int32_t lastDelay;
    int32_t stableCount;
    int32_t locked;
    int32_t targetDelay;
    int32_t usedDelay;
    int32_t fallbackDelay;
    int32_t reportedDelay;
    int32_t lastReportedRaw;
    int32_t deviceLatencyMs;
    int32_t typeOffset;
    int32_t candidate;
    int32_t candidateCount;
    int32_t reportThreshold;
    int32_t farSilent;
    int32_t nearSilent;
    int16_t firstEstimate;
    int32_t blockCounter;
    int32_t nearSplitState[2][6];
    int32_t farSplitState[2][6];
    int32_t negativeRun;
    int32_t delayJumped;
    uint8_t channel;
    int32_t type;
    int32_t farChannels;
    int32_t minOffset;
    int32_t minSpare;  // fewest far blocks waiting beyond the step's own since the last periodic check
    int32_t lastOffset;
    int32_t offsetQueries;
    int32_t blockLength;
    DelayEstimatorStep step;
    // Type 2 at 8000 Hz: one echo-canceller block spans two estimator blocks, each aligned on
    // its own; the aligned mix, left and right blocks of the last Process are assembled here.
    int16_t alignedBlocks[3][kDelayMaxBlock];
    int32_t alignedAssembled;
};

// 0, or -1 with *handle null. Types 1..3 pick a core; any other type passes the far end through.
int DelayEstimator_Create(DelayEstimator** handle, int channel, int type);
int DelayEstimator_Free(DelayEstimator* self);
// 0, or -1 for a rate other than 8000, 16000, 32000 or a failed core (types 2 and 3 fall back to
// type 1 when their core refuses).
int DelayEstimator_Init(DelayEstimator* self, int sampleRate);
// Device latency in ms: 1..599 kept, anything else clears it. -1 for null or uninitialised.
int setDeviceLatency(DelayEstimator* self, int ms);
// Interleaved far-end PCM. 0, or -1 for null or uninitialised.
int DelayEstimator_AddFarend(DelayEstimator* self, const int16_t* samples, int16_t samplesPerChannel,
                             int16_t channels);
// One echo-canceller block of near end: the aligned far mix block, or null.
const int16_t* DelayEstimator_Process(DelayEstimator* self, const int16_t* near, int count,
                                      int16_t* outBuffer);
// The history blocks aligned with the last near block and the far channel count.
void DelayEstimator_GetAlignedFarend(DelayEstimator* self, const int16_t** left, const int16_t** right,
                                     const int16_t** mix, int* farChannels);
int DelayEstimator_IsStable(const DelayEstimator* self);
// *delayMs the reported delay in ms or -1, *second the last offset. 0, or -1 (outputs untouched).
int DelayEstimator_GetDelay(const DelayEstimator* self, int* delayMs, int* second);
