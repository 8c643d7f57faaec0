// Time scaler: block WSOLA. Shortening searches the best period inside the current block and
// cross-fades over it; lengthening searches back into the previous output and repeats it.
#include "ave/dsp/effects/time_scaler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Room for the largest case: one output block of history (20 ms, 1920 samples at 48 kHz stereo)
// followed by an input block of at most the same size.
constexpr int kMaxWork = 2 * 1920;  // history part plus block, 48 kHz stereo
constexpr int kMaxSegments = 10;

// lag counts interleaved samples and is negative when it points back into the history. peak is the
// score that Accept weighs against its limit.
struct Search {
    float peak;
    int lag;
};

// Speed, search parameters and decimation are dropped too, so they have to be set after
// TimeScaler_Init, which calls this. A sampleRate of 0 makes TimeScaler_Process return 2 until the
// next Init.
void ClearState(TimeScaler* s)
{
    s->historyCount = 0;
    s->carry = 0.0f;
    s->frameLength = 0;
    s->sampleRate = 0;
    s->segmentLength = 0;
    s->inputBlock = 0;
    s->outputBlock = 0;
    s->channels = 0;
    s->minLag = 0;
    s->maxLag = 0;
    s->lastLag = 0;
    s->threshold = 0.0f;
    s->maxEase = 0;
    s->maxHold = 0;
    s->easeCount = 0.0f;
    s->holdCount = 0.0f;
    s->speed = 100;
    s->correlationStep = 1;
    s->lagStep = 1;
}

// 20 ms when shortening, because Shorten reads a whole output block, otherwise 10 ms: 1920 or 960
// samples at 48 kHz stereo.
uint16_t InputBlockFor(const TimeScaler* s)
{
    const int perChannel = s->speed >= 100 ? s->sampleRate / 100 : s->sampleRate / 50;
    return static_cast<uint16_t>(s->channels * perChannel);
}

// Silent when no stretch of about count/parts samples reaches -65 dB.
bool IsSilent(const int16_t* x, int count, int parts = 10)
{
    const int a = count / parts;
    if (a <= 0) return false;
    double sum = 0.0;
    for (int i = 0; i < count; ++i) {
        const double v = x[i] / 32768.0;
        sum += v * v;
        if ((i > 0 && i % a == 0) || i == count - 1) {
            // One loud stretch settles the answer. The sum > 0 test keeps digital silence away
            // from the logarithm of zero.
            if (sum > 0.0 && 10.0 * std::log10(sum / a) > -65.0) return false;
            sum = 0.0;
        }
    }
    return true;
}

// Normalised cross-correlation of one channel at period q over every second frame.
double Ncc(const int16_t* s, int available, int len, int step, int q, double* normaliser)
{
    double xy = 0.0, xx = 0.0, yy = 0.0;
    // Both energies cover exactly the pairs that were multiplied, so the result stays within -1..1
    // even where the end of the data cuts the sum short.
    for (int k = 0; k < len && k + q < available; k += step) {
        const double a = s[k], b = s[k + q];
        xy += a * b;
        xx += a * a;
        yy += b * b;
    }
    *normaliser = std::max(1.0, std::sqrt(xx * yy));
    // The floor of 1 on the normaliser turns silence into a correlation of 0 instead of a division
    // by zero.
    return xy / *normaliser;
}

