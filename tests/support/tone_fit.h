// Least-squares fit of one sinusoid (plus DC) to a stretch of a signal: its level and the
// ratio of the tone to everything else (residual noise, distortion, aliases).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qeptest {

struct ToneFitResult {
    double amplitude = 0;     // peak, in sample units
    double levelDbfs = -200;  // RMS of the fitted tone, dBFS (full-scale sine: -3.01)
    double snrDb = -200;      // fitted tone power over residual power
    double tonePower = 0;     // sums of squares over the stretch
    double residualPower = 0;
};

ToneFitResult FitTone(const int16_t* x, size_t n, int rate, double hz);
ToneFitResult FitTone(const std::vector<int16_t>& x, int rate, double hz, size_t begin = 0,
                      size_t end = SIZE_MAX);
ToneFitResult FitTone(const float* x, size_t n, int rate, double hz);

// THD+N of a steady tone in dB (everything but the tone, over the tone): the tone is fitted
// window by window at `hz` (default: its zero-crossing frequency over the stretch), so a slow
// drift of phase is not counted while jumps, gaps, noise and distortion are.
double ThdPlusNoiseDb(const std::vector<int16_t>& x, int rate, size_t begin, size_t end, size_t window,
                      double hz = 0.0);

}  // namespace qeptest
