// Residual-echo side of the noise suppressor: ERLE, residual echo R(k), near-end ratio and the
// comfort-noise level X(k).
#include <algorithm>
#include <cmath>

#include "ave/dsp/speech/noise_suppressor.h"
#include "ave/dsp/speech/noise_suppressor_state.h"
#include "ave/framework/ave_log.h"

namespace {

// Keeps divisions and logarithms finite when a power or energy is zero.
constexpr float kEps = 1e-10f;

// Power of the element-wise sum of two packed spectra (the microphone signal).
void SumPower(const float* a, const float* b, float* power, int bins)
{
    // In the packed layout slot 0 is the real DC value and slot 1 the real Nyquist value, so both
    // stand apart from the complex pairs.
    const int half = bins - 1;
    power[0] = (a[0] + b[0]) * (a[0] + b[0]);
    power[half] = (a[1] + b[1]) * (a[1] + b[1]);
    for (int k = 1; k < half; ++k) {
        const float re = a[2 * k] + b[2 * k];
        const float im = a[2 * k + 1] + b[2 * k + 1];
        power[k] = re * re + im * im;
    }
}

// Smooths the share of microphone power left after cancellation, 0 to 1 per bin. The standard path
// does not read it; running it there keeps the history current for the loudspeaker path.
void UpdateErrorRatio(NoiseSuppressor* ns, const NsEchoBlock& block, int bins)
{
    float mic[kNsMaxBins];
    SumPower(block.nearSpectrum, block.echoSpectrum, mic, bins);
    for (int k = 0; k < bins; ++k) {
        const double ratio =
            std::min(1.0, static_cast<double>(block.nearPower[k]) / (static_cast<double>(mic[k]) + 1e-10));
        ns->smoothedErrorRatio[k] = static_cast<float>(0.8 * ns->smoothedErrorRatio[k] + 0.2 * ratio);
    }
}

void UpdateComfortWeight(NoiseSuppressor* ns, const float* nearPower, const float* echoPower, int bins)
{
    for (int k = 0; k < bins; ++k) {
        const float perr = nearPower[k];
        // Share of the error power above the echo: near 1000 and echo 200 give 800/1001, about
        // 0.8; echo at or above near gives 0.
        const double excess =
            std::max((static_cast<double>(perr) - std::min(perr, echoPower[k])) / (perr + 1.0), 0.0);
        ns->comfortWeight[k] = static_cast<float>(0.9 * ns->comfortWeight[k] + 0.1 * excess);
    }
}

// Near-end detector over the low bins; `level` is the echo level r x D (or r x E) per bin and
// `floorLevel` the per-bin level the S2 sum follows (noise estimate or comfort noise).
// Returns nnr; stores rho.
float NearEndDetector(NoiseSuppressor* ns, const float* nearPower, const float* level,
                      const float* floorLevel, float keep)
{
    const float add = 1.0f - keep;
    float sum = 0.0f;
    float errorSum = 0.0f;
    float floorSum = 0.0f;
    // Reads a fixed 48 bins whatever the rate, so all input arrays must hold that many valid
    // entries.
    for (int k = 0; k < kNsDetectorBins; ++k) {
        const float perr = nearPower[k];
        ns->excess[k] = keep * ns->excess[k] + add * (perr - level[k]);
        ns->errorAverage[k] = keep * ns->errorAverage[k] + add * perr;
        ns->excessRatio[k] = ns->excess[k] / (ns->errorAverage[k] + kEps);
        // Weights each bin's power by its smoothed excess share, so S1 / T becomes rho, the
        // fraction of error power the echo level does not explain.
        sum += perr * ns->excessRatio[k];
        errorSum += perr;
        floorSum += floorLevel[k];
    }
    ns->detectorT = 0.9f * ns->detectorT + 0.1f * errorSum;
    ns->detectorS1 = 0.9f * ns->detectorS1 + 0.1f * sum;
    ns->detectorS2 = 0.9f * ns->detectorS2 + 0.1f * floorSum;
    // The lower limit on S2 stops a very quiet floor from inflating nnr.
    const float nnr = ns->detectorS1 / std::max(ns->detectorS2, 48000.0f);
    ns->nearEndRatio = ns->detectorS1 / (ns->detectorT + kEps);
    return nnr;
}

float Clamp(float v, float lo, float hi)
{
    return std::min(std::max(v, lo), hi);
}

// Over-estimation factor of the standard estimator; updates the freeze flag.
float OverEstimation(NoiseSuppressor* ns, float nnr)
{
    const float rho = ns->nearEndRatio;
    // Off the loudspeaker route modes 0 and 1 are raised to 2, so their stronger factors apply
    // only on that route.
    const int effective = ns->route != 0 ? ns->aecMode : std::max(ns->aecMode, 2);
    const float rhoDb = 10.0f * std::log10(std::max(rho, 1e-10f));
    const bool nearTalk = nnr > 43.0f && rho > 0.1f;
    float g = 1.0f;
    switch (effective) {
        case 0:
            // The factor grows as rho falls: rho 0.1 (-10 dB) gives 6 dB, about 4, while rho 0.01
            // gives 21 dB and is clipped to 64.
            g = Clamp(std::pow(10.0f, (-1.5f * rhoDb - 9.0f) / 10.0f), 2.0f, 64.0f);
            if (nearTalk) {
                g = std::min(g, 4.0f);
            }
            // The threshold equals the near-talk cap, so near talk clears the freeze here and in
            // mode 1. Mode 2 caps at 2 but freezes above 1, so there it can stay set.
            ns->freeze = g > 4.0f ? 1 : 0;
            break;
        case 1:
            g = Clamp(std::pow(10.0f, (-rhoDb - 6.0f) / 10.0f), 1.0f, 32.0f);
            if (nearTalk) {
                g = std::min(g, 2.0f);
            }
            ns->freeze = g > 2.0f ? 1 : 0;
            break;
        case 2:
            g = Clamp(std::pow(10.0f, (-0.75f * rhoDb - 4.5f) / 10.0f), 1.0f, 4.0f);
            if (nearTalk) {
                g = std::min(g, 2.0f);
            }
            ns->freeze = g > 1.0f ? 1 : 0;
            break;
        default: break;
    }
    return g;
}

}  // namespace

