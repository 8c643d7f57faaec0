/*
 * Serves the suppressor's lookup tables: Bark band weights for three rates, a log-spectral gain
 * factor and a cosine/sine circle. They are computed together on the first lookup that needs them
 * and are only read afterwards, so that first call bears the cost. Returned band pointers refer to
 * this static storage and must not be freed. Windows come from the shared analysis-window code
 * instead.
 */
#include "ave/dsp/speech/ns_tables.h"

#include <cmath>

#include "ave/dsp/speech/noise_suppressor.h"
#include "ave/framework/pcm/analysis_window.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

double Bark(double hz)
{
    return 13.0 * std::atan(0.00076 * hz) + 3.5 * std::atan((hz / 7500.0) * (hz / 7500.0));
}

// Exponential integral E1(x) for x > 0.
double E1(double x)
{
    // Uses the identity E1(x) = -Ei(-x), as std::expint computes Ei.
    return -std::expint(-x);
}

struct Tables {
    NsBandTable bands[3];
    float lsa[512];
    float phaseCos[128];
    float phaseSin[128];

    Tables()
    {
        FillBands(bands[0], 8000, 128);
        FillBands(bands[1], 16000, 256);
        FillBands(bands[2], 32000, 512);
        for (int i = 0; i < 511; ++i) {
            // Entry i belongs to v = (i + 1) / 100, covering 0.01 to 5.11; the last entry is the
            // large-v limit, 1.
            lsa[i] = static_cast<float>(std::exp(E1((i + 1) / 100.0) / 2.0));
        }
        lsa[511] = 1.0f;
        for (int j = 0; j < 128; ++j) {
            phaseCos[j] = static_cast<float>(std::cos(2.0 * kPi * j / 127.0));
            phaseSin[j] = static_cast<float>(std::sin(2.0 * kPi * j / 127.0));
        }
    }

    // Bark-warped positions with band 23 at the Nyquist frequency; the Nyquist bin repeats the
    // bin below it.
    static void FillBands(NsBandTable& t, int rate, int n)
    {
        const int half = n / 2;
        const double top = Bark(rate / 2.0);
        for (int k = 0; k < half; ++k) {
            // Bins are 62.5 Hz apart at all three rates, since rate / n is constant.
            const double pos = 23.0 * Bark(62.5 * k) / top;
            int lower = static_cast<int>(std::floor(pos));
            // Keeps lower + 1 a valid band index.
            if (lower > kNsBands - 2) {
                lower = kNsBands - 2;
            }
            double frac = pos - lower;
            if (frac > 1.0) {
                frac = 1.0;
            }
            t.lower[k] = static_cast<int16_t>(lower);
            t.upper[k] = static_cast<int16_t>(lower + 1);
            // The two weights sum to 1: position 5.3 gives band 5 weight 0.7 and band 6 weight
            // 0.3.
            t.lowerWeight[k] = static_cast<float>(1.0 - frac);
            t.upperWeight[k] = static_cast<float>(frac);
        }
        t.lower[half] = t.lower[half - 1];
        t.upper[half] = t.upper[half - 1];
        t.lowerWeight[half] = t.lowerWeight[half - 1];
        t.upperWeight[half] = t.upperWeight[half - 1];
    }
};

const Tables& Get()
{
    // Initialisation of a local static is thread-safe, so concurrent first calls build it once.
    static const Tables tables;
    return tables;
}

}  // namespace

const float* NsWindowTable(int rate)
{
    return AnalysisWindow_ForRate(rate);
}

const float* NsAnalysisWindow(int rate)
{
    return NsWindowTable(rate);
}

const NsBandTable* NsBandTableFor(int rate)
{
    switch (rate) {
        case 8000: return &Get().bands[0];
        case 16000: return &Get().bands[1];
        case 32000: return &Get().bands[2];
        default: return nullptr;
    }
}

float NsLsaFactor(float v)
{
    // Rounds to the nearest entry: v = 0.25 gives 25.5 and index 24. From 5.115 upwards the last
    // entry applies.
    const float x = v * 100.0f + 0.5f;
    int index = 511;
    if (!(x >= 1.0f)) {
        index = 0;  // also NaN
    } else if (x < 512.0f) {
        index = static_cast<int>(x) - 1;
    }
    return Get().lsa[index];
}

float NsPhaseCos(int j)
{
    // The mask wraps any index, negative ones included, into 0 to 127.
    return Get().phaseCos[j & 127];
}
float NsPhaseSin(int j)
{
    return Get().phaseSin[j & 127];
}
