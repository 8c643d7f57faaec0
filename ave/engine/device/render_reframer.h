// Whole speaker blocks out of the render input. The play channel delivers 10 ms blocks at a rate
// a 10 ms block divides; converted to 11025 or 22050 Hz they hold 110.25 or 220.5 frames, so the
// converter gives a frame more than a speaker block (110 or 220 frames) now and then. The
// converted samples queue here and leave as whole blocks, so no sample is lost and the
// conversion always has room (an input then and again completes two blocks; the render queue's
// target level absorbs them). A speaker with more than two channels gets the message on its
// first two; the others play silence.
#pragma once

#include <cstdint>

#include "ave/framework/pcm/pcm_resampler.h"

namespace VAV {

class RenderReframer {
public:
    // Samples of the converted layout (one or two channels): room for the remainder of a block
    // and a converted 10 ms input at the highest rate.
    static constexpr int kQueueSamples = 8192;

    // Empties the queue and the converter, for blocks of rate / 100 frames of `channels`
    // (nothing leaves for a format the device cannot use, device_format.h).
    void Reset(int rate, int channels);
    // Converts interleaved input of `frames` frames at (inRate, inChannels) into the queue, as
    // far as it has room. Returns the input frames taken, or -1 when the converter refuses the
    // input's format (nothing queued).
    int Push(const int16_t* pcm, int frames, int inRate, int inChannels);
    // Writes the oldest whole block (BlockBytes()) to `out` in the speaker's layout; false when
    // none is queued.
    bool Pop(uint8_t* out);
    // Whether the blocks are set up for this speaker format.
    bool IsFor(int rate, int channels) const { return rate_ == rate && channels_ == channels && rate_ != 0; }
    bool HasBlock() const { return blockFrames_ > 0 && fill_ >= blockFrames_ * layoutChannels_; }
    // Frames waiting for the next block.
    int HeldFrames() const { return layoutChannels_ > 0 ? fill_ / layoutChannels_ : 0; }
    // Where the stream ends, in frames from the first one held now, when the `frames` input
    // frames at `pcm` (null: none) are its last and hold `realFrames` of it before silence: at
    // their converted end, or past it at the last sample the converter's memory still rings
    // into. Changes nothing.
    int64_t EndFrames(const int16_t* pcm, int frames, int realFrames, int inRate, int inChannels) const;
    int BlockBytes() const { return blockFrames_ * channels_ * 2; }

private:
    PcmResampler resampler_ = {};
    int rate_ = 0;
    int channels_ = 0;
    int layoutChannels_ = 0;  // what the converter writes: the speaker's channels, at most two
    int blockFrames_ = 0;
    int fill_ = 0;  // samples queued
    int16_t queue_[kQueueSamples] = {};
};

}  // namespace VAV