// Finds the offset w in [g, g + h) at which the len samples at x + f + w best match those at x + f
// + t, then rates how periodic the start of x is at that distance. The offset comes from raw
// products of the first channel alone; the rating uses normalised correlations of each channel.
// With an empty range the previous call's lag is kept.
Search BestOverlap(TimeScaler* s, const int16_t* x, int X, int g, int h, int t, int len, int f)
{
    const int ch = s->channels;
    int lag = s->lastLag;
    int u = ch * s->lagStep;
    const int m = (s->correlationStep == 1 && ch == 1) ? 1 : s->correlationStep * ch;
    for (;;) {
        if (h > 0) {
            bool have = false;
            int64_t best = 0;
            for (int w = g; w < g + h; w += u) {
                int64_t score = 0;
                // The sum needs 64 bits: two full-scale products already reach 2^31.
                for (int i = 0; i < len; i += m) score += int64_t{x[f + w + i]} * x[f + t + i];
                // Ties go to the longer shift in both directions: the scan starts at the farthest
                // step back when lengthening and ends at the largest cut when shortening.
                const bool better = !have || (s->speed >= 100 ? score > best : score >= best);
                if (better) {
                    best = score;
                    lag = w;
                    have = true;
                }
            }
        }
        // A step under six samples ends the search. Otherwise the range and the step are halved
        // around the best lag: mono with step 8 over 120..479 and a best lag of 240 goes on with
        // step 4 over 150..329, and stops there.
        if (u < 6) break;
        // The refinement stays on whole frames as the first pass does.
        const int g2 = std::max(g, lag - (h / 4) / ch * ch);
        u = std::max(ch, u / 2 / ch * ch);
        h = (g + h < h / 2 + g2) ? g + h - g2 : h / 2;
        g = g2;
    }
    const int d = std::abs(lag - t);
    double peak = 0.0, bestWeight = -1.0;
    for (int c = 0; c < ch; ++c) {
        const int16_t* sc = x + c;
        const int avail = X - c;
        const int step = 2 * ch;
        double nI = 0.0;
        const double I = Ncc(sc, avail, len, step, d, &nI);
        double value = I, weight = nI;
        if (I > 0.0) {
            // A true period d also matches at 2d, while d/2 and 3d/2 agree in sign with each
            // other. A pure tone of period d gives I = D = 1 and P = M = -1, so the value is 1 + 1
            // = 2, its maximum. A distance for which the block is too short falls back to I.
            double nD = nI, nM = nI, nP = nI;
            const double D = X >= len + 2 * d ? Ncc(sc, avail, len, step, 2 * d, &nD) : I;
            const double M = X >= len + (3 * d) / 2 ? Ncc(sc, avail, len, step, (3 * d) / 2, &nM) : I;
            const double P = X >= len + d / 2 ? Ncc(sc, avail, len, step, d / 2, &nP) : I;
            value = I * D + P * M;
            weight = nI + nD + nM + nP;
        }
        // The channel with the larger weight, in effect its energy, decides for both, so that the
        // channels are shifted by the same lag.
        if (weight > bestWeight) {
            bestWeight = weight;
            peak = value;
        }
    }
    const double level = 10.0 * std::log10(bestWeight / (len * 4294967296.0));
    // Quiet sound is accepted more readily, as a poor splice is less audible there: nothing is
    // added at -40 dB, 1 at -52.5 dB and 2 from -65 dB down.
    if (level < -40.0) peak += 2.0 * (-40.0 - std::max(level, -65.0)) / 25.0;
    s->lastLag = static_cast<int16_t>(lag);
    return {static_cast<float>(peak), lag};
}

// Each accepted change raises the limit for the next and each refusal lowers it, which spreads the
// changes over time. With a threshold of 1.0 and inc 1, two acceptances lift the limit to 1.4; a
// refusal then brings it to 1.0 + 0.2 - 0.1 = 1.1, if maxHold and maxEase allow these counts. With
// both maxima 0 the limit stays at the threshold.
bool Accept(TimeScaler* s, float peak, float inc)
{
    const float limit = s->threshold + 0.2f * s->holdCount - 0.1f * s->easeCount;
    if (peak >= limit) {
        s->easeCount = std::max(0.0f, s->easeCount - inc);
        if (s->holdCount < s->maxHold) s->holdCount += inc;
        return true;
    }
    if (s->easeCount < s->maxEase) s->easeCount += inc;
    s->holdCount = std::max(0.0f, s->holdCount - inc);
    return false;
}

// Fades from a to b. count is one segment, so j stays below frameLength and the two window halves
// used at j add up to 1, which keeps the level of matching signals.
void CrossFade(const TimeScaler* s, const int16_t* a, const int16_t* b, int16_t* out, int count)
{
    const int ch = s->channels;
    const float* w = s->window;
    for (int c = 0; c < ch; ++c) {
        for (int j = 0; j < count / ch; ++j) {
            const int idx = j * ch + c;
            const float v = a[idx] * w[s->frameLength + j] + b[idx] * w[j];
            const float r = v < 0.0f ? std::ceil(v - 0.5f) : std::floor(v + 0.5f);
            out[idx] = static_cast<int16_t>(std::clamp(r, -32768.0f, 32767.0f));
        }
    }
}

