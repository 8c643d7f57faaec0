#include "ave/dsp/speech/fft_delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "ave/framework/ave_log.h"
#include "ave/framework/float4.h"
#include "ave/framework/handle_owner.h"
#include "ave/framework/pcm/fft.h"

namespace {

constexpr int kBands = 32;
constexpr int kRecent = 500;
constexpr int kMaxFft = 256;
constexpr float kSmoothing = 0.98f;
constexpr float kOneMinusSmoothing = 1.0f - 0.98f;

}  // namespace

struct FftDelayEstimator {
    float coherenceThreshold = 0.25f;
    int sampleRate = 0;
    int blockLength = 0;
    int fftSize = 0;
    // Lag-indexed state band by band: one row of `stride` lags per band (rows of 32 re, then
    // 32 im), so four neighbouring lags share a vector. The cross lags past historySize stay
    // zero; their scores are never read.
    int stride = 0;
    std::vector<float> cross;  // 64 rows
    // The far history is a ring per band, each row held twice over (`ringLength` floats), so
    // lags 0..stride-1 always lie in a row from `base` on: moving the history by a block is a
    // step of `base`, not a copy.
    int ringLength = 0;
    int base = 0;
    std::vector<float> spectra;          // 64 rows
    std::vector<float> farPowerHistory;  // 32 rows
    float farPower[kBands] = {};
    float nearPower[kBands] = {};
    float window[kMaxFft] = {};
    float farBuffer[kMaxFft] = {};
    float nearBuffer[kMaxFft] = {};
    int firstBand = 10;
    int bandCount = kBands;
    float smoothing = kSmoothing;
    int nearBlocks = 0;
    VAV::HandleOwner<FftWorkspace, FFT_Free> fft;
    std::vector<int> recentLags;
    std::vector<int> lagHistogram;
    // Entries in the histogram, and its peak (the first lag of the highest count; -1: unknown),
    // kept as entries come and go so a block does not scan the whole histogram.
    int histogramTotal = 0;
    int peakLag = -1;
    int recentIndex = 0;
    uint8_t stable = 0;
    int delay = 0;
    int historySize = 0;
    int fill = 0;
    int imbalance = 0;
    uint8_t channel = 0;
    uint8_t initialised = 0;
    // Scratch: the transform of one block and the per-lag scores.
    float transform[kMaxFft] = {};
    std::vector<float> score;
};

