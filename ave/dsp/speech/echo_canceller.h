// Echo canceller for one microphone channel and one or two far-end channels: the multidelay
// block frequency-domain adaptive filter (Speex MDF, float) with an adapted and a kept filter,
// pre-emphasis 0.9, M partitions of N samples (FFT size 2N), plus a tail metric for the noise
// suppressor's residual-echo stage and an earphone echo-state detector that can bypass the block.
// No allocation after Create; one thread at a time.
#pragma once

#include <cstdint>

struct EchoCanceller;

// 0, or -1 with *handle null.
int EchoCanceller_Create(EchoCanceller** handle);
// N 64 or 128, partitions 1..kEchoMaxPartitions, any positive rate. -1 (state unusable until a
// successful Init) for a bad block length or partition count, or an FFT that refuses 2N.
int EchoCanceller_Init(EchoCanceller* self, int blockLen, int partitions, int sampleRate);
// One block: near, far0 (and far1 when farChannels is 2) of N samples; out the residual and echo
// the echo estimate (near - out), N floats each, not clamped. delayFound: the delay estimator's
// lock. 0, or -1 for null pointers, an uninitialised state or farChannels outside 1..2.
int EchoCanceller_Process(EchoCanceller* self, const int16_t* near, const int16_t* far0, const int16_t* far1,
                          float* out, float* echo, int delayFound, int farChannels);
int EchoCanceller_GetMetrics(const EchoCanceller* self, float* tailRatio, float* tailHeadroomMs);
int EchoCanceller_GetBlockLen(const EchoCanceller* self);
int EchoCanceller_GetEchoDetected(const EchoCanceller* self);
// route: 1 loudspeaker, 0 earphone; adaptive enables the earphone bypass decision.
int EchoCanceller_SetRoute(EchoCanceller* self, int route, int adaptive);
// Recovery after divergence: both filters and the learning state start over.
int EchoCanceller_Reset(EchoCanceller* self);
int EchoCanceller_Free(EchoCanceller** handle);

constexpr int kEchoMaxPartitions = 16;

// Tests only: puts a NaN into both filters, as a numerical fault would.
int EchoCanceller_PoisonForTest(EchoCanceller* self);
