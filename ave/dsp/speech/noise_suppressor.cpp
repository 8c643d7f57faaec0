/*
 * Suppresses noise and residual echo in 10 ms blocks by scaling a windowed spectrum and
 * overlap-adding the result. Create allocates, Init sets the rate and must succeed before Process
 * accepts a block. For each block, ProcessFrame transforms the near signal, updates the noise
 * estimate, obtains the residual echo when an echo signal is in use, and lets ComputeGains turn
 * these into band gains and then bin gains. The spectrum is changed in place, so the estimators
 * have to run before the gains. Buffers, minima and smoothed ratios live in the NoiseSuppressor
 * record and tie each block to the ones before it.
 */
#include "ave/dsp/speech/noise_suppressor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ave/dsp/speech/noise_suppressor_state.h"
#include "ave/framework/float4.h"
#include "ave/framework/pcm/fft.h"

namespace {

// The smoothing weights beside 0.9 and 0.85 are their complements in single precision.
constexpr float kOneMinus09 = 1.0f - 0.9f;
constexpr float kOneMinus085 = 1.0f - 0.85f;
// Keeps quotients and logarithms defined where a power is zero.
constexpr float kEps = 1e-10f;
constexpr float kNoiseKernel[3] = {0.25f, 0.5f, 0.25f};

void NsPowerSpectrum(const float* spectrum, float* power, int bins)
{
    const int half = bins - 1;
    // The packed spectrum holds two purely real bins in its first two slots, DC at 0 and the
    // half-rate bin at 1; real and imaginary pairs follow from slot 2.
    power[0] = spectrum[0] * spectrum[0];
    power[half] = spectrum[1] * spectrum[1];
    for (int k = 1; k < half; ++k) {
        power[k] = spectrum[2 * k] * spectrum[2 * k] + spectrum[2 * k + 1] * spectrum[2 * k + 1];
    }
}

// out(i) = kernel[0] x(i + 1) + kernel[1] x(i) + kernel[2] x(i - 1); a missing neighbour at
// either end is left out without renormalising.
void NsSmooth3(const float* x, float* out, int n, const float* kernel)
{
    // With the 0.25, 0.5, 0.25 kernel a constant 1 stays 1 inside and becomes 0.75 at both ends.
    for (int i = 0; i < n; ++i) {
        float v = kernel[1] * x[i];
        if (i + 1 < n) {
            v += kernel[0] * x[i + 1];
        }
        if (i > 0) {
            v += kernel[2] * x[i - 1];
        }
        out[i] = v;
    }
}

// Each bin is shared between two bands by its table weights. The additions accumulate, hence the
// clearing first.
[[maybe_unused]] void NsBinsToBands(const NsBandTable& table, const float* bins, int binCount, float* bands)
{
    std::fill(bands, bands + kNsBands, 0.0f);
    for (int k = 0; k < binCount; ++k) {
        bands[table.lower[k]] += table.lowerWeight[k] * bins[k];
        bands[table.upper[k]] += table.upperWeight[k] * bins[k];
    }
}

// Band sums of the near power, the noise, the comfort level and (when present) the residual echo
// in one pass, one to a lane, each band summed in the order NsBinsToBands gives; eb is zero
// without a residual. On ARM the compiler fuses the scalar multiply-adds in a pattern the lanes
// would not repeat, so there the scalar passes stay.
void NsBinsToBands4(const NsBandTable& table, const float* power, const float* noise, const float* comfort,
                    const float* residual, int binCount, float* yb, float* nb, float* xb, float* eb)
{
#if defined(QEP_FLOAT4_NEON)
    NsBinsToBands(table, power, binCount, yb);
    NsBinsToBands(table, noise, binCount, nb);
    NsBinsToBands(table, comfort, binCount, xb);
    if (residual != nullptr) {
        NsBinsToBands(table, residual, binCount, eb);
    } else {
        std::fill(eb, eb + kNsBands, 0.0f);
    }
#else
    using namespace VAV::f4;
    static const float kZeros[kNsMaxBins] = {};
    // Zeros fill the fourth lane, so one loop serves both cases.
    const float* r = residual != nullptr ? residual : kZeros;
    Vec bands[kNsBands];
    std::fill(bands, bands + kNsBands, Zero());
    // The lower band is added before the upper one, bin by bin, as in the scalar pass; changing
    // the order would change the rounding.
    const auto add = [&](int k, Vec v) {
        bands[table.lower[k]] = Add(bands[table.lower[k]], Mul(Set(table.lowerWeight[k]), v));
        bands[table.upper[k]] = Add(bands[table.upper[k]], Mul(Set(table.upperWeight[k]), v));
    };
    int k = 0;
    // Bin counts are 65, 129 or 257, so one bin is left over for the loop below.
    for (; k + 3 < binCount; k += 4) {
        Vec a = LoadU(power + k);
        Vec b = LoadU(noise + k);
        Vec c = LoadU(comfort + k);
        Vec d = LoadU(r + k);
        // Turns four signals of four bins each into four bins of four signals each: afterwards a
        // holds power, noise, comfort and residual of bin k.
        Transpose(&a, &b, &c, &d);
        add(k, a);
        add(k + 1, b);
        add(k + 2, c);
        add(k + 3, d);
    }
    for (; k < binCount; ++k) {
        const float v[4] = {power[k], noise[k], comfort[k], r[k]};
        add(k, LoadU(v));
    }
    float sums[kNsBands][4];
    for (int b = 0; b < kNsBands; ++b) {
        StoreU(sums[b], bands[b]);
        yb[b] = sums[b][0];
        nb[b] = sums[b][1];
        xb[b] = sums[b][2];
        eb[b] = residual != nullptr ? sums[b][3] : 0.0f;
    }
#endif
}

void NsBandsToBins(const NsBandTable& table, const float* bands, int binCount, float* bins)
{
    // Uses the weights of the band sums again, so a bin's gain is a blend of its two bands.
    for (int k = 0; k < binCount; ++k) {
        bins[k] = table.lowerWeight[k] * bands[table.lower[k]] + table.upperWeight[k] * bands[table.upper[k]];
    }
}

void NsApplyGain(float* spectrum, const float* gains, int bins)
{
    const int half = bins - 1;
    // Mirrors the packing in NsPowerSpectrum: slot 1 belongs to the last bin, not to bin 0.
    spectrum[0] *= gains[0];
    spectrum[1] *= gains[half];
    for (int k = 1; k < half; ++k) {
        spectrum[2 * k] *= gains[k];
        spectrum[2 * k + 1] *= gains[k];
    }
}

void NsMultiply(const float* a, const float* b, float* out, int n)
{
    for (int i = 0; i < n; ++i) {
        out[i] = a[i] * b[i];
    }
}

float NsMean(const float* x, int n)
{
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        sum += x[i];
    }
    return sum / static_cast<float>(n);
}

