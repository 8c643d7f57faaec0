// Type-2 delay estimator core: the matched-filter echo-path delay estimator (three NLMS filters
// of 768 taps at 4 kHz, staggered by 672 samples) with a lag histogram over 125 decisions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "ave/dsp/speech/delay_estimator_cores.h"
#include "ave/dsp/speech/matched_filter_kernel.h"
#include "ave/framework/ave_log.h"

namespace {

// A block is 16 samples at 4 kHz, or 4 ms; fill, offsets and the reported delay count in these
// blocks.
constexpr int kSub = 16;
constexpr int kFilters = 3;
constexpr int kTaps = kMatchedFilterTaps;
// Smaller than kTaps, so neighbouring filters share 96 lags. Reliable peaks lie in 3..757, so
// filter 0 covers lags up to 757 and filter 1 starts at 675, which leaves no gap between them.
constexpr int kSpacing = 672;
// The last filter reaches 2 * 672 + 15 + 767 = 2126 samples past readIndex, so the whole bank fits
// without wrapping onto itself. The size must stay equal to kHistoryBlocks * kSub, 133 * 16.
constexpr int kFarSize = kFilters * kSpacing + 112;  // 2128
constexpr int kHistoryBlocks = kFilters * 42 + 7;    // 133
// Lags index this table directly; the largest a filter can report is 2 * 672 + 767 = 2111.
constexpr int kHistogram = 2113;
constexpr int kRecent = 125;
constexpr float kSmoothing = 0.7f;
constexpr float kMatchingThreshold = 0.2f;
constexpr float kExcitationThreshold = static_cast<float>(kTaps) * 20.0f * 20.0f;
constexpr float kEnergyWeight = 0.995f;
constexpr float kOneMinusEnergyWeight = 1.0f - 0.995f;

struct Section {
    float b0, b1, b2, a1, a2;
};

constexpr Section kDecimation2[3] = {{1.8332046f, 2.9378917f, 1.8332046f, -0.7805347f, 0.3401758f},
                                     {0.04408315f, 0.02714652f, 0.04408315f, -0.28466934f, 0.81151396f},
                                     {0.7570764f, -1.5141528f, 0.7570764f, 1.4542435f, 0.57406193f}};
constexpr Section kDecimation4[3] = {{0.70148265f, 0.36041993f, 0.70148265f, -1.4427083f, 0.59213555f},
                                     {0.032444287f, -0.031058436f, 0.032444287f, -1.4240403f, 0.8719815f},
                                     {0.87033075f, -1.7406615f, 0.87033075f, -1.7237762f, 0.75754696f}};
constexpr Section kDecimation8[3] = {{0.42015678f, -0.36330146f, 0.42015678f, -1.7316476f, 0.77206904f},
                                     {0.029468438f, -0.049941804f, 0.029468438f, -1.8105772f, 0.92968f},
                                     {0.93293214f, -1.8658643f, 0.93293214f, -1.8613611f, 0.87036747f}};

// Three second-order sections in cascade, after which one sample in factor is kept. w1 and w2
// carry the filter state from block to block, so far and near each need their own object. Both use
// the same coefficients, so the filter delay cancels out of the measured lag.
struct Decimator {
    int factor = 8;
    int shift = 3;
    const Section* coefficients = kDecimation8;
    float w1[3] = {};
    float w2[3] = {};

    void Set(int sampleRate)
    {
        const int f = sampleRate / 4000;
        std::fill(std::begin(w1), std::end(w1), 0.0f);
        std::fill(std::begin(w2), std::end(w2), 0.0f);
        factor = f;
        switch (f) {
            case 2:
                shift = 1;
                coefficients = kDecimation2;
                break;
            case 4:
                shift = 2;
                coefficients = kDecimation4;
                break;
            case 8:
                shift = 3;
                coefficients = kDecimation8;
                break;
            default: coefficients = nullptr; break;
        }
    }

