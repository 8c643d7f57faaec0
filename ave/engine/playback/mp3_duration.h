// The length of an MPEG audio (".mp3") stream counted from its frame headers, for files whose
// first frame declares no frame count (no Xing/Info tag) or declares one the file does not
// hold (cut short, or files joined). FFmpeg then only estimates the duration from the first
// frame's bit rate and the file's size, tags included.
#pragma once

#include <atomic>
#include <cstdint>

namespace VAV {

struct Mp3Length {
    int64_t ms = 0;          // what the audio frames play, summed frame by frame
    int64_t frames = 0;      // audio frames: a Xing/Info/VBRI frame at the start is not one
    int32_t sampleRate = 0;  // of the first audio frame
    int64_t firstFrame = 0;  // offset of the first frame (the Info frame, if there is one)
    bool infoFrame = false;  // the stream starts with a Xing/Info/VBRI frame
    bool estimated = false;  // the walk stopped at its bound; the rest is estimated by size
};

// Walks the layer III frames from the start (after an ID3v2 tag) to the end of the audio
// (before an ID3v1 or APE tag), passing over tags and damaged bytes between frames. A frame
// counts when the next one, a tag or the end of the audio follows it; a last frame cut short
// counts too (it decodes from the bytes there are, as the bit reservoir lets it). Reads at most a bounded
// part of a large file and estimates the rest. Reads the regular file open at `fd` (not closed
// here). 0 with the length, or -1 when the file cannot be read, holds no frame or `stop` was set.
int MeasureMp3Length(int fd, Mp3Length* out, const std::atomic<bool>* stop = nullptr);

}  // namespace VAV
