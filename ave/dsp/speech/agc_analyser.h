// Spectral and pitch analyser of the gain control: every 20 ms it decides from the harmonic
// structure of a 2 kHz spectrum and a pitch correlation whether the frames were voiced
// speech, and tracks a speech level from voiced frames. Runs at 8000, 16000 and 32000 Hz.
#pragma once

#include <cstdint>

struct FftWorkspace;

constexpr int kAgcHarmonicsMax = 128;

struct AgcAnalyser {
    int32_t sampleRate;
    int32_t decimatorState[4][8];
    int32_t pending2k;
    int16_t history2k[128];
    float spacingDeviation;
    float frameEnergySum;
    int16_t updateCount;
    float speechLevel;
    float maxEnergy;
    int16_t voicedHistory[50];
    FftWorkspace* fft;
    float pitchHistory[1120];
    float lastGain;
    int32_t lastPeriod;
    float pitchCorrelation;
    float recent[640];
    float correlation;
    float prevCorrelation;
    int32_t prevClass;  // -1 after a frame without harmonic structure, else 0, 1, 2
    int32_t prevVoiced;
    int32_t levelState;
    int32_t lastVoiced;  // voicing of the latest analysis (for inspection)
};

// Clears everything but the FFT object; the first reported level equals targetEnergy.
// -1 (nothing changed) for a rate other than 8000, 16000, 32000 or when the FFT refuses.
int AgcAnalyser_Init(AgcAnalyser* a, int rate, int targetEnergy);
// Rescales the speech level by (newGain / oldGain)^2 when the gain went up.
void AgcAnalyser_OnGainChange(AgcAnalyser* a, int newGain, int oldGain);
// One 10 ms frame; returns the speech level in the frame-energy scale of the level control.
int32_t AgcAnalyser_Process(AgcAnalyser* a, const int16_t* const* channels, int channelCount, int16_t samples,
                            const int16_t* vadInput, int logRatio, int16_t hold);
// Harmonic peak bins of a 65-bin power spectrum into h (capacity kAgcHarmonicsMax, cleared
// by the caller); returns their number.
int AgcAnalyser_FindHarmonics(const float* power, int16_t* h);
