// WSOLA time stretcher; see the header for the contract.
#include "ave/dsp/effects/td_stretch.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ave/dsp/effects/fir_filter.h"
#include "ave/framework/ave_log.h"
#include "ave/dsp/effects/td_stretch_avx512.h"
#include "ave/framework/float4.h"
#include "ave/framework/wide_lanes.h"

namespace VAV {

namespace {

// A correlation of 1 reads as a full-scale 16-bit amplitude in the forcing rules' units.
constexpr double kFullScale = 32768.0;
// Above 3 a skip passes over more frames than the reference can be completed from; below 1/4
// every input frame makes more than four output frames (at 0 a step never advances).
constexpr double kMinTempo = 0.25;
// With a standing for overlapLength, a step at this tempo consumes 3a frames, within the 5a or 6a
// that sampleReq guarantees.
constexpr double kMaxTempo = 3.0;
// Bounds the buffers: at this rate overlapLength is 1920 and a stereo window holds 7680 values.
constexpr int kMaxRate = 192000;

// Every value a whole number within 2^16 (NaN is not).
bool AllWhole(const float* v, uint32_t n)
{
    const f4::Vec bound = f4::Set(65536.0f);
    int ok = 0xf;
    uint32_t i = 0;
    // Four values at a time, stopping at the first group that fails. A value is whole when it
    // equals its truncation, tested as two less-or-equal comparisons; NaN fails both. An empty
    // input counts as whole.
    for (; i + 4 <= n && ok == 0xf; i += 4) {
        const f4::Vec x = f4::LoadU(v + i);
        const f4::Vec t = f4::Trunc(x);
        ok = f4::Bits(f4::And(f4::Le(f4::Abs(x), bound), f4::And(f4::Le(t, x), f4::Le(x, t))));
    }
    for (; i < n && ok == 0xf; ++i) {
        ok = std::fabs(v[i]) <= 65536.0f && std::trunc(v[i]) == v[i] ? 0xf : 0;
    }
    return ok == 0xf;
}

}  // namespace

TDStretch::TDStretch() : FIFOProcessor(nullptr), bestCorr(-FLT_MAX), prevCorr(-FLT_MAX)
{
    // Set in the body, when outputBuffer is sure to be constructed; the base constructor has
    // already run with a null pipe.
    setOutPipe(&outputBuffer);
    setTempo(1.0);
}

TDStretch::~TDStretch()
{
    // The raw pointers own the memory. pRefBuffer, pAccBuffer and pWindow are the aligned
    // addresses inside it and must not be freed themselves.
    std::free(refRaw);
    std::free(accRaw);
    std::free(windowRaw);
}

std::unique_ptr<TDStretch> TDStretch::newInstance()
{
    if (useFourLaneEngines()) {
        return std::make_unique<TDStretchSSE>();
    }
    return std::make_unique<TDStretch>();
}

void TDStretch::setTempo(double t)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(t >= kMinTempo && t <= kMaxTempo)) {
        AveLogLevel(kAveLogError, "[ERROR] VoiceChanger -- TDStretch tempo refused:%f\n", t);
        return;
    }
    // Only a request: processSamples adopts it under the same lock, so the step length does not
    // change in the middle of a run.
    pendingTempo = t;
    if (std::fabs(tempo - t) > 1e-6) {
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- TDStretch setTempo:%f!\n", t);
        changed = true;
    }
}

// Forces InitWindows at the next putSamples even when the format is the same, which drops buffered
// audio and restarts the stream. Passing 0 withdraws a request not yet taken up, but leaves
// changed as it was.
void TDStretch::SetInit(int on)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    init = (on & 0xff) != 0;
    if (on != 0) {
        changed = true;
    }
    AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- wsola set Init:%d!\n", on & 0xff);
}

void TDStretch::SetMode(int m)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    pendingMode = static_cast<int16_t>(m);
    // Compared after narrowing to 16 bits, the form in which InitWindows stores the active mode.
    if (pendingMode != mode) {
        changed = true;
    }
    AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- wsola set Mode:%d!\n", m);
}