namespace {

// Slides the block into the second half of buffer and writes the 32 band values (re, then im).
void BandSpectrum(FftDelayEstimator* self, float* buffer, const int16_t* block, float* bands)
{
    const int n = self->blockLength;
    std::copy(buffer + n, buffer + 2 * n, buffer);
    for (int i = 0; i < n; ++i) {
        buffer[n + i] = static_cast<float>(block[i]);
    }
    float windowed[kMaxFft];
    for (int i = 0; i < self->fftSize; ++i) {
        windowed[i] = buffer[i] * self->window[i];
    }
    FFT_Forward(windowed, self->transform, self->fftSize, self->fft.get());
    for (int k = 0; k < kBands; ++k) {
        const int bin = self->firstBand + k;
        bands[k] = self->transform[2 * bin];
        bands[kBands + k] = self->transform[2 * bin + 1];
    }
}

int PeakLag(FftDelayEstimator* self)
{
    if (self->peakLag < 0) {
        int peak = 0;
        for (int lag = 1; lag < self->historySize; ++lag) {
            if (self->lagHistogram[lag] > self->lagHistogram[peak]) {
                peak = lag;
            }
        }
        self->peakLag = peak;
    }
    return self->peakLag;
}

// One confident lag into the histogram of the last kRecent, the oldest out.
void CountLag(FftDelayEstimator* self, int lag)
{
    int& entry = self->recentLags[self->recentIndex];
    bool peakLost = false;
    if (entry >= 0 && self->lagHistogram[entry] > 0) {
        self->lagHistogram[entry] -= 1;
        self->histogramTotal -= 1;
        peakLost = entry == self->peakLag && entry != lag;
    }
    entry = lag;
    self->recentIndex = (self->recentIndex + 1) % kRecent;
    self->lagHistogram[lag] += 1;
    self->histogramTotal += 1;
    const int peak = self->peakLag;
    if (peakLost) {
        self->peakLag = -1;
    } else if (peak >= 0 && (self->lagHistogram[lag] > self->lagHistogram[peak] ||
                             (self->lagHistogram[lag] == self->lagHistogram[peak] && lag < peak))) {
        self->peakLag = lag;
    }
}

void Track(FftDelayEstimator* self)
{
    if (self->histogramTotal == 0) {
        return;
    }
    const int peak = PeakLag(self);
    const int total = self->histogramTotal;
    const int peakCount = self->lagHistogram[peak];
    if (self->stable) {
        if (peak == self->delay) {
            return;
        }
        int around = peakCount;
        if (peak > 0) {
            around += self->lagHistogram[peak - 1];
        }
        if (peak + 1 < self->historySize) {
            around += self->lagHistogram[peak + 1];
        }
        if (static_cast<float>(around) / static_cast<float>(total) > 0.8f) {
            self->delay = peak;
        }
        return;
    }
    if (peak != self->delay && peakCount >= 26) {
        self->delay = peak;
    }
    if (peakCount >= 251) {
        self->stable = 1;
        AveLog("[AEC] delay is stable. delay:%d cnt:[%d]\n", self->delay, self->nearBlocks);
    }
}

float* Row(std::vector<float>& v, int stride, int row)
{
    return v.data() + static_cast<size_t>(row) * static_cast<size_t>(stride);
}

float* RingRow(std::vector<float>& v, const FftDelayEstimator* self, int row)
{
    return v.data() + static_cast<size_t>(row) * static_cast<size_t>(self->ringLength);
}

// Lag `lag` of a ring row, in both of its places.
void PutLag(const FftDelayEstimator* self, float* ring, int lag, float value)
{
    int p = self->base + lag;
    if (p >= self->historySize) {
        p -= self->historySize;
    }
    ring[p] = value;
    ring[p + self->historySize] = value;
}

float GetLag(const FftDelayEstimator* self, const float* ring, int lag)
{
    return ring[self->base + lag];
}

// Rotates every ring row so that lag 0 is at the row's start (base 0).
void Unwind(FftDelayEstimator* self)
{
    const int h = self->historySize;
    for (std::vector<float>* v : {&self->spectra, &self->farPowerHistory}) {
        const int rows = static_cast<int>(v->size() / static_cast<size_t>(self->ringLength));
        for (int row = 0; row < rows; ++row) {
            float* r = RingRow(*v, self, row);
            std::rotate(r, r + self->base, r + h);
        }
    }
    self->base = 0;
}

// Writes the second copy of every ring row from the first (after Unwind and a linear change).
void Mirror(FftDelayEstimator* self)
{
    const int h = self->historySize;
    for (std::vector<float>* v : {&self->spectra, &self->farPowerHistory}) {
        const int rows = static_cast<int>(v->size() / static_cast<size_t>(self->ringLength));
        for (int row = 0; row < rows; ++row) {
            float* r = RingRow(*v, self, row);
            std::copy(r, r + h, r + h);
            std::fill(r + 2 * h, r + self->ringLength, 0.0f);
        }
    }
}

// Each row's lags 0..h-1: lag i receives lag i + m; the last m are cleared.
void ShiftRowsTowardZero(std::vector<float>& v, int rows, int stride, int h, int m)
{
    for (int row = 0; row < rows; ++row) {
        float* r = Row(v, stride, row);
        std::copy(r + m, r + h, r);
        std::fill(r + h - m, r + h, 0.0f);
    }
}

// Each row's lags 0..h-1: lag i + n receives lag i; the first n are cleared.
void ShiftRowsTowardOld(std::vector<float>& v, int rows, int stride, int h, int n)
{
    for (int row = 0; row < rows; ++row) {
        float* r = Row(v, stride, row);
        std::copy_backward(r, r + h - n, r + h);
        std::fill(r, r + n, 0.0f);
    }
}

// The smoothed cross spectrum and the coherence score of every lag, four lags to a vector. Band
// by band, so each row is read once from start to end (lag by lag, every block touched 160 rows
// at once and the loads waited on memory); each lag's score still sums its bands one by one in
// order, so the scores are those of a lag-by-lag loop to the bit.
void ScoreLags(FftDelayEstimator* self, const float* x)
{
    using namespace VAV;
    const int stride = self->stride;
    const float* spectra = RingRow(self->spectra, self, 0) + self->base;
    const float* farPower = RingRow(self->farPowerHistory, self, 0) + self->base;
    const size_t ring = static_cast<size_t>(self->ringLength);
    const f4::Vec smoothing = f4::Set(kSmoothing);
    const f4::Vec rest = f4::Set(kOneMinusSmoothing);
    const f4::Vec one = f4::Set(1.0f);
    float* score = self->score.data();
    std::fill(score, score + stride, 0.0f);
    for (int k = 0; k < kBands; ++k) {
        const f4::Vec xr = f4::Set(x[k]);
        const f4::Vec xi = f4::Set(x[kBands + k]);
        const f4::Vec nearPower = f4::Set(self->nearPower[k]);
        const float* fRe = spectra + static_cast<size_t>(k) * ring;
        const float* fIm = spectra + static_cast<size_t>(kBands + k) * ring;
        const float* fPow = farPower + static_cast<size_t>(k) * ring;
        float* cRe = Row(self->cross, stride, k);
        float* cIm = Row(self->cross, stride, kBands + k);
        for (int o = 0; o < stride; o += 4) {
            const f4::Vec fr = f4::LoadU(fRe + o);
            const f4::Vec fi = f4::LoadU(fIm + o);
            const f4::Vec cr = f4::Add(f4::Mul(smoothing, f4::LoadU(cRe + o)),
                                       f4::Mul(rest, f4::Add(f4::Mul(xr, fr), f4::Mul(xi, fi))));
            const f4::Vec ci = f4::Add(f4::Mul(smoothing, f4::LoadU(cIm + o)),
                                       f4::Mul(rest, f4::Sub(f4::Mul(xi, fr), f4::Mul(xr, fi))));
            f4::StoreU(cRe + o, cr);
            f4::StoreU(cIm + o, ci);
            const f4::Vec coherence = f4::Div(f4::Add(f4::Mul(cr, cr), f4::Mul(ci, ci)),
                                              f4::Add(f4::Mul(f4::LoadU(fPow + o), nearPower), one));
            f4::StoreU(score + o, f4::Add(f4::LoadU(score + o), f4::Sqrt(coherence)));
        }
    }
}

template <typename T>
void ShiftTowardZero(std::vector<T>& v, int slotSize, int slots, int m)
{
    // slot i receives slot i + m; the last m slots are cleared.
    std::copy(v.begin() + static_cast<size_t>(m) * slotSize,
              v.begin() + static_cast<size_t>(slots) * slotSize, v.begin());
    std::fill(v.begin() + static_cast<size_t>(slots - m) * slotSize,
              v.begin() + static_cast<size_t>(slots) * slotSize, T{});
}

template <typename T>
void ShiftTowardOld(std::vector<T>& v, int slotSize, int slots, int n)
{
    // slot i + n receives slot i; the first n slots are cleared.
    std::copy_backward(v.begin(), v.begin() + static_cast<size_t>(slots - n) * slotSize,
                       v.begin() + static_cast<size_t>(slots) * slotSize);
    std::fill(v.begin(), v.begin() + static_cast<size_t>(n) * slotSize, T{});
}

}  // namespace

