// Type-1 delay estimator core (binary spectrum) and the fixed-point spectrum of its front end.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ave/dsp/speech/delay_estimator_cores.h"
#include "ave/dsp/speech/speech_enhance_verbose.h"
#include "ave/dsp/speech/spl_delay_routines.h"
#include "ave/framework/ave_log.h"

namespace {

constexpr int kBands = 32;
constexpr int32_t kMeanStart = 10240;       // 20 in Q9
constexpr int32_t kProbabilityMax = 16384;  // 32 in Q9
constexpr int32_t kLowerLimit = 8704;       // 17 in Q9
constexpr int32_t kMinSpread = 2816;        // 5.5 in Q9
constexpr int32_t kOffset = 1024;           // 2 in Q9

// Process-wide band choice: every Init sets it from its rate.
std::atomic<int> gWideBand{0};

// mean += (value - mean) >> shift, the difference shifted as a magnitude.
void MeanTowards(int32_t value, int shift, int32_t* mean)
{
    // Shifting a negative difference directly would round it down, so -1 >> 6 would still pull the
    // mean by -1 and bias it low. With magnitudes, differences smaller than 1 << shift leave the
    // mean where it is in both directions.
    int32_t diff = value - *mean;
    diff = diff < 0 ? -((-diff) >> shift) : diff >> shift;
    *mean += diff;
}

}  // namespace

// State of one estimator. The far history is indexed by age: the newest word sits at historySize -
// fill and the oldest at historySize - 1, so occupied slots are right-aligned. meanBitCounts
// belongs to the delay index rather than to a block, which is why Advance moves the words but not
// the means.
struct BinaryDelayCore {
    int32_t meanFarSpectrum[65];
    int32_t meanNearSpectrum[65];
    int32_t farSpectrumReady;
    int32_t nearSpectrumReady;
    int32_t spectrumSize;
    // The binary estimator.
    std::vector<int32_t> meanBitCounts;
    // Set bits of the far word in the same slot; the two arrays must be moved together.
    std::vector<int32_t> farBitCounts;
    std::vector<int32_t> bitCounts;
    std::vector<uint32_t> farHistory;
    std::vector<uint32_t> nearHistory;
    int32_t minimumProbability;
    int32_t lastDelayProbability;
    int32_t lastDelay;
    int32_t historySize;
    // Occupied far slots, 0..historySize. Advance lowers it, AddFar raises it.
    int32_t fill;
    int32_t nearHistorySize;
    int32_t imbalance;
    // Highest mean of the last search, used by ApplyOffset to fill the delays it opens.
    int32_t worstValue;
    uint8_t channel;
};

namespace {

// Turns a spectrum into one bit per band, set where the band exceeds its own slow mean. Comparing
// each band with itself makes the word largely independent of level, so far and near words can be
// matched.
uint32_t BinaryWord(const uint16_t* magnitudes, int q, int32_t* threshold, int32_t* ready)
{
    // Bins 9..40 in wide band, 12..43 otherwise.
    const int b0 = gWideBand.load(std::memory_order_relaxed) ? 9 : 12;
    // Undoes the block's own scaling by bringing magnitudes to Q15, so that blocks with different
    // q share one threshold. A 16-bit value shifted by 15 still fits a positive int32.
    const int shift = std::clamp(15 - q, 0, 15);
    if (!*ready) {
        for (int i = b0; i < b0 + kBands; ++i) {
            if (magnitudes[i] > 0) {
                // The first block with energy starts each threshold at half the band's value
                // instead of climbing slowly from zero; its non-zero bands therefore set their
                // bits at once.
                threshold[i] = static_cast<int32_t>(static_cast<uint32_t>(magnitudes[i]) << shift) >> 1;
                *ready = 1;
            }
        }
    }
    uint32_t word = 0;
    for (int i = b0; i < b0 + kBands; ++i) {
        const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(magnitudes[i]) << shift);
        MeanTowards(v, 6, &threshold[i]);
        // Strict, so a silent band with a zero threshold gives no bit and a silent block gives the
        // word 0.
        if (threshold[i] < v) {
            word |= 1u << (i - b0);
        }
    }
    return word;
}

template <typename T>
void MoveTowardOld(std::vector<T>& v, int first, int count, int by)
{
    // slots first .. first+count-1 move to first+by .. ; the caller fills what opens.
    std::memmove(&v[first + by], &v[first], sizeof(T) * static_cast<size_t>(count));
}

}  // namespace

