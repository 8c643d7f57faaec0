// Analysis of each frame and adaptation of the (virtual) microphone level.
#include <algorithm>
#include <cstring>

#include "ave/dsp/speech/agc.h"
#include "ave/dsp/speech/agc_internal.h"
#include "ave/dsp/speech/spl_routines.h"

namespace {

// Each slope and offset pair is one line segment giving a Q14 weight of offset - (slope * x >>
// 13). Neighbouring segments meet at the edges in CurveIndex: at x = 1311 the first two outer
// segments both give 21908. An edge can only move together with its slopes and offsets.
constexpr int16_t kOuterSlope[8] = {21793, 12517, 7189, 4129, 2372, 1362, 472, 78};
constexpr int16_t kOuterOffset[8] = {25395, 23911, 22206, 20737, 19612, 18805, 17951, 17367};
constexpr int16_t kInnerSlope[8] = {2063, 1731, 1452, 1218, 1021, 857, 597, 337};
constexpr int16_t kInnerOffset[8] = {18432, 18379, 18290, 18177, 18052, 17920, 17670, 17286};

int CurveIndex(int32_t x)
{
    // An edge belongs to the segment below it: 1311 gives 0 and 1312 gives 1. Anything above 12124
    // gives 7, the last table entry.
    static constexpr int32_t kEdges[7] = {1311, 2621, 3932, 5243, 6554, 7864, 12124};
    int i = 0;
    while (i < 7 && x > kEdges[i]) ++i;
    return i;
}

int32_t Clamp32(int64_t v)
{
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// level scaled toward minLevel by factor/32768, as an unsigned product.
int32_t Lowered(const AgcState* s, int32_t level, uint32_t factor)
{
    // Needs level at or above minLevel, since a negative difference would wrap to a huge span.
    // With minLevel 0, level 200 and factor 31130 (about 0.95) the result is 190.
    const uint32_t span = static_cast<uint32_t>(level - s->minLevel);
    return s->minLevel + static_cast<int32_t>((static_cast<uint64_t>(span) * factor) >> 15);
}

// Raises the level along the outer or inner curve.
int32_t Raised(const AgcState* s, int32_t level, bool outer)
{
    // x is the position between minLevel and maxInit in Q14; the preset 16384 avoids dividing by
    // zero when the two are equal. With minLevel 0, maxInit 255 and level 100, x is 6425 (segment
    // 4): the inner weight 17252 gives 105, the outer weight 17752 gives 108.
    int32_t x = 16384;
    if (s->maxInit != s->minLevel)
        x = static_cast<int16_t>(static_cast<int64_t>(level - s->minLevel) * 16384 /
                                 (s->maxInit - s->minLevel));
    const int idx = CurveIndex(x);
    const int32_t w = outer ? kOuterOffset[idx] - static_cast<int16_t>((kOuterSlope[idx] * x) >> 13)
                            : kInnerOffset[idx] - static_cast<int16_t>((kInnerSlope[idx] * x) >> 13);
    const uint32_t span = static_cast<uint32_t>(level - s->minLevel);
    return s->minLevel + static_cast<int32_t>((static_cast<uint64_t>(static_cast<uint32_t>(w)) * span) >> 14);
}

bool Saturated(AgcState* s)
{
    // Counted in 32 bits: a 16-bit sum could wrap past the threshold at full-scale input.
    int32_t sum = s->envSum;
    for (int k = 0; k < 10; ++k) {
        // The envelope holds squared peaks, so full scale becomes 1024 here and only peaks above
        // roughly 30300 count. With 1024 in all ten slots the sum reaches 10240, 20377 and then
        // 30413, passing 25000 on the third frame.
        const int32_t v = s->envelope[0][k] >> 20;
        if (v > 875) sum += v;
    }
    bool saturated = false;
    if (sum > 25000) {
        saturated = true;
        sum = 0;
    }
    // About 1% leaks away per frame, so isolated peaks fade. The largest sum that can arrive here,
    // 25000, leaves 24749 and fits the 16-bit field.
    s->envSum = static_cast<int16_t>((sum * 4055) >> 12);
    return saturated;
}

// The level this frame starts from: the caller's, unless the first call lifts it to the initial
// level, or the caller reports a level the adaptation did not set. Tracks the caller's drops.
int32_t TakeCallerLevel(AgcState* s, int32_t inMicLevel, int32_t* lastVol)
{
    int32_t level = inMicLevel;
    const bool first = s->firstCall == 0;
    if (first) {
        s->firstCall = 1;
        if (s->agcMode == 1 && level < s->initialMicLevel) level = s->initialMicLevel;
        s->micVol = level;
    }
    // micVol may run above maxAnalog while the caller is only told maxAnalog. Getting that cap
    // back is therefore not taken as a new level.
    if (inMicLevel == s->maxAnalog && s->micVol > s->maxAnalog) level = s->micVol;
    if (level != s->micVol) {
        // A level under minOutput restarts from the middle of the range. Otherwise the caller's
        // value is adopted only if it moved since the last call, so a request not yet applied does
        // not override micVol.
        if (level < s->minOutput) {
            s->micVol = s->minLevel + ((s->maxLevel - s->minLevel) >> 1);
        } else if (inMicLevel != s->lastInMicLevel) {
            s->micVol = level;
        }
    }
    level = s->micVol;
    *lastVol = level;
    if (s->maxLevel < s->micVol) s->maxLevel = s->micVol;

    if (s->lastInMicLevel > inMicLevel) {
        // Counts drops since the last rise; an unchanged level neither adds nor clears.
        // TrackSpeechEnergy later compares both snapshots with four times lowerLimit.
        ++s->levelDropCount;
        s->energySnapshot = s->frameEnergyLp;
        s->analyserSnapshot = s->analyserLevel;
    } else if (s->lastInMicLevel < inMicLevel) {
        s->levelDropCount = 0;
    }
    s->lastInMicLevel = first ? *lastVol : inMicLevel;
    return level;
}

// A saturated frame lowers the level at once and restarts the speech tracking.
void LowerOnSaturation(AgcState* s, int32_t& level, int32_t lastVol, uint8_t* saturationWarning)
{
    s->frameEnergyLp = (s->frameEnergyLp / 25) * 23;
    // The second bound guarantees a step of at least 2 where scaling hardly moves a small level:
    // with minLevel 0, level 10 scales to 9, so 8 is used.
    s->micVol = std::min(Lowered(s, level, 31129), lastVol - 2);
    level = s->micVol;
    if (s->micVol < s->minOutput) *saturationWarning = 1;
    s->subframeEnergyLpMax = 0;
    s->saturatedFlag = 1;
    // Starting below zero delays the next decrease: at 2 per speech subframe the 340 limit is
    // passed after 221 subframes instead of 171.
    s->msTooHigh = -100;
    s->changeToSlowMode = 0;
    s->msecSpeechOuterChange = 340;
    s->msecSpeechInnerChange = 520;
    s->activeSpeech = 0;
    s->upperLimit = s->startUpperLimit;
    s->lowerLimit = s->startLowerLimit;
}

// Speaker inactivity: a steady level (low deviation) needs stronger evidence of speech.
void UpdateVadThreshold(AgcState* s)
{
    const int16_t std = s->levelVad.stdLongTerm;
    if (std < 2500) {
        s->vadThreshold = 1500;
    } else {
        // The target falls from 1400 at a deviation of 2500 to 400 at 4500 and above, and a frame
        // closes 1/32 of the gap. With std 3500 and threshold 1500, t is 900 and the new threshold
        // 1481.
        int32_t t = 400;
        if (std < 4500) t += (4500 - std) / 2;
        s->vadThreshold = static_cast<int16_t>((t + 31 * s->vadThreshold) >> 5);
    }
}

// One subframe's energy into the frame energy ring and the slow subframe average.
void AddSubframeEnergy(AgcState* s, int32_t e)
{
    // A running sum over the last ten subframes (20 ms), each divided by 8: the newest enters as
    // the oldest leaves. The shift rounds down, so the sum can drift low and is held at zero.
    int64_t fe = s->frameEnergy + ((static_cast<int64_t>(e) - s->energyRing[s->ringPos]) >> 3);
    s->frameEnergy = fe > 0 ? Clamp32(fe) : 0;
    s->energyRing[s->ringPos] = e;
    s->ringPos = static_cast<int16_t>((s->ringPos + 1) % 10);
    s->subframeEnergyLp =
        Clamp32(s->subframeEnergyLp + ((static_cast<int64_t>(e) - s->subframeEnergyLp) >> 6));
}

// A speech subframe moves the long-term speech energy, fast after the caller lowered the level
// on a quiet talker, slowly otherwise.
void TrackSpeechEnergy(AgcState* s, int64_t fourLower)
{
    // The peak of the slow average is collected over 125 speech subframes of 2 ms. The value 250
    // then triggers a single re-seed, and 252 blocks this part until a reset to 0.
    if (s->activeSpeech < 250) {
        s->activeSpeech = static_cast<int16_t>(s->activeSpeech + 2);
        if (s->subframeEnergyLp > s->subframeEnergyLpMax) s->subframeEnergyLpMax = s->subframeEnergyLp;
    } else if (s->activeSpeech == 250) {
        s->activeSpeech = 252;
        // Ten eighths put the peak on the scale of frameEnergy: a peak of 8000 gives 10000, as ten
        // subframes of 8000 do. After a saturated frame the seed may only lower the long-term
        // energy.
        const int32_t E = Clamp32(static_cast<int64_t>(s->subframeEnergyLpMax >> 3) * 10);
        if (s->saturatedFlag == 0 || E < s->frameEnergyLp) s->frameEnergyLp = E;
        s->saturatedFlag = 0;
    }

    const int64_t diff = static_cast<int64_t>(s->frameEnergy) - s->frameEnergyLp;
    // The shift by 6 adapts sixteen times faster than the usual 10. The slow branch clears
    // energySnapshot, so the fast path cannot resume until the caller lowers the level again.
    if (s->levelDropCount >= 6 && s->energySnapshot > fourLower &&
        s->frameEnergyLp<s->upperLimit&& static_cast<double>(s->frameEnergyLp) * 0.001> static_cast<double>(
            s->frameEnergy) &&
        s->analyserLevel < s->lowerLimit) {
        s->frameEnergyLp = Clamp32(s->frameEnergyLp + (diff >> 6));
    } else {
        s->frameEnergyLp = Clamp32(s->frameEnergyLp + (diff >> 10));
        s->energySnapshot = 0;
    }

    if (s->levelDropCount > 10 && s->analyserSnapshot > fourLower) s->analyserHold = 1;
    if (s->analyserLevel < fourLower) {
        s->analyserHold = 0;
        s->analyserSnapshot = 0;
    }
}

// The speech energy against the target band: too high for long enough lowers the level, too low
// raises it (unless music holds it), inside the band slows the adaptation down.
void StepLevel(AgcState* s, int32_t& level, int32_t lastVol, int hold)
{
    const int32_t G = s->frameEnergyLp;
    const int32_t A = s->analyserLevel;
    if (G > s->upperSecondaryLimit || G > s->upperLimit) {
        const bool outer = G > s->upperSecondaryLimit;
        // The counters advance 2 ms per speech subframe, so pauses do not add to them. Clearing
        // the opposite one means a change needs an unbroken run of speech on one side of the band.
        s->msTooHigh = static_cast<int16_t>(s->msTooHigh + 2);
        s->msTooLow = 0;
        s->changeToSlowMode = 0;
        if (s->msTooHigh > (outer ? s->msecSpeechOuterChange : s->msecSpeechInnerChange)) {
            s->msTooHigh = 0;
            // Scaling by 53/64 moves the slow average along with the lowered level, which it would
            // otherwise take long to follow. Dividing first keeps the product within 32 bits.
            s->frameEnergyLp = outer ? (G >> 6) * 53 : (G / 64) * 53;
            // The ceiling sinks a sixteenth of the way toward micVol but not below maxAnalog: 320
            // with micVol 304 becomes 319.
            s->maxLevel = std::max((15 * s->maxLevel + s->micVol) / 16, s->maxAnalog);
            s->micVol = std::min(Lowered(s, level, outer ? 31130 : 31621), lastVol - 1);
            level = s->micVol;
            if (outer) {
                s->activeSpeech = 0;
                s->subframeEnergyLpMax = 0;
            }
        }
    } else if ((G < s->lowerSecondaryLimit && A < s->lowerSecondaryLimit) ||
               (G < s->lowerLimit && A < s->lowerLimit)) {
        const bool outer = G < s->lowerSecondaryLimit && A < s->lowerSecondaryLimit;
        s->msTooHigh = 0;
        s->changeToSlowMode = 0;
        // Music blocks only raising; the too-high branch above ignores hold. Clearing the counters
        // makes the wait start over once the music ends.
        if (hold == 1 && s->agcMode == 1) {
            s->activeSpeech = 0;
            s->subframeEnergyLpMax = 0;
            s->msTooLow = 0;
            s->micVol = level;
        } else {
            s->msTooLow = static_cast<int16_t>(s->msTooLow + 2);
            if (s->msTooLow > (outer ? s->msecSpeechOuterChange : s->msecSpeechInnerChange)) {
                s->msTooLow = 0;
                s->frameEnergyLp = (G / 64) * 67;
                // The added 1 or 2 guarantees movement: with minLevel 0 and maxInit 255, level 5
                // on the inner curve truncates back to 5, so 6 is used.
                s->micVol = std::max(Raised(s, level, outer), lastVol + (outer ? 2 : 1));
                level = s->micVol;
            }
        }
    } else {
        // After about 4 s of speech inside the band, changes need longer runs and the primary
        // limits apply. Leaving the band clears only the counter; these settings stay until
        // LowerOnSaturation restores the start values.
        if (s->changeToSlowMode > 4000) {
            s->msecSpeechInnerChange = 1000;
            s->msecSpeechOuterChange = 500;
            s->upperLimit = s->upperPrimaryLimit;
            s->lowerLimit = s->lowerPrimaryLimit;
        } else {
            s->changeToSlowMode = static_cast<int16_t>(s->changeToSlowMode + 2);
        }
        s->msTooLow = 0;
        s->msTooHigh = 0;
        s->micVol = level;
    }
}

// Level adaptation for one frame; -1 when the caller's level is out of range.
int AdaptLevel(AgcState* s, int32_t inMicLevel, int32_t* outMicLevel, int16_t logRatio, int16_t echo,
               uint8_t* saturationWarning, int16_t musicFlag)
{
    if (inMicLevel > s->maxAnalog || inMicLevel < s->minLevel) return -1;
    int32_t lastVol = 0;
    int32_t level = TakeCallerLevel(s, inMicLevel, &lastVol);

    int hold = 0;
    if (s->agcWithMusic == 0 && musicFlag != 0) {
        // The caller gets its own level back, because Agc_Process stored it in outMicLevel
        // beforehand. TakeCallerLevel has already recorded the level by then.
        if (s->agcMode == 2) return 0;
        hold = 1;
    }
    if (Saturated(s)) LowerOnSaturation(s, level, lastVol, saturationWarning);
    UpdateVadThreshold(s);

    const int64_t fourLower = 4 * static_cast<int64_t>(s->lowerLimit);
    for (int i = 0; i < 5; ++i) {
        // Runs without speech too, so the ring stays contiguous in time. The gate below uses one
        // logRatio per frame and so passes all five subframes or none.
        AddSubframeEnergy(s, s->blockEnergy[0][i]);
        if (logRatio <= s->vadThreshold) continue;
        TrackSpeechEnergy(s, fourLower);
        StepLevel(s, level, lastVol, hold);
    }

    if (echo == 1) s->micVol = std::min(s->micVol, lastVol);
    // minOutput is applied after maxLevel and wins if the two conflict.
    if (s->micVol > s->maxLevel) s->micVol = s->maxLevel;
    if (s->micVol < s->minOutput) s->micVol = s->minOutput;
    if (s->agcMode == 2) {
        if (s->levelLimitMode == 2 && s->micVol >= 127) s->micVol = 127;
        if (s->levelLimitMode == 0 && s->micVol <= 127) s->micVol = 127;
    }
    *outMicLevel = std::min(s->micVol, s->maxAnalog);
    return 0;
}

// Gives each rate its own code for a wrong length, and -7 for an unsupported rate. Agc_Process
// passes these on and adds -8 and -9 for its two stages.
int FrameLengthError(uint32_t rate, int samples)
{
    switch (rate) {
        case 8000: return samples == 80 ? 0 : -2;
        case 16000: return samples == 160 ? 0 : -3;
        case 32000: return samples == 320 ? 0 : -4;
        case 44100: return samples == 441 ? 0 : -5;
        case 48000: return samples == 480 ? 0 : -6;
        default: return -7;
    }
}

}  // namespace

int AgcAnalyseFrame(AgcState* s, const int16_t* const* ch, int channelCount, int samples,
                    const int16_t* vadInput, int16_t musicFlag)
{
    int L;
    if (s->sampleRate == 16000) {
        if (samples != 160) return -1;
        L = 16;
    } else if (s->sampleRate == 8000) {
        if (samples != 80) return -1;
        L = 8;
    } else {
        if (samples != 320) return -1;
        L = 32;
    }
    if (channelCount < 1 || channelCount > 2) return -1;
    // Row 0 is what AdaptLevel reads next and row 1 waits behind it. A further frame overwrites
    // row 1, since inQueue stops at 2.
    const int r = s->inQueue > 0 ? 1 : 0;
    for (int k = 0; k < 10; ++k) {
        int32_t m = 0;
        for (int c = 0; c < channelCount; ++c)
            for (int i = k * L; i < (k + 1) * L; ++i) m = std::max(m, ch[c][i] * ch[c][i]);
        s->envelope[r][k] = m;
    }
    for (int i = 0; i < 5; ++i) {
        int32_t best = 0;
        if (L == 32) {
            // Four 16-sample energies per block, each the largest over the channels.
            for (int j = 4 * i; j < 4 * i + 4; ++j) {
                int32_t q = 0;
                for (int c = 0; c < channelCount; ++c)
                    q = std::max(q, speech::DotProductWithScale(ch[c] + 16 * j, ch[c] + 16 * j, 16, 4));
                // Quartering turns the sum into an average, so a 2 ms block keeps the scale of the
                // single 16-sample energies used at the lower rates.
                best += q >> 2;
            }
        } else {
            for (int c = 0; c < channelCount; ++c) {
                int32_t e;
                if (L == 8) {
                    e = speech::DotProductWithScale(ch[c] + 16 * i, ch[c] + 16 * i, 16, 4);
                } else {
                    int16_t half[16];
                    speech::DownsampleBy2(ch[c] + 32 * i, 32, half, s->downsampleState[c]);
                    e = speech::DotProductWithScale(half, half, 16, 4);
                }
                best = std::max(best, e);
            }
        }
        s->blockEnergy[r][i] = best;
    }
    s->inQueue = static_cast<int16_t>(s->inQueue == 0 ? 1 : 2);
    AgcLevelVad_Process(&s->levelVad, vadInput ? vadInput : ch[0], samples);
    // While music suppresses the analyser, analyserLevel keeps its last value; the level
    // statistics above still update.
    if (musicFlag == 0 || s->agcWithMusic != 0) {
        s->analyserLevel =
            AgcAnalyser_Process(&s->analyser, ch, channelCount, static_cast<int16_t>(samples),
                                vadInput ? vadInput : ch[0], s->levelVad.logRatio, s->analyserHold);
    }
    return 0;
}

// Mode 1 skips the digital gain and leaves out unwritten, mode 3 skips adaptation and returns
// inMicLevel, and mode 2 runs both. AgcAnalyseFrame should have queued the frame first; with an
// empty queue the previous energies are used again.
int Agc_Process(AgcState* agc, const int16_t* const* in, int16_t channelCount, int16_t samples,
                const int16_t* vadInput, int16_t* const* out, int32_t inMicLevel, int32_t* outMicLevel,
                int16_t echo, uint8_t* saturationWarning, int16_t musicFlag)
{
    if (agc == nullptr) return -1;
    const int lengthError = FrameLengthError(agc->sampleRate, samples);
    if (lengthError != 0) return lengthError;
    if (in == nullptr || out == nullptr || outMicLevel == nullptr || saturationWarning == nullptr ||
        channelCount < 1 || channelCount > 2)
        return -1;
    *saturationWarning = 0;
    *outMicLevel = inMicLevel;
    if (agc->agcMode != 1) {
        if (AgcDigital_Process(&agc->digital, in, channelCount, vadInput ? vadInput : in[0], out,
                               agc->sampleRate) != 0)
            return -8;
    }
    if (agc->agcMode != 3) {
        if (AdaptLevel(agc, inMicLevel, outMicLevel, agc->levelVad.logRatio, echo, saturationWarning,
                       musicFlag) != 0)
            return -9;
    }
    // The waiting frame moves up only after AdaptLevel has read row 0. The -8 and -9 returns come
    // earlier and leave the queue as it was.
    if (agc->inQueue > 1) {
        std::memcpy(agc->envelope[0], agc->envelope[1], sizeof(agc->envelope[0]));
        std::memcpy(agc->blockEnergy[0], agc->blockEnergy[1], sizeof(agc->blockEnergy[0]));
    }
    if (agc->inQueue > 0) --agc->inQueue;
    return 0;
}
