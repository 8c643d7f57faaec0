/*
 * Cancels echo block by block with two partitioned frequency-domain filters that share the far-end
 * spectra: W adapts on each block, F is a kept copy. Process pre-emphasises both ends, estimates
 * the echo with both filters, may copy one over the other, and subtracts the chosen estimate. The
 * error spectrum E and the step sizes power_1 left by one block drive the gradient step of the
 * next, so the order of the steps matters. An echo score built from the block energies can bypass
 * the canceller on route 0. Init must succeed before Process accepts a block.
 */
#include "ave/dsp/speech/echo_canceller.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "ave/dsp/speech/speech_enhance_verbose.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/float4.h"
#include "ave/framework/handle_owner.h"
#include "ave/framework/pcm/fft.h"

namespace {

constexpr int kMaxN = 128;
constexpr int kMaxWin = 2 * kMaxN;
constexpr int kMaxM = kEchoMaxPartitions;
constexpr float kPreemph = 0.9f;
// Lower bound of Pey relative to Pyy, which keeps the leak estimate from reaching zero.
constexpr float kMinLeak = 0.005f;

// The arguments are evaluated only when verbose output is on, so they must not have side effects.
#define EC_VERBOSE(...)               \
    do {                              \
        if (SpeechEnhanceVerbose()) { \
            AveLog(__VA_ARGS__);      \
        }                             \
    } while (0)

}  // namespace

// Create and Init clear the whole object with memset, so it must keep to plain members without
// constructors. The arrays are sized for the largest block; a 64-sample block uses only the front
// of each.
struct alignas(16) EchoCanceller {
    int32_t blockLen;
    int32_t windowLen;
    int32_t partitions;
    int32_t blockCount;
    // Set once the filter has had enough adaptation; it switches power_1 from a fixed step to the
    // leak-based one and enables the tail metrics and the echo scoring.
    int32_t adapted;
    int32_t echoDetected;
    int32_t failCount;
    int32_t sampleRate;
    float specAverage;
    float beta0;
    float betaMax;
    float sumAdapt;
    float leakEstimate;
    float d[kMaxN];
    // Overlapping far window per channel: previous block in the first half, current block in the
    // second.
    float x[2][kMaxWin];
    float E[kMaxWin];
    // X[k][j] is the spectrum j blocks back. One slot more than the partitions is kept because the
    // gradient step pairs partition j with X[k][j + 1].
    float X[2][kMaxM + 1][kMaxWin];
    float W[2][kMaxM][kMaxWin];
    float F[2][kMaxM][kMaxWin];
    // Smoothed far-end power per bin, the normaliser of the step size.
    float power[kMaxN + 1];
    // Step size per bin, computed at the end of a block and used by the gradient step of the next
    // one.
    float power_1[kMaxN + 1];
    // Slow averages of the error and echo-estimate power spectra; the leak estimate works on the
    // deviations from them.
    float Eh[kMaxN + 1];
    float Yh[kMaxN + 1];
    float Pey;
    float Pyy;
    float window[kMaxWin];
    FftWorkspace* fft;
    int32_t initialised;
    float prop[kMaxM];
    float memX[2];
    float memD;
    float memE;
    float preemph;
    float errS;
    float keptS;
    float nearS;
    float minAdaptive;
    float minKept;
    float tailRatio;
    float tailHeadroomMs;
    float spreadRatio;
    int32_t route;
    int32_t adaptive;
    int32_t farChannels;
    int32_t echoPresent;
    // Latch: once set, the echo decision no longer changes until Init clears it, since Reset
    // leaves it alone.
    int32_t echoStable;
    int32_t stateCount;
    int32_t minWindow;
    int32_t echoScore;
    int32_t echoLevel;
    int32_t attenuationScore;
    int32_t checkCount;
    int32_t loudFarCount;
    int32_t checkStarted;
    float minA;
    float minB;
    float nearSmooth;
    float ratioP1;
    float ratioP2;
};

