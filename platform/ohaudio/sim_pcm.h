// PCM clips for the simulated device: WAV input, format conversion and WAV output.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ohsim {

using Samples = std::vector<int16_t>;

// Interleaved 16-bit audio with a cache of its conversions to other formats.
class PcmClip {
public:
    PcmClip(Samples samples, int rate, int channels);

    int rate() const { return rate_; }
    int channels() const { return channels_; }
    // The clip at the given format; computed once per format and shared.
    std::shared_ptr<const Samples> At(int rate, int channels) const;

private:
    std::shared_ptr<const Samples> original_;
    int rate_;
    int channels_;
    mutable std::mutex mutex_;
    mutable std::map<std::pair<int, int>, std::shared_ptr<const Samples>> cache_;
};

// Reads a RIFF WAV of 8/16/24/32-bit integer or 32-bit float PCM; null on anything else.
// Null when the file cannot be used; `why` (optional) then says why.
std::shared_ptr<PcmClip> LoadWav(const std::string& path, std::string* why = nullptr);

// Mixes to mono, spreads mono to all channels, or maps channel c to source channel c mod n.
Samples ConvertChannels(const Samples& in, int inChannels, int outChannels);
// Band-limited (windowed sinc) rate conversion of interleaved audio.
Samples ConvertRate(const Samples& in, int channels, int inRate, int outRate);

// A 16-bit WAV whose header is kept valid after every append.
class WavWriter {
public:
    ~WavWriter();
    // Starts the file again (truncating it). Both false when the file cannot be written, with
    // errno saying why.
    bool Open(const std::string& path, int rate, int channels);
    bool Append(const void* data, size_t bytes);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }
    int rate() const { return rate_; }
    int channels() const { return channels_; }

private:
    std::FILE* file_ = nullptr;
    int rate_ = 0;
    int channels_ = 0;
    uint64_t dataBytes_ = 0;
};

}  // namespace ohsim
