// Multi-tap delay of the capture chain.
#include "ave/engine/capture/dormant/delay_line.h"

#include <algorithm>
#include <cstring>

namespace VAV {

// Mixes each sample with earlier samples of its channel, read from one ring per channel, and
// clamps the sum to 16 bits. Taps, gains, the switch and a changed rate are staged; the next
// Process makes them live and sets the ring length to the longest delay. The echo runs once the
// rings have been cleared, by Reinit or by the change from off to on. Setters and Process share
// plain members, so they must not run at the same time.
DelayLine::DelayLine()
{
    for (auto& ring : ring_) ring.assign(kRingSamples, 0.0f);
}

void DelayLine::SetTaps(int count, const int32_t* delayMs, const float* gains, float dryGain,
                        float outputGain)
{
    pendingTapCount_ = std::max(0, std::min(count, kMaxTaps));
    for (int k = 0; k < pendingTapCount_; ++k) {
        pendingMs_[k] = delayMs[k];
        pendingGain_[k] = gains[k];
    }
    pendingDry_ = dryGain;
    pendingOutput_ = outputGain;
    paramsChanged_ = true;
}

void DelayLine::SetEnable(bool on)
{
    enableRequested_ = on;
    paramsChanged_ = true;
}

void DelayLine::Reinit(int rate)
{
    if (rate != pendingRate_) {
        pendingRate_ = rate;
        paramsChanged_ = true;
    }
    for (auto& ring : ring_) std::fill(ring.begin(), ring.end(), 0.0f);
    writePos_[0] = writePos_[1] = 0;
    cleared_ = true;
}

int DelayLine::Process(const int16_t* in, int total, int16_t* out, int channels)
{
    if (paramsChanged_) {
        currentRate_ = pendingRate_;
        tapCount_ = pendingTapCount_;
        dryGain_ = pendingDry_;
        outputGain_ = pendingOutput_;
        ringLength_ = 0;
        for (int k = 0; k < tapCount_; ++k) {
            tapMs_[k] = pendingMs_[k];
            tapGain_[k] = pendingGain_[k];
            // 250 ms at 48 kHz becomes 12000 samples; a fraction is dropped.
            tapSamples_[k] = static_cast<int32_t>(static_cast<double>(tapMs_[k]) * currentRate_ * 0.001);
            ringLength_ = std::max(ringLength_, tapSamples_[k]);
        }
        // Going from off to on clears the rings, so audio from before the pause is not echoed.
        if (!enabled_ && enableRequested_) {
            for (auto& ring : ring_) std::fill(ring.begin(), ring.end(), 0.0f);
            writePos_[0] = writePos_[1] = 0;
            cleared_ = true;
        }
        enabled_ = enableRequested_;
        paramsChanged_ = false;
    }
    // A ring of no length (no tap with a positive delay) or longer than the store cannot run.
    const bool runnable = ringLength_ >= 1 && ringLength_ <= kRingSamples;
    if (!enabled_ || channels < 1 || channels > 2 || !cleared_ || !runnable) {
        if (in != out && total > 0) std::memmove(out, in, sizeof(int16_t) * static_cast<size_t>(total));
        return -1;
    }
    const int n = total / channels;
    const int len = ringLength_;
    for (int c = 0; c < channels; ++c) {
        float* ring = ring_[c].data();
        // The ring may have become shorter since the position was stored, so it is wrapped to the
        // new length.
        int pos = writePos_[c] % len;
        const int16_t* x = in + static_cast<size_t>(c) * n;
        int16_t* y = out + static_cast<size_t>(c) * n;
        for (int i = 0; i < n; ++i) {
            const float s = static_cast<float>(x[i]);
            float acc = dryGain_ * s;
            for (int k = 0; k < tapCount_; ++k) {
                const int d = std::min(tapSamples_[k], len);
                // With length 12000 and pos 100, a delay of 4800 reads slot 7300. The longest
                // delay reads slot pos itself, so the new sample may be stored there only after
                // the taps are summed.
                acc += ring[(pos + len - d) % len] * tapGain_[k];
            }
            const float v = outputGain_ * acc;
            y[i] = v >= 32767.0f    ? int16_t{32767}
                   : v <= -32768.0f ? int16_t{-32768}
                                    : static_cast<int16_t>(v);
            ring[pos] = s;
            pos = (pos + 1) % len;
        }
        writePos_[c] = pos;
    }
    return 0;
}

}  // namespace VAV
