/*
 * Accumulates frame energy and the voicing evidence that decides when this energy may move the
 * speech level. Each accepted AgcAnalyser_Process call adds energy from the channels, while
 * vadInput alone feeds the 2 kHz history and the pitch buffer. Every second call runs an FFT,
 * passes the power to AgcAnalyser_FindHarmonics, and lets Voicing weigh the bins and pitch
 * correlation against the previous analysis. The level moves only if that analysis is voiced and
 * logRatio exceeds 400. The state lives in AgcAnalyser, so AgcAnalyser_Init must succeed first,
 * with the fft pointer already set.
 */
#include "ave/dsp/speech/agc_analyser.h"

#include <cmath>
#include <cstring>

#include "ave/dsp/speech/agc_pitch.h"
#include "ave/dsp/speech/spl_routines.h"
#include "ave/framework/pcm/fft.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Float to int: truncation; NaN, infinities and values outside int32 become INT32_MIN.
int32_t ToInt(double v)
{
    if (!std::isfinite(v) || v >= 2147483648.0 || v <= -2147483649.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Keeps the low 16 bits of the truncated value, so it wraps instead of saturating. INT32_MIN, the
// result for infinity, becomes 0.
int16_t ToInt16(double v)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(ToInt(v))));
}

const float* Window()
{
    // Built once, on the first call. The i + 1 over 129 leaves out the zero end points, so all 128
    // samples carry some weight.
    static const struct W {
        float w[128];
        W()
        {
            for (int i = 0; i < 128; ++i)
                w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * kPi * (i + 1) / 129.0));
        }
    } window;
    return window.w;
}

// Ordered list of bins written straight into the caller's array, which it does not own. When full,
// Append drops the new bin and Prepend drops the last one.
struct Harmonics {
    int16_t* h;
    int count;
    void Append(int bin)
    {
        if (count < kAgcHarmonicsMax) h[count++] = static_cast<int16_t>(bin);
    }
    void Prepend(int bin)
    {
        // Giving up the last entry first keeps the shift by one inside the array.
        if (count >= kAgcHarmonicsMax) count = kAgcHarmonicsMax - 1;
        std::memmove(h + 1, h, sizeof(int16_t) * count);
        h[0] = static_cast<int16_t>(bin);
        ++count;
    }
};

// Strict local maximum over three bins on either side; a tie or a NaN rejects the bin. Two
// accepted bins are therefore at least 4 apart, giving at most 16 candidates from 3 to 63. Needs k
// >= 3, because only the upper end is clipped.
bool PeakAt(const float* p, int k)
{
    const int lo = k - 3;
    const int hi = k + 3 > 64 ? 64 : k + 3;
    for (int j = lo; j <= hi; ++j)
        if (j != k && !(p[k] > p[j])) return false;
    return true;
}

}  // namespace