FftDelayEstimator* DelayEstimator3_Create(int historySize, int channel)
{
    if (historySize <= 0 || historySize > (1 << 24)) {
        return nullptr;
    }
    std::unique_ptr<FftDelayEstimator> self(new (std::nothrow) FftDelayEstimator);
    if (self == nullptr) {
        return nullptr;
    }
    self->stride = (historySize + 3) / 4 * 4;
    // Room for both copies and for lags base..base+stride-1 with base up to historySize-1.
    self->ringLength = 2 * self->stride;
    const size_t lags = static_cast<size_t>(self->stride);
    const size_t ring = static_cast<size_t>(self->ringLength);
    try {
        self->spectra.assign(ring * 2 * kBands, 0.0f);
        self->cross.assign(lags * 2 * kBands, 0.0f);
        self->farPowerHistory.assign(ring * kBands, 0.0f);
        self->lagHistogram.assign(static_cast<size_t>(historySize), 0);
        self->score.assign(lags, 0.0f);
        self->recentLags.assign(kRecent, -1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    self->fft = VAV::MakeHandle<FFT_Free>(FFT_Create);
    if (self->fft == nullptr) {
        return nullptr;
    }
    self->historySize = historySize;
    self->fill = historySize;
    self->channel = static_cast<uint8_t>(channel);
    AveLog("[INFO] delayEstimator[%d] --  created!!\n", channel);
    return self.release();  // the caller's until DelayEstimator3_Free
}

void DelayEstimator3_Free(FftDelayEstimator* self)
{
    std::unique_ptr<FftDelayEstimator> owned(self);  // frees the transform workspace with it
}

int DelayEstimator3_Init(FftDelayEstimator* self, int sampleRate)
{
    if (self == nullptr) {
        AveLog("[INFO] delayEstimator --  init handle is NULL\n");
        return -1;
    }
    self->initialised = 0;
    self->sampleRate = sampleRate;
    self->fill = self->historySize;
    self->base = 0;
    switch (sampleRate) {
        case 8000:
            self->blockLength = 64;
            self->firstBand = 12;
            break;
        case 16000:
            self->blockLength = 64;
            self->firstBand = 10;
            break;
        case 32000:
            self->blockLength = 128;
            self->firstBand = 10;
            break;
        default: return -1;
    }
    self->fftSize = 2 * self->blockLength;
    std::fill(self->spectra.begin(), self->spectra.end(), 0.0f);
    std::fill(self->cross.begin(), self->cross.end(), 0.0f);
    std::fill(self->farPowerHistory.begin(), self->farPowerHistory.end(), 0.0f);
    std::fill(self->lagHistogram.begin(), self->lagHistogram.end(), 0);
    self->histogramTotal = 0;
    self->peakLag = -1;
    std::fill(std::begin(self->farPower), std::end(self->farPower), 0.0f);
    std::fill(std::begin(self->nearPower), std::end(self->nearPower), 0.0f);
    std::fill(std::begin(self->farBuffer), std::end(self->farBuffer), 0.0f);
    std::fill(std::begin(self->nearBuffer), std::end(self->nearBuffer), 0.0f);
    const double pi = std::acos(-1.0);
    for (int i = 0; i < self->fftSize; ++i) {
        self->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * i / self->fftSize));
    }
    if (FFT_Init(self->fft.get(), self->fftSize, 1) != 0) {
        return -1;
    }
    self->stable = 0;
    self->delay = -2;
    self->imbalance = 0;
    self->recentIndex = 0;
    std::fill(self->recentLags.begin(), self->recentLags.end(), -1);
    self->initialised = 1;
    AveLog("[INFO] delayEstimator[%d] --  Init sample_rate:%d \n", self->channel, sampleRate);
    return 0;
}

