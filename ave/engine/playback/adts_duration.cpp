// Steps from header to header: only the 7 header bytes of each frame are looked at, the payload
// is skipped.
#include "ave/engine/playback/adts_duration.h"

#include "ave/engine/playback/file_window.h"
#include "ave/engine/playback/frame_headers.h"
#include "ave/engine/playback/frame_walk_total.h"

namespace VAV {

int MeasureAdtsLength(const char* path, AdtsLength* out, const std::atomic<bool>* stop)
{
    if (path == nullptr || out == nullptr) return -1;
    *out = AdtsLength();
    CFileWindow file;
    if (file.Open(path) != 0) return -1;
    file.SetStopFlag(stop);
    const int64_t end = file.Size();
    const int64_t start = file.SkipId3v2(0);
    int64_t offset = start;
    FrameWalkTotal total;
    while (offset + kAdtsHeaderBytes <= end) {
        const uint8_t* h = file.At(offset, kAdtsHeaderBytes);
        if (h == nullptr) break;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) {
            // A tag between frames is passed over; anything else up to the next sync.
            const int64_t behindTag = file.SkipId3v2(offset);
            const int64_t resync = behindTag != offset ? behindTag : file.FindSync(offset + 1, end, 0xF0);
            if (resync < 0) break;
            offset = resync;
            continue;
        }
        const int frameBytes = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
        // FFmpeg's reader ends there; a frame cut short by the end of the file does not play.
        if (frameBytes < kAdtsHeaderBytes || offset + frameBytes > end) break;
        AdtsHeader header;
        if (ParseAdtsHeader(h, kAdtsHeaderBytes, &header) == 0) {
            total.Add(header.sampleRate, header.samples, frameBytes);
        }
        offset += frameBytes;
    }
    if (file.Failed() || total.Frames() == 0) {
        *out = AdtsLength();
        return -1;
    }
    out->frames = total.Frames();
    out->sampleRate = total.FirstRate();
    out->estimated = file.Exhausted();
    out->ms = total.Ms(out->estimated, end - offset);
    return 0;
}

}  // namespace VAV