void NsToPcm16(const float* in, int16_t* out, int n)
{
    for (int i = 0; i < n; ++i) {
        const float v = in[i];
        // The range tests come first because converting an out-of-range float to int16_t is
        // undefined. A NaN fails both tests and also v == v, so it becomes 0.
        if (v > 32767.0f) {
            out[i] = 32767;
        } else if (v < -32768.0f) {
            out[i] = -32768;
        } else if (v == v) {
            out[i] = static_cast<int16_t>(v);  // truncates toward zero
        } else {
            out[i] = 0;
        }
    }
}

// Minima-controlled recursive averaging on the near power P.
void NoiseSuppressor_EstimateNoise(NoiseSuppressor* ns, const float* power)
{
    // Tracks the minimum of the smoothed power in two stages. The first minimum decides which bins
    // look free of speech, the second follows only those bins, and the distance of the power from
    // the second sets how far the noise may move.
    const int bins = ns->bins;
    int window = 30;
    if (ns->frameCounter <= 29 && ns->startedCounter == 0) {
        float total = 0.0f;
        for (int k = 0; k < bins; ++k) {
            total += power[k];
        }
        // While the start stays quiet, the block itself is the noise and the minima are left
        // untouched; the warm-up below sets them later.
        if (total < 60000.0f) {
            std::memcpy(ns->noise, power, sizeof(float) * static_cast<size_t>(bins));
            for (int k = 0; k < bins; ++k) ns->quietPowerSum[k] += power[k];
            ++ns->quietBlocks;
            return;
        }
        // A loud block this early is most likely the talker who pressed record and spoke at
        // once: taken as the noise, it would hold the first words down for a whole minimum
        // window (300 ms, 6-20 dB). The quiet blocks before it say what the room sounds like.
        ns->seededStart = ns->quietBlocks > 0 ? 1 : 0;
        ns->startedCounter = 1;
        ns->subWindowCounter = static_cast<int16_t>(ns->subWindowCounter + 1);
    } else {
        const int32_t started = ns->startedCounter;
        if (ns->startedCounter < INT32_MAX) {
            ns->startedCounter = started + 1;
        }
        ns->subWindowCounter = static_cast<int16_t>(ns->subWindowCounter + 1);
        // The sub-window grows with running time: 30 blocks at first, 250 once 1999 blocks have
        // been counted.
        window = started < 99 ? 30 : started < 499 ? 80 : started < 1999 ? 150 : 250;
    }

    float sf[kNsMaxBins];
    NsSmooth3(power, sf, bins, kNoiseKernel);
    if (ns->startedCounter < 5) {
        // Warm-up: everything starts from the current block, or from the quiet blocks' mean.
        float quiet[kNsMaxBins] = {};
        const float* start = power;
        // seededStart is set only when quietBlocks is above 0, so the division is defined. It
        // stays set, so all four warm-up blocks start from the quiet mean.
        if (ns->seededStart != 0) {
            const float scale = 1.0f / static_cast<float>(ns->quietBlocks);
            for (int k = 0; k < bins; ++k) quiet[k] = ns->quietPowerSum[k] * scale;
            NsSmooth3(quiet, sf, bins, kNoiseKernel);
            start = quiet;
        }
        for (int k = 0; k < bins; ++k) {
            ns->noise[k] = start[k];
            ns->smoothed[k] = sf[k];
            ns->smoothed2[k] = sf[k];
            ns->noiseAverage[k] = start[k];
            ns->minimum[k] = sf[k];
            ns->tempMinimum[k] = sf[k];
            ns->minimum2[k] = sf[k];
            ns->tempMinimum2[k] = sf[k];
        }
    } else {
        for (int k = 0; k < bins; ++k) {
            ns->smoothed[k] = 0.9f * ns->smoothed[k] + kOneMinus09 * sf[k];
        }
    }

    // Read once here, because the counter is reset before the second minimum is updated. With a
    // window of 30 the sub-window ends on its 31st block.
    const bool windowEnded = ns->subWindowCounter > window;
    for (int k = 0; k < bins; ++k) {
        const float s = ns->smoothed[k];
        if (!windowEnded) {
            ns->minimum[k] = std::min(ns->minimum[k], s);
            ns->tempMinimum[k] = std::min(ns->tempMinimum[k], s);
        } else {
            // At the end of a sub-window the minimum is taken over from tempMinimum, which covers
            // only that sub-window, and tempMinimum restarts. An old low value is thus dropped
            // after two sub-windows at most, so the estimate can follow rising noise.
            ns->minimum[k] = std::min(ns->tempMinimum[k], s);
            ns->tempMinimum[k] = s;
        }
    }

    float absent[kNsMaxBins] = {};
    float absentPower[kNsMaxBins] = {};
    for (int k = 0; k < bins; ++k) {
        // 1 marks a bin as free of speech: both the current and the smoothed power must stay near
        // the tracked minimum.
        absent[k] =
            (power[k] < 7.636f * ns->minimum[k] && ns->smoothed[k] < 2.7722f * ns->minimum[k]) ? 1.0f : 0.0f;
    }
    NsMultiply(absent, power, absentPower, bins);
    float ci[kNsMaxBins];
    float cy[kNsMaxBins];
    NsSmooth3(absent, ci, bins, kNoiseKernel);
    NsSmooth3(absentPower, cy, bins, kNoiseKernel);
    for (int k = 0; k < bins; ++k) {
        // Averages only the neighbours marked free of speech. Marks 1, 0, 1 with powers 40, 900,
        // 60 give 25 / 0.5 = 50, so the loud middle bin does not count. With no marked neighbour,
        // smoothed2 keeps its value.
        const float sft = ci[k] != 0.0f ? cy[k] / ci[k] : ns->smoothed2[k];
        ns->smoothed2[k] = 0.9f * ns->smoothed2[k] + kOneMinus09 * sft;
    }

    if (windowEnded) {
        ns->subWindowCounter = 0;
        for (int k = 0; k < bins; ++k) {
            ns->minimum2[k] = std::min(ns->tempMinimum2[k], ns->smoothed2[k]);
            ns->tempMinimum2[k] = ns->smoothed2[k];
        }
    } else {
        for (int k = 0; k < bins; ++k) {
            ns->minimum2[k] = std::min(ns->minimum2[k], ns->smoothed2[k]);
            ns->tempMinimum2[k] = std::min(ns->tempMinimum2[k], ns->smoothed2[k]);
        }
    }

    for (int k = 0; k < bins; ++k) {
        const float p = power[k];
        // Measured against the noise left by the previous block, since this block's value is
        // written at the end of the loop.
        const float gamma = p / (ns->noise[k] + kEps);
        const float eta =
            std::max(0.9f * ns->estimatorSnr[k] + kOneMinus09 * std::max(gamma - 1.0f, 0.0f), 0.0100000044f);
        ns->estimatorSnr[k] = eta;
        const float d = 1.66f * ns->minimum2[k] + kEps;
        const float gmin = p / d;
        const float zeta = ns->smoothed[k] / d;
        float presence = 0.0f;
        // Speech is certain from three times the minimum and absent up to one. Between them q
        // falls linearly, so gmin = 2 gives q = 0.5, and the likelihood ratio refines the result.
        if (gmin >= 3.0f || zeta >= 1.67f) {
            presence = 1.0f;
        } else if (gmin > 1.0f) {
            const float q = (3.0f - gmin) / 2.0f;
            const float v = gamma * eta / (1.0f + eta);
            presence = (1.0f - q) / (q * (1.0f + eta) * std::exp(-v) + (1.0f - q) + kEps);
        }
        // Presence 1 makes alpha 1 and freezes the average; presence 0 lets it move 15 percent
        // towards the current power.
        const float alpha = 0.85f + kOneMinus085 * presence;
        ns->noiseAverage[k] = alpha * ns->noiseAverage[k] + (1.0f - alpha) * p;
        ns->noise[k] = 1.4f * ns->noiseAverage[k];
    }
}