BinaryDelayCore* DelayEstimator1_Create(int spectrumSize, int maxDelay, int lookahead, int channel)
{
    const int minSize = gWideBand.load(std::memory_order_relaxed) ? 40 : 43;
    if (spectrumSize < minSize || spectrumSize > 65 || maxDelay < 0 || lookahead < 0 ||
        maxDelay + lookahead <= 1) {
        return nullptr;
    }
    std::unique_ptr<BinaryDelayCore> self(new (std::nothrow) BinaryDelayCore);
    if (self == nullptr) {
        return nullptr;
    }
    const int h = maxDelay + lookahead;
    try {
        self->meanBitCounts.assign(h, kMeanStart);
        self->farBitCounts.assign(h, 0);
        self->bitCounts.assign(h, 0);
        self->farHistory.assign(h, 0);
        self->nearHistory.assign(lookahead + 1, 0);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    self->spectrumSize = spectrumSize;
    self->historySize = h;
    self->nearHistorySize = lookahead + 1;
    self->channel = static_cast<uint8_t>(channel);
    // Selects wide band for the whole process, so a caller at a lower rate has to call Init itself
    // afterwards.
    DelayEstimator1_Init(self.get(), 16000);
    return self.release();  // the caller's until DelayEstimator1_Free
}

void DelayEstimator1_Free(BinaryDelayCore* self)
{
    std::unique_ptr<BinaryDelayCore> owned(self);
}

int DelayEstimator1_Init(BinaryDelayCore* self, int sampleRate)
{
    if (self == nullptr) {
        return -1;
    }
    gWideBand.store(sampleRate >= 16000 ? 1 : 0, std::memory_order_relaxed);
    // The history starts full of zero words, so the first AddFar is refused until Advance has
    // opened a slot.
    self->fill = self->historySize;
    std::fill(self->bitCounts.begin(), self->bitCounts.end(), 0);
    std::fill(self->farHistory.begin(), self->farHistory.end(), 0u);
    std::fill(self->nearHistory.begin(), self->nearHistory.end(), 0u);
    std::fill(self->farBitCounts.begin(), self->farBitCounts.end(), 0);
    std::fill(self->meanBitCounts.begin(), self->meanBitCounts.end(), kMeanStart);
    self->minimumProbability = kProbabilityMax;
    self->lastDelayProbability = kProbabilityMax;
    // Negative means no delay found yet; Process returns it as is and ApplyOffset leaves it alone.
    self->lastDelay = -2;
    self->imbalance = 0;
    self->worstValue = kMeanStart;
    std::memset(self->meanFarSpectrum, 0, sizeof(self->meanFarSpectrum));
    std::memset(self->meanNearSpectrum, 0, sizeof(self->meanNearSpectrum));
    self->farSpectrumReady = 0;
    self->nearSpectrumReady = 0;
    return 0;
}

int DelayEstimator1_AddFar(BinaryDelayCore* self, const uint16_t* magnitudes, int spectrumSize, int q)
{
    if (self == nullptr || magnitudes == nullptr || spectrumSize != self->spectrumSize) {
        return -1;
    }
    // Computed before the room check, so the far thresholds keep adapting even when the word
    // itself is dropped.
    const uint32_t word = BinaryWord(magnitudes, q, self->meanFarSpectrum, &self->farSpectrumReady);
    if (self->fill >= self->historySize) {
        return 0;  // no room: the front end advances before feeding
    }
    self->fill += 1;
    const int s = self->historySize - self->fill;
    self->farHistory[s] = word;
    self->farBitCounts[s] = __builtin_popcount(word);
    // 1 while there is still room. 0 means either that this word filled the history or that it was
    // refused.
    return self->fill < self->historySize ? 1 : 0;
}

// Compares one near word with the far history, smooths the distance per delay and returns the
// index of the best match. The previous answer is kept while the evidence is weak, so the result
// is not necessarily this block's minimum.
int DelayEstimator1_Process(BinaryDelayCore* self, const uint16_t* magnitudes, int spectrumSize, int q)
{
    if (self == nullptr || magnitudes == nullptr || spectrumSize != self->spectrumSize || q > 15) {
        return -1;
    }
    uint32_t word = BinaryWord(magnitudes, q, self->meanNearSpectrum, &self->nearSpectrumReady);
    if (self->nearHistorySize > 1) {
        std::memmove(&self->nearHistory[1], &self->nearHistory[0],
                     sizeof(uint32_t) * static_cast<size_t>(self->nearHistorySize - 1));
        self->nearHistory[0] = word;
        // The near word used is lookahead blocks old, so far blocks newer than it can match too.
        // The returned index includes that lookahead.
        word = self->nearHistory[self->nearHistorySize - 1];
    }
    const int h = self->historySize;
    for (int i = 0; i < h; ++i) {
        self->bitCounts[i] = __builtin_popcount(word ^ self->farHistory[i]);
    }
    for (int i = 0; i < h; ++i) {
        // A far word without bits says nothing about the delay, so its mean is left untouched.
        if (self->farBitCounts[i] > 0) {
            // More far activity adapts faster: 32 bits give a shift of 7, 16 bits 10, and up to 5
            // bits 13. At 13 the distance has to differ from the mean by at least 16 bits to move
            // it.
            const int shift = 13 - (3 * self->farBitCounts[i]) / 16;
            MeanTowards(self->bitCounts[i] * 512, shift, &self->meanBitCounts[i]);
        }
    }
    int32_t best = kProbabilityMax;
    int32_t worst = 0;
    int candidate = -1;
    // Only occupied slots compete. With none, best stays above worst and the tests below change
    // nothing.
    for (int i = h - self->fill; i < h; ++i) {
        if (self->meanBitCounts[i] < best) {
            best = self->meanBitCounts[i];
            candidate = i;
        }
        worst = std::max(worst, self->meanBitCounts[i]);
    }
    self->worstValue = worst;
    if (self->minimumProbability > kLowerLimit && worst - best > kMinSpread) {
        // Once the curve has a clear valley, the acceptance limit drops to the best value plus 2
        // bits, but not below 17. In Q9, a best of 9000 gives 10024 and a best of 6000 gives 8704.
        const int32_t threshold = std::max(best, kLowerLimit - kOffset) + kOffset;
        self->minimumProbability = std::min(self->minimumProbability, threshold);
    }
    // Ages the stored score by 1/512 bit per block, so that a later delay can eventually beat an
    // old winner.
    self->lastDelayProbability += 1;
    // The valley has to be more than 2 bits deep; a flat curve must not move the delay.
    if (worst > best + kOffset) {
        if (best < self->minimumProbability) {
            self->lastDelay = candidate;
        }
        if (best < self->lastDelayProbability) {
            self->lastDelay = candidate;
            self->lastDelayProbability = best;
        }
    }
    return self->lastDelay;
}

// Makes room for one far block by ageing the history by one slot; when it is full, the oldest word
// falls out. Returns 1 if it moved, 0 if there was nothing to move.
int DelayEstimator1_Advance(BinaryDelayCore* self, int farBlocks)
{
    if (self == nullptr) {
        return -1;
    }
    if (self->fill <= 0) {
        if (SpeechEnhanceVerbose()) {
            AveLog("[AEC%d] NoMoveFar.\n", self->channel);
        }
        return 0;
    }
    const int e = self->historySize - self->fill;
    if (self->fill > 1) {
        MoveTowardOld(self->farHistory, e, self->fill - 1, 1);
        MoveTowardOld(self->farBitCounts, e, self->fill - 1, 1);
    }
    // Smoothed Q9 average of farBlocks minus the slots empty before this move, with weight 1/32.
    // With farBlocks at 4 and no empty slot the target is 2048 and the first step from zero is 64.
    self->imbalance += ((farBlocks - e) * 512 - self->imbalance) >> 5;
    self->fill -= 1;
    return 1;
}

int DelayEstimator1_GetOffset(const BinaryDelayCore* self)
{
    if (self == nullptr) {
        return 0;
    }
    // Back to whole blocks, then limited to fill - historySize + 1 .. fill, so a shift cannot
    // empty more slots than are occupied.
    const int c = self->imbalance >> 9;
    if (c > self->fill) {
        return self->fill;
    }
    if (c > self->fill - self->historySize) {
        return c;
    }
    return self->fill - self->historySize + 1;
}

int DelayEstimator1_ApplyOffset(BinaryDelayCore* self, int offset)
{
    if (self == nullptr) {
        return -1;
    }
    const int h = self->historySize;
    const int a = std::clamp(offset, -h, h);
    // Takes out the part being corrected, otherwise GetOffset would keep asking for the same
    // shift.
    self->imbalance -= a * 512;
    if (a >= 0) {
        const int n = a;
        std::memmove(&self->farHistory[n], &self->farHistory[0],
                     sizeof(uint32_t) * static_cast<size_t>(h - n));
        std::memmove(&self->farBitCounts[n], &self->farBitCounts[0],
                     sizeof(int32_t) * static_cast<size_t>(h - n));
        // Here the means travel with the words, so what was learned stays attached to the same
        // blocks.
        std::memmove(&self->meanBitCounts[n], &self->meanBitCounts[0],
                     sizeof(int32_t) * static_cast<size_t>(h - n));
        std::fill(self->farHistory.begin(), self->farHistory.begin() + n, 0u);
        std::fill(self->farBitCounts.begin(), self->farBitCounts.begin() + n, 0);
        std::fill(self->meanBitCounts.begin(), self->meanBitCounts.begin() + n, self->worstValue);
        // Lowering fill keeps the zeroed front slots out of the search until AddFar fills them.
        self->fill = std::max(0, self->fill - n);
        if (self->lastDelay >= 0) {
            self->lastDelay = std::min(self->lastDelay + n, h - 1);
        }
    } else {
        const int m = -a;
        std::memmove(&self->farHistory[0], &self->farHistory[m],
                     sizeof(uint32_t) * static_cast<size_t>(h - m));
        std::memmove(&self->farBitCounts[0], &self->farBitCounts[m],
                     sizeof(int32_t) * static_cast<size_t>(h - m));
        std::memmove(&self->meanBitCounts[0], &self->meanBitCounts[m],
                     sizeof(int32_t) * static_cast<size_t>(h - m));
        std::fill(self->farHistory.end() - m, self->farHistory.end(), 0u);
        std::fill(self->farBitCounts.end() - m, self->farBitCounts.end(), 0);
        // These slots count as occupied at once, but their zero bit counts block updates, so they
        // hold the worst mean until real words age into them.
        std::fill(self->meanBitCounts.end() - m, self->meanBitCounts.end(), self->worstValue);
        self->fill = std::min(self->fill + m, h);
        if (self->lastDelay >= 0) {
            self->lastDelay = std::max(0, self->lastDelay - m);
        }
    }
    return 0;
}

int DelayEstimator_ComputeSpectrum(const int16_t* window, int16_t* complexOut, uint16_t* magnitudes,
                                   int32_t* sum)
{
    const int16_t* w = SplSqrtHanningQ14();
    const int m = SplMaxAbsW16(window, 128);
    int q = 0;
    if (m > 0) {
        // Finds the largest shift that keeps the peak within 16 bits: a peak of 1000 gives q = 5,
        // since 32000 fits and 64000 does not. Silence keeps q at 0.
        while ((m << (q + 1)) <= 32767) {
            ++q;
        }
    }
    alignas(32) int16_t fft[256] = {};
    for (int i = 0; i < 64; ++i) {
        const int16_t a = static_cast<int16_t>(static_cast<uint16_t>(window[i]) << q);
        const int16_t b = static_cast<int16_t>(static_cast<uint16_t>(window[64 + i]) << q);
        fft[2 * i] = static_cast<int16_t>((a * w[i]) >> 14);
        // The table holds the rising half; reading it backwards from entry 64 gives the falling
        // half.
        fft[2 * (64 + i)] = static_cast<int16_t>((b * w[64 - i]) >> 14);
    }
    // The transform expects its input in bit-reversed order, so this has to come first. 7 stages
    // make 128 points.
    SplComplexBitReverse(fft, 7);
    SplComplexFft(fft, 7, 1);
    for (int i = 0; i < 64; ++i) {
        complexOut[2 * i] = fft[2 * i];
        complexOut[2 * i + 1] = static_cast<int16_t>(-fft[2 * i + 1]);
    }
    // Bins 0 and 64 of a real signal have no imaginary part. The output is 65 complex pairs.
    complexOut[1] = 0;
    complexOut[128] = fft[128];
    complexOut[129] = 0;
    int32_t total = 0;
    magnitudes[0] = static_cast<uint16_t>(std::abs(static_cast<int>(complexOut[0])));
    magnitudes[64] = static_cast<uint16_t>(std::abs(static_cast<int>(complexOut[128])));
    total = magnitudes[0] + magnitudes[64];
    for (int i = 1; i < 64; ++i) {
        const int re = complexOut[2 * i];
        const int im = complexOut[2 * i + 1];
        uint16_t mag = 0;
        if (re == 0) {
            mag = static_cast<uint16_t>(std::abs(im));
        } else if (im == 0) {
            mag = static_cast<uint16_t>(std::abs(re));
        } else {
            // Summed in 64 bits: with both parts at -32768 the sum is 2^31, one more than int32
            // can hold.
            const int64_t p = int64_t{re} * re + int64_t{im} * im;
            mag = static_cast<uint16_t>(SplSqrtFloor(static_cast<int32_t>(std::min<int64_t>(p, INT32_MAX))));
        }
        magnitudes[i] = mag;
        total += mag;
    }
    if (sum != nullptr) {
        *sum = total;
    }
    // The shift applied to the samples, which AddFar and Process need as their q to undo it.
    return q;
}

void DelayEstimator_SplitBands(const int16_t* in, int16_t* low, int16_t* high, int32_t* state1,
                               int32_t* state2)
{
    SplAnalysisQmf(in, 128, low, high, state1, state2);
}