int DelayEstimator3_AddFar(FftDelayEstimator* self, const int16_t* block)
{
    if (self == nullptr || block == nullptr || !self->initialised) {
        return -1;
    }
    if (self->fill >= self->historySize) {
        return 0;  // no room: the caller advances first
    }
    float bands[2 * kBands];
    BandSpectrum(self, self->farBuffer, block, bands);
    self->fill += 1;
    const int s = self->historySize - self->fill;
    for (int row = 0; row < 2 * kBands; ++row) {
        PutLag(self, RingRow(self->spectra, self, row), s, bands[row]);
    }
    for (int k = 0; k < kBands; ++k) {
        const float p = bands[k] * bands[k] + bands[kBands + k] * bands[kBands + k];
        self->farPower[k] = kSmoothing * self->farPower[k] + kOneMinusSmoothing * p;
        PutLag(self, RingRow(self->farPowerHistory, self, k), s, self->farPower[k]);
    }
    return self->fill < self->historySize ? 1 : 0;
}

int DelayEstimator3_Process(FftDelayEstimator* self, const int16_t* block, int* stable)
{
    if (self == nullptr) {
        return -1;
    }
    if (block == nullptr || !self->initialised) {
        if (stable != nullptr) {
            *stable = 0;
        }
        return -1;
    }
    float x[2 * kBands];
    BandSpectrum(self, self->nearBuffer, block, x);
    self->nearBlocks += 1;
    for (int k = 0; k < kBands; ++k) {
        const float p = x[k] * x[k] + x[kBands + k] * x[kBands + k];
        self->nearPower[k] = kSmoothing * self->nearPower[k] + kOneMinusSmoothing * p;
    }
    ScoreLags(self, x);
    int best = 0;
    for (int o = 1; o < self->historySize; ++o) {
        if (self->score[o] > self->score[best]) {
            best = o;
        }
    }
    if (self->score[best] / static_cast<float>(kBands) > self->coherenceThreshold) {
        CountLag(self, best);
        Track(self);
    }
    if (stable != nullptr) {
        *stable = self->stable;
    }
    return self->delay;
}