    int Run(const int16_t* in, int count, float* out)
    {
        if (coefficients == nullptr) {
            return -1;
        }
        // 128 inputs at 32 kHz give 128 >> 3 = 16 outputs. The callers treat a result other than
        // kSub as an error.
        const int produced = std::min(count >> shift, kSub);
        for (int i = 0; i < (produced << shift); ++i) {
            float v = in[i];
            for (int s = 0; s < 3; ++s) {
                const Section& c = coefficients[s];
                const float w0 = v - c.a1 * w1[s] - c.a2 * w2[s];
                v = c.b0 * w0 + c.b1 * w1[s] + c.b2 * w2[s];
                w2[s] = w1[s];
                w1[s] = w0;
            }
            // The filter has to see each input sample, but only the last of each group is kept:
            // with factor 8, i = 7 writes out[0] and i = 15 writes out[1].
            if (((i + 1) & (factor - 1)) == 0) {
                out[i >> shift] = v;
            }
        }
        return produced;
    }
};

// One filter's verdict on the current block. accuracy is the smoothed near energy less the
// smoothed error; the filters share the near energy, so the values can be compared and the larger
// one is better.
struct LagEstimate {
    float accuracy = 0.0f;
    bool reliable = false;
    int lag = 0;
    bool updated = false;
    int filter = 0;
    float peak = 0.0f;
};

// valid tells an unused slot from a real vote for lag 0.
struct RecentEntry {
    int lag = 0;
    bool valid = false;
};

}  // namespace

struct MatchedFilterDelayEstimator {
    bool useVectorKernel = false;
    float filters[kFilters][kTaps] = {};
    float smoothedErrors[kFilters] = {};
    float smoothedNearEnergy = 0.0f;
    float stepLimit = 1e-5f;
    LagEstimate estimates[kFilters];
    int histogram[kHistogram] = {};
    RecentEntry recent[kRecent];
    int recentIndex = 0;
    bool significantFound = false;
    int previousBest = -1;
    Decimator farDecimator;
    Decimator nearDecimator;
    int sampleRate = 0;
    float nearSub[kSub] = {};
    float farSub[kSub] = {};
    // A higher index is an older sample, modulo kFarSize. writeIndex marks the newest sample
    // stored, readIndex the position the filters take as lag 0.
    float farHistory[kFarSize] = {};
    int writeIndex = 0;
    int readIndex = 0;
    int lastDelay = -2;
    int historyBlocks = kHistoryBlocks;
    int fill = kHistoryBlocks;
    // In units of 1/512 block.
    int imbalance = 0;
    int lastRawImbalance = 0;
    uint8_t channel = 0;
    uint8_t initialised = 0;
};

