// The length of an ADTS (".aac") stream, counted from its frame headers. FFmpeg only estimates
// an ADTS file's duration from the bit rate of its first frames, which is off by seconds for a
// long or variable-rate file; the headers (7 bytes a frame) give the exact count.
#pragma once

#include <atomic>
#include <cstdint>

namespace VAV {

struct AdtsLength {
    int64_t ms = 0;  // what the frames play, summed frame by frame (the rate may change)
    int64_t frames = 0;
    int32_t sampleRate = 0;  // of the first frame
    bool estimated = false;  // the walk stopped at its bound; the rest is estimated by size
};

// Walks the frames from the start of the file (after an ID3v2 tag) to its end as FFmpeg's
// reader does: damaged bytes between frames are skipped to the next frame sync. Reads at most
// a bounded part of a large file and estimates the rest from the bytes per millisecond so far.
// 0 with the length, or -1 when the file does not open, holds no ADTS frame or `stop` was set.
int MeasureAdtsLength(const char* path, AdtsLength* out, const std::atomic<bool>* stop = nullptr);

}  // namespace VAV