int DelayEstimator3_Advance(FftDelayEstimator* self)
{
    if (self == nullptr) {
        return -1;
    }
    if (self->fill <= 0) {
        return 0;
    }
    const int e = self->historySize - self->fill;
    // Slots e .. last-1 move to e+1 .. last; the oldest (last) is dropped. The ring turns by one
    // (every slot moves up, the oldest comes round to 0), then slots 0..e are put right: the
    // spectra keep 0..e-1 and clear e; the far powers keep e-1 and e and repeat e into 0..e-2.
    self->base = self->base == 0 ? self->historySize - 1 : self->base - 1;
    for (int row = 0; row < 2 * kBands; ++row) {
        float* r = RingRow(self->spectra, self, row);
        for (int s = 0; s < e; ++s) {
            PutLag(self, r, s, GetLag(self, r, s + 1));
        }
        PutLag(self, r, e, 0.0f);
    }
    for (int row = 0; row < kBands; ++row) {
        float* r = RingRow(self->farPowerHistory, self, row);
        const float atE = GetLag(self, r, e + 1);
        if (e >= 1) {
            PutLag(self, r, e - 1, GetLag(self, r, e));
        }
        PutLag(self, r, e, atE);
        for (int s = 0; s + 2 <= e; ++s) {
            PutLag(self, r, s, atE);
        }
    }
    self->fill -= 1;
    return 1;
}

int DelayEstimator3_GetOffset(const FftDelayEstimator* self)
{
    if (self == nullptr) {
        return -1;
    }
    const int v = self->imbalance >> 9;
    return std::clamp(v, self->fill - self->historySize, self->fill);
}

int DelayEstimator3_QueryOffset(FftDelayEstimator* self, int nearBlocks, int farBlocks)
{
    if (self == nullptr) {
        return -1;
    }
    const int x = farBlocks - nearBlocks - (self->historySize - self->fill);
    self->imbalance += (x * 512 - self->imbalance) >> 5;
    return DelayEstimator3_GetOffset(self);
}

int DelayEstimator3_ApplyOffset(FftDelayEstimator* self, int a)
{
    if (self == nullptr) {
        return -1;
    }
    const int h = self->historySize;
    a = std::clamp(a, -h, h);  // no offset moves further than the history; also keeps -a defined
    Unwind(self);
    if (a < 0) {
        const int m = -a;
        ShiftRowsTowardZero(self->spectra, 2 * kBands, self->ringLength, h, m);
        ShiftRowsTowardZero(self->farPowerHistory, kBands, self->ringLength, h, m);
        ShiftRowsTowardZero(self->cross, 2 * kBands, self->stride, h, m);
        ShiftTowardZero(self->lagHistogram, 1, h, m);
        for (int& lag : self->recentLags) {
            if (lag >= 0) {
                lag = lag - m >= 0 ? lag - m : -1;
            }
        }
        self->fill = std::min(self->fill + m, h);
        if (self->delay >= 0) {
            self->delay = std::max(0, self->delay - m);
        }
    } else {
        const int n = a;
        ShiftRowsTowardOld(self->spectra, 2 * kBands, self->ringLength, h, n);
        ShiftRowsTowardOld(self->farPowerHistory, kBands, self->ringLength, h, n);
        ShiftRowsTowardOld(self->cross, 2 * kBands, self->stride, h, n);
        ShiftTowardOld(self->lagHistogram, 1, h, n);
        for (int& lag : self->recentLags) {
            if (lag >= 0) {
                lag = lag + n < h ? lag + n : -1;
            }
        }
        self->fill = std::max(0, self->fill - n);
        if (self->delay >= 0) {
            self->delay = std::min(self->delay + n, h - 1);
        }
    }
    Mirror(self);
    self->histogramTotal = 0;
    for (int count : self->lagHistogram) {
        self->histogramTotal += count;
    }
    self->peakLag = -1;
    self->imbalance -= a * 512;
    return 0;
}

int DelayEstimator3_Fill(const FftDelayEstimator* self)
{
    return self == nullptr ? -1 : self->fill;
}

int DelayEstimator3_Imbalance(const FftDelayEstimator* self)
{
    return self == nullptr ? 0 : self->imbalance;
}

int DelayEstimator3_Delay(const FftDelayEstimator* self)
{
    return self == nullptr ? -1 : self->delay;
}
