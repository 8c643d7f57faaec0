// Transient (key-click) suppressor core: 10 ms float blocks (16-bit scale), 1 or 2 channels
// one after another, at 8000, 16000 or 32000 Hz. A key-press gate switches detection and
// suppression; the wavelet detector rates each block; each channel is windowed (N = 128, 256
// or 512), transformed, given per-bin gains from one of four rules (steady, noise floor,
// repeat, soft) and overlap-added back. The output lags the input by N + dataLength samples:
// the pre-delay holds two blocks and the analysis window the older one, which is the block the
// detector judges in that call. Buffers are taken by Initialize; Suppress allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ave/dsp/speech/transient_detector.h"

struct FftWorkspace;

namespace VAV {

struct SpectralFloorTracker {
    int32_t frames = 0;
    int32_t windowCount = 0;
    std::vector<float> smoothed, noise, candidate, minimum;
};

class TransientSuppressor {
public:
    TransientSuppressor() = default;
    ~TransientSuppressor();
    TransientSuppressor(const TransientSuppressor&) = delete;
    TransientSuppressor& operator=(const TransientSuppressor&) = delete;

    // 0, or -1 for another rate or channel count, or when buffers cannot be had (then
    // Suppress refuses until a successful Initialize).
    int Initialize(int rate, int detectionRate, int channels);
    // data: channels x dataLength floats, in place. detectionData may be null (the first
    // channel is used); when given it must hold the detector's chunk. levelData may be null.
    // -1 for null data, a wrong length or channel count, a short detection signal, or a
    // detector failure; data is then unchanged.
    int Suppress(float* data, size_t dataLength, int channels, const float* detectionData,
                 size_t detectionLength, const float* levelData, int16_t levelLength, bool keyPressed);
    void Release();

    // Lag of the output behind the input, in samples per channel (0 before Initialize).
    size_t Delay() const { return initialised_ ? analysisLength_ + dataLength_ : 0; }
    // Inspection for tests.
    bool DetectionEnabled() const { return detectionEnabled_; }
    bool SuppressionEnabled() const { return suppressionEnabled_; }
    bool HardMode() const { return hardMode_; }
    float DetectorSmoothed() const { return detectorSmoothed_; }
    const float* Gains(int channel) const { return gains_.data() + channel * (analysisLength_ + 2); }
    size_t ComplexLength() const { return complexLength_; }

private:
    void UpdateLevels(const float* a, size_t aLength, const float* b, size_t bLength);
    void ProcessChannel(int channel);
    void TrackFloor(SpectralFloorTracker& tracker);
    void ResetState();

    bool initialised_ = false;
    std::unique_ptr<TransientDetector> detector_;
    size_t dataLength_ = 0;
    size_t detectionLength_ = 0;
    size_t analysisLength_ = 0;
    size_t bufferDelay_ = 0;
    size_t complexLength_ = 0;
    int channels_ = 0;
    std::vector<float> inBuffer_, outBuffer_, preDelay_;
    FftWorkspace* fft_ = nullptr;
    std::vector<float> spectralMean_, fftBuffer_, magnitudes_, gains_, meanFactor_, window_, scratch_;
    float detectorSmoothed_ = 0.0f;
    int32_t keypressCounter_ = 0;
    int32_t chunksSinceKeypress_ = 0;
    bool detectionEnabled_ = false;
    bool suppressionEnabled_ = false;
    int32_t chunksSinceActivity_ = 0;
    bool hardMode_ = false;
    float onsetLevel_ = 0.1f;
    float hardLevel_ = 0.4f;
    int32_t chunkCounter_ = 0;
    int32_t lastFallChunk_ = 0;
    bool wasAbove_ = false;
    bool repeatMode_ = false;
    float adaptiveThreshold_ = 0.0f;
    int32_t lowCount_ = 0;
    float lowLevel_ = 0.03f;
    // Level tracker.
    float level1_ = 0.0f, level2_ = 0.0f;
    int32_t frames_ = 0;
    static constexpr int32_t kHangoverMax = 40, kHangoverMin = 0, kHangoverOn = 10;
    int32_t hangover_ = 0, loudCount_ = 0;
    float floor1_ = 0.0f, minimum1_ = 0.0f, candidate1_ = 0.0f;
    float floor2_ = 0.0f, minimum2_ = 0.0f, candidate2_ = 0.0f;
    int32_t windowCount_ = 0;
    bool voiceState_ = false;
    int32_t voiceSwitchCount_ = 0;
    SpectralFloorTracker floorTrackers_[2];
};

}  // namespace VAV