void TDStretch::SetSampleRateAndChannels(int sr, int ch)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (ch != 1 && ch != 2) {
        AveLogLevel(kAveLogError, "[ERROR] VoiceChanger: Error: Illegal number of channels\n");
        return;
    }
    // A rate of 0 is accepted; it gives an overlapLength of 0, and putSamples then hands frames
    // straight on.
    if (sr < 0 || sr > kMaxRate) {
        AveLogLevel(kAveLogError, "[ERROR] VoiceChanger -- wsola sample rate refused:%d\n", sr);
        return;
    }
    // Compared with the pending values, not the active ones; putSamples makes the comparison with
    // the active format when it takes the request.
    if (sr != pendingSampleRate || ch != pendingChannels) {
        pendingSampleRate = sr;
        pendingChannels = ch;
        changed = true;
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger -- wsola set SR:%d, channel:%d!\n", sr, ch);
    }
}

// Returns the stream to its start but keeps the configuration. putSamples will prime with zeros
// again and the first segment will be placed without a search.
void TDStretch::clear()
{
    outputBuffer.clear();
    inputBuffer.clear();
    // The work buffers do not exist until the first InitWindows.
    if (pRefBuffer != nullptr) {
        std::memset(pRefBuffer, 0, sizeof(float) * windowLength * channels);
        std::memset(pAccBuffer, 0, sizeof(float) * windowLength * channels);
    }
    isBeginning = true;
    primePending = true;
    // The buffers now hold nothing but zeros, which are whole, so the exact sums are allowed
    // again.
    wholeInput = true;
    framesTaken = 0;
}

// Derives the lengths from the rate. At 16000 Hz overlapLength is 160, the window 320, the search
// span 640 and the wide overlap 240. The caller holds the lock. With an unchanged format the
// buffers are kept and only clear runs.
void TDStretch::InitWindows(int rate, int ch, int m)
{
    if (ch != channels || rate != sampleRate || m != mode || pRefBuffer == nullptr) {
        if (ch != channels) {
            channels = ch;
            inputBuffer.setChannels(ch);
            outputBuffer.setChannels(ch);
        }
        sampleRate = rate;
        mode = static_cast<int16_t>(m);
        // About 10 ms, rounded down to a multiple of 16: 44100 Hz gives 432. The window is then a
        // multiple of 32, which the SSE sums rely on, as they read whole groups of 16 values.
        const int a = static_cast<int>(std::ceil(rate * 0.01)) & ~15;
        overlapLength = a;
        windowLength = 2 * a;
        seekWindowLength = 4 * a;
        nominalSkip = tempo * a;
        overlapLengthWide = static_cast<int>(std::ceil(1.5 * a)) & ~15;
        // Enough input for the furthest segment. With a standing for overlapLength, mode 0 begins
        // its search up to a/2 in, so a segment may start near 2.5a and needs 3a from there, 5.5a
        // in total; with a start of 0 the need is at most 5a.
        sampleReq = m == 0 ? 6 * a : 5 * a;
        const double inv = 1.0 / tempo;
        const float f = inv < 1.0 ? 1.0f : (inv < 1.5 ? static_cast<float>(inv) : 1.5f);
        overlapLengthTempo = static_cast<int>(std::ceil(static_cast<float>(a) * f)) & ~15;

        const uint32_t floats = static_cast<uint32_t>(windowLength * channels + 4);
        std::free(refRaw);
        std::free(accRaw);
        std::free(windowRaw);
        pRefBuffer = AllocAlignedFloats(floats, &refRaw);
        pAccBuffer = AllocAlignedFloats(floats, &accRaw);
        pWindow = AllocAlignedFloats(static_cast<uint32_t>(windowLength + 4), &windowRaw);
        for (int i = 0; i < windowLength; ++i) {
            // A Hann window. Its halves add up to 1 at a distance of overlapLength, so
            // overlap-adding at that step keeps the level: for a window of 320, entries 80 and 240
            // are both 0.5.
            pWindow[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / windowLength));
        }
    }
    // Must follow the allocation, since it zeroes the buffers using the new window length and
    // channel count.
    clear();
    AveLogLevel(
        kAveLogInfo,
        "[INFO] VoiceChanger: TDStretch Init: win Len :%d, seekWindow Len: %d, overlap Len: %d,%d,%d,  "
        "req=%d\n",
        windowLength, seekWindowLength, overlapLength, overlapLengthTempo, overlapLengthWide, sampleReq);
}