namespace {

// Four bins at a time where the lanes round as the scalar code does. On ARM the compiler fuses
// the scalar multiplies and adds in a pattern of its own that the lanes would not repeat, so there
// the scalar loops stay and the output with them.
#if defined(QEP_FLOAT4_NEON)
constexpr bool kLaneSpectra = false;
#else
constexpr bool kLaneSpectra = true;
#endif

// Packed spectra (DC, Nyquist, then re/im pairs): acc += a * b.
void SpectralMulAccum(const float* a, const float* b, float* acc, int win)
{
    using namespace VAV::f4;
    // The first two floats are the purely real DC and Nyquist bins, so they are multiplied on
    // their own and not as a complex pair.
    acc[0] += a[0] * b[0];
    acc[1] += a[1] * b[1];
    int i = 2;
    // Each pass takes eight floats, that is four complex bins. With win 128 the lanes cover
    // indices 2 to 121 and the scalar loop below finishes the last three bins.
    for (; kLaneSpectra && i + 7 < win; i += 8) {
        Vec ar, ai, br, bi, cr, ci;
        LoadPairs(a + i, &ar, &ai);
        LoadPairs(b + i, &br, &bi);
        LoadPairs(acc + i, &cr, &ci);
        StorePairs(acc + i, Add(cr, Sub(Mul(ar, br), Mul(ai, bi))), Add(ci, Add(Mul(ar, bi), Mul(ai, br))));
    }
    for (; i < win; i += 2) {
        acc[i] += a[i] * b[i] - a[i + 1] * b[i + 1];
        acc[i + 1] += a[i] * b[i + 1] + a[i + 1] * b[i];
    }
}

// w += p * power_1[bin] * conj(x) * e.
void WeightedConjMulAccum(const float* power1, float p, const float* x, const float* e, float* w, int win)
{
    using namespace VAV::f4;
    // power1 has one entry per bin, with Nyquist at index n, while the packed spectrum holds
    // Nyquist at index 1. Hence k counts bins from 1 while i advances by two floats.
    const int n = win / 2;
    w[0] += p * power1[0] * x[0] * e[0];
    w[1] += p * power1[n] * x[1] * e[1];
    int i = 2;
    int k = 1;
    const Vec pv = Set(p);
    for (; kLaneSpectra && i + 7 < win; i += 8, k += 4) {
        const Vec g = Mul(pv, LoadU(power1 + k));
        Vec xr, xi, er, ei, wr, wi;
        LoadPairs(x + i, &xr, &xi);
        LoadPairs(e + i, &er, &ei);
        LoadPairs(w + i, &wr, &wi);
        StorePairs(w + i, Add(wr, Mul(g, Add(Mul(xr, er), Mul(xi, ei)))),
                   Add(wi, Mul(g, Sub(Mul(xr, ei), Mul(xi, er)))));
    }
    for (; i < win; i += 2, ++k) {
        const float g = p * power1[k];
        w[i] += g * (x[i] * e[i] + x[i + 1] * e[i + 1]);
        w[i + 1] += g * (x[i] * e[i + 1] - x[i + 1] * e[i]);
    }
}

// Writes win / 2 + 1 values, so a window of 128 needs room for 65 in p.
void PowerSpectrum(const float* s, float* p, int win)
{
    const int n = win / 2;
    p[0] = s[0] * s[0];
    p[n] = s[1] * s[1];
    for (int k = 1; k < n; ++k) {
        p[k] = s[2 * k] * s[2 * k] + s[2 * k + 1] * s[2 * k + 1];
    }
}

// Also the result when the strongest partition is the last one. The headroom is then one block in
// whole milliseconds: 64 samples at 8000 Hz give 8.
void ResetTail(EchoCanceller* s)
{
    s->tailRatio = 0.01f;
    s->tailHeadroomMs = static_cast<float>(s->blockLen * 1000 / s->sampleRate);
}

// Clears the full arrays and not just the partitions in use. CopyFilter skips a channel that is
// out of use, so its old filters and history would otherwise come back with it.
void ClearFarChannel(EchoCanceller* s, int k)
{
    std::memset(s->x[k], 0, sizeof(s->x[k]));
    std::memset(s->X[k], 0, sizeof(s->X[k]));
    std::memset(s->W[k], 0, sizeof(s->W[k]));
    std::memset(s->F[k], 0, sizeof(s->F[k]));
    s->memX[k] = 0.0f;
}

bool AllFinite(const float* v, int n)
{
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) {
            return false;
        }
    }
    return true;
}

// Finds where the adaptive filter's energy peaks and how much of it reaches the last partition.
// Only far channel 0 is measured.
void TailMetrics(EchoCanceller* s)
{
    const int m = s->partitions;
    const int win = s->windowLen;
    float energy[kMaxM] = {};
    int j = 0;
    // Four partitions at once, one to a lane, each summed in its own order: transposing four
    // rows of four gives the next four coefficients of each partition.
    for (; kLaneSpectra && j + 3 < m; j += 4) {
        using namespace VAV::f4;
        // Starting each sum at 1 keeps an all-zero filter at positive energy; the scalar loop does
        // the same.
        Vec e = Set(1.0f);
        for (int i = 0; i < win; i += 4) {
            Vec a = LoadU(s->W[0][j] + i);
            Vec b = LoadU(s->W[0][j + 1] + i);
            Vec c = LoadU(s->W[0][j + 2] + i);
            Vec d = LoadU(s->W[0][j + 3] + i);
            Transpose(&a, &b, &c, &d);
            e = Add(e, Mul(a, a));
            e = Add(e, Mul(b, b));
            e = Add(e, Mul(c, c));
            e = Add(e, Mul(d, d));
        }
        StoreU(energy + j, e);
    }
    for (; j < m; ++j) {
        float e = 1.0f;
        for (int i = 0; i < win; ++i) {
            e += s->W[0][j][i] * s->W[0][j][i];
        }
        energy[j] = e;
    }
    float best = 1.0f;
    int jmax = 0;
    // The strict comparison picks the earliest of equal peaks, and partition 0 when the filter is
    // still zero.
    for (j = 0; j < m; ++j) {
        if (energy[j] > best) {
            best = energy[j];
            jmax = j;
        }
    }
    const float denom = energy[jmax] + 1.0f;
    // Partitions left after the peak. A peak five partitions before the last, with 64-sample
    // blocks at 8000 Hz, gives 5 * 64 * 1000 / 8000 = 40 ms.
    const int headroom = (m - 1) - jmax;
    if (headroom == 0) {
        ResetTail(s);
    } else {
        s->tailRatio = energy[m - 1] / denom;
        s->tailHeadroomMs = static_cast<float>(headroom * s->blockLen * 1000 / s->sampleRate);
    }
    // High only when both the first and the last partition hold energy close to the peak;
    // ChooseFilter takes that as a reason to distrust the adaptive filter.
    s->spreadRatio = std::min(energy[m - 1], energy[0]) / denom;
    for (j = 0; j < m; ++j) {
        s->prop[j] = 1.0f / static_cast<float>(m);
    }
}

