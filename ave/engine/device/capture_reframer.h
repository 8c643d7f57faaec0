// Whole 10 ms frames out of converted capture audio. At 11025 or 22050 Hz the platform's
// frames hold 110 or 220 samples (9.98 ms); converted to 16000 Hz they give 159 or 160
// samples, and the speech processing takes whole 10 ms blocks only. Samples are queued here
// and leave as whole frames: a capture callback completes at most one, and about one in 440
// completes none (the frames still follow the capture clock's 10 ms stamps).
#pragma once

#include <cstdint>

namespace VAV {

class CaptureReframer {
public:
    static constexpr int kCapacity = 1280;  // samples: two frames of 32000 Hz stereo

    // Empties the queue; `frameSamples` (interleaved) is the size of the frames given out.
    void Reset(int frameSamples);
    // Queues `samples` interleaved samples; false (nothing queued) when they do not fit.
    bool Push(const int16_t* pcm, int samples);
    // Copies the oldest whole frame to `out` and returns true, or false when none is queued.
    bool Pop(int16_t* out);

private:
    int16_t queue_[kCapacity] = {};
    int fill_ = 0;
    int frame_ = 0;
};

}  // namespace VAV