// Band gains from the near power, the noise estimate and (when present) the residual echo;
// applies them and, with residual echo, comfort noise to the packed spectrum.
void NoiseSuppressor_ComputeGains(NoiseSuppressor* ns, float* spectrum, const float* power,
                                  const float* residual, bool startupMute)
{
    const int bins = ns->bins;
    const NsBandTable& table = *ns->bandTable;
    float yb[kNsBands];
    float nb[kNsBands];
    float xb[kNsBands];
    float eb[kNsBands];
    NsBinsToBands4(table, power, ns->noise, ns->comfortLevel, residual, bins, yb, nb, xb, eb);

    // A power ratio: a floor of -15 dB gives about 0.032. echoLin carries the factor 5 that the
    // echo has in the weighted mean below.
    const float floorLin = std::pow(10.0f, std::trunc(ns->floorDb) / 10.0f);
    const float echoLin = 5.0f * std::pow(10.0f, std::trunc(ns->echoFloorDb) / 10.0f);
    float gmin[kNsBands];
    float disturbance[kNsBands];
    float rsum = 0.0f;
    for (int b = 0; b < kNsBands; ++b) {
        disturbance[b] = std::max(eb[b], nb[b]);
        // Blends the two floors by how much comfort level and echo the band holds. Without echo,
        // -15 dB ends as an amplitude gain of about 0.178; where echo dominates, -70 dB brings it
        // down to about 0.0003.
        const float r = (floorLin * xb[b] + echoLin * eb[b]) / (xb[b] + kEps + 5.0f * eb[b]);
        gmin[b] = std::sqrt(r);
        rsum += r;
    }
    const float meanDb = 10.0f * std::log10((kEps + rsum) / static_cast<float>(kNsBands));

    float xi[kNsBands];
    float v[kNsBands];
    for (int b = 0; b < kNsBands; ++b) {
        const float prev = ns->prevCleanBand[b];
        const float gamma = std::max(1.0f, yb[b] / (disturbance[b] + kEps));
        // The weight moves from decisionWeight towards decisionWeight + 0.6 as the last block's
        // clean power exceeds the disturbance. Strong speech therefore follows the current ratio,
        // while weak bands lean on the previous block, which damps fluctuation.
        const float a = ns->decisionWeight + 0.6f * prev / (disturbance[b] + prev + kEps);
        xi[b] = a * (gamma - 1.0f) + (1.0f - a) * prev / (disturbance[b] + kEps);
        v[b] = gamma * xi[b] / (xi[b] + 1.0f);
        ns->bandSnrZ[b] = 0.7f * ns->bandSnrZ[b] + 0.3f * xi[b];
    }

    const float m = NsMean(ns->bandSnrZ, kNsBands);
    // Avoids the logarithm of zero, as on a first block without any signal.
    const float mDb = m > 0.0f ? 10.0f * std::log10(m) : -100.0f;
    // Without echo meanDb equals the floor, so the threshold settles at -12 dB; echo lowers meanDb
    // and the threshold with it.
    ns->frameThresholdDb = 0.7f * ns->frameThresholdDb + 0.3f * (meanDb + 3.0f - ns->floorDb - 15.0f);
    const float th = ns->frameThresholdDb;
    float globalPresence;
    if (th >= mDb) {
        globalPresence = 0.1f;
    } else if (mDb <= -5.0f) {
        // Rises linearly from 0.1 at the threshold to 1 at -5 dB: th = -12 and mDb = -8.5 give
        // 0.55. The earlier branch ensures th < mDb <= -5, so the divisor is positive.
        globalPresence = 0.1f + 0.9f * (mDb - th) / (-5.0f - th);
    } else {
        globalPresence = 1.0f;
    }

    float gains[kNsBands];
    int strongBands = 0;
    // A global presence of 0.1 gives q = 0.9, which fails the test below; p stays 0 and each band
    // falls to its minimum gain.
    const float q = std::min(0.998f, 1.0f - globalPresence);
    for (int b = 0; b < kNsBands; ++b) {
        float p = 0.0f;
        if (q < 0.9f) {
            p = (1.0f - q) / (std::exp(-v[b]) * q * (1.0f + xi[b]) + (1.0f - q));
        }
        ns->bandPresence[b] = p;
        const float gh1 = xi[b] / (1.0f + xi[b]) * NsLsaFactor(v[b]);
        // p blends the speech gain with the floor, and the result stays between gmin and 1.
        const float g = std::min(1.0f, std::max(gmin[b], p * gh1 + (1.0f - p) * gmin[b]));
        gains[b] = g;
        if (g >= 0.1f) {
            ++strongBands;
        }
        // Kept as the previous clean power for the next block. It is stored before the post filter
        // below can replace the gains, so that replacement does not feed back.
        ns->prevCleanBand[b] = g * g * yb[b];
    }

    const bool echoPostFilter = ns->aecMode != 2 && residual != nullptr && ns->route != 0;
    // Fewer than three bands with a gain of 0.1 or more are taken as leftover echo, and the whole
    // block goes to its floor.
    if (echoPostFilter && strongBands < 3) {
        std::copy(gmin, gmin + kNsBands, gains);
    }

    float binGains[kNsMaxBins];
    NsBandsToBins(table, gains, bins, binGains);

    if (echoPostFilter && bins >= 17) {
        // The mean gain of bins 2 to 15 caps bin 16 and above, so the upper range cannot stay open
        // while the lower one is held down.
        const float mlow = NsMean(binGains + 2, 14);
        if (ns->erleDb > 3.5f || mlow < 0.0562f) {
            for (int k = 16; k < bins; ++k) {
                binGains[k] = std::min(binGains[k], mlow);
            }
        }
    }
    // Leaves only the comfort noise added below.
    if (residual != nullptr && startupMute) {
        std::fill(binGains, binGains + bins, 0.0f);
    }

    NsApplyGain(spectrum, binGains, bins);

    if (residual != nullptr) {
        const float amplitude = std::pow(10.0f, ns->floorDb / 20.0f);
        // The first and last bins are purely real and have no phase to randomise, so they get no
        // comfort noise.
        for (int k = 1; k < bins - 1; ++k) {
            // A linear congruential generator modulo 2^31. The top seven bits pick one of 128
            // phases; Init zeroes the seed, so the sequence repeats after each Init.
            ns->comfortSeed = (69069u * ns->comfortSeed + 1u) & 0x7FFFFFFFu;
            const int j = static_cast<int>(ns->comfortSeed >> 24);
            const float level = 0.5f * std::sqrt(ns->comfortLevel[k]);
            // Fills only what the gain took below the noise floor: at -15 dB a muted bin gets the
            // full 0.178, a bin with gain 0.5 gets nothing.
            const float weight = std::max(amplitude - binGains[k], 0.0f);
            spectrum[2 * k] += weight * level * NsPhaseCos(j);
            spectrum[2 * k + 1] += weight * level * -NsPhaseSin(j);
        }
    }
}

