// Automatic gain control: one caller-owned handle that brings captured speech (10 ms frames
// of 16-bit planar PCM, one or two channels) to a steady level. Modes: 0 digital stage and
// level adaptation, 1 adaptive analog (no digital stage), 2 adaptive digital with a virtual
// microphone, 3 fixed digital gain. Never logs, never allocates after Agc_Create.
#pragma once

#include <cstdint>

#include "ave/dsp/speech/agc_analyser.h"
#include "ave/dsp/speech/agc_digital.h"
#include "ave/dsp/speech/agc_level_vad.h"

struct Limiter;

struct AgcConfig {
    int16_t targetLevelDbfs;    // 0..31 dB below full scale (digital compressor target)
    int16_t analogTargetLevel;  // analog adaptation aims at about -(value + 9) dBFS
    int16_t compressionGaindB;  // compressor gain; the fixed gain in mode 3
    uint8_t limiterEnable;      // 0 or 1
    uint8_t levelLimitMode;     // mode 2: 0 keeps the level >= 127, 2 keeps it <= 127
    int16_t initialMicVol;      // 0..255; 127 is neutral and leaves the levels as they are
    int16_t thresholdMode;      // 0 raises the upper limits in mode 1
    int16_t agcWithMusic;       // nonzero: keep adapting on frames flagged as music
};

enum AgcMode : int16_t {
    kAgcModeUnchanged = 0,
    kAgcModeAdaptiveAnalog = 1,
    kAgcModeAdaptiveDigital = 2,
    kAgcModeFixedDigital = 3,
};

// Initial microphone level that leaves the levels as they are.
constexpr int16_t kAgcNeutralMicLevel = 127;

enum AgcError : int16_t {
    kAgcUnspecifiedError = 18000,
    kAgcUninitialized = 18002,
    kAgcNullPointer = 18003,
    kAgcBadParameter = 18004,
};

struct AgcState {
    uint32_t sampleRate;
    int16_t compressionGaindB;  // gain used by the table (mode 3: configured gain + target)
    int16_t targetLevelDbfs;
    int16_t analogTargetLevel;
    int16_t agcMode;
    uint8_t limiterEnable;
    uint8_t levelLimitMode;
    AgcConfig defaultConfig;
    AgcConfig usedConfig;
    int16_t initFlag;
    int16_t lastError;

    // Analog thresholds (frame-energy scale) and the digital reference level.
    int32_t targetEnergy;
    int32_t startUpperLimit, startLowerLimit;
    int32_t upperPrimaryLimit, lowerPrimaryLimit;
    int32_t upperSecondaryLimit, lowerSecondaryLimit;
    uint16_t targetIdx;
    int16_t analogTarget;

    int32_t downsampleState[2][8];
    int32_t upperLimit, lowerLimit;
    int32_t frameEnergy;
    int32_t subframeEnergyLp;
    int32_t frameEnergyLp;
    int32_t subframeEnergyLpMax;
    int32_t energyRing[10];
    int32_t blockEnergy[2][5];
    int32_t envelope[2][10];

    int16_t ringPos, envSum, vadThreshold, saturatedFlag, msTooLow, msTooHigh, changeToSlowMode, firstCall,
        msecSpeechOuterChange, msecSpeechInnerChange, activeSpeech, inQueue;

    int32_t micRef;
    uint16_t initialMicLevel;
    int32_t micGainIdx, micVol, maxLevel, maxAnalog, maxInit, minLevel, minOutput, lastInMicLevel;

    uint16_t virtualMicGain;  // Q10, gain applied last by the virtual microphone
    uint16_t levelDropCount;
    int32_t energySnapshot, analyserSnapshot;
    int16_t analyserHold;

    AgcLevelVad levelVad;
    int16_t agcWithMusic;
    AgcDigital digital;
    AgcAnalyser analyser;
    int32_t analyserLevel;
};

int Agc_Create(AgcState** out);
int Agc_Free(AgcState* agc);
int Agc_Init(AgcState* agc, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t sampleRate,
             const AgcConfig* config);
int Agc_SetConfig(AgcState* agc, AgcConfig config);
int Agc_GetConfig(AgcState* agc, AgcConfig* out);

// Applies the virtual microphone's gain to the planar channels in place, limits them to 16
// bits with `limiter` (may be null) and analyses the result. 0, or -1 when the frame does
// not fit the rate (the gain has been applied all the same).
int Agc_VirtualMic(AgcState* agc, Limiter* limiter, int16_t* const* channels, int16_t channelCount,
                   int16_t samples, const int16_t* vadInput, int32_t micLevelIn, int32_t* micLevelOut,
                   int16_t musicFlag);
// One 10 ms frame through the digital stage and the level adaptation. 0; -1 null handle;
// -2..-6 wrong frame length at 8000/16000/32000/44100/48000 Hz; -7 other rate; -8 digital
// stage failed; -9 level outside minLevel..maxAnalog.
int Agc_Process(AgcState* agc, const int16_t* const* in, int16_t channelCount, int16_t samples,
                const int16_t* vadInput, int16_t* const* out, int32_t inMicLevel, int32_t* outMicLevel,
                int16_t echo, uint8_t* saturationWarning, int16_t musicFlag);
// A block of 1..rate/100 samples through the fixed digital gain. 0; -1 null handle; -10 rate
// or block length refused.
int Agc_ProcessFixed(AgcState* agc, int16_t* const* in, uint16_t channelCount, int16_t samples,
                     const int16_t* vadInput, int16_t* const* out);
