/*
 * Cuts sample runs of varying length into equal frames through one flat buffer: Reset picks the
 * size, Push appends, Pop takes from the front.
 */
#include "ave/engine/device/capture_reframer.h"

#include <cstring>

namespace VAV {

void CaptureReframer::Reset(int frameSamples)
{
    fill_ = 0;
    frame_ = frameSamples > 0 && frameSamples <= kCapacity / 2 ? frameSamples : 0;
}

bool CaptureReframer::Push(const int16_t* pcm, int samples)
{
    if (pcm == nullptr || samples < 0 || samples > kCapacity - fill_) return false;
    std::memcpy(queue_ + fill_, pcm, sizeof(int16_t) * static_cast<size_t>(samples));
    fill_ += samples;
    return true;
}

bool CaptureReframer::Pop(int16_t* out)
{
    // With no valid frame size nothing ever pops, so a loop draining the queue ends.
    if (frame_ == 0 || fill_ < frame_) return false;
    std::memcpy(out, queue_, sizeof(int16_t) * static_cast<size_t>(frame_));
    fill_ -= frame_;
    std::memmove(queue_, queue_ + frame_, sizeof(int16_t) * static_cast<size_t>(fill_));
    return true;
}

}  // namespace VAV