// Writes only the tail. The older n - b samples must already sit at the front, where the end of
// ProcessFrame moves them.
void ShiftInBlock(float* buffer, const float* block, int n, int b)
{
    std::memcpy(buffer + (n - b), block, sizeof(float) * static_cast<size_t>(b));
}

void WindowInto(const float* in, const float* window, float* out, int n)
{
    for (int i = 0; i < n; ++i) {
        out[i] = in[i] * window[i];
    }
}

// Returns -1 if a transform fails, before out is written. A frame consists of n - b old samples
// and b new ones, for example 96 and 160 at 16 kHz, so the output trails the input by n - b
// samples.
int NoiseSuppressor_ProcessFrame(NoiseSuppressor* ns, const float* near, const float* echo, int16_t* out,
                                 bool nsOn, bool echoActive, bool startupMute)
{
    const int n = ns->fftSize;
    const int b = ns->blockSize;
    const int bins = ns->bins;
    if (ns->frameCounter < INT32_MAX) {
        ++ns->frameCounter;
    }

    ShiftInBlock(ns->nearBuffer, near, n, b);
    float spectrum[kNsMaxFft];
    WindowInto(ns->nearBuffer, ns->window, spectrum, n);
    if (FFT_Forward(spectrum, spectrum, n, ns->fft) != 0) {
        return -1;
    }
    float power[kNsMaxBins];
    NsPowerSpectrum(spectrum, power, bins);

    // Mode 7 runs without noise estimation; with the noise at zero, only the echo counts as
    // disturbance.
    if (nsOn && ns->mode != 7) {
        NoiseSuppressor_EstimateNoise(ns, power);
    } else {
        std::fill(ns->noise, ns->noise + bins, 0.0f);
    }

    const float* residual = nullptr;
    if (echoActive) {
        ShiftInBlock(ns->echoBuffer, echo, n, b);
        float echoSpectrum[kNsMaxFft];
        WindowInto(ns->echoBuffer, ns->window, echoSpectrum, n);
        if (FFT_Forward(echoSpectrum, echoSpectrum, n, ns->fft) != 0) {
            return -1;
        }
        float echoPower[kNsMaxBins];
        NsPowerSpectrum(echoSpectrum, echoPower, bins);
        // Takes the near spectrum while it is still unscaled, since ComputeGains overwrites it.
        const NsEchoBlock block{spectrum, echoSpectrum, power, echoPower};
        NoiseSuppressor_EstimateEcho(ns, block);
        NoiseSuppressor_TrackComfortNoise(ns, power);
        residual = ns->residualEcho;
    }

    NoiseSuppressor_ComputeGains(ns, spectrum, power, residual, echoActive && startupMute);

    if (FFT_Inverse(spectrum, spectrum, n, ns->fft) != 0) {
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        // The window is applied again after the inverse transform, which fades the overlapping
        // parts into each other.
        ns->synthesisBuffer[i] += spectrum[i] * ns->window[i];
    }
    // Only the first b samples have received all their overlaps; the rest wait for the next frame.
    NsToPcm16(ns->synthesisBuffer, out, b);

    const size_t keep = sizeof(float) * static_cast<size_t>(n - b);
    std::memmove(ns->synthesisBuffer, ns->synthesisBuffer + b, keep);
    std::memmove(ns->nearBuffer, ns->nearBuffer + b, keep);
    if (echoActive) {
        std::memmove(ns->echoBuffer, ns->echoBuffer + b, keep);
    }
    // The next frame adds into this range, so it has to start from zero.
    std::fill(ns->synthesisBuffer + (n - b), ns->synthesisBuffer + n, 0.0f);
    return 0;
}

}  // namespace