// Near is the canceller output, so near plus echo rebuilds the microphone signal. Both energies
// are smoothed alike before the dB difference; a microphone energy 100 times the near energy reads
// 20 dB. A null echo counts as silence.
void NsMeasureErle(NoiseSuppressor* ns, const float* near, const float* echo, int count)
{
    float e1 = 0.0f;
    float e2 = 0.0f;
    for (int i = 0; i < count; ++i) {
        const float mic = near[i] + (echo != nullptr ? echo[i] : 0.0f);
        e1 += near[i] * near[i];
        e2 += mic * mic;
    }
    ns->erleNearEnergy = 0.7f * ns->erleNearEnergy + 0.3f * e1;
    ns->erleMicEnergy = 0.7f * ns->erleMicEnergy + 0.3f * e2;
    ns->erleDb = 10.0f * std::log10(ns->erleMicEnergy + kEps) - 10.0f * std::log10(ns->erleNearEnergy + kEps);
}

// Standard estimator: takes an echo power per bin, derives an over-estimation factor from the
// near-end detector and stores their product, limited by the near power, as residual echo. Mode 2
// on the loudspeaker route is handed over whole, so the shared state advances once per block.
void NoiseSuppressor_EstimateEcho(NoiseSuppressor* ns, const NsEchoBlock& block)
{
    if (ns->aecMode == 2 && ns->route != 0) {
        NoiseSuppressor_EstimateEchoSpeaker(ns, block);
        return;
    }
    const int bins = ns->bins;
    UpdateErrorRatio(ns, block, bins);
    float d[kNsMaxBins];
    float level[kNsMaxBins];
    for (int k = 0; k < bins; ++k) {
        const float perr = block.nearPower[k];
        ns->smoothedEcho[k] = std::min(perr, 0.98f * ns->smoothedEcho[k] + 0.02f * block.echoPower[k]);
        // The larger of current and slowly decaying echo keeps the estimate up after the echo
        // estimate drops.
        d[k] = std::max(block.echoPower[k], ns->smoothedEcho[k]);
        // The level becomes the smaller of 64 x d and the near power, so the detector sees excess
        // only beyond the cap: d = 1 and near = 100 give level 64 and excess 36.
        const float r = std::min(64.0f, perr / (d[k] + kEps));
        level[k] = r * d[k];
    }
    const float nnr = NearEndDetector(ns, block.nearPower, level, ns->noise, 0.95f);
    float g = OverEstimation(ns, nnr);
    // The hold replaces g after the freeze flag was decided, so it changes the residual echo but
    // not the freeze. Off the loudspeaker route it only counts down.
    if (ns->holdCounter > 0) {
        if (ns->route != 0) {
            g = 64.0f;
        }
        --ns->holdCounter;
    }
    for (int k = 0; k < bins; ++k) {
        // Limits the residual to the near power: with g = 4 and d = 100, near 250 gives 250 and
        // near 1000 gives 400.
        ns->residualEcho[k] = std::min(g, block.nearPower[k] / (d[k] + kEps)) * d[k];
    }
    UpdateComfortWeight(ns, block.nearPower, block.echoPower, bins);
}

