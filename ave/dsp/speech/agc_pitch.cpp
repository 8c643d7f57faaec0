/*
 * Estimates the pitch period of a buffer and how strongly it repeats. The signal is whitened in
 * place, a coarse-to-fine correlation search proposes a lag, and shorter fractions of that period
 * are then tested so that a multiple is not reported by mistake. Lags and periods are counted at
 * twice the buffer's sample rate, hence the many halvings. The previous period and gain in
 * AgcPitchState bias the choice toward continuity, so calls must follow the signal in order.
 */
#include "ave/dsp/speech/agc_pitch.h"

#include <cmath>
#include <cstdlib>

namespace {

float Dot(const float* a, const float* b, int n)
{
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Levinson recursion for `order` coefficients; stops early once the prediction error falls
// below 1/1000 of the signal energy.
void Lpc(float* lpc, const float* ac, int order)
{
    for (int i = 0; i < order; ++i) lpc[i] = 0.0f;
    float error = ac[0];
    // Silence leaves all coefficients at zero and avoids dividing by a zero error below.
    if (ac[0] == 0.0f) return;
    for (int i = 0; i < order; ++i) {
        float rr = 0.0f;
        for (int j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
        rr += ac[i + 1];
        const float r = -rr / error;
        lpc[i] = r;
        // Updates the coefficients in place as mirrored pairs. For an odd count the middle one
        // pairs with itself, and both writes store the same value.
        for (int j = 0; j < (i + 1) >> 1; ++j) {
            const float a = lpc[j];
            const float b = lpc[i - 1 - j];
            lpc[j] = a + r * b;
            lpc[i - 1 - j] = b + r * a;
        }
        error = error - r * r * error;
        if (error < 0.001f * ac[0]) break;
    }
}

// Fourth-order whitening with an added zero at 0.8, in place from zero memory.
void Whiten(float* x, int n)
{
    float ac[5];
    for (int k = 0; k <= 4; ++k) {
        float s = 0.0f;
        for (int i = k; i < n; ++i) s += x[i] * x[i - k];
        ac[k] = s;
    }
    ac[0] *= 1.0001f;  // noise floor at -40 dB
    // Tapers the higher lags slightly, by about 0.1% at lag 4, which keeps the recursion well
    // conditioned.
    for (int k = 1; k <= 4; ++k)
        ac[k] -= ac[k] * (0.008f * static_cast<float>(k)) * (0.008f * static_cast<float>(k));
    float lpc[4];
    Lpc(lpc, ac, 4);
    float g = 1.0f;
    for (int i = 0; i < 4; ++i) {
        g *= 0.9f;
        lpc[i] *= g;
    }
    const float c1 = 0.8f;
    // The product of the prediction filter and (1 + 0.8 z^-1), so a single five-tap pass applies
    // both.
    const float num[5] = {lpc[0] + 0.8f, lpc[1] + c1 * lpc[0], lpc[2] + c1 * lpc[1], lpc[3] + c1 * lpc[2],
                          c1 * lpc[3]};
    // Holds the unfiltered inputs, because x is overwritten as the loop advances.
    float mem[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < n; ++i) {
        const float in = x[i];
        const float sum =
            in + num[0] * mem[0] + num[1] * mem[1] + num[2] * mem[2] + num[3] * mem[3] + num[4] * mem[4];
        mem[4] = mem[3];
        mem[3] = mem[2];
        mem[2] = mem[1];
        mem[1] = mem[0];
        mem[0] = in;
        x[i] = sum;
    }
}

// The two lags with the best normalised correlation (xcorr^2 / energy of y at that lag).
void BestTwo(const float* xcorr, const float* y, int len, int maxPitch, int best[2])
{
    float Syy = 1.0f;
    float bestNum[2] = {-1.0f, -1.0f};
    float bestDen[2] = {0.0f, 0.0f};
    best[0] = 0;
    best[1] = 1;
    for (int j = 0; j < len; ++j) Syy += y[j] * y[j];
    for (int i = 0; i < maxPitch; ++i) {
        if (xcorr[i] > 0.0f) {
            // Scaled so that squaring neither underflows nor overflows.
            const float x16 = xcorr[i] * 1e-12f;
            const float num = x16 * x16;
            // Compares num / Syy by cross-multiplying, without a division. The starting -1 over 0
            // loses to any positive correlation; if there is none, lags 0 and 1 are returned.
            if (num * bestDen[1] > bestNum[1] * Syy) {
                if (num * bestDen[0] > bestNum[0] * Syy) {
                    bestNum[1] = bestNum[0];
                    bestDen[1] = bestDen[0];
                    best[1] = best[0];
                    bestNum[0] = num;
                    bestDen[0] = Syy;
                    best[0] = i;
                } else {
                    bestNum[1] = num;
                    bestDen[1] = Syy;
                    best[1] = i;
                }
            }
        }
        // Slides the energy window by one sample, so y must hold len + maxPitch values. The floor
        // of 1 below absorbs rounding drift and silence.
        Syy += y[i + len] * y[i + len] - y[i] * y[i];
        if (Syy < 1.0f) Syy = 1.0f;
    }
}

// Two-stage search (4x then 2x decimated lags). Returns the pitch lag and the normalised
// correlation at the fine-search winner.
int Search(const float* xlp, const float* y, int len, int maxPitch, float* correlation)
{
    const int lag = len + maxPitch;
    // Sized for shift 0 in AgcPitch_Analyse: 640 / 4 = 160, (640 + 360) / 4 = 250 and 360 / 2 =
    // 180. Larger search settings would overrun them.
    float x4[160];
    float y4[250];
    float xcorr[180] = {};
    for (int j = 0; j < len >> 2; ++j) x4[j] = xlp[2 * j];
    for (int j = 0; j < lag >> 2; ++j) y4[j] = y[2 * j];

    for (int i = 0; i < maxPitch >> 2; ++i) xcorr[i] = Dot(x4, y4 + i, len >> 2);
    int best[2];
    BestTwo(xcorr, y4, len >> 2, maxPitch >> 2, best);

    for (int i = 0; i < maxPitch >> 1; ++i) {
        // Clears the coarse result still stored here. Only lags within 2 of a doubled coarse
        // winner are computed again: winner 40 means 78 to 82.
        xcorr[i] = 0.0f;
        if (std::abs(i - 2 * best[0]) > 2 && std::abs(i - 2 * best[1]) > 2) continue;
        const float s = Dot(xlp, y + i, len >> 1);
        xcorr[i] = s < -1.0f ? -1.0f : s;
    }
    BestTwo(xcorr, y, len >> 1, maxPitch >> 1, best);

    const int u = best[0];
    const float xx = Dot(xlp, xlp, len >> 1);
    const float yy = Dot(y + u, y + u, len >> 1);
    const float xy = Dot(xlp, y + u, len >> 1);
    *correlation = static_cast<float>((xy + 1.0) / std::sqrt((xx + 1.0) * (yy + 1.0)));

    int offset = 0;
    if (u > 0 && u < (maxPitch >> 1) - 1) {
        const float a = xcorr[u - 1];
        const float b = xcorr[u];
        const float c = xcorr[u + 1];
        if (c - a > 0.7f * (b - a)) {
            offset = 1;
        } else if (a - c > 0.7f * (b - c)) {
            offset = -1;
        }
    }
    return 2 * u - offset;
}

float PitchGain(float xy, float xx, float yy)
{
    return static_cast<float>(xy / std::sqrt(1.0 + xx * yy));
}

// Multiplier for a second test lag at the same candidate period. It shares no factor with k, so
// that lag is not simply a multiple of T0: for T0 = 120 and k = 3 the lags are 40 and 80.
constexpr int kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};

// Prefers a period T/k when its correlation is nearly as strong (halving the doubling
// errors of the search); updates *period and returns the pitch gain.
float RemoveDoubling(const float* xin, int maxPeriod, int minPeriod, int N, int* period, int prevPeriod,
                     float prevGain)
{
    const int minPeriod0 = minPeriod;
    maxPeriod /= 2;
    minPeriod /= 2;
    *period /= 2;
    prevPeriod /= 2;
    N /= 2;
    const float* x = xin + maxPeriod;
    // Leaves room for the lag T + 1 tested at the end, which may reach back exactly maxPeriod
    // samples to the start of xin.
    if (*period >= maxPeriod) *period = maxPeriod - 1;
    const int T0 = *period;
    int T = T0;

    float yyLookup[241];
    const float xx = Dot(x, x, N);
    float xy = Dot(x, x - T0, N);
    yyLookup[0] = xx;
    float yy = xx;
    for (int i = 1; i <= maxPeriod; ++i) {
        // Moves the window back one sample: x[-i] enters and x[N - i] leaves. This gives the
        // energy for every lag without a new sum each time.
        yy = yy + x[-i] * x[-i] - x[N - i] * x[N - i];
        yyLookup[i] = yy < 0.0f ? 0.0f : yy;
    }
    yy = yyLookup[T0];
    float bestXy = xy;
    float bestYy = yy;
    const float g0 = PitchGain(xy, xx, yy);
    float g = g0;
    for (int k = 2; k <= 15; ++k) {
        const int T1 = (2 * T0 + k) / (2 * k);
        // T1 only shrinks as k grows, so no later candidate could be long enough.
        if (T1 < minPeriod) break;
        int T1b;
        if (k == 2) {
            T1b = T1 + T0 > maxPeriod ? T0 : T0 + T1;
        } else {
            T1b = (2 * kSecondCheck[k] * T0 + k) / (2 * k);
        }
        xy = 0.5f * (Dot(x, x - T1, N) + Dot(x, x - T1b, N));
        yy = 0.5f * (yyLookup[T1] + yyLookup[T1b]);
        const float g1 = PitchGain(xy, xx, yy);
        float cont;
        // A candidate close to the previous period gets a lower threshold. With g0 = 0.9 and
        // prevGain = 0.5 the limit falls from 0.63 to the floor of 0.3.
        if (std::abs(T1 - prevPeriod) <= 1) {
            cont = prevGain;
        } else if (std::abs(T1 - prevPeriod) <= 2 && 5 * k * k < T0) {
            cont = 0.5f * prevGain;
        } else {
            cont = 0.0f;
        }
        float thresh = std::fmax(0.3f, 0.7f * g0 - cont);
        // Very short periods need more evidence (short-term correlation fakes them).
        if (T1 < 3 * minPeriod) thresh = std::fmax(0.4f, 0.85f * g0 - cont);
        // A later k replaces an earlier one even with a smaller gain, so the shortest period that
        // passes wins, not the strongest.
        if (g1 > thresh) {
            bestXy = xy;
            bestYy = yy;
            T = T1;
            g = g1;
        }
    }
    if (bestXy < 0.0f) bestXy = 0.0f;
    float pg = bestYy <= bestXy ? 1.0f : bestXy / (bestYy + 1.0f);
    float xc[3];
    for (int k = 0; k < 3; ++k) xc[k] = Dot(x, x - (T + k - 1), N);
    int offset = 0;
    // Moves half a sample toward a neighbour that is nearly as strong as the centre: T = 50 with a
    // strong lag 51 gives a period of 101.
    if (xc[2] - xc[0] > 0.7f * (xc[1] - xc[0])) {
        offset = 1;
    } else if (xc[0] - xc[2] > 0.7f * (xc[1] - xc[2])) {
        offset = -1;
    }
    if (pg > g) pg = g;
    *period = 2 * T + offset;
    // The offset can undercut the minimum: T = 20 with offset -1 gives 39, which is raised to 40.
    if (*period < minPeriod0) *period = minPeriod0;
    return pg;
}

}  // namespace

float AgcPitch_Analyse(float* x, int count, int shift, AgcPitchState* state)
{
    Whiten(x, count);
    const int maxPeriod = 480 >> shift;
    const int minPeriod = 40 >> shift;
    const int len = 640 >> shift;
    float correlation = 0.0f;
    // The lag counts forward from the start of x while the reference block sits maxPeriod / 2
    // samples in, so the period is maxPeriod - lag: with shift 0, lag 280 means 200. The search
    // stops near period 120; shorter ones are found only by RemoveDoubling.
    const int lag = Search(x + (240 >> shift), x, len, maxPeriod - 3 * minPeriod, &correlation);
    int period = maxPeriod - lag;
    state->lastGain =
        RemoveDoubling(x, maxPeriod, minPeriod, len, &period, state->lastPeriod, state->lastGain);
    // Stored after the call above, which still needs the previous frame's period.
    state->lastPeriod = period;
    return correlation;
}