// Shortening of one output block held at x; returns the output count.
int Shorten(TimeScaler* s, const int16_t* x, int maxChange, int16_t* out)
{
    const int ch = s->channels, seg = s->segmentLength, block = s->outputBlock;
    const int lo = s->minLag - s->minLag % ch;
    int hi = lo + s->maxLag;
    // The faded segment at x + lag must end inside the block. At 48 kHz mono, 120 + 600 + 480
    // exceeds 960, so hi becomes 480 and lags run from 120 to 479.
    if (lo + s->maxLag + seg >= block) hi = block - seg;
    Search r{};
    if (IsSilent(x, seg)) {
        // Above the 4 that BestOverlap can reach at most (2 from correlation, 2 for quietness), so
        // silence is the preferred place to cut.
        r.peak = 5.0f;
        // Cut whole frames: an odd maxChange in stereo would swap left and right from here on.
        r.lag = (maxChange != 0 && hi > maxChange + 1) ? maxChange - maxChange % ch : hi - ch;
    } else {
        r = BestOverlap(s, x, block, lo, hi - lo, 0, seg, 0);
    }
    int lag = r.lag;
    if (Accept(s, r.peak, 1.0f) && lag != 0) {
        CrossFade(s, x, x + lag, out, seg);
    } else {
        std::memcpy(out, x, sizeof(int16_t) * seg);
        lag = 0;
    }
    // Continues right after the faded-in segment, so exactly lag samples are gone: a lag of 200
    // turns 960 into 480 + 280 = 760.
    std::memcpy(out + seg, x + seg + lag, sizeof(int16_t) * (block - seg - lag));
    return block - lag;
}

// Lengthening of n samples held at work + outputBlock; returns the output count.
int Lengthen(TimeScaler* s, const int16_t* work, int n, int16_t* out)
{
    const int ch = s->channels, seg = s->segmentLength, block = s->outputBlock;
    const int minLag = s->minLag, maxLag = s->maxLag;
    // At 48 kHz mono this is 1440 / 480 - 1 = 2: one segment that may be faded, then the tail.
    int k = std::max(1, (block * 3 / 2) / seg - 1);
    if (k > kMaxSegments) return 0;
    // Stepping back no further than one block keeps the reads inside the history copied in front
    // of the input.
    const int start = std::max(-(maxLag + minLag), -block);
    const int end = block - 2 * seg - maxLag;
    if (end < start) k = 1;
    const int p0 = start;
    int wStart, wEnd;
    bool search = true;
    // At 48 kHz mono start is -720 and start + maxLag is -120, which is not below -minLag, so the
    // second case applies and the search covers -720..-121.
    if (p0 + maxLag < -minLag) {
        wStart = p0;
        wEnd = p0 + maxLag;
    } else if (p0 + maxLag < 0) {
        wStart = p0;
        wEnd = -minLag;
    } else {
        wStart = -maxLag;
        wEnd = -minLag;
        search = k == 1;
    }
    int lags[kMaxSegments] = {};
    bool overlapped[kMaxSegments] = {};
    if (search && k > 1) {
        Search r{};
        if (IsSilent(work, seg)) {
            r.peak = 5.0f;
            r.lag = wStart + ch;
        } else {
            r = BestOverlap(s, work, n + block, wStart, wEnd - wStart, 0, seg, block);
        }
        // A half-size input block moves the counters by half, so that they follow the duration of
        // the sound and not the number of calls.
        if (Accept(s, r.peak, n == block ? 1.0f : 0.5f)) {
            lags[0] = r.lag;
            overlapped[0] = true;
        }
    }
    const int16_t* y = work + block;
    int prev = -seg;
    for (int j = 0; j < k - 1; ++j) {
        // prev + seg is where the output so far ends in the input. Only a jump away from that
        // point needs a fade; otherwise the segment is copied as it stands.
        if (overlapped[j] && prev + seg != lags[j]) {
            CrossFade(s, y + prev + seg, y + lags[j], out + j * seg, seg);
        } else {
            std::memcpy(out + j * seg, y + lags[j], sizeof(int16_t) * seg);
        }
        prev = lags[j];
    }
    // The tail runs from the end of the last segment to the end of the input. With n = 480 and a
    // lag of -240, the segment ends at 240, r is 240 and the output is 480 + 240 = 720 samples.
    const int r = n - (prev + seg);
    std::memcpy(out + (k - 1) * seg, y + n - r, sizeof(int16_t) * r);
    return (k - 1) * seg + r;
}

}  // namespace

