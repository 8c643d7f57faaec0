// WebRTC's AudioProcessing (Debian's library) as the peer of the gain-control and capture-chain
// benchmarks: 16-bit mono 10 ms frames processed in place through its float interface, with the
// legacy gain control in adaptive-digital mode (target 3 dBFS, 9 dB compression, limiter) and,
// for the whole chain, the high-pass filter and high noise suppression in front of it.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "webrtc/modules/audio_processing/include/audio_processing.h"

class ApmPeer {
public:
    ApmPeer(int rate, bool withHighPassAndNs)
        : rate_(rate), apm_(webrtc::AudioProcessing::Create()), buf_(static_cast<size_t>(rate / 100))
    {
        if (withHighPassAndNs) {
            apm_->high_pass_filter()->Enable(true);
            apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kHigh);
            apm_->noise_suppression()->Enable(true);
        }
        webrtc::GainControl* gc = apm_->gain_control();
        gc->set_mode(webrtc::GainControl::kAdaptiveDigital);
        gc->set_target_level_dbfs(3);
        gc->set_compression_gain_db(9);
        gc->enable_limiter(true);
        gc->Enable(true);
    }
    void Process(int16_t* frame)
    {
        const int n = rate_ / 100;
        for (int i = 0; i < n; ++i) buf_[i] = frame[i] / 32768.0f;
        float* ch[1] = {buf_.data()};
        apm_->ProcessStream(ch, static_cast<size_t>(n), rate_, webrtc::AudioProcessing::kMono, rate_,
                            webrtc::AudioProcessing::kMono, ch);
        for (int i = 0; i < n; ++i) {
            const float v = std::round(buf_[i] * 32768.0f);
            frame[i] = static_cast<int16_t>(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
        }
    }

private:
    int rate_;
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    std::vector<float> buf_;
};
