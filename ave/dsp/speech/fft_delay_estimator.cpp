#include "ave/dsp/speech/fft_delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "ave/framework/ave_log.h"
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
    std::vector<float> spectra;          // historySize x (32 re, 32 im)
    std::vector<float> farPowerHistory;  // historySize x 32
    std::vector<float> cross;            // historySize x (32 re, 32 im)
    float farPower[kBands] = {};
    float nearPower[kBands] = {};
    float window[kMaxFft] = {};
    float farBuffer[kMaxFft] = {};
    float nearBuffer[kMaxFft] = {};
    int firstBand = 10;
    int bandCount = kBands;
    float smoothing = kSmoothing;
    int nearBlocks = 0;
    FftWorkspace* fft = nullptr;
    std::vector<int> recentLags;
    std::vector<int> lagHistogram;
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
    FFT_Forward(windowed, self->transform, self->fftSize, self->fft);
    for (int k = 0; k < kBands; ++k) {
        const int bin = self->firstBand + k;
        bands[k] = self->transform[2 * bin];
        bands[kBands + k] = self->transform[2 * bin + 1];
    }
}

void Track(FftDelayEstimator* self)
{
    int peak = 0;
    int total = 0;
    for (int lag = 0; lag < self->historySize; ++lag) {
        total += self->lagHistogram[lag];
        if (self->lagHistogram[lag] > self->lagHistogram[peak]) {
            peak = lag;
        }
    }
    if (total == 0) {
        return;
    }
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
    if (historySize <= 0) {
        return nullptr;
    }
    auto* self = new (std::nothrow) FftDelayEstimator;
    if (self == nullptr) {
        return nullptr;
    }
    try {
        self->spectra.assign(static_cast<size_t>(historySize) * 2 * kBands, 0.0f);
        self->cross.assign(static_cast<size_t>(historySize) * 2 * kBands, 0.0f);
        self->farPowerHistory.assign(static_cast<size_t>(historySize) * kBands, 0.0f);
        self->lagHistogram.assign(static_cast<size_t>(historySize), 0);
        self->score.assign(static_cast<size_t>(historySize), 0.0f);
        self->recentLags.assign(kRecent, -1);
    } catch (const std::bad_alloc&) {
        delete self;
        return nullptr;
    }
    if (FFT_Create(&self->fft) != 0) {
        delete self;
        return nullptr;
    }
    self->historySize = historySize;
    self->fill = historySize;
    self->channel = static_cast<uint8_t>(channel);
    AveLog("[INFO] delayEstimator[%d] --  created!!\n", channel);
    return self;
}

void DelayEstimator3_Free(FftDelayEstimator* self)
{
    if (self == nullptr) {
        return;
    }
    if (self->fft != nullptr) {
        FFT_Free(&self->fft);
    }
    delete self;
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
    std::fill(std::begin(self->farPower), std::end(self->farPower), 0.0f);
    std::fill(std::begin(self->nearPower), std::end(self->nearPower), 0.0f);
    std::fill(std::begin(self->farBuffer), std::end(self->farBuffer), 0.0f);
    std::fill(std::begin(self->nearBuffer), std::end(self->nearBuffer), 0.0f);
    const double pi = std::acos(-1.0);
    for (int i = 0; i < self->fftSize; ++i) {
        self->window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * pi * i / self->fftSize));
    }
    if (FFT_Init(self->fft, self->fftSize, 1) != 0) {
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
    std::copy(bands, bands + 2 * kBands, self->spectra.begin() + static_cast<size_t>(s) * 2 * kBands);
    for (int k = 0; k < kBands; ++k) {
        const float p = bands[k] * bands[k] + bands[kBands + k] * bands[kBands + k];
        self->farPower[k] = kSmoothing * self->farPower[k] + kOneMinusSmoothing * p;
    }
    std::copy(self->farPower, self->farPower + kBands,
              self->farPowerHistory.begin() + static_cast<size_t>(s) * kBands);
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
    int best = 0;
    for (int o = 0; o < self->historySize; ++o) {
        const float* f = &self->spectra[static_cast<size_t>(o) * 2 * kBands];
        float* c = &self->cross[static_cast<size_t>(o) * 2 * kBands];
        const float* fp = &self->farPowerHistory[static_cast<size_t>(o) * kBands];
        float sum = 0.0f;
        for (int k = 0; k < kBands; ++k) {
            const float xr = x[k];
            const float xi = x[kBands + k];
            const float fr = f[k];
            const float fi = f[kBands + k];
            c[k] = kSmoothing * c[k] + kOneMinusSmoothing * (xr * fr + xi * fi);
            c[kBands + k] = kSmoothing * c[kBands + k] + kOneMinusSmoothing * (xi * fr - xr * fi);
            const float coherence =
                (c[k] * c[k] + c[kBands + k] * c[kBands + k]) / (fp[k] * self->nearPower[k] + 1.0f);
            sum += std::sqrt(coherence);
        }
        self->score[o] = sum;
        if (sum > self->score[best]) {
            best = o;
        }
    }
    if (self->score[best] / static_cast<float>(kBands) > self->coherenceThreshold) {
        int& entry = self->recentLags[self->recentIndex];
        if (entry >= 0 && self->lagHistogram[entry] > 0) {
            self->lagHistogram[entry] -= 1;
        }
        entry = best;
        self->recentIndex = (self->recentIndex + 1) % kRecent;
        self->lagHistogram[best] += 1;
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
    const int last = self->historySize - 1;
    // Slots e .. last-1 move to e+1 .. last; the oldest (last) is dropped.
    std::copy_backward(self->spectra.begin() + static_cast<size_t>(e) * 2 * kBands,
                       self->spectra.begin() + static_cast<size_t>(last) * 2 * kBands,
                       self->spectra.begin() + static_cast<size_t>(last + 1) * 2 * kBands);
    std::fill(self->spectra.begin() + static_cast<size_t>(e) * 2 * kBands,
              self->spectra.begin() + static_cast<size_t>(e + 1) * 2 * kBands, 0.0f);
    std::copy_backward(self->farPowerHistory.begin() + static_cast<size_t>(e) * kBands,
                       self->farPowerHistory.begin() + static_cast<size_t>(last) * kBands,
                       self->farPowerHistory.begin() + static_cast<size_t>(last + 1) * kBands);
    for (int s = 0; s + 2 <= e; ++s) {
        std::copy(self->farPowerHistory.begin() + static_cast<size_t>(e) * kBands,
                  self->farPowerHistory.begin() + static_cast<size_t>(e + 1) * kBands,
                  self->farPowerHistory.begin() + static_cast<size_t>(s) * kBands);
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
    if (a < 0) {
        const int m = -a;
        ShiftTowardZero(self->spectra, 2 * kBands, h, m);
        ShiftTowardZero(self->farPowerHistory, kBands, h, m);
        ShiftTowardZero(self->cross, 2 * kBands, h, m);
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
        ShiftTowardOld(self->spectra, 2 * kBands, h, n);
        ShiftTowardOld(self->farPowerHistory, kBands, h, n);
        ShiftTowardOld(self->cross, 2 * kBands, h, n);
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