// Hands out an allocated but uninitialised record, which Process refuses until Init has succeeded.
// On failure *ns is null and nothing stays allocated.
int NoiseSuppressor_Create(NoiseSuppressor** ns)
{
    if (ns == nullptr) {
        return -1;
    }
    *ns = nullptr;
    // Zero-filled, so a record that was never initialised is recognisably so.
    auto* self = static_cast<NoiseSuppressor*>(std::calloc(1, sizeof(NoiseSuppressor)));
    if (self == nullptr) {
        return -1;
    }
    if (FFT_Create(&self->fft) != 0) {
        FFT_Free(&self->fft);
        std::free(self);
        return -1;
    }
    self->route = 1;
    self->aecMode = 0;
    self->mode = 1;
    *ns = self;
    return 0;
}

int NoiseSuppressor_Free(NoiseSuppressor* ns)
{
    if (ns != nullptr) {
        FFT_Free(&ns->fft);
        std::free(ns);
    }
    return 0;
}

int NoiseSuppressor_Init(NoiseSuppressor* ns, int rate)
{
    if (ns == nullptr) {
        return -1;
    }
    int n;
    switch (rate) {
        case 8000: n = 128; break;
        case 16000: n = 256; break;
        case 32000: n = 512; break;
        default: return -1;
    }
    // These four values outlive the wipe: the workspace is owned by the record and would leak, and
    // the others are the caller's settings. A wrong rate returned earlier and left the record as
    // it was.
    FftWorkspace* fft = ns->fft;
    const int32_t route = ns->route;
    const int32_t aecMode = ns->aecMode;
    const int32_t mode = ns->mode;
    std::memset(static_cast<void*>(ns), 0, sizeof(NoiseSuppressor));
    ns->fft = fft;
    ns->route = route;
    ns->aecMode = aecMode;
    ns->mode = mode;

    ns->rate = static_cast<uint16_t>(rate);
    ns->blockSize = static_cast<int16_t>(rate / 100);
    ns->fftSize = static_cast<int16_t>(n);
    ns->analysisSize = static_cast<int16_t>(n);
    ns->bins = static_cast<int16_t>(n / 2 + 1);
    ns->window = NsWindowTable(rate);
    ns->bandTable = NsBandTableFor(rate);
    ns->bandCount = kNsBands;
    // These levels are written whatever mode was kept, so a SetMode meant to change them belongs
    // after Init.
    ns->echoFloorDb = -70.0f;
    ns->floorDb = -15.0f;
    ns->decisionWeight = 0.1f;
    ns->frameThresholdDb = -15.0f;

    // The wipe cleared initialised, so a failure here leaves a record that Process rejects.
    if (FFT_Init(ns->fft, n, 1) != 0) {
        return -1;
    }

    for (int k = 0; k < kNsMaxBins; ++k) {
        ns->comfortLevel[k] = 100.0f;
        ns->comfortWindowMin[k] = 1e10f;
    }
    for (int k = 0; k < ns->bins; ++k) {
        ns->smoothedGain[k] = 1.0f;
        ns->comfortWeight[k] = 1.0f;
        ns->smoothedErrorRatio[k] = 1.0f;
    }
    // The bin width is 62.5 Hz at all three rates, so fixed indices mean fixed frequencies: 16 is
    // 1000 Hz, 32 is 2000 Hz and 43 is 2687.5 Hz.
    for (int k = 0; k < ns->bins; ++k) {
        if (k < 16) {
            ns->upper1[k] = 0.3f;
            ns->lower1[k] = 0.2f;
            ns->upper2[k] = 0.3f;
            ns->lower2[k] = 0.2f;
        } else if (k < 43) {
            ns->upper1[k] = 0.1f;
            ns->lower1[k] = 0.07f;
            if (k < 32) {
                ns->upper2[k] = 0.2f;
                ns->lower2[k] = 0.1f;
            } else {
                ns->upper2[k] = 0.1f;
                ns->lower2[k] = 0.07f;
            }
        } else {
            ns->upper1[k] = 0.03125f;
            ns->lower1[k] = 0.015625f;
            ns->upper2[k] = 0.03125f;
            ns->lower2[k] = 0.015625f;
        }
    }
    ns->initialised = 1;
    ns->ratioCap = 64;
    return 0;
}