// Returns 1 for a null handle and 2 when memory runs out. The scaler still needs TimeScaler_Init
// before it can process, and TimeScaler_Free to release it.
int TimeScaler_Create(TimeScaler** handle)
{
    if (handle == nullptr) return 1;
    *handle = static_cast<TimeScaler*>(std::calloc(1, sizeof(TimeScaler)));
    if (*handle == nullptr) return 2;
    ClearState(*handle);
    return 0;
}

int TimeScaler_Reset(TimeScaler* handle)
{
    if (handle == nullptr) return 1;
    ClearState(handle);
    return 0;
}

int TimeScaler_Init(TimeScaler* s, int rate, int channels)
{
    if (s == nullptr || rate < 1000 || rate > 48000 || channels < 1 || channels > 2) return 1;
    ClearState(s);
    s->sampleRate = static_cast<uint16_t>(rate);
    s->channels = static_cast<uint16_t>(channels);
    s->frameLength = static_cast<uint16_t>(rate / 100);
    s->segmentLength = static_cast<uint16_t>(channels * static_cast<int>(rate / 100.0));
    s->outputBlock = static_cast<uint16_t>(channels * static_cast<int>(rate / 50.0));
    s->inputBlock = InputBlockFor(s);
    s->minLag = static_cast<uint16_t>(channels * (rate / 400));
    s->maxLag = static_cast<uint16_t>(channels * (rate / 80));
    const int N = 2 * s->frameLength;
    // The first half rises from 0 towards 1 and the second is its complement, as CrossFade
    // requires.
    for (int i = 0; i < N / 2; ++i) {
        const float phase = 2.0f * 3.14159265358979f * static_cast<float>(i) / static_cast<float>(N);
        s->window[i] = static_cast<float>((1.0 - std::cos(static_cast<double>(phase))) / 2.0);
    }
    for (int i = N / 2; i < N; ++i) s->window[i] = 1.0f - s->window[i - N / 2];
    return 0;
}

int TimeScaler_SetSpeed(TimeScaler* s, int percent)
{
    if (s == nullptr || percent < 50 || percent > 150) return 1;
    if (percent == s->speed) return 0;
    // The carry survives only a change on the same side of 100, such as 120 to 130; a debt from
    // lengthening would mislead shortening.
    if (percent == 100 || s->speed == 100 || (percent < 100) != (s->speed < 100)) s->carry = 0.0f;
    s->speed = static_cast<uint16_t>(percent);
    // The expected input size may change here, so callers have to ask TimeScaler_GetBlockSizes
    // again.
    s->inputBlock = InputBlockFor(s);
    return 0;
}

int TimeScaler_SetSearchParams(TimeScaler* s, int maxEase, int maxHold, float threshold)
{
    if (s == nullptr) return 1;
    s->maxEase = static_cast<uint16_t>(maxEase);
    s->maxHold = static_cast<uint16_t>(maxHold);
    s->threshold = threshold;
    s->easeCount = 0.0f;
    s->holdCount = 0.0f;
    return 0;
}

// Larger steps make the search cheaper and coarser: correlationStep thins the frames compared,
// lagStep the offsets tried in the first pass.
int TimeScaler_SetDecimation(TimeScaler* s, int correlationStep, int lagStep)
{
    if (s == nullptr || correlationStep < 1 || correlationStep > 1000 || lagStep < 1 || lagStep > 1000)
        return 1;
    s->correlationStep = static_cast<uint16_t>(correlationStep);
    s->lagStep = static_cast<uint16_t>(lagStep);
    return 0;
}