namespace {

int WrapFar(int i)
{
    // The remainder keeps the sign of i, so -16 stays -16 and needs the correction to 2112.
    i %= kFarSize;
    return i < 0 ? i + kFarSize : i;
}

// Forgets the taps, the votes and the energies, and restores the larger step limit so that the
// taps can relearn quickly. Only a hard reset also clears significantFound and with it reopens the
// easier first selection in Aggregate.
void ResetBank(MatchedFilterDelayEstimator* self, bool hard)
{
    std::fill(std::begin(self->histogram), std::end(self->histogram), 0);
    for (RecentEntry& r : self->recent) {
        r = RecentEntry{};
    }
    self->recentIndex = 0;
    self->previousBest = -1;
    if (hard) {
        self->significantFound = false;
    }
    for (LagEstimate& e : self->estimates) {
        e = LagEstimate{};
    }
    std::memset(self->filters, 0, sizeof(self->filters));
    std::fill(std::begin(self->smoothedErrors), std::end(self->smoothedErrors), 0.0f);
    self->smoothedNearEnergy = 0.0f;
    self->stepLimit = 1e-5f;
}

void UpdateBank(MatchedFilterDelayEstimator* self, const float* y)
{
    float energy = 0.0f;
    for (int i = 0; i < kSub; ++i) {
        energy += y[i] * y[i];
    }
    self->smoothedNearEnergy = kEnergyWeight * self->smoothedNearEnergy + kOneMinusEnergyWeight * energy;
    for (int n = 0; n < kFilters; ++n) {
        // Blocks are stored reversed, so the far sample that pairs with y[0] sits kSub - 1 above
        // readIndex. The kernel walks down from there as y advances.
        const int start = WrapFar(n * kSpacing + self->readIndex + kSub - 1);
        MatchedFilterPass pass{
            self->farHistory,     kFarSize,  start, y, kSub, self->filters[n], self->stepLimit,
            kExcitationThreshold, kSmoothing};
        MatchedFilterResult result =
            self->useVectorKernel ? MatchedFilterRunSse2(pass) : MatchedFilterRunScalar(pass);
        self->smoothedErrors[n] =
            kEnergyWeight * self->smoothedErrors[n] + kOneMinusEnergyWeight * result.errorSum;
        int peak = 0;
        for (int k = 1; k < kTaps; ++k) {
            if (std::fabs(self->filters[n][k]) > std::fabs(self->filters[n][peak])) {
                peak = k;
            }
        }
        LagEstimate& e = self->estimates[n];
        e.accuracy = self->smoothedNearEnergy - self->smoothedErrors[n];
        // A peak close to either end may belong to an echo that the filter only partly covers. The
        // error must also fall below a fifth of the near energy, smoothed or in this block alone;
        // the strict comparison rejects silence, where both sides are 0.
        e.reliable = peak >= 3 && peak <= kTaps - 11 &&
                     (self->smoothedErrors[n] < kMatchingThreshold * self->smoothedNearEnergy ||
                      result.errorSum < kMatchingThreshold * energy);
        e.lag = n * kSpacing + peak;
        e.updated = result.updated;
        e.filter = n;
        e.peak = std::fabs(self->filters[n][peak]);
    }
}

// Returns the selected lag in 4 kHz samples, or -1 without a selection.
int Aggregate(MatchedFilterDelayEstimator* self)
{
    int best = -1;
    for (int n = 0; n < kFilters; ++n) {
        const LagEstimate& e = self->estimates[n];
        if (e.updated && e.reliable && (best < 0 || e.accuracy > self->estimates[best].accuracy)) {
            best = n;
        }
    }
    if (best < 0) {
        return -1;
    }
    // Hysteresis against flipping between filters: an earlier choice with accuracy 95 holds
    // against a newcomer with 100, since 1.1 * 95 = 104.5, provided its peak tap is also the
    // larger one.
    const int prev = self->previousBest;
    if (prev >= 0 && prev != best && 1.1f * self->estimates[prev].accuracy > self->estimates[best].accuracy &&
        self->estimates[prev].peak > self->estimates[best].peak) {
        best = prev;
    }
    // The oldest vote leaves before the new one takes its slot, so the histogram holds the last
    // 125 votes at most. A block without a reliable filter returned earlier and ages nothing.
    RecentEntry& slot = self->recent[self->recentIndex];
    if (slot.valid && self->histogram[slot.lag] > 0) {
        self->histogram[slot.lag] -= 1;
    }
    slot.lag = self->estimates[best].lag;
    slot.valid = true;
    self->histogram[slot.lag] += 1;
    self->recentIndex = (self->recentIndex + 1) % kRecent;
    int candidate = 0;
    for (int l = 1; l < kHistogram; ++l) {
        if (self->histogram[l] > self->histogram[candidate]) {
            candidate = l;
        }
    }
    const int count = self->histogram[candidate];
    // Six votes suffice only until some lag has once passed 20; from then on 21 are needed.
    const bool selected = count > 20 || (count > 5 && !self->significantFound);
    self->significantFound = self->significantFound || count > 20;
    if (!selected) {
        return -1;
    }
    self->previousBest = best;
    // With a lag selected, the taps may move only 1/200 as fast until ResetBank. The lag returned
    // is the histogram's winner, which can differ from this block's own vote.
    self->stepLimit = 5e-8f;
    return candidate;
}

}  // namespace

MatchedFilterDelayEstimator* DelayEstimator2_Create(int channel)
{
    std::unique_ptr<MatchedFilterDelayEstimator> self(new (std::nothrow) MatchedFilterDelayEstimator);
    if (self == nullptr) {
        return nullptr;
    }
    self->useVectorKernel = MatchedFilterHasSse2();
    self->channel = static_cast<uint8_t>(channel);
    AveLog("[INFO] delayEstimator[%d] optimizeation[%d] --  created!!\n", channel,
           self->useVectorKernel ? 1 : 0);
    return self.release();  // the caller's until DelayEstimator2_Free
}

void DelayEstimator2_Free(MatchedFilterDelayEstimator* self)
{
    std::unique_ptr<MatchedFilterDelayEstimator> owned(self);
}

int DelayEstimator2_Init(MatchedFilterDelayEstimator* self, int sampleRate)
{
    if (self == nullptr) {
        AveLog("[INFO] delayEstimator --  init handle is NULL\n");
        return -1;
    }
    // Cleared first, so an unsupported rate leaves an object that AddFar and Process refuse.
    self->initialised = 0;
    if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000) {
        return -1;
    }
    self->sampleRate = sampleRate;
    self->farDecimator.Set(sampleRate);
    self->nearDecimator.Set(sampleRate);
    // The history starts full of silence; Advance has to lower fill before there is room.
    self->fill = self->historyBlocks;
    std::fill(std::begin(self->farHistory), std::end(self->farHistory), 0.0f);
    self->writeIndex = 0;
    self->readIndex = 0;
    ResetBank(self, true);
    self->lastDelay = -2;
    self->imbalance = 0;
    self->lastRawImbalance = 0;
    self->initialised = 1;
    AveLog("[INFO] delayEstimator[%d] --  Init sample_rate:%d \n", self->channel, sampleRate);
    return 0;
}