// Takes pending settings between blocks, primes a fresh stream, then stretches as far as the input
// allows. Output collects in outputBuffer, and input too short for a step waits in inputBuffer.
void TDStretch::putSamples(const float* samples, uint32_t n)
{
    if (changed) {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // A change of tempo alone does not come in here, so it neither drops audio nor restarts
        // the search.
        if (init || pendingMode != mode || pendingChannels != channels || pendingSampleRate != sampleRate) {
            init = false;
            InitWindows(pendingSampleRate, pendingChannels, pendingMode);
        }
        AveLogLevel(kAveLogInfo, "[INFO] VoiceChanger: wsola set ch:%d, RS:%d, mode:%d, tempo:%f\n",
                    pendingChannels, pendingSampleRate, pendingMode, pendingTempo);
        changed = false;
    }
    if (overlapLength <= 0) {
        // Not configured (or a rate below 1.6 kHz): nothing to stretch with, so hand the frames on.
        outputBuffer.putSamples(samples, n);
        return;
    }
    if (primePending) {
        // The first segment starts overlapLength frames into the buffer, so in mode 1 it begins
        // exactly at the first real sample.
        const int zeros = mode == 1 ? overlapLength : overlapLengthWide;
        float* p = inputBuffer.ptrEnd(static_cast<uint32_t>(zeros));
        std::memset(p, 0, sizeof(float) * zeros * channels);
        inputBuffer.putSamples(static_cast<uint32_t>(zeros));
        primePending = false;
    }
    // Once a fractional or oversized value has gone in, this stays false until clear, because such
    // values may remain in the buffers.
    wholeInput = wholeInput && AllWhole(samples, n * static_cast<uint32_t>(channels));
    inputBuffer.putSamples(samples, n);
    processSamples();
}

// The correlation of x with the reference divided by the root of both energies, so it lies between
// -1 and 1 whatever the level. If either window is silent, the result is 0.
double TDStretch::normalisedCorr(const float* x) const
{
    const int L = windowLength * channels;
    double xr = 0;
    double xx = 0;
    double rr = 0;
    int i = 0;
    // Whole numbers within 2^16: every product and partial sum is a whole number below 2^53, so no
    // addition rounds and sums side by side (eight lanes, or four chains) give the one long sum's
    // value exactly.
#if defined(QEP_WIDE_LANES)
    if (wholeInput && wide::Available()) {
        wide::Energies(x, pRefBuffer, L, &xr, &xx, &rr);
        // Marks the sums as complete, so that both loops below are skipped.
        i = L;
    }
#endif
    // The bound has room to spare: products reach 2^32 and a window holds at most 7680 values,
    // under 2^13, so sums stay below 2^45.
    if (wholeInput && i == 0) {
        double xr4[4] = {};
        double xx4[4] = {};
        double rr4[4] = {};
        for (; i + 4 <= L; i += 4) {
            for (int k = 0; k < 4; ++k) {
                xr4[k] += static_cast<double>(x[i + k]) * pRefBuffer[i + k];
                xx4[k] += static_cast<double>(x[i + k]) * x[i + k];
                rr4[k] += static_cast<double>(pRefBuffer[i + k]) * pRefBuffer[i + k];
            }
        }
        xr = (xr4[0] + xr4[1]) + (xr4[2] + xr4[3]);
        xx = (xx4[0] + xx4[1]) + (xx4[2] + xx4[3]);
        rr = (rr4[0] + rr4[1]) + (rr4[2] + rr4[3]);
    }
    // Takes the last values after the four chains or, for input that is not whole, the entire sum
    // in one fixed order.
    for (; i < L; ++i) {
        xr += static_cast<double>(x[i]) * pRefBuffer[i];
        xx += static_cast<double>(x[i]) * x[i];
        rr += static_cast<double>(pRefBuffer[i]) * pRefBuffer[i];
    }
    const double energy = xx * rr;
    return energy > 0.0 ? xr / std::sqrt(energy) : 0.0;
}

// Looks for a stretch of about 1 ms whose mean power is above -50 dB of full scale. That is a mean
// square of 0.00001, or a steady amplitude of roughly 104 in 16-bit units.
bool TDStretch::hasSound(const float* v, int n) const
{
    const int blk = static_cast<int>(sampleRate * 0.001);
    if (blk <= 0) {
        return false;
    }
    float s = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float x = v[i] * (1.0f / 32768.0f);
        s += x * x;
        // The first group has one value more than the rest because the test starts after index 0.
        // A short last group is still divided by the full length, so it reads quieter. Pure
        // silence gives minus infinity and fails the comparison.
        if (i == n - 1 || (i > 0 && i % blk == 0)) {
            if (10.0 * std::log10(static_cast<double>(s) / blk) > -50.0) {
                return true;
            }
            s = 0.0f;
        }
    }
    return false;
}

