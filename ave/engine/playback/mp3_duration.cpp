#include "ave/engine/playback/mp3_duration.h"

#include <cstring>

#include "ave/engine/playback/file_window.h"
#include "ave/engine/playback/frame_headers.h"
#include "ave/engine/playback/frame_walk_total.h"

namespace VAV {

namespace {

constexpr int64_t kId3v1Bytes = 128;
constexpr int64_t kApeFooterBytes = 32;

uint32_t Le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Where the audio ends: before an ID3v1 tag and an APEv2 tag at the end of the file.
int64_t AudioEnd(CFileWindow& file)
{
    int64_t end = file.Size();
    const uint8_t* p = end >= kId3v1Bytes ? file.At(end - kId3v1Bytes, 3) : nullptr;
    if (p != nullptr && std::memcmp(p, "TAG", 3) == 0) end -= kId3v1Bytes;
    p = end >= kApeFooterBytes ? file.At(end - kApeFooterBytes, kApeFooterBytes) : nullptr;
    if (p != nullptr && std::memcmp(p, "APETAGEX", 8) == 0) {
        // The size counts the items and the footer; a header, when flagged, comes before them.
        int64_t size = Le32(p + 12);
        if ((Le32(p + 20) & 0x80000000u) != 0) size += kApeFooterBytes;
        if (size > 0 && size <= end) end -= size;
    }
    return end;
}

bool IsLayer3(const MpegAudioHeader& h)
{
    return h.layer == 3;
}

// A frame whose header opens with the Xing, Info or VBRI tag instead of audio.
bool IsInfoFrame(CFileWindow& file, int64_t offset, const MpegAudioHeader& h)
{
    const uint8_t* p = file.At(offset, 4 + 2 + 32 + 4);
    if (p == nullptr) return false;
    const bool crc = (p[1] & 1) == 0;
    const bool mono = h.channels == 1;
    const int sideInfo = h.version == 1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const uint8_t* tag = p + 4 + (crc ? 2 : 0) + sideInfo;
    if (std::memcmp(tag, "Xing", 4) == 0 || std::memcmp(tag, "Info", 4) == 0) return true;
    return std::memcmp(p + 4 + 32, "VBRI", 4) == 0;
}

}  // namespace

int MeasureMp3Length(int fd, Mp3Length* out, const std::atomic<bool>* stop)
{
    if (out == nullptr) return -1;
    *out = Mp3Length();
    CFileWindow file;
    if (file.Use(fd) != 0) return -1;
    file.SetStopFlag(stop);
    const int64_t end = AudioEnd(file);
    int64_t offset = file.SkipId3v2(0);
    FrameWalkTotal total;
    bool first = true;
    // The frame before ended here: a frame that goes on from it is no sync in damaged bytes.
    bool chained = false;
    // Bytes other than zeros since the frame before: FFmpeg's parser puts them in the next
    // frame's packet, which its decoder drops whole.
    bool junk = false;
    while (offset + kMpegAudioHeaderBytes <= end) {
        const uint8_t* p = file.At(offset, kMpegAudioHeaderBytes);
        if (p == nullptr) break;
        MpegAudioHeader h;
        bool frame = ParseMpegAudioHeader(p, kMpegAudioHeaderBytes, &h) == 0 && IsLayer3(h);
        const int64_t next = offset + h.frameBytes;
        if (frame && next < end && !chained) {
            // A sync in damaged bytes is rarely followed by another frame or a tag.
            const uint8_t* q = file.At(next, kMpegAudioHeaderBytes);
            MpegAudioHeader following;
            frame =
                q != nullptr &&
                ((ParseMpegAudioHeader(q, kMpegAudioHeaderBytes, &following) == 0 && IsLayer3(following)) ||
                 std::memcmp(q, "ID3", 3) == 0);
        }
        if (!frame) {
            const int64_t behindTag = file.SkipId3v2(offset);
            const int64_t resync = behindTag != offset ? behindTag : file.FindSync(offset + 1, end, 0xE0);
            if (resync < 0) break;
            for (int64_t at = offset; !first && !junk && at < resync; ++at) {
                const uint8_t* b = file.At(at, 1);
                junk = b == nullptr || *b != 0;
            }
            offset = resync;
            chained = false;
            continue;
        }
        if (first) out->firstFrame = offset;
        if (first && IsInfoFrame(file, offset, h)) {
            out->infoFrame = true;
        } else if (!junk) {
            total.Add(h.sampleRate, h.samples, h.frameBytes);
        }
        first = false;
        junk = false;
        chained = true;
        // A frame cut short by the end of the file is decoded from what there is.
        if (next > end) break;
        offset = next;
    }
    if (file.Failed() || total.Frames() == 0) {
        *out = Mp3Length();
        return -1;
    }
    out->frames = total.Frames();
    out->sampleRate = total.FirstRate();
    out->estimated = file.Exhausted();
    out->ms = total.Ms(out->estimated, end - offset);
    return 0;
}

}  // namespace VAV
