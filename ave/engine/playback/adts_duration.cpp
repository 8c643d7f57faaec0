// Steps from header to header: only the 7 header bytes of each frame are looked at, the payload
// is skipped.
#include "ave/engine/playback/adts_duration.h"

#include "ave/engine/playback/file_window.h"
#include "ave/engine/playback/frame_headers.h"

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
    double seconds = 0;
    int64_t audioBytes = 0;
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
            if (out->frames == 0) out->sampleRate = header.sampleRate;
            seconds += static_cast<double>(header.samples) / header.sampleRate;
            audioBytes += frameBytes;
            ++out->frames;
        }
        offset += frameBytes;
    }
    out->estimated = file.Exhausted();
    if (file.Failed() || out->frames == 0) {
        *out = AdtsLength();
        return -1;
    }
    if (out->estimated && audioBytes > 0)
        seconds += seconds * static_cast<double>(end - offset) / static_cast<double>(audioBytes);
    out->ms = static_cast<int64_t>(seconds * 1000.0);
    return 0;
}

}  // namespace VAV
