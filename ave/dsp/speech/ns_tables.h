// Read-only tables of the noise suppressor, built once on first use.
#pragma once

#include <cstdint>

constexpr int kNsMaxBins = 257;  // N/2 + 1 at 32 kHz
constexpr int kNsBands = 24;

struct NsBandTable {
    int16_t lower[kNsMaxBins];
    int16_t upper[kNsMaxBins];
    float lowerWeight[kNsMaxBins];
    float upperWeight[kNsMaxBins];
};

// Window of N entries for the rate (8000/16000/32000), else null: the shared analysis window
// (ave/framework/pcm/analysis_window.h).
const float* NsWindowTable(int rate);
// Band tables for the rate, else null.
const NsBandTable* NsBandTableFor(int rate);
// exp(E1(v) / 2) looked up at steps of 0.01, 1 beyond 5.11.
float NsLsaFactor(float v);
// Comfort-noise phase j (0..127): cos and sin of 2 pi j / 127.
float NsPhaseCos(int j);
float NsPhaseSin(int j);
