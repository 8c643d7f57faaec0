// The gapless information an MP3 encoder leaves in its first frame (the Xing/Info frame and the
// LAME extension after it): the frame count and the encoder's delay and padding, in samples.
// FFmpeg's duration of such a file counts every frame; the audio that plays is that less the
// delay and padding.
#pragma once

#include <cstdint>

namespace VAV {

struct Mp3InfoTag {
    int64_t frames = 0;  // audio frames after the Info frame; 0 when the tag does not say
    int32_t samplesPerFrame = 0;
    int32_t sampleRate = 0;
    int32_t delay = 0;  // encoder delay, samples per channel (0 without a LAME extension)
    int32_t padding = 0;
    bool gapless = false;  // the LAME extension was there
};

// Reads the first frame after an ID3v2 tag of the file open at `fd` (at offsets: its position
// and ownership stay the caller's). 0 with the tag, -1 when the file cannot be read or its first
// frame has no Xing/Info tag.
int ReadMp3InfoTag(int fd, Mp3InfoTag* out);

}  // namespace VAV
