// The stream formats the device can work with: a rate the PCM converter takes and 1 to 16
// channels, of which the first two carry the audio (a wider microphone gives its first two, a
// wider speaker plays the message on its first two). A platform that grants anything else gets
// its start refused, never a recording or playback of silence.
#pragma once

#include <cstdint>

namespace VAV {

constexpr int kDeviceMinRate = 2000;
constexpr int kDeviceMaxRate = 192000;
constexpr int kDeviceMaxChannels = 16;

constexpr bool UsableDeviceFormat(int rate, int channels)
{
    return rate >= kDeviceMinRate && rate <= kDeviceMaxRate && channels >= 1 &&
           channels <= kDeviceMaxChannels;
}

// The first two channels of `frames` interleaved frames of `channels` (more than two).
inline void FirstTwoChannels(const int16_t* in, int frames, int channels, int16_t* out)
{
    for (int f = 0; f < frames; ++f) {
        out[2 * f] = in[f * channels];
        out[2 * f + 1] = in[f * channels + 1];
    }
}

}  // namespace VAV
