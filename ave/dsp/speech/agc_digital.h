// Digital half of the gain control: compressor gain table, envelope followers, gate,
// overload limiting and per-sample gain interpolation, for 10 ms frames (adaptive path) or
// blocks of up to 10 ms (fixed path).
#pragma once

#include <cstdint>

#include "ave/dsp/speech/agc_level_vad.h"

constexpr int kAgcVadBufferSize = 960;

struct AgcDigital {
    int32_t capacitorSlow;
    int32_t capacitorFast;
    int32_t gain;           // Q16, gain reached at the end of the last block
    int32_t gainTable[32];  // Q16, by leading zeros of the level
    int16_t gatePrevious;
    int16_t agcMode;
    AgcLevelVad nearVad;
    int16_t vadBuffer[kAgcVadBufferSize];
    int16_t vadBufferCount;
    uint32_t blockCounter;
};

// Builds the 32-entry table; -1 (table untouched) when the difference gain is out of range.
int AgcDigital_CalculateGainTable(int32_t* gainTable, int16_t compressionGaindB, int16_t targetLevelDbfs,
                                  uint8_t limiterEnable, int16_t analogTarget);
void AgcDigital_Init(AgcDigital* digital, int16_t agcMode);
// One 10 ms frame at 8000, 16000, 32000, 44100 or 48000 Hz; -1 for another rate.
int AgcDigital_Process(AgcDigital* digital, const int16_t* const* in, int channels, const int16_t* vadInput,
                       int16_t* const* out, uint32_t rate);
// A block of 1..rate/100 samples, also at 11025 and 22050 Hz; -1 for another rate or length.
int AgcDigital_ProcessFixed(AgcDigital* digital, const int16_t* const* in, int channels, int samples,
                            const int16_t* vadInput, int16_t* const* out, uint32_t rate);
