// The 10 ms analysis windows of the spectral voice components (noise suppressor, harmonic
// enhancer): one table per rate, N = 128, 256 or 512 points at 8000, 16000 or 32000 Hz for a
// block of B = rate / 100 samples. The first N - B points rise as a quarter sine, the middle is
// flat and the last N - B points fall as a quarter sine, so the squares of overlapping windows
// add up to one. Built once, on first use, and shared read-only by every thread.
#pragma once

#include <cmath>

// N for a rate, or 0 for another rate.
constexpr int AnalysisWindow_Size(int rate)
{
    return rate == 8000 ? 128 : rate == 16000 ? 256 : rate == 32000 ? 512 : 0;
}

// Fills w[0..n) for a block of `block` samples.
inline void AnalysisWindow_Fill(float* w, int n, int block)
{
    constexpr double kPi = 3.14159265358979323846;
    const int overlap = n - block;
    for (int i = 0; i < n; ++i) {
        if (i < overlap) {
            w[i] = static_cast<float>(std::sin(kPi * i / (2.0 * overlap)));
        } else if (i <= block) {
            w[i] = 1.0f;
        } else {
            w[i] = static_cast<float>(std::sin(kPi * (n - i) / (2.0 * overlap)));
        }
    }
}

// The window of a rate (AnalysisWindow_Size entries), or null for another rate.
inline const float* AnalysisWindow_ForRate(int rate)
{
    struct Tables {
        float w128[128];
        float w256[256];
        float w512[512];
        Tables()
        {
            AnalysisWindow_Fill(w128, 128, 80);
            AnalysisWindow_Fill(w256, 256, 160);
            AnalysisWindow_Fill(w512, 512, 320);
        }
    };
    static const Tables tables;
    switch (rate) {
        case 8000: return tables.w128;
        case 16000: return tables.w256;
        case 32000: return tables.w512;
        default: return nullptr;
    }
}