// Returns 1 while room remains and 0 when full. A block added to a full history replaces the
// oldest one, and fill stays at 133.
int DelayEstimator2_AddFar(MatchedFilterDelayEstimator* self, const int16_t* samples, int count)
{
    if (self == nullptr || samples == nullptr || !self->initialised) {
        return -1;
    }
    if (self->farDecimator.Run(samples, count, self->farSub) != kSub) {
        return -1;
    }
    self->fill = std::min(self->fill + 1, self->historyBlocks);
    self->writeIndex = WrapFar(self->writeIndex - kSub);
    for (int j = 0; j < kSub; ++j) {
        self->farHistory[WrapFar(self->writeIndex + j)] = self->farSub[kSub - 1 - j];
    }
    self->readIndex = self->writeIndex;
    return self->fill < self->historyBlocks ? 1 : 0;
}

int DelayEstimator2_Process(MatchedFilterDelayEstimator* self, const int16_t* samples, int count)
{
    if (self == nullptr || samples == nullptr || !self->initialised) {
        return -1;
    }
    if (self->nearDecimator.Run(samples, count, self->nearSub) != kSub) {
        return -1;
    }
    UpdateBank(self, self->nearSub);
    const int lag = Aggregate(self);
    if (lag >= 0) {
        // The delay is held two blocks short of the lag: lag 712 is block 44 and gives 42, and
        // lags below 48 give 0. Without a selection the previous delay stands, -2 after Init.
        const int blocks = lag >> 4;
        self->lastDelay = blocks >= 3 ? blocks - 2 : 0;
    }
    return self->lastDelay;
}

int DelayEstimator2_Advance(MatchedFilterDelayEstimator* self, int farBlocks)
{
    if (self == nullptr) {
        return -1;
    }
    if (self->fill <= 0) {
        return 0;
    }
    self->readIndex = WrapFar(self->readIndex - kSub);
    // The far blocks reported by the caller less the free room, taken before fill drops.
    const int x = farBlocks - (self->historyBlocks - self->fill);
    self->fill -= 1;
    // A running mean with weight 1/32: x = 2 on a mean of 0 adds 1024 >> 5 = 32, a sixteenth of a
    // block.
    self->imbalance += (x * 512 - self->imbalance) >> 5;
    self->lastRawImbalance = x;
    return 1;
}

int DelayEstimator2_GetOffset(const MatchedFilterDelayEstimator* self, int* offset, int* raw)
{
    if (self == nullptr) {
        return -1;
    }
    // The shift rounds down, so a mean of -1/512 already counts as -1 block. The result is held to
    // fill - 132..fill: with fill 130, a mean of -5 blocks is reported as -2.
    const int c = self->imbalance >> 9;
    int o = 0;
    if (c > self->fill) {
        o = self->fill;
    } else if (c > self->fill - self->historyBlocks) {
        o = c;
    } else {
        o = self->fill - self->historyBlocks + 1;
    }
    if (offset != nullptr) {
        *offset = o;
    }
    if (raw != nullptr) {
        *raw = self->lastRawImbalance;
    }
    return 0;
}

int DelayEstimator2_ApplyOffset(MatchedFilterDelayEstimator* self, int* offset)
{
    if (self == nullptr || offset == nullptr) {
        return -1;
    }
    // Keep the fill inside the history.
    const int d = std::clamp(*offset, self->fill - self->historyBlocks, self->fill);
    *offset = d;
    // With fill 130 and a request of -5, d becomes -3: fill rises to 133 and readIndex moves 48
    // samples towards older data. The caller sees the -3 in *offset.
    self->fill -= d;
    self->readIndex = WrapFar(self->readIndex - kSub * d);
    // A known delay shifts with the read position and stays within 0..132; the unknown value -2
    // must not be shifted into a valid one.
    if (self->lastDelay >= 0) {
        self->lastDelay =
            d < 0 ? std::max(0, self->lastDelay + d) : std::min(self->lastDelay + d, kHistoryBlocks - 1);
    }
    // The taps and votes were learned against the old read position. significantFound survives.
    ResetBank(self, false);
    // Takes the applied blocks out of the mean, so GetOffset does not report the same shift again.
    self->imbalance -= 512 * d;
    self->lastRawImbalance -= d;
    return 0;
}

int DelayEstimator2_LastDelay(const MatchedFilterDelayEstimator* self)
{
    return self == nullptr ? -1 : self->lastDelay;
}