// Scores from smoothed energy ratios whether the far end leaks into the near end. A found delay
// settles the question at once and leaves the smoothed values and counters as they were.
void EchoStateUpdate(EchoCanceller* s, float sdd, float see, float syy, float sxx, int delayFound)
{
    if (delayFound) {
        s->echoDetected = 1;
        return;
    }
    s->nearSmooth = 0.8f * s->nearSmooth + 0.2f * sdd;
    // nearSmooth starts at 100000, so the minima simply follow it for the first 100 updates, until
    // that start value has decayed away.
    if (s->stateCount <= 99) {
        s->minA = s->nearSmooth;
        s->minB = s->nearSmooth;
    }
    // minB is the minimum of the current window and minA also covers the window before. Handing
    // minB over every 2000 or so updates lets the floor rise again after the near-end noise level
    // goes up.
    if (s->minWindow >= 2001) {
        s->minA = std::min(s->minB, s->nearSmooth);
        s->minB = s->nearSmooth;
        s->minWindow = 0;
    } else {
        s->minA = std::min(s->minA, s->nearSmooth);
        s->minB = std::min(s->minB, s->nearSmooth);
    }
    s->minWindow += 1;
    if (s->stateCount <= 4999) {
        s->stateCount += 1;
    }
    const float floorLevel = std::max(1.4f * s->minA, 200.0f);
    // ratioP1 compares the echo estimate with the error, capped at 1; ratioP2 compares the error
    // with the near end and falls below 1 when the filter removes energy.
    s->ratioP1 = 0.6f * s->ratioP1 + 0.4f * std::min(1.0f, syy / (see + 1.0f));
    s->ratioP2 = 0.6f * s->ratioP2 + 0.4f * see / (sdd + 1.0f);
    // Natural log of the mean far power per sample: 5 is about 148 and 8 about 2981. A silent far
    // end gives minus infinity, which fails both comparisons.
    const float farLog = std::log(sxx / static_cast<float>(s->blockLen));
    if (sdd > floorLevel && farLog > 5.0f && s->adapted) {
        const int before = s->checkCount;
        s->checkCount += 1;
        if (farLog > 8.0f) {
            s->loudFarCount += 1;
        }
        if (!s->checkStarted) {
            // Scoring starts either when the filter halves the near energy after 500 earlier
            // counted blocks, or after 501 loud far blocks whatever the ratio.
            if ((s->ratioP2 < 0.5f && before > 499) || s->loudFarCount >= 501) {
                s->checkStarted = 1;
                EC_VERBOSE("[AEC] Earphone EchoState start check! mer:[%0.2f, %d, %d]\n", s->ratioP2,
                           s->checkCount, s->loudFarCount);
                // In the first case checkCount restarts, so scoring waits for 101 more counted
                // blocks. Otherwise it is already past 500 and scoring begins with the next
                // counted block.
                if (s->ratioP2 < 0.5f) {
                    s->checkCount = 0;
                }
            }
        } else if (s->checkCount >= 101) {
            if (s->ratioP2 < 1.00001f) {
                s->attenuationScore = std::min(500, s->attenuationScore + 1);
            } else {
                s->attenuationScore = std::max(0, s->attenuationScore - 1);
            }
            // At or below 0.0001 the echo estimate is too small to say anything and both scores
            // stay put. Above it they rise only when ratioP1 exceeds 0.001 and attenuationScore is
            // over 450 of 500, and fall otherwise.
            if (s->ratioP1 > 0.0001f) {
                if (s->ratioP1 > 0.001f && static_cast<float>(s->attenuationScore) / 500.0f > 0.9f) {
                    s->echoScore = std::min(1000, s->echoScore + 1);
                    s->echoLevel = std::min(1000, s->echoLevel + 1);
                } else {
                    s->echoScore = std::max(0, s->echoScore - 1);
                    s->echoLevel = std::max(0, s->echoLevel - 1);
                }
            }
        }
    }
    // echoLevel starts at 0, so without a found delay at least 101 net rises are needed before
    // echo is reported.
    s->echoDetected = (static_cast<float>(s->echoLevel) / 1000.0f > 0.1f && s->adapted) ? 1 : 0;
}

