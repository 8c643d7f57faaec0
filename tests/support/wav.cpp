/*
 * Writes and reads 16-bit PCM WAV files, and gives tests a scratch directory and the source root.
 * Header fields are put together byte by byte in little-endian order, while samples are copied
 * straight from memory, which relies on a little-endian host. The reader loads the whole file,
 * then walks its chunks until it has a format followed by data.
 */
#include "tests/support/wav.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qeptest {
namespace {

void Put32(std::vector<uint8_t>& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}
void Put16(std::vector<uint8_t>& b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
uint32_t Get32(const uint8_t* p)
{
    // The top byte is widened to unsigned first, since shifting 0x80 or more by 24 would not fit a
    // signed int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

bool WriteWav(const std::string& path, const std::vector<int16_t>& interleaved, int rate, int channels)
{
    const uint32_t dataBytes = static_cast<uint32_t>(interleaved.size() * 2);
    std::vector<uint8_t> h;
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36. With 100 samples it is 236, in a file of 244 bytes.
    Put32(h, 36 + dataBytes);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    Put32(h, 16);
    Put16(h, 1);
    Put16(h, static_cast<uint16_t>(channels));
    Put32(h, static_cast<uint32_t>(rate));
    Put32(h, static_cast<uint32_t>(rate * channels * 2));
    Put16(h, static_cast<uint16_t>(channels * 2));
    Put16(h, 16);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    Put32(h, dataBytes);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(h.data(), 1, h.size(), f) == h.size();
    ok = ok && std::fwrite(interleaved.data(), 2, interleaved.size(), f) == interleaved.size();
    // fclose comes first so that the file is closed even after a failed write; its result counts
    // because buffered bytes may fail only then.
    return std::fclose(f) == 0 && ok;
}

bool ReadWav(const std::string& path, Wav& out)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        all.insert(all.end(), buf, buf + got);
    }
    std::fclose(f);
    if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) != 0 ||
        std::memcmp(all.data() + 8, "WAVE", 4) != 0) {
        return false;
    }
    bool haveFmt = false;
    size_t pos = 12;
    while (pos + 8 <= all.size()) {
        const uint8_t* c = all.data() + pos;
        uint32_t size = Get32(c + 4);
        if (std::memcmp(c, "fmt ", 4) == 0 && pos + 8 + 16 <= all.size()) {
            const uint16_t format = Get16(c + 8);
            out.channels = Get16(c + 10);
            out.rate = static_cast<int>(Get32(c + 12));
            const uint16_t bits = Get16(c + 22);
            // The rate and channel count are already stored in `out` here, so its contents mean
            // nothing when the result is false.
            if ((format != 1 && format != 0xFFFE) || bits != 16 || out.channels <= 0) {
                return false;
            }
            haveFmt = true;
        } else if (std::memcmp(c, "data", 4) == 0 && haveFmt) {
            // Streams written live may leave the size unset; take what is there.
            size_t bytes = std::min<size_t>(size, all.size() - pos - 8);
            // Halving drops an odd last byte, so the copy below stays within both buffers.
            out.samples.resize(bytes / 2);
            std::memcpy(out.samples.data(), c + 8, out.samples.size() * 2);
            return true;
        }
        // Chunks are padded to an even length: a body of 5 bytes advances by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
    }
    return false;
}

TempDir::TempDir()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "qeptest-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp fills in the X's in place, hence the writable, zero-terminated copy.
    const char* made = mkdtemp(buf.data());
    path_ = made != nullptr ? made : "/tmp";
}

TempDir::~TempDir()
{
    std::error_code ec;
    // "/tmp" is the fallback when no directory could be made; it is shared and must not be
    // deleted. The error_code overload keeps removal failures from throwing out of a destructor.
    if (path_ != "/tmp") {
        std::filesystem::remove_all(path_, ec);
    }
}

std::string SourceDir()
{
    return QEP_SOURCE_DIR;
}

}  // namespace qeptest