// Each pass adds one windowed segment, outputs overlapLength frames and drops about tempo times as
// many from the input. The segment is the one in the search span most like the reference, which is
// the input that naturally followed the previous segment.
void TDStretch::processSamples()
{
    {
        std::lock_guard<std::recursive_mutex> lock(mutex);
        // The step is recomputed here without touching the buffers, so a new tempo takes effect
        // while the stream goes on.
        if (std::fabs(pendingTempo - tempo) > 1e-6) {
            tempo = pendingTempo;
            nominalSkip = overlapLength * tempo;
        }
    }
    const int a = overlapLength;
    const int W = windowLength;
    const int ch = channels;
    while (static_cast<int>(inputBuffer.numSamples()) >= sampleReq) {
        const int start = mode == 0 ? overlapLengthWide - a : 0;
        const int span = 4 * a;
        int pos;
        if (isBeginning) {
            isBeginning = false;
            // There is no previous segment to match yet, so the position is fixed; the accumulator
            // is zero and the segment fades in.
            pos = a;
        } else {
            const int stored = static_cast<int>(inputBuffer.numSamples());
            if (stored < W + nextRefPos) {
                break;
            }
            const float* in = inputBuffer.ptrBegin();
            if (nextRefPos >= 0) {
                // The reference lies entirely in the input. When nextRefPos is negative, its first
                // frames were already saved by the previous pass, and the branch below adds the
                // rest; at minus a full window nothing is missing.
                std::memcpy(pRefBuffer, in + nextRefPos * ch, sizeof(float) * W * ch);
            } else if (W + nextRefPos > 0) {
                std::memcpy(pRefBuffer + (-nextRefPos) * ch, in, sizeof(float) * (W + nextRefPos) * ch);
            }
            // The position of the first candidate counted from the last clear. It identifies a
            // frame across searches although the input buffer moves, which the energy table in
            // TDStretchSSE depends on.
            searchFrame = framesTaken + start;
            int offset = seekBestOverlapPosition(in + start * ch, span);
            if (mode == 1) {
                // The offset that simply continues the previous segment, held within the range the
                // search covers. The rules below fall back on it when the best match is not
                // convincing.
                const int nat = std::min(std::max(nextRefPos - start, 0), 2 * a);
                // The search score grows with the input level and the window length, so the
                // forcing rules read the correlation of the chosen segment normalised by both
                // windows' energies, in full-scale units: the same decision at every level.
                const float C = static_cast<float>(kFullScale * normalisedCorr(in + (start + offset) * ch));
                const float R = C / prevCorr;
                // In these units 16384 is a correlation of 0.5 and 19660.8 is 0.6. Below 0.5 the
                // match is dropped outright; the other rules also look at how the correlation has
                // moved over the last segments.
                if (C < 16384.0f || (C < 49152.0f && R < 0.8f && corrRatio > 2.0f && prevCorrRatio > 2.0f) ||
                    (C < 19660.8f && R < 0.15f && corrRatio < 1.0f && prevCorrRatio < 1.0f)) {
                    offset = nat;
                }
                prevCorr = C;
                // The older ratio must be moved along before corrRatio is overwritten. The history
                // keeps the match that was found, even when the offset was forced.
                prevCorrRatio = corrRatio;
                corrRatio = R;
                const bool refSound = hasSound(pRefBuffer, W);
                const bool inSound = hasSound(in + (start + offset) * ch, a);
                // Sound joined to silence, or the reverse, would cut or smear an onset, so the
                // natural continuation is used.
                if (refSound != inSound) {
                    offset = nat;
                }
            }
            pos = start + offset;
            // The segment needs a window from pos, and the reference saved further down may need a
            // window from pos + overlapLength; this covers both.
            if (stored < W + pos + a) {
                break;
            }
        }
        float* dest = outputBuffer.ptrEnd(static_cast<uint32_t>(a));
        const float* src = inputBuffer.ptrBegin() + pos * ch;
        if (ch == 1) {
            overlapMono(dest, src);
        } else {
            overlapStereo(dest, src);
        }
        outputBuffer.putSamples(static_cast<uint32_t>(a));

        // The fraction carries over so the average step is exact. With a step of 161.6 the first
        // pass drops 161 and keeps 0.6; the next has 162.2, drops 162 and keeps 0.2.
        const double x = nominalSkip + skipFract;
        const int skip = static_cast<int>(x);
        skipFract = x - skip;
        // The frame after the output part of this segment, as it will be numbered once skip frames
        // are gone. With overlapLength 160, pos 100 and skip 320 it is -60: 60 frames are saved
        // now and 260 come from the input next time.
        nextRefPos = pos + a - skip;
        if (nextRefPos < 0) {
            // The reference starts inside what the skip passes over: keep those frames (at most W).
            const int save = std::min(-nextRefPos, W);
            // Has to precede receiveSamples, which discards these frames.
            std::memcpy(pRefBuffer, inputBuffer.ptrBegin() + (pos + a) * ch, sizeof(float) * save * ch);
        }
        inputBuffer.receiveSamples(static_cast<uint32_t>(skip));
        framesTaken += skip;
    }
}