int TimeScaler_GetBlockSizes(const TimeScaler* s, uint16_t* inputBlock, uint16_t* outputBlock)
{
    if (s == nullptr) return 1;
    if (inputBlock != nullptr) *inputBlock = s->inputBlock;
    if (outputBlock != nullptr) *outputBlock = s->outputBlock;
    return 0;
}

// speed is output duration in percent of input. Lengthen writes its result before maxChange is
// checked, so output needs room for up to 15 ms more than n: 480 + 720 samples at 48 kHz mono.
int TimeScaler_Process(TimeScaler* s, const int16_t* input, uint16_t n, uint16_t maxChange, int16_t* output,
                       uint16_t* produced)
{
    if (s == nullptr || produced == nullptr || (n > 0 && (input == nullptr || output == nullptr))) return 1;
    *produced = 0;
    if (s->sampleRate == 0) return 2;
    const float expected = static_cast<float>(s->speed) * n / 100.0f;
    const bool block = n == s->inputBlock || n == s->outputBlock;
    // T is the output count that would settle the carry. At speed 125, a block of 480 passed
    // through unchanged leaves a carry of 120, so the next T is 720.
    const float T = s->speed == 100 ? static_cast<float>(n) : std::trunc(s->carry + expected + 0.5f);
    // Other sizes are expected to come out at their own length, which leaves the carry untouched.
    const float E = block ? expected : static_cast<float>(n);
    int count = n;
    // Only the two block sizes ever reach the fixed work buffer; anything else passes through.
    if (s->historyCount < s->outputBlock || s->speed == 100 || !block) {
        if (n > 0) std::memmove(output, input, sizeof(int16_t) * n);
    } else {
        int16_t work[kMaxWork];
        const int ob = s->outputBlock;
        std::memcpy(work, s->history + s->historyCount - ob, sizeof(int16_t) * ob);
        std::memcpy(work + ob, input, sizeof(int16_t) * n);
        count = s->speed < 100 ? Shorten(s, work + ob, maxChange, output) : Lengthen(s, work, n, output);
        if (count != n) {
            const int change = std::abs(n - count);
            // A change is undone when it exceeds maxChange or, with T above n, when the unchanged
            // input is nearer to T. For n = 480 and T = 600, an output of 780 misses by 180
            // against 120 and is dropped; 680 misses by 80 and stays.
            if ((maxChange != 0 && change > maxChange) ||
                (std::fabs(T) > n && std::fabs(T - n) < std::fabs(T - static_cast<float>(count)))) {
                std::memcpy(output, input, sizeof(int16_t) * n);
                count = n;
            }
        }
    }
    // History: when full, keep only what the next work buffer needs; an output longer than the
    // whole history leaves its own tail there (reported normally, nothing dropped).
    if (s->historyCount + count > kTimeScalerHistory) {
        // With an output block of 960 and 720 new samples, the last 240 old ones stay, which makes
        // exactly the 960 that the next call copies.
        const int keep = std::max(0, s->outputBlock - count);
        std::memmove(s->history, s->history + s->historyCount - keep, sizeof(int16_t) * keep);
        s->historyCount = static_cast<uint16_t>(keep);
    }
    if (count > kTimeScalerHistory) {
        std::memcpy(s->history, output + count - kTimeScalerHistory, sizeof(int16_t) * kTimeScalerHistory);
        s->historyCount = kTimeScalerHistory;
    } else if (count > 0) {
        std::memcpy(s->history + s->historyCount, output, sizeof(int16_t) * count);
        s->historyCount = static_cast<uint16_t>(s->historyCount + count);
    }
    *produced = static_cast<uint16_t>(count);
    // Positive while the output is shorter than the speed asks for, negative while it is longer.
    s->carry += E - static_cast<float>(count);
    if (s->carry > 1e10f) s->carry = 0.0f;
    return 0;
}

int TimeScaler_Free(TimeScaler** handle)
{
    if (handle == nullptr) return 1;
    std::free(*handle);
    *handle = nullptr;
    return 0;
}