// Loudspeaker estimator: scales the echo power by the error ratio, adds a decaying late echo from
// earlier blocks, turns the echo share into a smoothed gain, and expresses that gain as residual
// echo. The caller's echoPower is changed in place, and the later steps here rely on the scaled
// values.
void NoiseSuppressor_EstimateEchoSpeaker(NoiseSuppressor* ns, const NsEchoBlock& block)
{
    const int bins = ns->bins;
    UpdateErrorRatio(ns, block, bins);
    float rs[kNsMaxBins];
    // This is still the previous block's rho, since the detector runs further down. With near-end
    // activity the ratio is averaged over neighbouring bins.
    if (ns->nearEndRatio > 0.1f) {
        for (int k = 0; k < bins; ++k) {
            float v = 0.33333f * ns->smoothedErrorRatio[k];
            if (k + 1 < bins) {
                v += 0.33333f * ns->smoothedErrorRatio[k + 1];
            }
            if (k > 0) {
                v += 0.33333f * ns->smoothedErrorRatio[k - 1];
            }
            rs[k] = v;
        }
    } else {
        std::copy(ns->smoothedErrorRatio, ns->smoothedErrorRatio + bins, rs);
    }

    const int c = ns->historyIndex;
    const int delay = std::min(std::max(ns->echoDelayBlocks, 0), kNsEchoHistory - 1);
    // Steps delay + 1 slots back in the ring; the second modulo handles negatives. c = 1 and delay
    // = 3 give -3, hence slot 2. Delay 4 lands on slot c itself, so the history must be read
    // before this block overwrites it.
    const int j = ((c - delay - 1) % kNsEchoHistory + kNsEchoHistory) % kNsEchoHistory;
    const float kc = std::min(1.0f, ns->lateEchoWeight);
    float e[kNsMaxBins];
    float level[kNsMaxBins];
    float* echoPower = block.echoPower;
    const float* nearPower = block.nearPower;
    for (int k = 0; k < bins; ++k) {
        const float perr = nearPower[k];
        ns->smoothedEcho[k] = std::min(perr, 0.98f * ns->smoothedEcho[k] + 0.02f * echoPower[k]);
        echoPower[k] = rs[k] * echoPower[k];
        // For a constant history power P this recursion settles at 4 x kc x P.
        ns->lateEcho[k] = 0.8f * (ns->lateEcho[k] + kc * ns->echoHistory[j][k]);
        e[k] = std::min(perr, ns->lateEcho[k] + echoPower[k]);
        ns->echoHistory[c][k] = std::min(perr, echoPower[k]);
        const float r = std::min(static_cast<float>(ns->ratioCap), perr / (e[k] + kEps));
        level[k] = r * e[k];
    }
    ns->historyIndex = c >= kNsEchoHistory - 1 ? 0 : c + 1;

    const float nnr = NearEndDetector(ns, nearPower, level, ns->comfortLevel, 0.8f);
    const float rho = ns->nearEndRatio;
    {
        const float rhoDb = 10.0f * std::log10(std::max(rho, 1e-10f));
        float g = Clamp(std::pow(10.0f, (-0.75f * rhoDb - 4.5f) / 10.0f), 1.0f, 4.0f);
        if (nnr > 43.0f && rho > 0.1f) {
            g = std::min(g, 2.0f);
        }
        // Only the freeze flag leaves this block; g does not scale the residual here. g exceeds 1
        // when rho is below about 0.25 (-6 dB).
        ns->freeze = g > 1.0f ? 1 : 0;
    }
    if (ns->holdCounter > 0) {
        --ns->holdCounter;
    }
    // Must follow the in-place scaling and precede the correlation, which uses the new weights.
    UpdateComfortWeight(ns, nearPower, echoPower, bins);

    // Correlation of the weighted error with the echo over the low bins.
    const int corrBins = std::min(40, bins);
    double sumAP = 0.0;
    double sumP2 = 0.0;
    double sumA2 = 0.0;
    double sumErr = 0.0;
    double sumEcho = 0.0;
    for (int k = 0; k < corrBins; ++k) {
        const double a = static_cast<double>(ns->comfortWeight[k]) * ns->comfortWeight[k] * nearPower[k];
        sumAP += a * echoPower[k];
        sumP2 += static_cast<double>(echoPower[k]) * echoPower[k];
        sumA2 += a * a;
        sumErr += nearPower[k];
        sumEcho += echoPower[k];
    }
    // Uncentred, so it nears 1 when both spectra have the same shape; the added 1 yields 0 in
    // silence.
    const double corr = sumAP / (std::sqrt(sumP2 * sumA2) + 1.0);
    float g0[kNsMaxBins];
    if (corr > 0.5) {
        const float tt = static_cast<float>(std::min(sumErr / (sumEcho + 1.0), 10.0));
        for (int k = 0; k < bins; ++k) {
            // An error shaped like the echo is gated per bin: with tt = 2, near 2000 and echo 50
            // leave about 0.5, and echo 100 or more leaves 0.
            g0[k] = std::max(0.0f, (nearPower[k] - 10.0f * tt * echoPower[k]) / (nearPower[k] + 1.0f));
        }
    } else {
        std::fill(g0, g0 + bins, 1.0f);
    }

    // rho = 0 gives -inf dB and so t = 0.
    const float t = Clamp((10.0f * std::log10(rho) + 15.0f) / 9.0f, 0.0f, 1.0f);
    float gain[kNsMaxBins];
    for (int k = 0; k < bins; ++k) {
        const float up = (1.0f - t) * ns->upper1[k] + t * ns->upper2[k];
        const float lo = (1.0f - t) * ns->lower1[k] + t * ns->lower2[k];
        // Falls from 1 at the lower limit to 0 at the upper: limits 0.2 and 0.6 with an echo share
        // of 0.4 give 0.5. The limits must differ.
        const float ratioTerm = 1.0f - (e[k] / (nearPower[k] + kEps) - lo) / (up - lo);
        // The gain may at most double per block unless comfortWeight is higher, which also lets it
        // leave zero.
        gain[k] = std::max(
            0.0f,
            std::min(g0[k], std::min(std::max(2.0f * ns->smoothedGain[k], ns->comfortWeight[k]), ratioTerm)));
    }
    if (bins > 32) {
        float m = 0.0f;
        for (int k = 2; k < 32; ++k) {
            m += gain[k];
        }
        m /= 30.0f;
        // When the low bins are almost closed and rho is tiny, the upper bins may not open further
        // than the low-bin mean.
        if (m < 0.0562f && rho < 0.03f) {
            for (int k = 32; k < bins; ++k) {
                gain[k] = std::min(gain[k], m);
            }
        }
    }
    for (int k = 0; k < bins; ++k) {
        const float perr = nearPower[k];
        // A jump in power gives a small s, so the gain follows onsets quickly; 100 to 999 gives
        // 0.1. Rising gains use at most 0.4.
        float s = std::min(0.8f, ns->prevNearPower[k] / (perr + 1.0f));
        if (ns->smoothedGain[k] < gain[k] && s > 0.4f) {
            s = 0.4f;
        }
        ns->smoothedGain[k] = s * ns->smoothedGain[k] + (1.0f - s) * gain[k];
        ns->residualEcho[k] = std::min(1.0f, 1.0f - ns->smoothedGain[k]) * perr;
        ns->prevNearPower[k] = perr;
    }
}