// Returns true when the block is bypassed (earphone route without echo).
bool EarphoneDecision(EchoCanceller* s, int delayFound)
{
    if (s->adaptive == 0 || s->route != 0) {
        return false;
    }
    if (s->echoStable == 0) {
        if (delayFound) {
            s->echoPresent = 1;
            s->echoStable = 1;
            EC_VERBOSE("[AEC] Earphone EchoState DelayStabled! Echo. cnt:%d\n", s->stateCount);
        } else {
            const float score = static_cast<float>(s->echoScore) / 1000.0f;
            // echoScore starts at 500, so it needs 451 net falls to get below 0.05. This verdict
            // is not latched: a score back above 0.1 returns to cancelling.
            if (s->echoPresent && score < 0.05f && s->checkCount >= 501) {
                s->echoPresent = 0;
                EC_VERBOSE("[AEC] Earphone EchoState changed! no Echo. cnt:%d\n", s->stateCount);
            } else if ((!s->echoPresent && score > 0.1f) || score > 0.8f) {
                s->echoPresent = 1;
                s->echoStable = 1;
                EC_VERBOSE("[AEC] Earphone EchoState changed! Echo. cnt:%d\n", s->stateCount);
            }
        }
    }
    return s->echoPresent == 0;
}

}  // namespace

int EchoCanceller_Create(EchoCanceller** handle)
{
    if (handle == nullptr) {
        return -1;
    }
    *handle = nullptr;
    // Freed through EchoCanceller_Free on every way out but the handoff.
    VAV::HandleOwner<EchoCanceller, EchoCanceller_Free> s(new (std::nothrow) EchoCanceller);
    if (s == nullptr) {
        return -1;
    }
    // Must come before the first early return, because Free hands the fft member to FFT_Free and
    // it needs a defined value by then.
    std::memset(static_cast<void*>(s.get()), 0, sizeof(EchoCanceller));
    s->route = 1;
    s->adaptive = 0;
    s->farChannels = 1;
    if (FFT_Create(&s->fft) != 0) {
        return -1;
    }
    *handle = s.release();
    return 0;
}

// On failure the object is already cleared and initialised stays 0, so Process refuses it until a
// later Init succeeds. The adaptive flag is cleared too, so SetRoute has to be called again after
// Init to enable the earphone decision.
int EchoCanceller_Init(EchoCanceller* s, int blockLen, int partitions, int sampleRate)
{
    if (s == nullptr) {
        return -1;
    }
    // Keep route, far-channel count and FFT object; clear everything else.
    const int32_t route = s->route;
    const int32_t farChannels = s->farChannels;
    FftWorkspace* fft = s->fft;
    std::memset(static_cast<void*>(s), 0, sizeof(EchoCanceller));
    s->route = route;
    s->farChannels = farChannels;
    s->fft = fft;
    if ((blockLen != 64 && blockLen != 128) || partitions < 1 || partitions > kMaxM || sampleRate <= 0) {
        return -1;
    }
    if (FFT_Init(fft, 2 * blockLen, 1) != 0) {
        return -1;
    }
    const int n = blockLen;
    s->blockLen = n;
    s->windowLen = 2 * n;
    s->partitions = partitions;
    s->sampleRate = sampleRate;
    // These rates scale with the block duration: 64 samples at 8000 Hz give 0.008, 0.016 and
    // 0.004.
    s->specAverage = static_cast<float>(n) / static_cast<float>(sampleRate);
    s->beta0 = 2.0f * static_cast<float>(n) / static_cast<float>(sampleRate);
    s->betaMax = static_cast<float>(n) / (2.0f * static_cast<float>(sampleRate));
    const double pi = std::acos(-1.0);
    for (int i = 0; i < 2 * n; ++i) {
        // Periodic Hann window whose two halves add up to 1 at each offset, window[i] + window[n +
        // i], which is what the cross-fade in ChooseFilter relies on.
        s->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * i / (2 * n)));
    }
    for (int i = 0; i <= n; ++i) {
        s->power_1[i] = 1.0f;
    }
    for (int j = 0; j < partitions; ++j) {
        s->prop[j] = 1.0f / static_cast<float>(partitions);
    }
    s->Pey = 1.0f;
    s->Pyy = 1.0f;
    s->preemph = kPreemph;
    ResetTail(s);
    // Echo is assumed until the scores show otherwise, so cancellation runs from the first block.
    s->echoPresent = 1;
    s->echoScore = 500;
    s->attenuationScore = 500;
    s->minA = 100000.0f;
    s->minB = 100000.0f;
    s->nearSmooth = 100000.0f;
    s->ratioP1 = 1.0f;
    s->ratioP2 = 1.0f;
    s->adaptive = 0;
    s->initialised = 1;
    return 0;
}

// Drops the filters, far history and emphasis memories but keeps the setup, blockCount, the
// smoothed far power and the echo scores. With blockCount kept, a late reset does not wait through
// the 250-block start phase again.
int EchoCanceller_Reset(EchoCanceller* s)
{
    if (s == nullptr || !s->initialised) {
        return -1;
    }
    const int n = s->blockLen;
    s->failCount = 0;
    s->adapted = 0;
    s->echoDetected = 0;
    s->sumAdapt = 0.0f;
    for (int i = 0; i <= n; ++i) {
        s->power_1[i] = 1.0f;
        s->Eh[i] = 0.0f;
        s->Yh[i] = 0.0f;
    }
    std::memset(s->E, 0, sizeof(s->E));
    ClearFarChannel(s, 0);
    ClearFarChannel(s, 1);
    s->memD = 0.0f;
    s->memE = 0.0f;
    for (int j = 0; j < s->partitions; ++j) {
        s->prop[j] = 1.0f / static_cast<float>(s->partitions);
    }
    s->Pey = 1.0f;
    s->Pyy = 1.0f;
    s->errS = 0.0f;
    s->nearS = 0.0f;
    s->minAdaptive = 0.0f;
    s->minKept = 0.0f;
    ResetTail(s);
    return 0;
}