// near, and echo when it is used, must hold blockSize samples, and out receives that many. count
// only limits what NsMeasureErle is given, clamped to 0..blockSize.
int NoiseSuppressor_Process(NoiseSuppressor* ns, const float* near, const float* echo, int16_t* out,
                            int count, int nsOn, int aecOn, int delayChanged, int startupMute, int echoShape)
{
    (void)echoShape;
    if (ns == nullptr || ns->initialised != 1 || near == nullptr || out == nullptr) {
        return -1;
    }
    NsMeasureErle(ns, near, echo, std::min(std::max(count, 0), static_cast<int>(ns->blockSize)));
    if (delayChanged != 0) {
        ns->holdCounter = 50;
    }
    // Both the signal and the switch are required; otherwise the frame runs as plain noise
    // suppression without comfort noise.
    const bool echoActive = echo != nullptr && aecOn != 0;
    return NoiseSuppressor_ProcessFrame(ns, near, echo, out, nsOn != 0, echoActive, startupMute != 0);
}

// Sets how deep the suppression may go and how strongly the gains follow the current block. An
// unlisted mode is stored too, but keeps floorDb and only derives the weight from it: 0.1 from -15
// dB upwards, 0.08 below.
int NoiseSuppressor_SetMode(NoiseSuppressor* ns, int mode)
{
    if (ns == nullptr) {
        return -1;
    }
    ns->mode = mode;
    switch (mode) {
        case 0:
            ns->floorDb = -10.0f;
            ns->decisionWeight = 0.1f;
            break;
        case 1:
            ns->floorDb = -15.0f;
            ns->decisionWeight = 0.1f;
            break;
        case 2:
            ns->floorDb = -20.0f;
            ns->decisionWeight = 0.08f;
            break;
        case 7:
            ns->floorDb = -10.0f;
            ns->decisionWeight = 0.1f;
            break;
        default: ns->decisionWeight = ns->floorDb >= -15.0f ? 0.1f : 0.08f; break;
    }
    return 0;
}

int NoiseSuppressor_SetAecMode(NoiseSuppressor* ns, int mode)
{
    if (ns == nullptr) {
        return -1;
    }
    speech::SetAECMode(ns, mode);
    return 0;
}

int NoiseSuppressor_SetRoute(NoiseSuppressor* ns, int flag)
{
    if (ns == nullptr) {
        return -1;
    }
    // 0 switches off the echo post filter in ComputeGains; Create starts with 1, and Init keeps
    // the value.
    ns->route = flag;
    return 0;
}
