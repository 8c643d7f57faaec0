// Private record of the noise suppressor, shared by its gain stage and its residual-echo side.
#pragma once

#include <cstdint>

#include "ave/dsp/speech/ns_tables.h"

struct FftWorkspace;

constexpr int kNsMaxFft = 512;
constexpr int kNsDetectorBins = 48;
constexpr int kNsEchoHistory = 5;

struct NoiseSuppressor {
    int32_t frameCounter;
    int32_t startedCounter;
    uint16_t rate;
    const float* window;
    int16_t fftSize;
    int16_t blockSize;
    int16_t analysisSize;
    float nearBuffer[1024];
    float echoBuffer[kNsMaxFft];
    float synthesisBuffer[kNsMaxFft];
    int16_t bins;
    const NsBandTable* bandTable;
    int16_t bandCount;

    // Noise estimator.
    float estimatorSnr[kNsMaxBins];
    float noise[kNsMaxBins];
    float smoothed[kNsMaxBins];
    float noiseAverage[kNsMaxBins];
    float smoothedEcho[kNsMaxBins];
    float residualEcho[kNsMaxBins];
    float minimum[kNsMaxBins];
    float tempMinimum[kNsMaxBins];
    float smoothed2[kNsMaxBins];
    float minimum2[kNsMaxBins];
    float tempMinimum2[kNsMaxBins];
    int16_t subWindowCounter;
    // Quiet blocks seen before the estimator started: their summed power and count. When a
    // loud block starts it early, the warm-up takes their mean as the noise, not that block.
    float quietPowerSum[kNsMaxBins];
    int32_t quietBlocks;
    int32_t seededStart;

    // Gain rule.
    float bandPresence[kNsBands];
    float bandSnrZ[kNsBands];
    float echoFloorDb;
    float floorDb;
    float prevCleanBand[kNsBands];
    float frameThresholdDb;
    uint32_t comfortSeed;

    // ERLE measurement.
    float erleNearEnergy;
    float erleMicEnergy;
    float erleDb;

    // Near-end detector.
    float detectorS1;
    float detectorS2;
    float detectorT;
    float excess[kNsDetectorBins];
    float errorAverage[kNsDetectorBins];
    float excessRatio[kNsDetectorBins];
    float nearEndRatio;

    // Comfort noise.
    float comfortLevel[kNsMaxBins];
    float comfortWindowMin[kNsMaxBins];
    float smoothedWeightedNear[kNsMaxBins];
    int32_t comfortWindowCounter;
    int16_t freeze;

    int32_t aecMode;
    int32_t mode;
    float decisionWeight;
    FftWorkspace* fft;
    int32_t holdCounter;
    int32_t route;

    float prevNearPower[kNsMaxBins];
    float smoothedGain[kNsMaxBins];
    float comfortWeight[kNsMaxBins];
    float smoothedErrorRatio[kNsMaxBins];

    float echoHistory[kNsEchoHistory][kNsMaxBins];
    int32_t historyIndex;
    float lateEchoWeight;
    int32_t echoDelayBlocks;
    float lateEcho[kNsMaxBins];

    float upper1[kNsMaxBins];
    float lower1[kNsMaxBins];
    float upper2[kNsMaxBins];
    float lower2[kNsMaxBins];

    int32_t initialised;
    int16_t ratioCap;
};

// Inputs of the echo side for one block: packed spectra and powers of the near (canceller
// output) and echo-estimate blocks.
struct NsEchoBlock {
    const float* nearSpectrum;
    const float* echoSpectrum;
    const float* nearPower;
    float* echoPower;  // scaled in place by the loudspeaker estimator
};

void NsMeasureErle(NoiseSuppressor* ns, const float* near, const float* echo, int count);
void NoiseSuppressor_EstimateEcho(NoiseSuppressor* ns, const NsEchoBlock& block);
void NoiseSuppressor_EstimateEchoSpeaker(NoiseSuppressor* ns, const NsEchoBlock& block);
void NoiseSuppressor_TrackComfortNoise(NoiseSuppressor* ns, const float* nearPower);
namespace speech {
// Stores the echo canceller mode the suppressor works with (the entry point checks ns).
int SetAECMode(NoiseSuppressor* ns, int mode);
}  // namespace speech
