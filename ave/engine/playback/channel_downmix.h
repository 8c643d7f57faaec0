// Decoded audio with more channels than a message plays (3.0, quad, 5.1, 7.1 AAC) mixed down to
// stereo with the standard coefficients (ITU-R BS.775): front left and right at full level,
// the centre and the surrounds at -3 dB, a back centre at -3 dB more to each side, the LFE left
// out. The mix is scaled so that a full-scale input cannot clip, as FFmpeg's downmix is; mixed on
// to mono, it gives the same weights as FFmpeg's 5.1-to-mono mix.
#pragma once

#include <cstdint>

namespace VAV {

enum class SpeakerPosition : uint8_t {
    kFrontLeft,
    kFrontRight,
    kFrontCentre,
    kSurroundLeft,  // side or back
    kSurroundRight,
    kBackCentre,
    kLfe,
};

// Interleaved `channels`-channel frames into interleaved stereo, in place (the stereo frames
// take the front of the buffer). `positions` has one entry per channel. 0, or -1 for fewer
// than 3 or more than 8 channels.
int DownmixToStereo(int16_t* pcm, int32_t frames, int32_t channels, const SpeakerPosition* positions);

}  // namespace VAV
