// Block time scaler for 16-bit interleaved PCM (one or two channels, 1000..48000 Hz): shortens
// (speed 50..99 %) by cutting one waveform period of 2.5-10 ms per 20 ms block, or lengthens
// (101..150 %) by repeating one period of the previous output, always with a raised-cosine
// cross-fade, so the pitch is kept; what is cut or repeated is always whole frames. A carry keeps
// the long-run length at the requested speed; an adaptive threshold decides which blocks are
// changed. One allocation, no logs, one thread at a time. Results: 0 ok, 1 null handle or value
// out of range, 2 no memory or not initialised.
#pragma once

#include <cstdint>

constexpr int kTimeScalerHistory = 12288;

struct TimeScaler {
    int16_t history[kTimeScalerHistory];
    uint16_t historyCount;
    float window[kTimeScalerHistory];
    uint16_t frameLength;
    uint16_t sampleRate;
    uint16_t segmentLength;
    uint16_t inputBlock;
    uint16_t outputBlock;
    float carry;
    uint16_t speed;
    uint16_t minLag;
    uint16_t maxLag;
    uint16_t correlationStep;
    uint16_t lagStep;
    float threshold;
    uint16_t maxEase;
    uint16_t maxHold;
    int16_t lastLag;
    float easeCount;
    float holdCount;
    uint16_t channels;
};

int TimeScaler_Create(TimeScaler** handle);
int TimeScaler_Reset(TimeScaler* handle);
// rate 1000..48000, channels 1..2.
int TimeScaler_Init(TimeScaler* handle, int sampleRate, int channels);
// Output length in percent of the input, 50..150.
int TimeScaler_SetSpeed(TimeScaler* handle, int percent);
int TimeScaler_SetSearchParams(TimeScaler* handle, int maxEase, int maxHold, float threshold);
// Correlations use every (correlationStep x channels)-th sample, lags advance by lagStep x
// channels; both 1..1000.
int TimeScaler_SetDecimation(TimeScaler* handle, int correlationStep, int lagStep);
int TimeScaler_GetBlockSizes(const TimeScaler* handle, uint16_t* inputBlock, uint16_t* outputBlock);
// n and maxChange are interleaved sample counts (maxChange 0: no limit). output needs room for
// n + minLag + maxLag samples; *produced gets the output count. Blocks other than the input or
// output block pass through unchanged.
int TimeScaler_Process(TimeScaler* handle, const int16_t* input, uint16_t n, uint16_t maxChange,
                       int16_t* output, uint16_t* produced);
int TimeScaler_Free(TimeScaler** handle);