// Adds the windowed segment to the accumulator. The first overlapLength values then hold the old
// fade-out plus the new fade-in and are final; the second half waits for the next segment.
void TDStretch::overlapMono(float* dest, const float* src)
{
    const int W = windowLength;
    const int a = overlapLength;
    // Four lanes, each as the scalar form: add, clamp to 16 bits, truncate toward zero.
    const f4::Vec lo = f4::Set(-32768.0f);
    const f4::Vec hi = f4::Set(32767.0f);
    int i = 0;
    for (; i + 4 <= W; i += 4) {
        const f4::Vec v =
            f4::Add(f4::Load(pAccBuffer + i), f4::Mul(f4::LoadU(src + i), f4::Load(pWindow + i)));
        f4::StoreU(pAccBuffer + i, f4::Trunc(f4::Clamp(v, lo, hi)));
    }
    for (; i < W; ++i) {
        float v = pAccBuffer[i] + src[i] * pWindow[i];
        v = std::min(32767.0f, std::max(-32768.0f, v));
        pAccBuffer[i] = std::trunc(v);
    }
    std::memcpy(dest, pAccBuffer, sizeof(float) * a);
    std::memmove(pAccBuffer, pAccBuffer + a, sizeof(float) * (W - a));
    // The next segment adds into this half, so it must start from zero.
    std::memset(pAccBuffer + (W - a), 0, sizeof(float) * a);
}

// The same overlap-add on interleaved pairs, one window value per frame. The sums stay as floats
// here, neither clamped nor truncated as in the mono form.
void TDStretch::overlapStereo(float* dest, const float* src)
{
    const int W = windowLength;
    const int a = overlapLength;
    for (int i = 0; i < W; ++i) {
        pAccBuffer[2 * i] += src[2 * i] * pWindow[i];
        pAccBuffer[2 * i + 1] += src[2 * i + 1] * pWindow[i];
    }
    std::memcpy(dest, pAccBuffer, sizeof(float) * 2 * a);
    std::memmove(pAccBuffer, pAccBuffer + 2 * a, sizeof(float) * 2 * (W - a));
    std::memset(pAccBuffer + 2 * (W - a), 0, sizeof(float) * 2 * a);
}

// Divides by the candidate's energy only. The reference is the same for each candidate in a
// search, so its energy would not change their order. A nearly silent candidate is divided by 1
// instead of by almost zero.
double TDStretch::calcCrossCorr(const float* mixingPos, const float* compare, double& norm)
{
    const int L = windowLength * channels;
    double corr = 0;
    double n = 0;
    for (int i = 0; i < L; ++i) {
        corr += static_cast<double>(mixingPos[i]) * compare[i];
        n += static_cast<double>(mixingPos[i]) * mixingPos[i];
    }
    norm = n;
    return corr / std::sqrt(n < 1e-9 ? 1.0 : n);
}

// Expects norm to be the energy of the window one frame earlier: the frame that left is subtracted
// and the one that entered is added. Calls must therefore follow each other frame by frame, and
// mixingPos needs a readable frame before it.
double TDStretch::calcCrossCorrAccumulate(const float* mixingPos, const float* compare, double& norm)
{
    const int L = windowLength * channels;
    for (int c = 1; c <= channels; ++c) {
        norm -= static_cast<double>(mixingPos[-c]) * mixingPos[-c];
    }
    double corr = 0;
    for (int i = 0; i < L; ++i) {
        corr += static_cast<double>(mixingPos[i]) * compare[i];
    }
    for (int c = 1; c <= channels; ++c) {
        norm += static_cast<double>(mixingPos[L - c]) * mixingPos[L - c];
    }
    return corr / std::sqrt(norm < 1e-9 ? 1.0 : norm);
}