int AgcAnalyser_FindHarmonics(const float* p, int16_t* out)
{
    int cand[64];
    int q = 0;
    for (int k = 3; k <= 63; ++k)
        if (PeakAt(p, k)) cand[q++] = k;
    Harmonics H{out, 0};
    if (q == 0) {
        if (out[0] < 1) out[0] = 1;
        return 0;
    }
    float pmax = p[cand[0]];
    for (int j = 1; j < q; ++j) pmax = std::fmax(pmax, p[cand[j]]);

    // Inner candidates need just over 1 percent of the strongest peak and of their neighbours'
    // sum, where the left neighbour is the last accepted bin. The two outermost candidates are
    // judged afterwards at 10 percent.
    if (q >= 3) {
        for (int j = 1; j <= q - 2; ++j) {
            const int prev = H.count > 0 ? H.h[H.count - 1] : cand[j - 1];
            const float pj = p[cand[j]];
            if (pj > 0.01f * (static_cast<float>(ToInt(p[prev])) + p[cand[j + 1]]) && pj > 0.01f * pmax)
                H.Append(cand[j]);
        }
    }
    // The inner bins are already stored, so the first candidate goes in front and the last behind
    // to keep the order. A lone candidate passes both tests and is stored twice, giving a spacing
    // of 0 below.
    if (p[cand[0]] > 0.1f * pmax) H.Prepend(cand[0]);
    if (p[cand[q - 1]] > 0.1f * pmax) H.Append(cand[q - 1]);
    if (H.count == 0) {
        if (out[0] < 1) out[0] = 1;
        return 0;
    }

    // Spacing of the harmonics found so far, and a window around it.
    const int sum = H.h[H.count - 1] - H.h[0];
    double s;
    if (H.count == 1) {
        s = H.h[0] * 0.5;
    } else if (H.count == 2) {
        s = sum;
        // Tests whether the pair could be harmonics 2 and 3, or 1 and 2, of one series. Bins 20
        // and 30 give r = 2 and s = (10 + 20) / 3 = 10; bins 11 and 20 give r = 1 and s = (9 + 11)
        // / 2 = 10. With a spacing of 0, ToInt yields INT32_MIN and s stays 0.
        const int32_t r = ToInt(H.h[0] / s + 0.5);
        if (r == 2) {
            s = (s + H.h[0]) / 3.0;
        } else if (r == 1) {
            s = (s + H.h[0]) * 0.5;
        }
    } else {
        s = static_cast<double>(sum) / (H.count - 1);
    }
    // Fewer than three harmonics make a rougher estimate, so the window widens by one: s = 10
    // accepts distances 8 to 12, otherwise 9 to 11.
    const int b = H.count < 3 ? 1 : 0;
    int hi = ToInt(s + 0.5) + 1 + b;
    int lo = ToInt(s + 0.5) - 1 - b;

    // An outermost candidate that missed the 10 percent test gets in at 1 percent if its distance
    // fits the spacing.
    if (lo <= H.h[0] - cand[0] && H.h[0] - cand[0] <= hi && p[cand[0]] > 0.01f * pmax) H.Prepend(cand[0]);
    int g = cand[q - 1] - H.h[H.count - 1];
    if (lo <= g && g <= hi && p[cand[q - 1]] > 0.01f * pmax) {
        H.Append(cand[q - 1]);
        g = 0;
    }

    bool pairStep = false;
    // With one harmonic, the last candidate may lie about two spacings away. For lo = 8 and hi =
    // 12 it accepts gaps 17 to 23, which then become the new window.
    if (H.count == 1 && g >= 2 * lo + 1 && g < 2 * hi && p[cand[q - 1]] > 0.01f * pmax) {
        H.Append(cand[q - 1]);
        lo = 2 * lo + 1;
        hi = 2 * hi - 1;
        pairStep = true;
    } else if (H.count == 2) {
        pairStep = true;
    }
    if (pairStep) {
        bool inserted = false;
        for (int j = 0; j < q && !inserted; ++j) {
            const int c = cand[j];
            // The window before the first bin excludes its ends; the one after the second includes
            // them. A prepend ends the search, while an append lets it continue.
            if (lo < H.h[0] - c && H.h[0] - c < hi && p[c] > 0.0035f * pmax) {
                H.Prepend(c);
                inserted = true;
            } else if (lo <= c - H.h[1] && c - H.h[1] <= hi && p[c] > 0.0035f * pmax) {
                H.Append(c);
            }
        }
        if (!inserted && H.count == 2) {
            // A pair with no third member whose first bin does not fit the spacing counts as one
            // harmonic when either peak is below 5 percent of the other. Voicing then treats it as
            // not harmonic.
            if (H.h[0] < lo || H.h[0] > hi) {
                const float a = p[H.h[0]];
                const float c = p[H.h[1]];
                return (a < 0.05f * c || c < 0.05f * a) ? 1 : 2;
            }
            return 2;
        }
    }

    // Extend a regular series by one more harmonic at either end.
    if (H.count > 2 && H.count < q && H.count < ToInt(64.0 / s * 0.7)) {
        const double s2 = static_cast<double>(H.h[H.count - 1] - H.h[0]) / (H.count - 1);
        const int lo2 = ToInt(s2) - 1;
        const int hi2 = ToInt(s2 + 0.5) + 1;
        for (int j = 0; j < q; ++j) {
            const int c = cand[j];
            if (p[c] <= 0.005f * pmax) continue;
            const int front = H.h[0] - c;
            if (lo2 <= front && front <= hi2) {
                H.Prepend(c);
                return H.count;
            }
            const int back = c - H.h[H.count - 1];
            if (lo2 <= back && back <= hi2) {
                H.Append(c);
                return H.count;
            }
        }
    }
    return H.count;
}