namespace {

// Sums over one block that the filter choice and the adaptation read.
struct BlockEnergies {
    float see = 0.0f;  // adaptive filter's error
    float sdd = 0.0f;  // near end
    float sed = 0.0f;  // error x near end
    float sff = 0.0f;  // kept filter's error
};

// rf and yf hold no defined values until Statistics has filled them; sxx adds up the far channels
// in use.
struct BlockStatistics {
    float sey = 0.0f;
    float syy = 0.0f;
    float sxx = 0.0f;
    float rf[kMaxN + 1];  // error power spectrum
    float yf[kMaxN + 1];  // echo estimate power spectrum
};

// Steps 1 and 2: pre-emphasis of both ends and the far spectra, newest first.
void Preemphasis(EchoCanceller* s, const int16_t* near, const int16_t* const* far, int K)
{
    const int n = s->blockLen;
    for (int i = 0; i < n; ++i) {
        const float v = near[i];
        // The last raw sample carries over between blocks, so the filter has no seam. A steady
        // input of 1000 becomes 1000 - 900 = 100.
        s->d[i] = v - kPreemph * s->memD;
        s->memD = v;
    }
    for (int k = 0; k < K; ++k) {
        for (int i = 0; i < n; ++i) {
            const float v = far[k][i];
            s->x[k][i] = s->x[k][n + i];
            s->x[k][n + i] = v - kPreemph * s->memX[k];
            s->memX[k] = v;
        }
        // Moves each spectrum one block further back and frees slot 0 for the newest. The ranges
        // overlap, so this has to be memmove.
        std::memmove(s->X[k][1], s->X[k][0], sizeof(float) * kMaxWin * static_cast<size_t>(s->partitions));
        FFT_Forward(s->x[k], s->X[k][0], s->windowLen, s->fft);
    }
}

// The echo estimate of a filter (time domain, the block in its second half).
void FilterEstimate(EchoCanceller* s, float (*filter)[kMaxM][kMaxWin], int K, float* y)
{
    float spectrum[kMaxWin];
    std::memset(spectrum, 0, sizeof(spectrum));
    for (int k = 0; k < K; ++k) {
        for (int j = 0; j < s->partitions; ++j) {
            SpectralMulAccum(s->X[k][j], filter[k][j], spectrum, s->windowLen);
        }
    }
    FFT_Inverse(spectrum, y, s->windowLen, s->fft);
}

// Steps 5 and 6: gradient step with the previous block's error, then alternately one partition
// (and always the first) back to a causal filter.
void AdaptFilter(EchoCanceller* s, int K)
{
    const int n = s->blockLen;
    const int win = s->windowLen;
    const int m = s->partitions;
    for (int k = 0; k < K; ++k) {
        for (int j = m - 1; j >= 0; --j) {
            // E belongs to the previous block, and the history has moved by one slot since. X[k][j
            // + 1] is therefore the spectrum partition j saw when that error arose.
            WeightedConjMulAccum(s->power_1, s->prop[j], s->X[k][j + 1], s->E, s->W[k][j], win);
        }
    }
    for (int k = 0; k < K; ++k) {
        for (int j = 0; j < m; ++j) {
            // With four partitions and blockCount 7, 7 % 3 is 1, so partition 2 is constrained
            // besides partition 0. Each later partition gets its turn once in m - 1 blocks, which
            // saves two transforms for each one skipped.
            if (j != 0 && (m < 2 || (s->blockCount % (m - 1)) != j - 1)) {
                continue;
            }
            float t[kMaxWin];
            FFT_Inverse(s->W[k][j], t, win, s->fft);
            // Coefficients in the second half would wrap around in the circular convolution and
            // corrupt the half of the estimate that is used.
            std::fill(t + n, t + win, 0.0f);
            FFT_Forward(t, s->W[k][j], win, s->fft);
        }
    }
}

// One filter onto the other: only the channels in use and the partitions set. The rest of both
// is zero from Init, and a far channel that comes into use is cleared first.
void CopyFilter(EchoCanceller* s, float (*to)[kMaxM][kMaxWin], const float (*from)[kMaxM][kMaxWin])
{
    const size_t bytes = sizeof(float) * kMaxWin * static_cast<size_t>(s->partitions);
    for (int k = 0; k < s->farChannels; ++k) {
        std::memcpy(to[k], from[k], bytes);
    }
}

// Step 8: keeps the adaptive filter, takes it as the kept one, or falls back to the kept one
// (cross-fading the estimates). The estimate used, in yOut the one subtracted; err and e.see
// follow the choice.
const float* ChooseFilter(EchoCanceller* s, const float* yAdapt, const float* yKept, float* yOut, float* err,
                          BlockEnergies& e)
{
    const int n = s->blockLen;
    // When the error clearly exceeds the near end, the averages jump to this block's values so
    // that the choice reacts at once.
    if (e.see > 1.5f * e.sdd) {
        s->errS = e.see;
        s->nearS = e.sdd;
        s->keptS = e.sff;
    } else {
        s->errS = 0.9f * s->errS + 0.1f * e.see;
        s->nearS = 0.9f * s->nearS + 0.1f * e.sdd;
        s->keptS = 0.9f * s->keptS + 0.1f * e.sff;
    }
    // Capping both errors at the near energy makes two filters that are each worse than doing
    // nothing count as equal.
    s->minAdaptive = std::min(e.see, e.sdd);
    s->minKept = std::min(e.sff, e.sdd);
    const float* yUsed = yAdapt;
    std::memcpy(yOut + n, yAdapt + n, sizeof(float) * static_cast<size_t>(n));
    // The adaptive filter is kept when its smoothed error is below half the near energy and this
    // block agrees, or when error and near end correlate above 0.99, meaning the filter changes
    // almost nothing.
    if ((s->nearS > 0.0f && s->errS < 0.5f * s->nearS && e.sdd > e.see) ||
        e.sed > 0.99f * std::sqrt(e.sdd * e.see)) {
        CopyFilter(s, s->F, s->W);
        s->keptS = s->errS;
        s->minKept = s->minAdaptive;
    } else if (e.sdd > 0.0f && (s->minAdaptive > s->minKept || (e.see > e.sff && s->spreadRatio > 0.2f))) {
        CopyFilter(s, s->W, s->F);
        // Only the output is blended: wholly yKept at i = 0 and moving towards yAdapt. err takes
        // the plain kept-filter error, because W now equals F and the next gradient step must
        // match it.
        for (int i = 0; i < n; ++i) {
            yOut[n + i] = yAdapt[n + i] * s->window[i] + yKept[n + i] * s->window[n + i];
            err[n + i] = s->d[i] - yKept[n + i];
        }
        yUsed = yKept;
        s->errS = s->keptS;
        s->minAdaptive = s->minKept;
        e.see = e.sff;
    }
    return yUsed;
}

// Step 10: the error's spectrum for the next gradient step, and the block's statistics.
void Statistics(EchoCanceller* s, const float* err, const float* yUsed, int K, BlockStatistics& st)
{
    const int n = s->blockLen;
    const int win = s->windowLen;
    float t[kMaxWin];
    float Y[kMaxWin];
    // The zero first half restricts the error spectrum to the new samples, as the gradient of an
    // overlapping window requires. It serves the second transform too.
    std::fill(t, t + n, 0.0f);
    std::memcpy(t + n, err + n, sizeof(float) * static_cast<size_t>(n));
    FFT_Forward(t, s->E, win, s->fft);
    std::memcpy(t + n, yUsed + n, sizeof(float) * static_cast<size_t>(n));
    FFT_Forward(t, Y, win, s->fft);
    PowerSpectrum(s->E, st.rf, win);
    PowerSpectrum(Y, st.yf, win);
    for (int i = 0; i < n; ++i) {
        st.sey += err[n + i] * yUsed[n + i];
        st.syy += yUsed[n + i] * yUsed[n + i];
    }
    for (int k = 0; k < K; ++k) {
        for (int i = 0; i < n; ++i) {
            st.sxx += s->x[k][n + i] * s->x[k][n + i];
        }
    }
}

// Step 11: true when the filter diverged and was reset (the block then passes through when
// anything was not finite).
bool Diverged(EchoCanceller* s, const int16_t* near, float* out, float* echo, const BlockStatistics& st,
              float see, float sdd)
{
    const int n = s->blockLen;
    const float w = static_cast<float>(s->windowLen);
    // E is checked as well because it feeds the next gradient step and would carry a bad value
    // into W.
    const bool finite = std::isfinite(st.syy) && std::isfinite(st.sxx) && std::isfinite(see) &&
                        std::isfinite(st.sey) && AllFinite(out, n) && AllFinite(s->E, s->windowLen);
    if (!finite) {
        for (int i = 0; i < n; ++i) {
            out[i] = near[i];
            echo[i] = 0.0f;
        }
        EC_VERBOSE("[AEC] The echo canceller reset.\n");
        EchoCanceller_Reset(s);
        return true;
    }
    // Extreme errors count double, so 25 such blocks in a row or 50 milder ones trigger the reset;
    // one normal block sets the count back to 0. The block's output is left as computed in that
    // case.
    if (st.syy < 0.0f || st.sxx < 0.0f || see < 0.0f || (see > w * 1e9f && see > 10.0f * (w + sdd))) {
        s->failCount += 2;
    } else if (see > w * 10000.0f + sdd && see > 100.0f * (w + sdd)) {
        s->failCount += 1;
    } else {
        s->failCount = 0;
    }
    if (s->failCount >= 50) {
        EC_VERBOSE("[AEC] The echo canceller reset.\n");
        EchoCanceller_Reset(s);
        return true;
    }
    return false;
}

// Step 12: far power and the leak estimate; `see` comes back floored.
void EstimateLeak(EchoCanceller* s, int K, const BlockStatistics& st, float& see)
{
    const int n = s->blockLen;
    const int win = s->windowLen;
    const float w = static_cast<float>(win);
    float xf[kMaxN + 1];
    float xk[kMaxN + 1];
    std::fill(xf, xf + n + 1, 0.0f);
    for (int k = 0; k < K; ++k) {
        PowerSpectrum(s->X[k][0], xk, win);
        for (int i = 0; i <= n; ++i) {
            xf[i] += xk[i];
        }
    }
    // The floor keeps the divisions by see here and in AdaptationRate bounded; a window of 128
    // gives 12800.
    see = std::max(see, w * 100.0f);
    const float ss = 0.35f / static_cast<float>(s->partitions);
    for (int i = 0; i <= n; ++i) {
        // Longer filters average over more blocks. The added 1 keeps the power positive in
        // silence, where it settles at 1 / ss, for example 20 when ss is 0.05.
        s->power[i] = (1.0f - ss) * s->power[i] + ss * xf[i] + 1.0f;
    }
    float pey = 0.0f;
    float pyy = 0.0f;
    // Correlates the deviations of error and echo-estimate power, measured before the averages
    // move. If the error deviates by a tenth of the echo estimate in each bin, the leak tends
    // towards 0.1.
    for (int j = n; j >= 0; --j) {
        const float ehd = st.rf[j] - s->Eh[j];
        const float yhd = st.yf[j] - s->Yh[j];
        pey += ehd * yhd;
        pyy += yhd * yhd;
        s->Eh[j] = (1.0f - s->specAverage) * s->Eh[j] + s->specAverage * st.rf[j];
        s->Yh[j] = (1.0f - s->specAverage) * s->Yh[j] + s->specAverage * st.yf[j];
    }
    pyy = std::sqrt(pyy);
    pey = pyy > 0.0f ? pey / pyy : 0.0f;
    // alpha grows with the echo estimate's share of the error and is capped at betaMax. With no
    // echo estimate it is 0 and the leak average stays as it was.
    float rate = s->beta0 * st.syy;
    if (rate > s->betaMax * see) {
        rate = s->betaMax * see;
    }
    const float alpha = rate / see;
    s->Pey = (1.0f - alpha) * s->Pey + alpha * pey;
    s->Pyy = (1.0f - alpha) * s->Pyy + alpha * pyy;
    s->Pyy = std::max(s->Pyy, 1.0f);
    // Together with the floor on Pyy this holds the leak estimate between 0.005 and 1.
    s->Pey = std::clamp(s->Pey, kMinLeak * s->Pyy, s->Pyy);
    s->leakEstimate = s->Pey / s->Pyy;
}

// Step 13: the per-bin step size of the next gradient step.
void AdaptationRate(EchoCanceller* s, const BlockStatistics& st, float see)
{
    const int n = s->blockLen;
    const float* rf = st.rf;
    const float* yf = st.yf;
    // 250 blocks of 64 samples at 8000 Hz are two seconds. After that, more than 2 * partitions
    // blocks of fixed-step adaptation and a leak above 0.03 are still required.
    if (s->blockCount < 250) {
        s->adapted = 0;
    } else if (!s->adapted && s->sumAdapt > static_cast<float>(s->partitions) &&
               s->leakEstimate * st.syy > 0.03f * st.syy) {
        s->adapted = 1;
    }
    if (!s->adapted) {
        for (int i = 0; i <= n; ++i) {
            // Normalised step that does not depend on the leak estimate; the constant 10 bounds it
            // when the far end is silent.
            s->power_1[i] = 0.5f / (s->power[i] + 10.0f);
        }
        s->sumAdapt += 0.5f;
        return;
    }
    // Estimated share of residual echo in the error: the larger of a leak-based value and the
    // squared correlation between error and echo estimate, limited to 0.3.
    float rer = std::max((0.0002f * st.sxx + 3.0f * s->leakEstimate * st.syy) / see,
                         st.sey * st.sey / (see * st.syy + 1.0f));
    rer = std::min(rer, 0.3f);
    if (s->route != 0) {
        for (int i = 0; i <= n; ++i) {
            const float e1 = rf[i] + 1.0f;
            // Blends 70 percent of the bin's own residual estimate with 30 percent of the
            // broadband one. With both at their limits the step is 0.3 / (power + 10), below the
            // 0.5 of the start phase.
            const float r = std::min(s->leakEstimate * yf[i], 0.3f * e1);
            s->power_1[i] = (0.7f * r + 0.3f * rer * e1) / ((s->power[i] + 10.0f) * e1);
        }
    } else {
        // Route 0 adapts more cautiously: the broadband part is cut to at most 0.09 and shrinks
        // further in bins where the error is strong.
        rer *= 0.3f;
        for (int i = 0; i <= n; ++i) {
            const float e1 = rf[i] + 1.0f;
            const float r = std::min(s->leakEstimate * yf[i], 0.3f * e1);
            s->power_1[i] =
                rer / (0.25f * rf[i] + s->power[i] + 10.0f) + 0.7f * r / ((s->power[i] + 10.0f) * e1);
        }
    }
}

}  // namespace