void TDStretch::calcCrossCorrMany(const float* const* mixingPos, int count, const float* compare,
                                  double* corr)
{
    for (int k = 0; k < count; ++k) {
        double norm = 0;
        corr[k] = calcCrossCorr(mixingPos[k], compare, norm);
    }
}

int TDStretch::seekBestOverlapPosition(const float* refPos, int span)
{
    return quickSeek ? seekBestOverlapPositionQuick(refPos, span) : seekBestOverlapPositionFull(refPos, span);
}

// Scores each offset in turn, favouring the middle of the range. The weight is 1 at the centre and
// 0.75 at the edge; with 320 offsets, offset 80 has t = -0.5 and weight 0.9375.
int TDStretch::seekBestOverlapPositionFull(const float* refPos, int span)
{
    const int n = span - windowLength;
    if (n < 2) {
        clearCrossCorrState();
        return 0;
    }
    double norm = 0;
    int bestOffs = 0;
    // Offset 0 has t = -1, so its weight is written out as 0.75. The call also sets the norm that
    // the accumulating calls carry forward.
    double best = (calcCrossCorr(refPos, pRefBuffer, norm) + 0.1) * 0.75;
    for (int i = 1; i < n; ++i) {
        double corr = calcCrossCorrAccumulate(refPos + channels * i, pRefBuffer, norm);
        const double t = static_cast<double>(2 * i - n) / n;
        corr = (corr + 0.1) * (1.0 - 0.25 * t * t);
        if (corr > best) {
            best = corr;
            bestOffs = i;
        }
    }
    bestCorr = static_cast<float>(best);
    clearCrossCorrState();
    return bestOffs;
}

// Scores every fourth offset, then the neighbours of the two best. With 320 offsets that is 79 on
// the grid, 4 to 316, and at most 8 more, instead of 320.
int TDStretch::seekBestOverlapPositionQuick(const float* refPos, int span)
{
    const int n = span - windowLength;
    // The scores of up to kMaxBatch candidates, taken together.
    auto scoreMany = [&](const int* at, int count, float* out) {
        const float* pos[kMaxBatch] = {};
        for (int k = 0; k < count; ++k) {
            pos[k] = refPos + channels * at[k];
        }
        double corr[kMaxBatch];
        calcCrossCorrMany(pos, count, pRefBuffer, corr);
        int k = 0;
#if defined(QEP_FLOAT4_SSE)
        // Four scores at a time, each lane with the scalar line's operations in its order (on ARM
        // that line's multiply and subtraction fuse, so it stays scalar there).
        const f4::Vec span4 = f4::Set(static_cast<float>(n));
        for (; k + 4 <= count; k += 4) {
            float c[4];
            float d[4];
            for (int j = 0; j < 4; ++j) {
                c[j] = static_cast<float>(corr[k + j]);
                d[j] = static_cast<float>(2 * at[k + j] - 1 - n);
            }
            const f4::Vec t = f4::Div(f4::LoadU(d), span4);
            f4::StoreU(out + k, f4::Mul(f4::Add(f4::LoadU(c), f4::Set(0.1f)),
                                        f4::Sub(f4::Set(1.0f), f4::Mul(f4::Mul(f4::Set(0.25f), t), t))));
        }
#endif
        // The weighting of the full search in single precision, with its peak half an offset
        // later. It also finishes what the four-lane loop leaves over.
        for (; k < count; ++k) {
            const float c = static_cast<float>(corr[k]);
            const float t = static_cast<float>(2 * at[k] - 1 - n) / static_cast<float>(n);
            out[k] = (c + 0.1f) * (1.0f - 0.25f * t * t);
        }
    };
    // The range reaches the end of the last candidate's window, so work shared between candidates
    // can be prepared once.
    beginSearch(refPos, refPos + channels * span);
    int best = 2;
    int second = 2;
    float bestScore = -FLT_MAX;
    float secondScore = -FLT_MAX;
    if (n >= 8) {
        for (int i = 4; i < n - 3; i += 4 * kMaxBatch) {
            int at[kMaxBatch];
            int count = 0;
            for (int j = i; j < n - 3 && count < kMaxBatch; j += 4) {
                at[count++] = j;
            }
            float scores[kMaxBatch];
            scoreMany(at, count, scores);
            for (int k = 0; k < count; ++k) {
                const float sc = scores[k];
                // Strict comparisons, so the earlier offset wins a tie. The old best has to move
                // to second place before it is overwritten.
                if (sc > bestScore) {
                    second = best;
                    secondScore = bestScore;
                    best = at[k];
                    bestScore = sc;
                } else if (sc > secondScore) {
                    second = at[k];
                    secondScore = sc;
                }
            }
        }
    }
    // Around each of the two: the neighbours within two, the best kept on a strictly higher
    // score. (The centre's own score is known; a neighbour that took over never loses to it.)
    // The second's neighbours do not depend on the first's outcome, so all are scored at once and
    // weighed in order.
    int at[8];
    int count = 0;
    // Each centre adds at most four neighbours, which fills at and scores to no more than 8.
    // scoreMany takes them in one call, so kMaxBatch must not be smaller than that.
    for (const int centre : {best, second}) {
        const int end = std::min(centre + 3, n);
        for (int i = std::max(centre - 2, 0); i < end; ++i) {
            if (i != centre) {
                at[count++] = i;
            }
        }
    }
    if (count > 0) {
        float scores[8];
        scoreMany(at, count, scores);
        for (int k = 0; k < count; ++k) {
            if (scores[k] > bestScore) {
                best = at[k];
                bestScore = scores[k];
            }
        }
    }
    bestCorr = bestScore;
    clearCrossCorrState();
    return best;
}

