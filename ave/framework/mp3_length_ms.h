// An MP3 file's length in whole milliseconds, one rounding for the recorder's total and the
// player's and decoder's.
#pragma once

#include <cstdint>

namespace VAV {

// An MP3 file says to the sample where its audio ends (its gapless tag), and its readers,
// FFmpeg among them, give that to the nearest millisecond: 2028 samples at 44100 Hz are 46 ms,
// 6570 are 149 ms.
inline int64_t Mp3LengthMs(int64_t samples, int64_t sampleRate)
{
    return sampleRate > 0 ? (samples * 1000 + sampleRate / 2) / sampleRate : 0;
}

}  // namespace VAV
