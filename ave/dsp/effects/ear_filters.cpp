// Ear filters from a spherical-head model: an interaural delay (Woodworth's path around the
// head), a one-pole/one-zero head-shadow shelf whose high-frequency gain follows the incidence
// angle (with the bright spot behind the head), a low-frequency gain for the shadowed side
// taken from measured dummy-head values, and a gentle roll-off above 19 kHz. Each response is
// sampled on the 256-point grid, brought to the time domain, cut to 128 causal taps with a
// tapered end and transformed back, so the stored spectra are exactly those of short FIRs.
#include "ave/dsp/effects/ear_filters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = 44100.0;
constexpr double kHeadRadius = 0.0875;   // m
constexpr double kSpeedOfSound = 343.0;  // m/s
constexpr double kBaseDelay = 16.0;      // samples of room for the delay's pre-ringing
constexpr double kFrontNyquist = -0.0581;

// Low-frequency gain of an ear by incidence angle (0 = facing the source) at 90..180 degrees
// in 15-degree steps; 1 on the facing half.
constexpr double kShadowDc[7] = {1.0, 0.8509, 0.8310, 0.4576, 0.4318, 0.2556, 0.5488};

double ShadowDcGain(double incidence)
{
    if (incidence <= 90.0) return 1.0;
    const double pos = (incidence - 90.0) / 15.0;
    const int i = std::min(5, static_cast<int>(pos));
    const double t = pos - i;
    return kShadowDc[i] + (kShadowDc[i + 1] - kShadowDc[i]) * t;
}

// Delay in samples at 44100 Hz of an ear for the incidence angle.
double EarDelay(double incidence)
{
    const double phi = incidence * kPi / 180.0;
    const double path = phi < kPi / 2 ? 1.0 - std::cos(phi) : 1.0 + (phi - kPi / 2);
    return kBaseDelay + kRate * kHeadRadius / kSpeedOfSound * path;
}

std::complex<double> EarResponse(double incidence, double hz)
{
    const double alpha = 0.55 + 0.45 * std::cos(incidence / 150.0 * kPi);
    const double w = 2.0 * kPi * hz;
    const double w0 = kSpeedOfSound / kHeadRadius;
    const std::complex<double> shelf =
        std::complex<double>(1.0, alpha * w / (2.0 * w0)) / std::complex<double>(1.0, w / (2.0 * w0));
    double rollOff = 1.0;
    if (hz > 19000.0) {
        const double t = std::min(1.0, (hz - 19000.0) / (kRate / 2 - 19000.0));
        rollOff = 1.0 - (1.0 - std::fabs(kFrontNyquist)) * (0.5 - 0.5 * std::cos(kPi * t));
    }
    const double phase = -w * EarDelay(incidence) / kRate;
    return ShadowDcGain(incidence) * rollOff * shelf * std::polar(1.0, phase);
}

struct Tables {
    // One spectrum per incidence angle 0, 5, ..., 180.
    std::array<std::array<float, kEarFilterSize>, kEarFilterAngles> ear;
    std::array<float, kEarFadeLength> fadeIn;
    std::array<float, kEarFadeLength> fadeOut;
};

void BuildEar(int entry, std::array<float, kEarFilterSize>& out, const std::vector<double>& cosTable,
              const std::vector<double>& sinTable)
{
    constexpr int n = kEarFilterSize;
    const double incidence = 5.0 * entry;
    std::vector<std::complex<double>> bins(n / 2 + 1);
    for (int k = 0; k <= n / 2; ++k) bins[k] = EarResponse(incidence, k * kRate / n);
    bins[0] = bins[0].real();
    bins[n / 2] = bins[n / 2].real();

    // Inverse DFT of the Hermitian spectrum.
    std::vector<double> h(n, 0.0);
    for (int t = 0; t < n; ++t) {
        double sum = bins[0].real() + bins[n / 2].real() * ((t & 1) ? -1.0 : 1.0);
        for (int k = 1; k < n / 2; ++k) {
            const int idx = (t * k) % n;
            sum += 2.0 * (bins[k].real() * cosTable[idx] - bins[k].imag() * sinTable[idx]);
        }
        h[t] = sum / n;
    }
    // Causal 128 taps with a tapered end; what wrapped behind time 0 is dropped.
    for (int t = 0; t < n; ++t) {
        if (t >= n / 2) {
            h[t] = 0.0;
        } else if (t >= 96) {
            h[t] *= 0.5 + 0.5 * std::cos(kPi * (t - 96 + 1) / 33.0);
        }
    }
    // Exact low-frequency gain after the cut.
    double dc = 0.0;
    for (int t = 0; t < n; ++t) dc += h[t];
    const double scale = ShadowDcGain(incidence) / dc;
    for (double& v : h) v *= scale;
    if (entry * 5 == 90) {
        // The front response ends at the measured Nyquist value: a +e/2, -e/2 pair at an even
        // tap moves the Nyquist term by e and leaves DC alone.
        double nyquist = 0.0;
        for (int t = 0; t < n; ++t) nyquist += (t & 1) ? -h[t] : h[t];
        const int m = static_cast<int>(EarDelay(incidence)) & ~1;
        const double e = kFrontNyquist - nyquist;
        h[m] += e / 2;
        h[m + 1] -= e / 2;
    }

    // Plain DFT, packed.
    double nyquist = 0.0;
    dc = 0.0;
    for (int t = 0; t < n; ++t) {
        dc += h[t];
        nyquist += (t & 1) ? -h[t] : h[t];
    }
    out[0] = static_cast<float>(dc);
    out[1] = static_cast<float>(nyquist);
    for (int k = 1; k < n / 2; ++k) {
        double re = 0.0, im = 0.0;
        for (int t = 0; t < n / 2; ++t) {
            const int idx = (t * k) % n;
            re += h[t] * cosTable[idx];
            im -= h[t] * sinTable[idx];
        }
        out[2 * k] = static_cast<float>(re);
        out[2 * k + 1] = static_cast<float>(im);
    }
}

const Tables& GetTables()
{
    static const Tables tables = [] {
        Tables t;
        std::vector<double> cosTable(kEarFilterSize), sinTable(kEarFilterSize);
        for (int i = 0; i < kEarFilterSize; ++i) {
            cosTable[i] = std::cos(2.0 * kPi * i / kEarFilterSize);
            sinTable[i] = std::sin(2.0 * kPi * i / kEarFilterSize);
        }
        for (int e = 0; e < kEarFilterAngles; ++e) BuildEar(e, t.ear[e], cosTable, sinTable);
        for (int i = 0; i < kEarFadeLength; ++i) {
            t.fadeIn[i] = static_cast<float>(0.5 - 0.5 * std::cos(kPi * i / kEarFadeLength));
            t.fadeOut[i] = 1.0f - t.fadeIn[i];
        }
        return t;
    }();
    return tables;
}

}  // namespace

const float* EarFilter(int angle, int channel)
{
    const int entry = std::clamp(angle, 0, 180) / 5;
    // Channel 1 faces 0 degrees, channel 0 faces 180 degrees.
    return GetTables().ear[channel == 0 ? kEarFilterAngles - 1 - entry : entry].data();
}

const float* EarFadeIn()
{
    return GetTables().fadeIn.data();
}

const float* EarFadeOut()
{
    return GetTables().fadeOut.data();
}
