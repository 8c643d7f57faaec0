// Transient suppressor core: gate, buffers, detector smoothing and adaptive threshold, level
// tracker with a debounced voice decision, per-channel spectral gains and overlap-add.
#include "ave/dsp/speech/transient_suppressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "ave/framework/pcm/fft.h"

namespace VAV {

namespace {

// Length, in calls, of the window over which a minimum is searched. It starts short so that the
// floors settle quickly, then grows to steady them.
int MinimumWindow(int32_t frames)
{
    if (frames < 100) return 30;
    if (frames < 500) return 80;
    if (frames < 2000) return 150;
    return 250;
}

// A length below 2 reads x[0] regardless, so x needs at least one element.
float PeakOf(const float* x, size_t n)
{
    if (n < 2) return std::fabs(x[0]);
    float p = 0.0f;
    for (size_t i = 0; i < n; ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

}  // namespace

TransientSuppressor::~TransientSuppressor()
{
    Release();
}

// Also the clean-up path for a failed Initialize, so it has to cope with a partly built object.
// Lengths and channel count keep their old values; initialised_ is what bars their use.
void TransientSuppressor::Release()
{
    initialised_ = false;
    detector_.reset();
    if (fft_ != nullptr) FFT_Free(&fft_);
    fft_ = nullptr;
    for (auto* v : {&inBuffer_, &outBuffer_, &preDelay_, &spectralMean_, &fftBuffer_, &magnitudes_, &gains_,
                    &meanFactor_, &window_, &scratch_}) {
        // Swapping with an empty vector gives the memory back, which clear() would not do.
        std::vector<float>().swap(*v);
    }
    for (auto& t : floorTrackers_) t = SpectralFloorTracker();
}

int TransientSuppressor::Initialize(int rate, int detectionRate, int channels)
{
    size_t n;
    // The transform is the power of two above one 10 ms block: 80, 160 or 320 samples go with 128,
    // 256 or 512.
    switch (rate) {
        case 8000: n = 128; break;
        case 16000: n = 256; break;
        case 32000: n = 512; break;
        default: return -1;
    }
    if ((detectionRate != 8000 && detectionRate != 16000 && detectionRate != 32000) || channels < 1 ||
        channels > 2) {
        return -1;
    }
    // Arguments are checked before this point, so an unsupported rate or channel count leaves an
    // earlier setup working. Failures after it leave the object uninitialised.
    Release();
    detector_.reset(new (std::nothrow) TransientDetector(detectionRate));
    if (detector_ == nullptr || !detector_->ok()) {
        detector_.reset();
        return -1;
    }
    if (FFT_Create(&fft_) != 0 || fft_ == nullptr || FFT_Init(fft_, static_cast<int>(n), 1) != 0) {
        Release();
        return -1;
    }
    dataLength_ = static_cast<size_t>(rate / 100);
    detectionLength_ = static_cast<size_t>(detectionRate / 100);
    analysisLength_ = n;
    // Samples of the analysis frame older than the newest block, at 16000 Hz 256 - 160 = 96. This
    // equals the window's flank 3n/8 at all three rates.
    bufferDelay_ = n - dataLength_;
    complexLength_ = n / 2 + 1;
    channels_ = channels;
    const size_t c = static_cast<size_t>(channels);
    try {
        inBuffer_.assign(n * c, 0.0f);
        outBuffer_.assign(n * c, 0.0f);
        // Two blocks per channel, matching the two calls by which the detector's verdict trails
        // its input.
        preDelay_.assign(2 * dataLength_ * c, 0.0f);
        spectralMean_.assign(complexLength_ * c, 0.0f);
        fftBuffer_.assign(n + 2, 0.0f);
        scratch_.assign(n + 2, 0.0f);
        magnitudes_.assign(complexLength_, 0.0f);
        gains_.assign((n + 2) * c, 1.0f);
        meanFactor_.resize(complexLength_);
        window_.resize(n);
        for (auto& t : floorTrackers_) {
            t.smoothed.assign(complexLength_, 0.0f);
            t.noise.assign(complexLength_, 0.0f);
            t.candidate.assign(complexLength_, 0.0f);
            t.minimum.assign(complexLength_, 0.0f);
        }
    } catch (const std::bad_alloc&) {
        Release();
        return -1;
    }
    // Limit factor for the soft rule in ProcessChannel: about 9.5 at bin 0, 5 at bins 3 and 60,
    // some 0.001 at bin 30 and near 10 far above 60. Mid-range bins therefore nearly always exceed
    // the limit and are left alone.
    for (size_t i = 0; i < complexLength_; ++i) {
        const double x = static_cast<double>(i);
        meanFactor_[i] =
            static_cast<float>(10.0 / (1.0 + std::exp(x - 3.0)) + 10.0 / (1.0 + std::exp(0.3 * (60.0 - x))));
    }
    // Sine flanks of 3N/8 samples around a flat top; w[i]^2 + w[i + dataLength]^2 = 1 on the overlap.
    const size_t r = 3 * n / 8;
    for (size_t i = 0; i < n; ++i) {
        if (i < r) {
            window_[i] =
                static_cast<float>(std::sin(M_PI * static_cast<double>(i) / (2.0 * static_cast<double>(r))));
        } else if (i <= n - r) {
            window_[i] = 1.0f;
        }
    }
    // Mirrors the rising flank around n / 2. For n = 256 entries 161 to 255 copy 95 down to 1,
    // which makes the falling flank the cosine partner of the rising one.
    for (size_t i = n - r + 1; i < n; ++i) window_[i] = window_[n - i];
    ResetState();
    initialised_ = true;
    return 0;
}

// Resets scalars only; Initialize has just filled the buffers, gains and floor trackers afresh.
void TransientSuppressor::ResetState()
{
    detectorSmoothed_ = 0.0f;
    keypressCounter_ = 0;
    chunksSinceKeypress_ = 0;
    detectionEnabled_ = false;
    suppressionEnabled_ = false;
    hardMode_ = false;
    chunksSinceActivity_ = 0;
    onsetLevel_ = 0.1f;
    hardLevel_ = 0.4f;
    chunkCounter_ = 0;
    lastFallChunk_ = 0;
    wasAbove_ = false;
    repeatMode_ = false;
    adaptiveThreshold_ = 0.0f;
    lowCount_ = 0;
    lowLevel_ = 0.03f;
    level1_ = level2_ = 0.0f;
    frames_ = 0;
    hangover_ = loudCount_ = 0;
    floor1_ = minimum1_ = candidate1_ = 0.0f;
    floor2_ = minimum2_ = candidate2_ = 0.0f;
    windowCount_ = 0;
    voiceState_ = false;
    voiceSwitchCount_ = 0;
}

// Works in place on planar data, in fixed order: key gate, buffer shift, detection, shared levels,
// then each channel's spectrum. ProcessChannel relies on the state set by the earlier steps. The
// output trails the input by two blocks plus bufferDelay_, at 16000 Hz 320 + 96 = 416 samples.
int TransientSuppressor::Suppress(float* data, size_t dataLength, int channels, const float* detectionData,
                                  size_t detectionLength, const float* levelData, int16_t levelLength,
                                  bool keyPressed)
{
    if (!initialised_ || data == nullptr || dataLength != dataLength_ || channels != channels_) return -1;
    if (detectionData != nullptr && detectionLength < detector_->chunkLength()) return -1;

    if (keyPressed) {
        // One press leaves 99 and decays by 1 per call. A second press on the next call gives 198,
        // passes 100 and enables suppression, so a lone press turns on detection only.
        keypressCounter_ += 100;
        chunksSinceKeypress_ = 0;
        detectionEnabled_ = true;
    }
    keypressCounter_ = std::max(0, keypressCounter_ - 1);
    if (keypressCounter_ > 100) {
        suppressionEnabled_ = true;
        keypressCounter_ = 0;
    }
    // Both switches go off on the 400th call after the last key press.
    if (detectionEnabled_ && chunksSinceKeypress_++ >= 400) {
        detectionEnabled_ = false;
        suppressionEnabled_ = false;
        keypressCounter_ = 0;
    }

    const size_t n = analysisLength_;
    const size_t c = static_cast<size_t>(channels_);
    const size_t block = dataLength_ * c;
    // One move serves both channels. It also drags the start of channel 1 into the tail of channel
    // 0, but the loop below overwrites those samples with the new block.
    std::memmove(inBuffer_.data(), inBuffer_.data() + dataLength_,
                 sizeof(float) * ((c - 1) * n + bufferDelay_));
    for (size_t ch = 0; ch < c; ++ch) {
        std::memcpy(inBuffer_.data() + ch * n + bufferDelay_, preDelay_.data() + ch * dataLength_,
                    sizeof(float) * dataLength_);
    }
    // The oldest block must have been copied to inBuffer_ before this shift drops it.
    std::memmove(preDelay_.data(), preDelay_.data() + block, sizeof(float) * block);
    std::memcpy(preDelay_.data() + block, data, sizeof(float) * block);
    if (detectionEnabled_) {
        std::memmove(outBuffer_.data(), outBuffer_.data() + dataLength_,
                     sizeof(float) * ((c - 1) * n + bufferDelay_));
        // The tail has to be zero because ProcessChannel adds its frame onto what is there.
        for (size_t ch = 0; ch < c; ++ch) {
            std::fill_n(outBuffer_.data() + ch * n + bufferDelay_, dataLength_, 0.0f);
        }
    }

    if (detectionEnabled_) {
        if (detectionData == nullptr) {
            // Falls back on the first channel. data still holds the input here, as the output is
            // written at the very end.
            detectionData = data;
            detectionLength = dataLength_;
        }
        const float result = detector_->Detect(detectionData, detectionLength, adaptiveThreshold_);
        if (result < 0.0f) return -1;
        // Rises at once and falls by a factor of ten when the detector goes silent: 0.8 followed
        // by 0 gives 0.08, already under the onset level.
        detectorSmoothed_ = result >= detectorSmoothed_ ? result : 0.1f * detectorSmoothed_ + 0.9f * result;
        ++chunkCounter_;
        lowCount_ = detectorSmoothed_ < lowLevel_ ? lowCount_ + 1 : 0;
        const bool above = detectorSmoothed_ > onsetLevel_;
        if (above && !wasAbove_) {
            // Each new onset raises the threshold. Ignoring the decay between them, six onsets
            // lead from 0 to about 0.176, past the 0.15 where Detect scores every loud block and
            // the repeat gap widens.
            adaptiveThreshold_ = static_cast<float>(static_cast<double>(adaptiveThreshold_ * 0.99f) + 0.03);
        } else {
            // Decay is slow at first and fast once 71 calls in a row stayed under lowLevel_.
            adaptiveThreshold_ *= lowCount_ >= 71 ? 0.9f : 0.995f;
        }
        adaptiveThreshold_ = std::min(0.5f, adaptiveThreshold_);
        const int32_t gap = adaptiveThreshold_ > 0.15f ? 70 : 10;
        if (above != wasAbove_) {
            if (above) {
                // Decided at the onset and kept until the next one. With a gap of 10, a fall at
                // chunk 50 and a new onset at 58 count as repeated.
                repeatMode_ = chunkCounter_ - lastFallChunk_ < gap;
            } else {
                lastFallChunk_ = chunkCounter_;
            }
        }
        wasAbove_ = above;

        if (levelData != nullptr && levelLength > 0) {
            UpdateLevels(levelData, static_cast<size_t>(levelLength), detectionData, detectionLength);
        } else {
            UpdateLevels(detectionData, detectionLength, detectionData, detectionLength);
        }
        // Runs even while suppression is off, so gains, means and overlap are already settled when
        // it is switched on.
        for (int ch = 0; ch < channels_; ++ch) ProcessChannel(ch);
    }

    const bool suppressed = detectionEnabled_ && suppressionEnabled_;
    // Both buffers carry the same delay, so switching between them does not shift the signal in
    // time. Only the first dataLength_ samples of the overlap-add are complete.
    const float* from = suppressed ? outBuffer_.data() : inBuffer_.data();
    for (size_t ch = 0; ch < c; ++ch) {
        std::memcpy(data + ch * dataLength_, from + ch * n, sizeof(float) * dataLength_);
    }
    return 0;
}

// Tracks smoothed peaks of the level signal (1) and the detection signal (2) with a noise floor
// for each. The first drives the voice decision, the second the choice of hard mode.
void TransientSuppressor::UpdateLevels(const float* a, size_t aLength, const float* b, size_t bLength)
{
    const float peakA = PeakOf(a, aLength);
    const float peakB = PeakOf(b, bLength);
    const float prev1 = level1_;
    level1_ = 0.6f * level1_ + 0.4f * peakA;
    level2_ = 0.6f * level2_ + 0.4f * peakB;
    const int w = MinimumWindow(frames_);
    if (frames_ <= 4) {
        minimum1_ = candidate1_ = level1_;
        minimum2_ = candidate2_ = level2_;
    } else if (windowCount_ > w) {
        // The candidate is the minimum since the last rollover. Swapping it in lets the floor rise
        // again after the background gets louder.
        minimum1_ = std::min(candidate1_, level1_);
        candidate1_ = level1_;
        minimum2_ = std::min(candidate2_, level2_);
        candidate2_ = level2_;
        windowCount_ = 0;
    } else {
        minimum1_ = std::min(minimum1_, level1_);
        candidate1_ = std::min(candidate1_, level1_);
        minimum2_ = std::min(minimum2_, level2_);
        candidate2_ = std::min(candidate2_, level2_);
    }
    floor1_ = std::max(100.0f, minimum1_ * 1.66f * 1.67f);
    floor2_ = std::max(100.0f, minimum2_ * 1.66f * 1.67f);
    ++windowCount_;

    const float snr = level1_ / (floor1_ + 1e-10f);
    if (snr < 3.0f) {
        hangover_ = 0;
        loudCount_ = 0;
    } else {
        // Both ratios use the current floor, so the comparison below tells whether the smoothed
        // level rose.
        const float prevSnr = prev1 / (floor1_ + 1e-10f);
        const int32_t step = snr > 6.0f ? 1 : 0;
        if (snr >= prevSnr) {
            // After three rising calls in a row above a ratio of 10, the count jumps past
            // kHangoverOn and voice is reported at once.
            const int32_t base = loudCount_ < 3 ? hangover_ : std::max(hangover_, kHangoverOn);
            hangover_ = std::min(kHangoverMax, base + 1 + step);
            loudCount_ = snr > 10.0f ? loudCount_ + 1 : 0;
        } else {
            hangover_ = std::max(kHangoverMin, hangover_ - 2 + step);
            loudCount_ = 0;
        }
    }
    ++frames_;
    const bool raw = hangover_ > kHangoverOn;
    if (raw == voiceState_) {
        voiceSwitchCount_ = 0;
    } else {
        const int32_t before = voiceSwitchCount_++;
        // Voice switches on immediately, but off only on the 101st consecutive call that
        // disagrees.
        if (raw || before >= 100) {
            voiceState_ = raw;
            voiceSwitchCount_ = 0;
        }
    }

    if (detectorSmoothed_ > onsetLevel_) {
        chunksSinceActivity_ = 0;
        if (voiceState_) {
            hardMode_ = false;
        } else if (!hardMode_) {
            // Hard mode needs no voice, a level ten times the floor and a strong detection. Once
            // set it stays until voice appears or 101 calls pass without an onset.
            hardMode_ = level2_ / (floor2_ + 1e-10f) >= 10.0f && detectorSmoothed_ >= hardLevel_;
        }
    } else {
        const int32_t before = chunksSinceActivity_++;
        if (voiceState_ || before >= 100) hardMode_ = false;
    }
}

// Applies the minimum search of UpdateLevels to each bin. It must run after magnitudes_ is filled
// and before the gain rules read noise.
void TransientSuppressor::TrackFloor(SpectralFloorTracker& t)
{
    const int w = MinimumWindow(t.frames);
    // Fixed before the loop so that all bins roll over together.
    const bool windowEnds = t.frames > 4 && t.windowCount > w;
    for (size_t k = 0; k < complexLength_; ++k) {
        t.smoothed[k] = 0.6f * t.smoothed[k] + 0.4f * magnitudes_[k];
        if (t.frames <= 4) {
            t.minimum[k] = t.candidate[k] = t.smoothed[k];
        } else if (windowEnds) {
            t.minimum[k] = std::min(t.candidate[k], t.smoothed[k]);
            t.candidate[k] = t.smoothed[k];
        } else {
            t.minimum[k] = std::min(t.minimum[k], t.smoothed[k]);
            t.candidate[k] = std::min(t.candidate[k], t.smoothed[k]);
        }
        t.noise[k] = t.minimum[k] * 1.66f * 1.67f;
    }
    if (windowEnds) t.windowCount = 0;
    ++t.frames;
    ++t.windowCount;
}

void TransientSuppressor::ProcessChannel(int channel)
{
    const size_t n = analysisLength_;
    const size_t kc = complexLength_;
    const float* in = inBuffer_.data() + channel * n;
    float* out = outBuffer_.data() + channel * n;
    float* mean = spectralMean_.data() + channel * kc;
    float* g = gains_.data() + channel * (n + 2);
    float* f = fftBuffer_.data();
    SpectralFloorTracker& tracker = floorTrackers_[channel];

    // The FFT object scales its forward transform by 2/n; bring the spectrum to the unscaled
    // transform's level so the level rules see the same magnitudes.
    for (size_t i = 0; i < n; ++i) scratch_[i] = in[i] * window_[i];
    FFT_Forward(scratch_.data(), f, static_cast<int>(n), fft_);
    const float up = static_cast<float>(n) * 0.5f;
    for (size_t i = 0; i < n; ++i) f[i] *= up;
    // The packed spectrum keeps the real value of bin n / 2 in f[1]. Moving it to f[n] lets the
    // loops treat all complexLength_ bins alike.
    f[n] = f[1];
    f[n + 1] = 0.0f;
    f[1] = 0.0f;
    // Sum of absolute parts instead of the true modulus: 3 and 4 give 7, not 5.
    for (size_t k = 0; k < kc; ++k) magnitudes_[k] = std::fabs(f[2 * k]) + std::fabs(f[2 * k + 1]);
    TrackFloor(tracker);

    float raw[640];
    if (!suppressionEnabled_ || detectorSmoothed_ <= onsetLevel_) {
        // Without an onset, gains double per call: 0.1, 0.2, 0.4, 0.8, 1. In hard mode the bins
        // are held at the noise floor for the first 15 quiet calls, and the lower limit of 0.1
        // returns at the 21st.
        const bool recover = chunksSinceActivity_ >= 16 || !hardMode_;
        const bool keepFloor = chunksSinceActivity_ >= 21 || !hardMode_;
        for (size_t k = 0; k < kc; ++k) {
            float r = recover ? std::min(2.0f * g[k], 1.0f)
                              : std::min(tracker.noise[k] / (magnitudes_[k] + 1e-10f), 1.0f);
            if (keepFloor) r = std::max(r, 0.1f);
            raw[k] = r;
        }
    } else if (hardMode_) {
        for (size_t k = 0; k < kc; ++k) {
            const float m = magnitudes_[k], nf = tracker.noise[k];
            // Pulls a bin down to its noise floor: 1000 over a floor of 200 gets gain 0.2.
            raw[k] = (m > 0.0f && m > nf) ? nf / (m + 1e-10f) : 1.0f;
        }
    } else if (repeatMode_) {
        for (size_t k = 0; k < kc; ++k) {
            const float m = magnitudes_[k], s = mean[k];
            // Reduces to s / m, the soft rule at full strength and without its upper limit.
            raw[k] = (m > 0.0f && m > s) ? (m - (m - s)) / (m + 1e-10f) : 1.0f;
        }
    } else {
        float blockMean = 0.0f;
        for (size_t k = 3; k <= 59 && k < kc; ++k) blockMean += magnitudes_[k];
        blockMean /= 57.0f;
        for (size_t k = 0; k < kc; ++k) {
            const float m = magnitudes_[k], s = mean[k];
            // Removes a share of the excess over the mean, set by the detector: m = 1000, s = 200
            // and 0.5 give 600 / 1000 = 0.6. Bins above the limit keep gain 1.
            raw[k] = (m > 0.0f && m > s && m < meanFactor_[k] * blockMean)
                         ? (m - detectorSmoothed_ * (m - s)) / (m + 1e-10f)
                         : 1.0f;
        }
    }
    for (size_t k = 1; k + 1 < kc; ++k) {
        // Smooths across neighbouring bins, which is why raw is kept apart from g. The minimum of
        // 0.001 matters for the recovery, as doubling could not leave 0.
        g[k] = std::min(1.0f, std::max(0.001f, 0.25f * raw[k - 1] + 0.5f * raw[k] + 0.25f * raw[k + 1]));
    }
    g[0] = g[1];
    g[kc - 1] = g[kc - 2];
    for (size_t k = 0; k < kc; ++k) {
        f[2 * k] *= g[k];
        f[2 * k + 1] *= g[k];
        // Scaled before entering the mean, so a suppressed click raises the mean less.
        magnitudes_[k] *= g[k];
        mean[k] = 0.5f * mean[k] + 0.5f * magnitudes_[k];
    }
    // Back to the packed layout that the inverse expects.
    f[1] = f[n];
    FFT_Inverse(f, scratch_.data(), static_cast<int>(n), fft_);
    // Undoes the factor n / 2 applied after the forward transform.
    const float scale = 2.0f / static_cast<float>(n);
    for (size_t i = 0; i < n; ++i) out[i] += scratch_[i] * window_[i] * scale;
}

}  // namespace VAV