namespace {

// The lanes' sums in a fixed order, and the correlation over the window's root energy.
double FinishCrossCorr(f4::Vec corr, f4::Vec nrm, double& norm)
{
    float c[4];
    float n[4];
    f4::StoreU(c, corr);
    f4::StoreU(n, nrm);
    const float corrSum = ((c[0] + c[1]) + c[2]) + c[3];
    const float normSum = ((n[0] + n[1]) + n[2]) + n[3];
    norm = normSum;
    return corrSum / std::sqrt(norm < 1e-9 ? 1.0 : norm);
}

}  // namespace

// Sums in four float lanes, so results can differ in the last digits from the base class. The
// reference must be aligned; candidates start at arbitrary frames and are loaded unaligned. Values
// beyond the last group of 16 would be ignored, which the rounding in InitWindows prevents.
double TDStretchSSE::calcCrossCorr(const float* mixingPos, const float* compare, double& norm)
{
    const int L = windowFrames() * channels;
    f4::Vec corr = f4::Zero();
    f4::Vec nrm = f4::Zero();
    for (int g = 0; g < L / 16; ++g) {
        for (int q = 0; q < 4; ++q) {
            const f4::Vec x = f4::LoadU(mixingPos + 16 * g + 4 * q);
            const f4::Vec r = f4::Load(compare + 16 * g + 4 * q);
            corr = f4::Add(corr, f4::Mul(x, r));
            nrm = f4::Add(nrm, f4::Mul(x, x));
        }
    }
    return FinishCrossCorr(corr, nrm, norm);
}

// Scores four candidates in one pass so that each part of the reference is loaded once. Each
// candidate has its own sums, added in the same order as in calcCrossCorr.
void TDStretchSSE::calcCrossCorrFour(const float* const* mixingPos, const float* compare, double* corr)
{
    const int L = windowFrames() * channels;
    const float* m0 = mixingPos[0];
    const float* m1 = mixingPos[1];
    const float* m2 = mixingPos[2];
    const float* m3 = mixingPos[3];
    f4::Vec c0 = f4::Zero();
    f4::Vec c1 = f4::Zero();
    f4::Vec c2 = f4::Zero();
    f4::Vec c3 = f4::Zero();
    f4::Vec n0 = f4::Zero();
    f4::Vec n1 = f4::Zero();
    f4::Vec n2 = f4::Zero();
    f4::Vec n3 = f4::Zero();
    for (int i = 0; i < L / 16 * 16; i += 4) {
        const f4::Vec r = f4::Load(compare + i);
        const f4::Vec x0 = f4::LoadU(m0 + i);
        const f4::Vec x1 = f4::LoadU(m1 + i);
        const f4::Vec x2 = f4::LoadU(m2 + i);
        const f4::Vec x3 = f4::LoadU(m3 + i);
        c0 = f4::Add(c0, f4::Mul(x0, r));
        n0 = f4::Add(n0, f4::Mul(x0, x0));
        c1 = f4::Add(c1, f4::Mul(x1, r));
        n1 = f4::Add(n1, f4::Mul(x1, x1));
        c2 = f4::Add(c2, f4::Mul(x2, r));
        n2 = f4::Add(n2, f4::Mul(x2, x2));
        c3 = f4::Add(c3, f4::Mul(x3, r));
        n3 = f4::Add(n3, f4::Mul(x3, x3));
    }
    double norm = 0;
    corr[0] = FinishCrossCorr(c0, n0, norm);
    corr[1] = FinishCrossCorr(c1, n1, norm);
    corr[2] = FinishCrossCorr(c2, n2, norm);
    corr[3] = FinishCrossCorr(c3, n3, norm);
}

