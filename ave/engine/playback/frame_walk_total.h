// The total of a walk over a file's frames, header by header: the frames counted, the rate of
// the first, and what they play summed frame by frame (the rate may change inside a file). A
// walk that stopped at its bound estimates the rest from the bytes per second it counted.
#pragma once

#include <cstdint>

namespace VAV {

class FrameWalkTotal {
public:
    void Add(int32_t sampleRate, int32_t samples, int64_t frameBytes)
    {
        if (frames_ == 0) firstRate_ = sampleRate;
        seconds_ += static_cast<double>(samples) / sampleRate;
        audioBytes_ += frameBytes;
        ++frames_;
    }
    int64_t Frames() const { return frames_; }
    int32_t FirstRate() const { return firstRate_; }
    // What the frames play in ms; with `estimated`, `bytesLeft` unread bytes are added at the
    // bytes per second of the frames counted.
    int64_t Ms(bool estimated, int64_t bytesLeft) const
    {
        double seconds = seconds_;
        if (estimated && audioBytes_ > 0)
            seconds += seconds_ * static_cast<double>(bytesLeft) / static_cast<double>(audioBytes_);
        return static_cast<int64_t>(seconds * 1000.0);
    }

private:
    int64_t frames_ = 0;
    int32_t firstRate_ = 0;
    double seconds_ = 0;
    int64_t audioBytes_ = 0;
};

}  // namespace VAV