// Minimum tracker for the comfort-noise level, using the weights and freeze flag the estimator
// last left. The level falls towards a lower input on any block, but rises only through the window
// minimum, after 1001 unfrozen blocks (about 10 s).
void NoiseSuppressor_TrackComfortNoise(NoiseSuppressor* ns, const float* nearPower)
{
    const int bins = ns->bins;
    for (int k = 0; k < bins; ++k) {
        ns->smoothedWeightedNear[k] =
            0.9f * ns->smoothedWeightedNear[k] + 0.1f * ns->comfortWeight[k] * nearPower[k];
    }
    if (ns->freeze == 0) {
        ++ns->comfortWindowCounter;
        if (ns->comfortWindowCounter >= 1001) {
            for (int k = 0; k < bins; ++k) {
                ns->comfortLevel[k] = 0.9f * ns->comfortLevel[k] + 0.1f * ns->comfortWindowMin[k];
                // Restarts the minimum from the current value, after the old one was folded into
                // the level.
                ns->comfortWindowMin[k] = ns->smoothedWeightedNear[k];
            }
            ns->comfortWindowCounter = 0;
        }
    }
    for (int k = 0; k < bins; ++k) {
        const float psm = ns->smoothedWeightedNear[k];
        if (psm < ns->comfortLevel[k]) {
            ns->comfortLevel[k] = 0.1f * psm + 0.9f * ns->comfortLevel[k];
        }
        ns->comfortWindowMin[k] = std::min(ns->comfortWindowMin[k], psm);
    }
}

