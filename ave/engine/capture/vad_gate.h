// Speech presence over a sliding history: a voice activity detector per frame, and "speech
// present" until more than 75 % of the last 3 s (300 frames of 10 ms) were silent. The history
// is re-sized when the frame duration changes, so it always spans the same time.
#pragma once

#include <cstdint>
#include <vector>

#include "ave/dsp/speech/voice_activity_detector.h"

namespace VAV {

class VadGate {
public:
    static constexpr int kHistory = 300;

    VadGate();
    // Aggressiveness of the detector, 0..3.
    void SetMode(int mode) { vad_.SetMode(mode); }
    // History all voice again.
    void Reset();
    // 16-bit PCM, interleaved, 1 or 2 channels. 1 while speech is present, else 0.
    int Process(const int16_t* pcm, int bytes, int rate, int channels);

    int HistoryLength() const { return static_cast<int>(history_.size()); }
    int SilentThreshold() const { return threshold_; }

private:
    VoiceActivityDetector vad_;
    int32_t lastFrameBytes_ = 640;
    int32_t frameMs_ = 10;
    float silentFraction_ = 0.75f;
    int32_t previous_ = 100;
    int32_t threshold_ = 225;
    std::vector<uint8_t> history_;
    int32_t index_ = 0;
    int32_t silentCount_ = 0;
};

}  // namespace VAV
