// The length of an ADTS (".aac") stream, counted from its frame headers. FFmpeg only estimates
// an ADTS file's duration from the bit rate of its first frames, which is off by seconds for a
// long or variable-rate file; the headers (7 bytes a frame) give the exact count.
#pragma once

#include <cstdint>

namespace VAV {

struct AdtsLength {
    int64_t samples = 0;  // per channel, at `sampleRate`
    int32_t sampleRate = 0;
    int64_t frames = 0;
};

// Walks the frames from the start of the file (after an ID3v2 tag) up to the first byte that
// is not a whole ADTS frame. 0 with the length, or -1 when the file does not open or does not
// start with an ADTS frame.
int MeasureAdtsLength(const char* path, AdtsLength* out);

}  // namespace VAV