// Modes 3 and 4 both end up stored as 2, so requesting either again repeats the rollback and its
// log line.
int speech::SetAECMode(NoiseSuppressor* ns, int mode)
{
    if (mode == 4) {
        mode = 3;
    }
    AveLog("NS -- SetAECMode:%d,%d.\n", mode, ns->aecMode);
    if (mode == ns->aecMode) {
        return 0;
    }
    ns->aecMode = mode;
    if (mode == 3) {
        AveLog("NS -- Init AIAEC not Compiled, rollback to soft.\n");
        ns->aecMode = 2;
    }
    return 0;
}

int NoiseSuppressor_SetLatency(NoiseSuppressor* ns, float lateEchoWeight, float delayMs)
{
    if (ns == nullptr) {
        return -1;
    }
    ns->lateEchoWeight = lateEchoWeight;
    // Whole 10 ms blocks, at least the delay; negative or NaN delays count as none.
    const float blocks = ns->blockSize > 0 ? delayMs * static_cast<float>(ns->rate) /
                                                 (1000.0f * static_cast<float>(ns->blockSize))
                                           : delayMs / 10.0f;
    int h = 0;
    if (blocks > 0.0f) {
        // 25 ms is 2.5 blocks and becomes 3. The limit is the oldest history slot, and testing it
        // before the cast keeps huge delays from overflowing the int.
        h = blocks >= 4.0f ? 4 : static_cast<int>(std::ceil(blocks));
    }
    ns->echoDelayBlocks = h;
    return 0;
}