// Successive searches overlap, so window energies can be reused. At a step of 160 frames, offset
// 164 of one search is offset 4 of the next, and both have the same absolute frame number.
void TDStretchSSE::calcCrossCorrMany(const float* const* mixingPos, int count, const float* compare,
                                     double* corr)
{
#if defined(QEP_WIDE_LANES)
    if (wide::Available()) {
        // Energies known from an earlier search: the leading candidates (mono, within this span)
        // whose start frame is in the table.
        float known[kMaxBatch];
        int knownCount = 0;
        const size_t mask = energyFrame.size() - 1;
        const bool table = channels == 1 && span.begin != nullptr && !energyFrame.empty();
        while (table && knownCount < count) {
            const int64_t frame = searchFrame + (mixingPos[knownCount] - span.begin);
            const size_t slot = static_cast<size_t>(frame) & mask;
            // Different frames can share a slot: in a table of 1024, frames 644 and 1668 both land
            // on 644. The stored number tells whether the energy belongs to this one.
            if (energyFrame[slot] != frame) {
                break;
            }
            known[knownCount++] = energyAt[slot];
        }
        float norms[kMaxBatch];
        wide::CrossCorr(mixingPos, count, compare, windowFrames() * channels, span, known, knownCount, corr,
                        norms);
        // The candidates that were not known are entered for later searches, replacing older
        // frames in those slots.
        for (int k = knownCount; table && k < count; ++k) {
            const int64_t frame = searchFrame + (mixingPos[k] - span.begin);
            const size_t slot = static_cast<size_t>(frame) & mask;
            energyFrame[slot] = frame;
            energyAt[slot] = norms[k];
        }
        return;
    }
#endif
    // Fours; a short last four repeats its first window.
    for (int k0 = 0; k0 < count; k0 += 4) {
        const float* pos[4];
        for (int k = 0; k < 4; ++k) {
            // With six candidates the second group is 4, 5, 4, 4; the copy loop below ignores the
            // repeats.
            pos[k] = mixingPos[k0 + k < count ? k0 + k : k0];
        }
        double four[4];
        calcCrossCorrFour(pos, compare, four);
        for (int k = 0; k < 4 && k0 + k < count; ++k) {
            corr[k0 + k] = four[k];
        }
    }
}

// Squares the whole span once, so the overlapping candidate windows can draw their energies from
// shared values. Without wide lanes there is nothing to prepare.
void TDStretchSSE::beginSearch([[maybe_unused]] const float* begin, [[maybe_unused]] const float* end)
{
#if defined(QEP_WIDE_LANES)
    if (wide::Available()) {
        const size_t values = static_cast<size_t>(end - begin);
        if (squares.size() < values) {
            squares.resize(values);  // only after a change of rate or channels
        }
        wide::Square(begin, end, squares.data());
        span = {begin, end, squares.data()};
        // The table is for mono, where one value is one frame. Being at least as large as the
        // span, it gives the candidates of a single search separate slots.
        if (channels == 1 && energyFrame.size() < values) {
            // Only after a change of rate or channels: a power of two above the span.
            size_t size = 1;
            while (size < values) {
                size *= 2;
            }
            energyAt.assign(size, 0.0f);
            // No frame number is negative, so -1 marks an empty slot.
            energyFrame.assign(size, -1);
        }
    }
#endif
}

void TDStretchSSE::clearCrossCorrState()
{
    // The span points into the input buffer, whose contents move once the search is over, so it
    // must not outlive it.
    span = {};
}

// Frame numbers restart at 0 with new audio, so an old entry could match a new frame and supply
// the wrong energy.
void TDStretchSSE::clear()
{
    TDStretch::clear();
    // The frames are counted anew from here.
    std::fill(energyFrame.begin(), energyFrame.end(), -1);
}

// Computes the energy afresh and ignores the norm passed in, so here the calls need not follow
// frame by frame.
double TDStretchSSE::calcCrossCorrAccumulate(const float* mixingPos, const float* compare, double& norm)
{
    return calcCrossCorr(mixingPos, compare, norm);
}

}  // namespace VAV