// Takes blockLen samples per array and returns -1, outputs untouched, for bad arguments or before
// Init. far1 may be null with one far channel.
int EchoCanceller_Process(EchoCanceller* s, const int16_t* near, const int16_t* far0, const int16_t* far1,
                          float* out, float* echo, int delayFound, int farChannels)
{
    if (s == nullptr || !s->initialised || near == nullptr || far0 == nullptr || out == nullptr ||
        echo == nullptr) {
        return -1;
    }
    if (farChannels < 1 || farChannels > 2 || (farChannels == 2 && far1 == nullptr)) {
        return -1;
    }
    if (farChannels != s->farChannels) {
        if (farChannels > 1) {
            ClearFarChannel(s, 1);
            s->failCount = 0;
        }
        s->farChannels = farChannels;
    }
    const int n = s->blockLen;
    const int K = farChannels;
    const int16_t* far[2] = {far0, far1};
    s->blockCount += 1;

    // 1, 2. Pre-emphasis and far spectra.
    Preemphasis(s, near, far, K);
    // 3. Kept-filter estimate.
    BlockEnergies e;
    float yKept[kMaxWin];
    FilterEstimate(s, s->F, K, yKept);
    for (int i = 0; i < n; ++i) {
        const float d = s->d[i] - yKept[n + i];
        e.sff += d * d;
    }
    // 4. Tail metrics of the adapted filter.
    if (s->adapted) {
        // Runs before the gradient step so that it measures W as the previous block left it;
        // ChooseFilter later reads the spread ratio from here.
        TailMetrics(s);
    }
    // 5, 6. Gradient step and constraint.
    AdaptFilter(s, K);
    // 7. Adaptive-filter estimate.
    float yAdapt[kMaxWin];
    FilterEstimate(s, s->W, K, yAdapt);
    float err[kMaxWin];
    for (int i = 0; i < n; ++i) {
        const float d = s->d[i] - yAdapt[n + i];
        err[n + i] = d;
        e.see += d * d;
        e.sdd += s->d[i] * s->d[i];
        e.sed += d * s->d[i];
    }
    // 8. Filter choice.
    float yOut[kMaxWin];
    const float* yUsed = ChooseFilter(s, yAdapt, yKept, yOut, err, e);
    // 9. Output with de-emphasis.
    for (int i = 0; i < n; ++i) {
        // De-emphasis undoes the 0.9 filter with the previous output sample as its memory, which
        // is carried across blocks.
        const float r = s->d[i] - yOut[n + i];
        out[i] = r + kPreemph * s->memE;
        s->memE = out[i];
        echo[i] = static_cast<float>(near[i]) - out[i];
    }
    // 10. Statistics.
    BlockStatistics st;
    Statistics(s, err, yUsed, K, st);
    // 11. Divergence. Anything not finite resets at once and the block passes through.
    if (Diverged(s, near, out, echo, st, e.see, e.sdd)) return 0;
    // 12, 13. Far power, leak estimate, adaptation rate.
    const float seeRaw = e.see;
    float see = e.see;
    EstimateLeak(s, K, st, see);
    AdaptationRate(s, st, see);
    // 14, 15. Earphone echo state.
    EchoStateUpdate(s, e.sdd, seeRaw, st.syy, st.sxx, delayFound);
    // The bypass replaces only the output. The filters have already adapted on this block and memE
    // keeps the cancelled signal, so cancelling can resume from a current state.
    if (EarphoneDecision(s, delayFound)) {
        for (int i = 0; i < n; ++i) {
            out[i] = near[i];
            echo[i] = 0.0f;
        }
    }
    return 0;
}

