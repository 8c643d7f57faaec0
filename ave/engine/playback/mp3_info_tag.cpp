/*
 * Finds the first layer III header behind a leading ID3v2 tag and decodes the Xing or Info tag in
 * that frame. Ten bytes at offset 0 give the ID3v2 size; one read of up to 4 KiB from the tag's
 * end then supplies all that is parsed. The first acceptable header decides: if its frame has no
 * such tag, the search ends there.
 */
#include "ave/engine/playback/mp3_info_tag.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VAV {

namespace {

// Up to `n` bytes at `offset`; how many were read.
size_t ReadAt(int fd, uint8_t* to, size_t n, int64_t offset)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t r =
            pread(fd, to + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR) continue;
        // The end of the file and a read error both end the loop, so callers see only a short
        // count.
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    return done;
}

uint32_t Be32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

int ReadMp3InfoTag(int fd, Mp3InfoTag* out)
{
    if (fd < 0 || out == nullptr) return -1;
    *out = Mp3InfoTag();
    uint8_t head[10] = {};
    int64_t start = 0;
    if (ReadAt(fd, head, sizeof(head), 0) == sizeof(head) && std::memcmp(head, "ID3", 3) == 0) {
        // Syncsafe size, and a footer when flagged.
        start =
            10 + ((head[6] & 0x7f) << 21 | (head[7] & 0x7f) << 14 | (head[8] & 0x7f) << 7 | (head[9] & 0x7f));
        if ((head[5] & 0x10) != 0) start += 10;
    }
    // The first frame begins at the tag's end or shortly after (a few stray bytes at most).
    uint8_t buf[4096] = {};
    const size_t n = ReadAt(fd, buf, sizeof(buf), start);
    static const int kRates[3] = {44100, 48000, 32000};
    for (size_t i = 0; i + 4 <= n && i < 1024; ++i) {
        if (buf[i] != 0xff || (buf[i + 1] & 0xe0) != 0xe0) continue;
        const int version = (buf[i + 1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
        const int layer = (buf[i + 1] >> 1) & 3;    // 1 layer III
        const int rateIndex = (buf[i + 2] >> 2) & 3;
        // Bit rate index 0 is let through, since no frame length is computed here.
        if (version == 1 || layer != 1 || rateIndex == 3 || (buf[i + 2] >> 4) == 15) continue;
        const bool mpeg1 = version == 3;
        const bool mono = (buf[i + 3] >> 6) == 3;
        const bool crc = (buf[i + 1] & 1) == 0;
        const size_t sideInfo = mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17);
        // The tag sits where the side information would end: 36 bytes into an MPEG-1 stereo frame
        // without CRC.
        size_t at = i + 4 + (crc ? 2 : 0) + sideInfo;
        // Eight bytes are the tag's name and its flags, both read below.
        if (at + 8 > n) return -1;
        if (std::memcmp(buf + at, "Xing", 4) != 0 && std::memcmp(buf + at, "Info", 4) != 0) return -1;
        out->samplesPerFrame = mpeg1 ? 1152 : 576;
        out->sampleRate = kRates[rateIndex] >> (mpeg1 ? 0 : (version == 2 ? 1 : 2));
        const uint32_t flags = Be32(buf + at + 4);
        at += 8;
        if ((flags & 1) != 0 && at + 4 <= n) out->frames = Be32(buf + at);
        // Each flag announces an optional field, in this order: frame count, byte count, a
        // 100-byte seek table, quality. Absent fields take no room, so the extension's place
        // depends on the flags; with all four set it begins 112 bytes after them.
        at += (flags & 1) != 0 ? 4 : 0;
        at += (flags & 2) != 0 ? 4 : 0;
        at += (flags & 4) != 0 ? 100 : 0;
        at += (flags & 8) != 0 ? 4 : 0;
        // The LAME extension: a 9-byte encoder name, then at byte 21 twelve bits each of delay
        // and padding.
        if (at + 24 <= n) {
            const uint8_t* ext = buf + at;
            // Bytes 0x24, 0x04, 0x50 give a delay of 576 and a padding of 0x450 = 1104.
            out->delay = ext[21] << 4 | ext[22] >> 4;
            out->padding = (ext[22] & 0x0f) << 8 | ext[23];
            out->gapless = std::memcmp(ext, "LAME", 4) == 0 || std::memcmp(ext, "Lavc", 4) == 0 ||
                           std::memcmp(ext, "Lavf", 4) == 0 || std::memcmp(ext, "L3.9", 4) == 0;
            // Without a known encoder name these bytes may be ordinary frame data, so the numbers
            // are dropped; the frame count and rate still stand.
            if (!out->gapless) out->delay = out->padding = 0;
        }
        return 0;
    }
    return -1;
}

}  // namespace VAV