int AgcAnalyser_Init(AgcAnalyser* a, int rate, int targetEnergy)
{
    if (rate != 8000 && rate != 16000 && rate != 32000) return -1;
    FftWorkspace* fft = a->fft;
    // Runs before the clearing so that a refusal leaves the analyser's fields as they were. The
    // pointer is saved across the memset.
    if (FFT_Init(fft, 128, 1) != 0) return -1;
    std::memset(a, 0, sizeof(AgcAnalyser));
    a->fft = fft;
    a->sampleRate = rate;
    a->spacingDeviation = 1.0f;
    a->levelState = 0;
    // Inverse of the scaling at the end of AgcAnalyser_Process; change both together. At 16000 Hz
    // a target of 12345 gives 1234 * 8 * 320, reported as 12340, since the integer division drops
    // the last digit.
    a->speechLevel = static_cast<float>(targetEnergy / 10) * 8.0f * static_cast<float>(2 * rate / 100);
    return 0;
}

void AgcAnalyser_OnGainChange(AgcAnalyser* a, int newGain, int oldGain)
{
    // The level is an energy, so the gain ratio is squared: 200 to 300 multiplies it by 2.25.
    // Testing oldGain also avoids a division by zero.
    if (newGain > oldGain && oldGain > 0) {
        const float r = static_cast<float>(newGain) / static_cast<float>(oldGain);
        a->speechLevel *= r * r;
    }
}

namespace {

// Voicing decision of one analysis from the harmonic bins and the pitch correlation c.
int Voicing(AgcAnalyser* a, const int16_t* H, int n, float c)
{
    bool harmonic = n >= 2;
    double W = 0.0, mean = 0.0;
    int S = 2;
    const int f = H[0];
    if (harmonic) {
        double m = static_cast<double>(H[n - 1] - H[0]) / (n - 1);
        if (n == 2 && f < m) m = f;
        const int rm = ToInt(m + 0.5);
        int Q;
        // S is the number of harmonics expected, at least 2. If the first bin is within 2 of the
        // spacing it serves as the fundamental: f = 10 gives 4. Otherwise one fewer is expected: m
        // = 10 with f = 20 gives 3. For m = 0 the quotient is infinite, Q becomes -1 and S is 2.
        if (rm + 2 < f || f < rm - 2) {
            Q = ToInt16(64.0 / m * 0.7 + 0.5) - 1;
        } else {
            Q = ToInt16(64.0 / f * 0.7 + 0.5);
        }
        S = Q > 2 ? Q : 2;

        double var, lo, hi;
        // Two bins give a single distance, so the distance from bin 0 to the first serves as the
        // second. This also keeps n - 2 below from being zero.
        if (n == 2) {
            const double d1 = H[1] - H[0];
            mean = (f + d1) / 2.0;
            var = (static_cast<double>(f) * f + d1 * d1) / 2.0 - mean * mean;
            lo = std::fmin(f, d1);
            hi = std::fmax(f, d1);
        } else {
            double sum = 0, sq = 0;
            lo = 1e9;
            hi = -1e9;
            for (int i = 1; i < n; ++i) {
                const double d = H[i] - H[i - 1];
                sum += d;
                sq += d * d;
                lo = std::fmin(lo, d);
                hi = std::fmax(hi, d);
            }
            mean = sum / (n - 1);
            // Sample variance of the n - 1 distances. Bins 10, 20, 31 give distances 10 and 11,
            // mean 10.5, variance 0.5 and W of about 0.71.
            var = static_cast<double>(n - 1) / (n - 2) * (sq / (n - 1) - mean * mean);
        }
        W = std::fmin(5.0, std::sqrt(var > 0.0 ? var : 0.0));
        // Irregular spacing or a high first bin rejects the series only when it has fewer
        // harmonics than expected.
        if (n < S &&
            ((n == 2 && W > 0.5) || (hi - lo > 1 && W > 1.5) || (W > 1 && n < S - 2) || mean * 2.8 < f))
            harmonic = false;
    }
    if (!harmonic) {
        // Same smoothing as below with W at its cap of 5. From 1.0 the deviation rises to 3.0, so
        // the next analysis has D >= 1.5 and cannot reach class 2.
        a->spacingDeviation = 0.5f * a->spacingDeviation + 2.5f;
        a->prevCorrelation = c;
        a->prevClass = -1;
        a->prevVoiced = 0;
        return 0;
    }
    // Forgives one absent harmonic if the spacing is even and the first bin equals the rounded
    // mean spacing.
    const int T = (S == n + 1 && W < 0.8 && f == ToInt(mean + 0.5)) ? n : S;
    const double D = 0.5 * a->spacingDeviation + 0.5 * W;
    a->spacingDeviation = static_cast<float>(D);
    const float p = a->prevCorrelation;
    int cls = 0;
    int voiced;
    const bool caseB = n >= T && mean * 2.8 > f && ((D < 1.5 && W <= 0.1) || (D < 1 && W <= 1));
    const bool caseC = n >= T && !caseB && ((D < 1.5 && W <= 1.5) || (D < 2 && W <= 0.5));
    if (caseB) {
        cls = 2;
        // Class 2 has the most regular spacing and the lowest thresholds. Once voiced, it stays
        // voiced while the class remains 2, whatever the correlation.
        voiced = (c > 0.65f && p > 0.6f) || (a->prevClass == 2 && a->prevVoiced == 1);
        if (!voiced) voiced = c > 0.65f && a->prevVoiced;
    } else if (caseC) {
        cls = 1;
        voiced = c > 0.75f && p > 0.65f;
        if (!voiced) voiced = c > 0.65f && a->prevVoiced;
    } else {
        voiced = (c > 0.85f && p > 0.75f) || (c > 0.9f && p > 0.7f);
        if (!voiced) voiced = c > 0.65f && a->prevVoiced;
        if (c < 0.85f && a->prevClass == -1) voiced = 0;
    }
    a->prevCorrelation = c;
    a->prevVoiced = voiced;
    a->prevClass = cls;
    return voiced;
}

}  // namespace

