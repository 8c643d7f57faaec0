// 16-bit PCM WAV files for fixtures and inspection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qeptest {

struct Wav {
    int rate = 0;
    int channels = 0;
    std::vector<int16_t> samples;  // interleaved
};

bool WriteWav(const std::string& path, const std::vector<int16_t>& interleaved, int rate, int channels);
// Reads a canonical or chunked PCM16 WAV; false on anything else.
bool ReadWav(const std::string& path, Wav& out);

// A fresh directory under the system temp dir, removed with its files on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Root of the source tree (for fixtures under tests/data).
std::string SourceDir();

}  // namespace qeptest
