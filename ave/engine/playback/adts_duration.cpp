// Reads the file in windows and steps from header to header: only the 7 header bytes of each
// frame are looked at, the payload is skipped.
#include "ave/engine/playback/adts_duration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace VAV {

namespace {

constexpr int kHeaderBytes = 7;
constexpr size_t kWindowBytes = 64 * 1024;
constexpr int32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

// Reads up to `n` bytes at `offset`; the count read (short only at the end of the file), or -1.
ssize_t ReadAt(int fd, uint8_t* buffer, size_t n, int64_t offset)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t r = pread(fd, buffer + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(done);
}

// Where the audio starts: behind an ID3v2 tag, if the file has one.
int64_t SkipId3v2(int fd)
{
    uint8_t tag[10];
    if (ReadAt(fd, tag, sizeof(tag), 0) != static_cast<ssize_t>(sizeof(tag))) return 0;
    if (tag[0] != 'I' || tag[1] != 'D' || tag[2] != '3') return 0;
    if (((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80) != 0) return 0;  // sizes are 7-bit bytes
    const int64_t size = (int64_t{tag[6]} << 21) | (tag[7] << 14) | (tag[8] << 7) | tag[9];
    const bool footer = (tag[5] & 0x10) != 0;
    return 10 + size + (footer ? 10 : 0);
}

}  // namespace

int MeasureAdtsLength(const char* path, AdtsLength* out)
{
    if (path == nullptr || out == nullptr) return -1;
    *out = AdtsLength();
    // Only a regular file can be walked (and opened without waiting for a writer).
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    const int64_t fileBytes = st.st_size;
    std::vector<uint8_t> window(kWindowBytes);
    int64_t windowStart = 0;
    size_t windowBytes = 0;
    int64_t offset = SkipId3v2(fd);
    int rateIndex = -1;
    bool readError = false;
    for (;;) {
        if (offset < windowStart || offset + kHeaderBytes > windowStart + static_cast<int64_t>(windowBytes)) {
            const ssize_t got = ReadAt(fd, window.data(), window.size(), offset);
            if (got < 0) readError = true;
            if (got < kHeaderBytes) break;
            windowStart = offset;
            windowBytes = static_cast<size_t>(got);
        }
        const uint8_t* h = window.data() + (offset - windowStart);
        // Syncword 0xFFF and layer 0; the frame length counts the header.
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) break;
        const int index = (h[2] >> 2) & 0x0F;
        const int frameLength = ((h[3] & 0x03) << 11) | (h[4] << 3) | (h[5] >> 5);
        const int minLength = (h[1] & 0x01) != 0 ? kHeaderBytes : kHeaderBytes + 2;
        if (index >= 13 || frameLength < minLength) break;
        if (rateIndex < 0) rateIndex = index;
        // A frame cut short by the end of the file does not play.
        if (offset + frameLength > fileBytes) break;
        out->samples += 1024 * ((h[6] & 0x03) + 1);
        ++out->frames;
        offset += frameLength;
    }
    close(fd);
    if (readError || rateIndex < 0) {
        *out = AdtsLength();
        return -1;
    }
    out->sampleRate = kRates[rateIndex];
    return 0;
}

}  // namespace VAV
