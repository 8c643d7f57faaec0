/*
 * Turns PCM of varying rate and size into fixed speaker blocks through one sample queue. Push
 * appends at the tail, either by plain copy or through the resampler, and Pop takes whole blocks
 * from the front. Both move the same fill count without a lock, so their calls must not overlap.
 * Reset has to come first with a usable format: until then the block size is zero, Push takes
 * nothing and Pop returns false. EndFrames only predicts, working on a copy of the resampler.
 */
#include "ave/engine/device/render_reframer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "ave/engine/device/device_format.h"

namespace VAV {

namespace {
// 10 ms at the highest rate either side of the converter.
constexpr int kMaxBlockFrames = kDeviceMaxRate / 100;
}  // namespace

void RenderReframer::Reset(int rate, int channels)
{
    PcmResampler::Reset(&resampler_);
    fill_ = 0;
    const bool usable = UsableDeviceFormat(rate, channels);
    rate_ = usable ? rate : 0;
    channels_ = usable ? channels : 0;
    layoutChannels_ = std::min(channels_, 2);
    blockFrames_ = usable ? rate / 100 : 0;
}

int RenderReframer::Push(const int16_t* pcm, int frames, int inRate, int inChannels)
{
    if (blockFrames_ == 0 || pcm == nullptr || frames <= 0) return 0;
    if (inChannels < 1 || inChannels > 2) return -1;
    const int room = (kQueueSamples - fill_) / layoutChannels_;  // frames
    if (room <= 0) return 0;
    int16_t* tail = queue_ + fill_;
    // Input already in the queue's layout skips the converter, so its memory stays as it was; with
    // little room only the first frames are taken.
    if (inRate == rate_ && inChannels == layoutChannels_) {
        const int n = std::min(frames, room);
        std::memcpy(tail, pcm, sizeof(int16_t) * static_cast<size_t>(n * inChannels));
        fill_ += n * layoutChannels_;
        return n;
    }
    // Halves the input until its converted size fits. With room for 300 frames, 960 going from
    // 48000 to 24000 Hz would give about 480, so 480 are tried, giving about 240. The caller must
    // push the rest again, going by the returned count.
    int n = frames;
    for (;;) {
        const int64_t out = PcmResampler::OutputFrames(&resampler_, n, inRate, rate_);
        if (out < 0) return -1;
        if (out <= room) break;
        if (n == 1) return 0;
        n /= 2;
    }
    // Goes in as the space left in bytes and comes back as the bytes written.
    int outBytes = room * layoutChannels_ * 2;
    if (PcmResampler::Process(&resampler_, pcm, n * inChannels * 2, inRate, inChannels, tail, &outBytes,
                              rate_, layoutChannels_) != 0) {
        return -1;
    }
    fill_ += outBytes / 2;
    return n;
}

int64_t RenderReframer::EndFrames(const int16_t* pcm, int frames, int realFrames, int inRate,
                                  int inChannels) const
{
    const int64_t held = HeldFrames();
    if (blockFrames_ == 0 || inRate <= 0 || inChannels < 1 || inChannels > 2) return held;
    if (inRate == rate_) return held + realFrames;  // sample for sample
    // Rounded up so a partial frame counts: 480 frames at 48000 Hz are 220.5 at 22050 Hz, taken as
    // 221.
    const int64_t converted = held + (static_cast<int64_t>(realFrames) * rate_ + inRate - 1) / inRate;
    // A copy of the converter is run over the input and 30 ms of silence after it (its memory
    // rings out within 10 ms), 10 ms at a time.
    static const int16_t kSilence[kMaxBlockFrames * 2] = {};
    int16_t out[(kMaxBlockFrames + 1) * 2];
    PcmResampler copy = resampler_;
    const int step = inRate / 100;
    const int total = frames + 3 * step;
    int64_t at = held;
    int64_t end = converted;
    for (int done = 0; done < total;) {
        // A step stops where the input ends, so no call reads past pcm.
        const int n = std::min(step, done < frames ? frames - done : total - done);
        const int16_t* in =
            done < frames && pcm != nullptr ? pcm + static_cast<std::ptrdiff_t>(done) * inChannels : kSilence;
        int outBytes = static_cast<int>(sizeof(out));
        if (PcmResampler::Process(&copy, in, n * inChannels * 2, inRate, inChannels, out, &outBytes, rate_,
                                  layoutChannels_) != 0) {
            return std::max(end, converted + blockFrames_);  // a block more, where it cannot tell
        }
        const int outFrames = outBytes / 2 / layoutChannels_;
        for (int f = outFrames - 1; f >= 0; --f) {
            if (out[f * layoutChannels_] != 0 || out[f * layoutChannels_ + layoutChannels_ - 1] != 0) {
                // Starting from the converted end, this can only move later, so a message ending
                // in zero samples is not cut short.
                end = std::max(end, at + f + 1);
                break;
            }
        }
        at += outFrames;
        done += n;
    }
    return end;
}

bool RenderReframer::Pop(uint8_t* out)
{
    const int blockSamples = blockFrames_ * layoutChannels_;
    if (blockFrames_ == 0 || out == nullptr || fill_ < blockSamples) return false;
    if (channels_ == layoutChannels_) {
        std::memcpy(out, queue_, sizeof(int16_t) * static_cast<size_t>(blockSamples));
    } else {
        int16_t* wide = reinterpret_cast<int16_t*>(out);
        std::memset(wide, 0, static_cast<size_t>(BlockBytes()));
        for (int f = 0; f < blockFrames_; ++f) {
            wide[f * channels_] = queue_[2 * f];
            wide[f * channels_ + 1] = queue_[2 * f + 1];
        }
    }
    fill_ -= blockSamples;
    // The remainder moves to the front, because Pop copies from the queue's start.
    std::memmove(queue_, queue_ + blockSamples, sizeof(int16_t) * static_cast<size_t>(fill_));
    return true;
}

}  // namespace VAV
