/*
 * Finds the cosine, sine and constant that best match a signal at a known frequency, then compares
 * the power of the tone with what is left over. The FitTone overloads share one template; the
 * THD+N measure runs it on consecutive windows and adds up their powers before taking a single
 * ratio.
 */
#include "tests/support/tone_fit.h"

#include <algorithm>
#include <cmath>

#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace qeptest {
namespace {

template <typename T>
ToneFitResult Fit(const T* x, size_t n, int rate, double hz)
{
    ToneFitResult r;
    // Three unknowns need at least three samples; a shorter stretch keeps the defaults of -200 dB.
    if (n < 3) {
        return r;
    }
    // Normal equations for x ~ a cos + b sin + c.
    double m[3][3] = {}, v[3] = {};
    const double w = 2.0 * kPi * hz / rate;
    for (size_t i = 0; i < n; ++i) {
        const double basis[3] = {std::cos(w * i), std::sin(w * i), 1.0};
        for (int p = 0; p < 3; ++p) {
            v[p] += basis[p] * x[i];
            for (int q = 0; q < 3; ++q) {
                m[p][q] += basis[p] * basis[q];
            }
        }
    }
    // Gaussian elimination (the system is well conditioned for n >> period).
    double coef[3];
    // Rows are not swapped, so every pivot must be nonzero. At 0 Hz the sine column would be all
    // zeros, so `hz` has to be above that.
    for (int p = 0; p < 3; ++p) {
        for (int q = p + 1; q < 3; ++q) {
            const double f = m[q][p] / m[p][p];
            for (int k = p; k < 3; ++k) {
                m[q][k] -= f * m[p][k];
            }
            v[q] -= f * v[p];
        }
    }
    for (int p = 2; p >= 0; --p) {
        double s = v[p];
        for (int k = p + 1; k < 3; ++k) {
            s -= m[p][k] * coef[k];
        }
        coef[p] = s / m[p][p];
    }
    double tone = 0, residual = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = coef[0] * std::cos(w * i) + coef[1] * std::sin(w * i);
        const double e = x[i] - t - coef[2];
        tone += t * t;
        residual += e * e;
    }
    r.amplitude = std::hypot(coef[0], coef[1]);
    // An amplitude of 16384 gives -6.02 - 3.01 = -9.03 dBFS.
    r.levelDbfs = r.amplitude > 0 ? 20.0 * std::log10(r.amplitude / std::sqrt(2.0) / 32768.0) : -200.0;
    r.snrDb = residual > 0 ? 10.0 * std::log10(tone / residual) : 200.0;
    r.tonePower = tone;
    r.residualPower = residual;
    return r;
}

}  // namespace

ToneFitResult FitTone(const int16_t* x, size_t n, int rate, double hz)
{
    return Fit(x, n, rate, hz);
}

ToneFitResult FitTone(const std::vector<int16_t>& x, int rate, double hz, size_t begin, size_t end)
{
    // `end` is clamped first, so a reversed or out-of-range stretch becomes empty instead of
    // wrapping in the subtraction.
    end = std::min(end, x.size());
    begin = std::min(begin, end);
    return Fit(x.data() + begin, end - begin, rate, hz);
}

ToneFitResult FitTone(const float* x, size_t n, int rate, double hz)
{
    return Fit(x, n, rate, hz);
}

double ThdPlusNoiseDb(const std::vector<int16_t>& x, int rate, size_t begin, size_t end, size_t window,
                      double hz)
{
    end = std::min(end, x.size());
    begin = std::min(begin, end);
    if (hz <= 0.0) {
        hz = ZeroCrossingHz(x, rate, begin, end);
    }
    if (hz <= 0.0 || window < 3) {
        return 200.0;
    }
    double tone = 0;
    double residual = 0;
    // A tail shorter than a window is not measured: 1000 samples in windows of 480 give two fits
    // and leave 40 out.
    for (size_t at = begin; at + window <= end; at += window) {
        const ToneFitResult r = Fit(x.data() + at, window, rate, hz);
        tone += r.tonePower;
        residual += r.residualPower;
    }
    if (tone <= 0) {
        // 200 stands for the worst result, no tone to measure, and -200 for a tone without
        // residual.
        return 200.0;
    }
    return residual > 0 ? 10.0 * std::log10(residual / tone) : -200.0;
}

}  // namespace qeptest