int EchoCanceller_GetMetrics(const EchoCanceller* s, float* tailRatio, float* tailHeadroomMs)
{
    if (s == nullptr) {
        return -1;
    }
    if (tailRatio != nullptr) {
        *tailRatio = s->tailRatio;
    }
    if (tailHeadroomMs != nullptr) {
        *tailHeadroomMs = s->tailHeadroomMs;
    }
    return 0;
}

int EchoCanceller_GetBlockLen(const EchoCanceller* s)
{
    return s == nullptr ? 0 : s->blockLen;
}

int EchoCanceller_GetEchoDetected(const EchoCanceller* s)
{
    return s == nullptr ? 0 : s->echoDetected;
}

// Can be called before Init, which keeps the route but not the adaptive flag. An echo decision
// that is already latched survives a route change.
int EchoCanceller_SetRoute(EchoCanceller* s, int route, int adaptive)
{
    if (s == nullptr) {
        return -1;
    }
    s->route = route;
    s->adaptive = adaptive;
    EC_VERBOSE("[AEC] Audio route changed, route:%d, adaptive:%d.\n", route, adaptive);
    return 0;
}

int EchoCanceller_Free(EchoCanceller** handle)
{
    if (handle == nullptr || *handle == nullptr) {
        return 0;
    }
    // The unique_ptr deletes the object at the end of the scope, after FFT_Free has released the
    // workspace it points to.
    std::unique_ptr<EchoCanceller> s(*handle);
    *handle = nullptr;
    FFT_Free(&s->fft);
    return 0;
}

// Index 2 is the real part of the first bin after DC. Both filters get the NaN so that falling
// back to the kept one cannot hide it, and the next Process resets and passes its block through.
int EchoCanceller_PoisonForTest(EchoCanceller* s)
{
    if (s == nullptr || !s->initialised) {
        return -1;
    }
    s->W[0][0][2] = std::nanf("");
    s->F[0][0][2] = std::nanf("");
    return 0;
}
