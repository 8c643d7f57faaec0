// One channel of 16-bit PCM from one rate to another, in fixed point (SILK-style IIR/FIR
// resampler with 2x/4x pre-decimators and post-interpolators for rates above 48 kHz).
//
// The record holds no heap memory; a zero-filled record is valid and "not initialised".
// Calls are one continuous stream: the position inside the current batch is kept across
// calls, so any partition of the input gives the same samples as 10 ms blocks.
#pragma once

#include <cstdint>

struct ResamplerCore;

using ResamplerStageFn = int (*)(ResamplerCore* core, int16_t* out, const int16_t* in, int count);
using ResamplerFilterFn = void (*)(int32_t* state, int16_t* out, const int16_t* in, int count);

// Where the stream stands; everything the output count depends on besides the set-up.
struct ResamplerPosition {
    int32_t batchFill;    // main-stage input samples consumed in the current batch
    int32_t nextPosQ16;   // next output position from the batch start (intermediate samples)
    int32_t down2Held;    // 1 when the main stage's 2x decimator holds an odd sample
    int32_t preDownHeld;  // samples the pre-decimator holds (0 .. 2^preDownCount - 1)
};

struct ResamplerCore {
    int32_t iirState[6];
    int32_t firState[16];
    int32_t down2State[2];
    ResamplerStageFn stageFn;
    ResamplerFilterFn up2Fn;
    int32_t batchSize;
    int32_t invRatioQ16;
    int32_t firFracs;
    int32_t input2x;
    const int16_t* coefs;
    int32_t preDownState[2];
    int32_t postUpState[2];
    ResamplerFilterFn preDownFn;
    ResamplerFilterFn postUpFn;
    int32_t prePostBatchSize;
    int32_t ratioQ16;
    int32_t preDownCount;
    int32_t postUpCount;
    int32_t initMarker;
    // Streaming state.
    int32_t up2;            // interpolating stage doubles its input first
    int32_t down2;          // down-sampling stage halves its input first
    int32_t carryPosition;  // batch ends carry the fractional position instead of restarting
    ResamplerPosition pos;
    int16_t down2Pending;       // held odd sample of the main stage's decimator
    int16_t preDownPending[3];  // held samples of the pre-decimator

    static constexpr int32_t kInitMarker = 123456789;

    // 0, or -1 when a rate lies outside 2000..192000 Hz (the record is then zero-filled).
    static int Init(ResamplerCore* core, int inRate, int outRate);
    // Appends inCount samples to the stream; 0, or -1 when not initialised or inCount < 0.
    static int Process(ResamplerCore* core, int16_t* out, const int16_t* in, int inCount);
    // The same, reporting the number of samples written through *outCount.
    static int Process(ResamplerCore* core, int16_t* out, const int16_t* in, int inCount, int64_t* outCount);
    // Samples the next Process of inCount samples will write; -1 when not initialised or
    // inCount < 0. Changes nothing.
    static int64_t OutputCount(const ResamplerCore* core, int64_t inCount);
    static bool IsInitialised(const ResamplerCore* core) { return core->initMarker == kInitMarker; }
};

// Stage routines (exposed for tests of the individual filters).
void ResamplerDown2(int32_t* state, int16_t* out, const int16_t* in, int count);
void ResamplerDown4(int32_t* state, int16_t* out, const int16_t* in, int count);
void ResamplerUp2(int32_t* state, int16_t* out, const int16_t* in, int count);
void ResamplerUp4(int32_t* state, int16_t* out, const int16_t* in, int count);
void ResamplerUp2HQ(int32_t* state, int16_t* out, const int16_t* in, int count);
// Second-order AR filter (Q8 integer output) and fourth-order ARMA filter of the main stage;
// `coefs` is the stage's coefficient set.
void ResamplerAr2(int32_t* state, int32_t* out, const int16_t* in, int count, const int16_t* coefs);
void ResamplerArma4(int32_t* state, int16_t* out, const int16_t* in, int count, const int16_t* coefs);

// The 144-phase interpolation table: row t holds taps 0..2 for the fraction (t + 0.5) / 144;
// taps 3..5 are row 143 - t reversed.
extern const int16_t kResamplerInterpTable[144][3];
