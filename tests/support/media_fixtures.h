// Coded-audio fixtures made at test set-up by other encoders (the ffmpeg command: its own AAC
// encoder, libmp3lame, libopus), and raw packet reading, so decoders are checked on files the
// project did not write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qeptest {

// Runs `ffmpeg -nostdin -v error -y <args>`; true when it exits with 0.
bool RunFfmpeg(const std::string& args);

// Writes `pcm` (interleaved) to a WAV beside `out` and encodes it with
// `ffmpeg -i that.wav <encodeArgs> out`. True when the file exists afterwards.
bool EncodeWithFfmpeg(const std::vector<int16_t>& pcm, int rate, int channels, const std::string& encodeArgs,
                      const std::string& out);

// A copy of `from` cut to `bytes` (fewer when the file is shorter).
bool TruncateCopy(const std::string& from, const std::string& to, size_t bytes);
// A copy of `from` whose bytes in [begin, end) are overwritten with seeded noise.
bool CorruptCopy(const std::string& from, const std::string& to, size_t begin, size_t end, uint32_t seed = 1);
bool WriteText(const std::string& path, const std::string& text);

struct RawPackets {
    bool ok = false;
    std::vector<uint8_t> extradata;
    std::vector<std::vector<uint8_t>> packets;
    int rate = 0;
    int channels = 0;
};
// The best audio stream's packets, as libavformat reads them (no bitstream filter).
RawPackets ReadPackets(const std::string& path);

}  // namespace qeptest