int32_t AgcAnalyser_Process(AgcAnalyser* a, const int16_t* const* channels, int channelCount, int16_t samples,
                            const int16_t* vadInput, int logRatio, int16_t hold)
{
    const int N = samples;
    const int rate = a->sampleRate;
    // A rejected frame returns 0 and leaves the state untouched.
    if (N != rate / 100 || channelCount < 1 || channelCount > 2) return 0;

    for (int k = 0; k < N; ++k) {
        // Takes the louder channel per sample, so a second channel with the same signal does not
        // raise the energy.
        float m = 0.0f;
        for (int c = 0; c < channelCount; ++c) {
            const float v = static_cast<float>(channels[c][k]) * static_cast<float>(channels[c][k]);
            if (v > m) m = v;
        }
        a->frameEnergySum += m;
    }

    // Down to 2 kHz in cascaded half-band stages.
    int16_t stage[2][160];
    const int16_t* src = vadInput;
    int len = N;
    int s = 0;
    // Halves until 20 samples remain: two stages at 8000 Hz, three at 16000, four at 32000, each
    // with its own filter state. Alternating buffers keep a stage from overwriting its input.
    for (int i = 0; len > 20; ++i) {
        speech::DownsampleBy2(src, len, stage[i & 1], a->decimatorState[s++]);
        src = stage[i & 1];
        len /= 2;
    }
    const int e = len;
    a->pending2k += e;
    std::memmove(a->history2k, a->history2k + e, sizeof(int16_t) * (128 - e));
    std::memcpy(a->history2k + 128 - e, src, sizeof(int16_t) * e);

    const int M = rate / 50;
    std::memmove(a->recent, a->recent + N, sizeof(float) * (M - N));
    for (int i = 0; i < N; ++i) a->recent[M - N + i] = vadInput[i];

    // Each frame adds 20 samples, so this holds on every second frame.
    if (a->pending2k > 39) {
        a->pending2k = 0;
        const float* w = Window();
        float X[128];
        for (int i = 0; i < 128; ++i) X[i] = a->history2k[i] * w[i];
        FFT_Forward(X, X, 128, a->fft);
        float P[65];
        // The FFT output is packed: X[0] holds bin 0, X[1] holds bin 64, and the other bins are
        // real and imaginary pairs.
        P[0] = X[0] * X[0];
        for (int k = 1; k < 64; ++k) P[k] = X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1];
        P[64] = X[1] * X[1];
        int16_t H[kAgcHarmonicsMax] = {};
        const int n = AgcAnalyser_FindHarmonics(P, H);

        // Pitch on the last 20 ms, appended to the pitch history.
        std::memmove(a->pitchHistory, a->pitchHistory + M, sizeof(float) * (1120 - M));
        std::memcpy(a->pitchHistory + 1120 - M, a->recent, sizeof(float) * M);
        float x[560];
        int count;
        const int shift = rate == 8000 ? 1 : 0;
        if (rate == 32000) {
            const float* h = a->pitchHistory;
            // Smooths with weights 1/4, 1/2, 1/4 while halving the rate to 16 kHz. Every rate thus
            // hands 35 ms to the pitch analysis.
            for (int i = 1; i < 560; ++i) x[i] = 0.5f * (0.5f * (h[2 * i - 1] + h[2 * i + 1]) + h[2 * i]);
            x[0] = 0.5f * (0.5f * h[1] + h[0]);
            count = 560;
        } else {
            count = rate == 16000 ? 560 : 280;
            std::memcpy(x, a->pitchHistory + 1120 - count, sizeof(float) * count);
        }
        AgcPitchState ps{a->lastGain, a->lastPeriod};
        const float c = AgcPitch_Analyse(x, count, shift, &ps);
        a->lastGain = ps.lastGain;
        a->lastPeriod = ps.lastPeriod;
        a->pitchCorrelation = c;
        a->correlation = c;

        const int voiced = Voicing(a, H, n, c);
        a->lastVoiced = voiced;
        std::memmove(a->voicedHistory + 1, a->voicedHistory, sizeof(int16_t) * 49);
        a->voicedHistory[0] = static_cast<int16_t>(voiced);

        if (logRatio > 400 && voiced) {
            int v = 0;
            // Counts voiced results among the latest 49 analyses, about one second, including this
            // one.
            for (int i = 0; i < 49; ++i) v += a->voicedHistory[i];
            a->updateCount = static_cast<int16_t>(a->updateCount < 32 ? a->updateCount + 1 : 32);
            const float E = a->frameEnergySum;
            bool update = true;
            if (a->levelState == 0) {
                a->maxEnergy = std::fmax(a->maxEnergy, E);
                // Until 6 recent voiced results or 7 qualifying updates exist, only the peak
                // energy is collected. If voicing ends the wait, the starting level is first
                // capped at that peak.
                if (v < 6 && a->updateCount < 7) {
                    update = false;
                } else {
                    if (v >= 6) a->speechLevel = std::fmin(a->speechLevel, a->maxEnergy);
                    a->levelState = 1;
                }
            }
            if (update) {
                float L = a->speechLevel;
                // Energy below 1 percent of the level pulls it down faster, by 20 percent per
                // update, if hold is set or voicing is established.
                if (L * 0.01f > E && (hold != 0 || v >= 6)) {
                    L = 0.8f * L + 0.2f * E;
                } else if (E >= L || v > 5) {
                    L = 0.9f * L + 0.1f * E;
                } else {
                    // Early updates weigh more: the 7th moves the level by 1/7 of the difference,
                    // and from the 32nd on by 1/32. The count was raised above, so u is at least
                    // 1.
                    const float u = a->updateCount;
                    L = (1.0f - 1.0f / u) * L + (1.0f / u) * E;
                }
                a->speechLevel = L;
            }
        }
        // Cleared even when the level was not updated, so each analysis sees the energy of its own
        // two frames only.
        a->frameEnergySum = 0.0f;
    }
    const float level = a->speechLevel / (16.0f * static_cast<float>(N)) * 10.0f;
    // The negated test also catches NaN, so the cast below only gets values that fit.
    if (!(level < 2147483647.0f)) return INT32_MAX;
    return static_cast<int32_t>(level);
}
