// Coded-audio fixtures made at test set-up by other encoders (the ffmpeg command: its own AAC
// encoder, libmp3lame, libopus), and raw packet reading, so decoders are checked on files the
// project did not write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/media.h"

namespace qeptest {

// Runs `ffmpeg -nostdin -v error -y <args>`; true when it exits with 0.
bool RunFfmpeg(const std::string& args);

// Writes `pcm` (interleaved) to a WAV beside `out` and encodes it with
// `ffmpeg -i that.wav <encodeArgs> out`. True when the file exists afterwards.
bool EncodeWithFfmpeg(const std::vector<int16_t>& pcm, int rate, int channels, const std::string& encodeArgs,
                      const std::string& out);

// Other encoders' command-line tools (fdkaac, lame, sox): writes `pcm` (interleaved) to a WAV
// beside `out` and runs `command` with "{in}" replaced by that WAV and "{out}" by `out`. True
// when the command exits with 0 and the file exists afterwards.
bool EncodeWithCommand(const std::vector<int16_t>& pcm, int rate, int channels, const std::string& command,
                       const std::string& out);

// Many encodes in one ffmpeg command (a process start costs more than a short encode).
struct EncodeJob {
    std::vector<int16_t> pcm;  // interleaved
    int rate = 0;
    int channels = 0;
    std::string encodeArgs;
    std::string out;
};
// True when every output exists afterwards.
bool EncodeWithFfmpeg(const std::vector<EncodeJob>& jobs);

// FFmpeg's own decode of `path`, made by the ffmpeg command: 16-bit PCM at the stream's rate and
// channel count, or converted by FFmpeg to `rate` / `channels` when they are not 0. `ok` false
// when the command fails. `inputFormat` ("aac", as `ffmpeg -f aac`) is read without FFmpeg's
// probe, which a file of one or two ADTS frames does not pass.
DecodedAudio DecodeWithFfmpeg(const std::string& path, int rate = 0, int channels = 0,
                              const std::string& inputFormat = "");
// The same for many files, in one ffmpeg command (a file FFmpeg cannot open has `ok` false).
std::vector<DecodedAudio> DecodeWithFfmpeg(const std::vector<std::string>& paths, int rate = 0,
                                           int channels = 0);

// A copy of `from` cut to `bytes` (fewer when the file is shorter).
bool TruncateCopy(const std::string& from, const std::string& to, size_t bytes);
// A copy of `from` whose bytes in [begin, end) are overwritten with seeded noise.
bool CorruptCopy(const std::string& from, const std::string& to, size_t begin, size_t end, uint32_t seed = 1);
// A copy of an MP3 file whose Xing/Info tag counts `frames` audio frames and `bytes` bytes
// (-1: as it says). False without a tag.
bool SetMp3InfoCounts(const std::string& from, const std::string& to, int64_t frames, int64_t bytes);
bool WriteText(const std::string& path, const std::string& text);
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Where the first MP4 box on `path` ("moov/trak/mdia/mdhd") lies in `file`: its offset (the
// size field) and size in bytes; size 0 when there is none. An "stsd" box's entries are looked
// into behind its count, an "mp4a" sample entry's boxes behind its fields.
struct Mp4Box {
    size_t offset = 0;
    size_t size = 0;
};
Mp4Box FindMp4Box(const std::vector<uint8_t>& file, const std::string& path);
uint32_t ReadBe32(const std::vector<uint8_t>& bytes, size_t at);
void WriteBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);

// The frames of an ADTS stream as its headers chain them from the first (an undamaged file):
// offset and length of each.
struct AdtsFrameSpan {
    size_t offset = 0;
    size_t bytes = 0;
};
std::vector<AdtsFrameSpan> AdtsFrames(const std::vector<uint8_t>& file);
// Sets the length field of the ADTS header at `h`.
void SetAdtsLength(uint8_t* h, size_t length);
// A copy of an ADTS file whose frame `index` says it is `bytes` long (its length field
// changed, nothing else).
bool SetAdtsFrameLength(const std::string& from, const std::string& to, size_t index, uint32_t bytes);
// A copy of an ADTS file with `count` frame headers changed, one byte each: one frame in each of
// `count` equal parts of the stream (never the first or last two frames), the byte of its
// header and the new value drawn from `seed`. The indexes of the frames changed; empty on
// failure.
std::vector<size_t> DamageAdtsHeaders(const std::string& from, const std::string& to, size_t count,
                                      uint32_t seed);
// The frames of the ADTS file `adts` over and over, up to `bytes` in all, one in `stretchEvery`
// (the first among them) stretched to the largest length: behind its audio, `chained` puts
// 7-byte headers of its format, each length landing on the next and the last running one byte
// past the frame's end (a chain a reader looking for damaged lengths follows from every sync
// inside it), or with `closing` the last landing on the frame's end; else zeros.
std::vector<uint8_t> LargestAdtsFrames(const std::vector<uint8_t>& adts, size_t bytes, bool chained,
                                       size_t stretchEvery = 1, bool closing = false);

// The bytes padding puts behind a frame's audio: a zero byte then 0xFF, zeros then 0xFF, zeros
// then copies of the frame's 7-byte header, sync fragments (FF F1 FF FF), zeros then sync
// fragments; and (not padding) three stray bytes then 0xFF.
enum class AdtsPadding {
    kZeroThenFf,
    kZerosThenFf,
    kZerosThenHeaders,
    kSyncFragments,
    kZerosThenFragments,
    kStrayThenFf
};
// Each frame of the ADTS file `adts` (or with `firstOnly` the first frame only) with `shape`
// padding `extra` bytes long behind its audio, its length field counting them; the frames over
// and over up to `bytes` in all (0: once through).
std::vector<uint8_t> PaddedAdtsFrames(const std::vector<uint8_t>& adts, AdtsPadding shape, size_t extra,
                                      size_t bytes = 0, bool firstOnly = false);
// The first `before` frames of `adts`, then `bare` runs of 8,191 bytes (the largest frame's
// length) made of nothing but 7-byte headers of the stream's format, each length landing on the
// next and the last closing the run, then the frames from `before` on.
std::vector<uint8_t> BareAdtsHeaderChains(const std::vector<uint8_t>& adts, size_t before, size_t bare);

// `block`, a raw data block ending with its terminator and zero bits to the byte, with `payload`
// put before the terminator: as a data element aligned to the byte (`payload` stands in the
// block's bytes as it is, the terminator's byte behind it), or as fill elements, the last one
// holding `payload` and placed so that the block's last byte ends with the payload's last bits
// and the terminator (a payload of 0xFF: the block ends in 0xFF bytes). Empty when `block` does
// not end with a terminator.
enum class AacElement { kData, kFill };
std::vector<uint8_t> AacBlockWithElement(const std::vector<uint8_t>& block, AacElement kind,
                                         const std::vector<uint8_t>& payload);
// An ADTS stream made of the frames of `adts`, each frame's raw data block given to `change`
// with the frame's index (the same block as often as `bytes` asks frames, 0: once through), and
// what it returns behind the frame's header, the length field counting it. With `crcEvery`,
// every such frame (the second, fourth... for 2) declares a CRC field, and two bytes stand
// before its block.
std::vector<uint8_t> ChangedAdtsBlocks(
    const std::vector<uint8_t>& adts,
    const std::function<std::vector<uint8_t>(size_t, const std::vector<uint8_t>&)>& change, size_t bytes = 0,
    size_t crcEvery = 0);

// The raw data blocks of the ADTS file `adts`, in order, put `blocksAt(k)` (1 to 4) to the k-th
// frame of a new stream. With `crc`, each frame declares a CRC field: a frame of one block has
// it behind the header, a frame of several the blocks' positions before it and a CRC behind each
// block (values of no meaning: no decoder here checks them).
std::vector<uint8_t> AdtsBlocksPutTogether(const std::vector<uint8_t>& adts,
                                           const std::function<size_t(size_t)>& blocksAt, bool crc);

// An ADTS stream damaged in one of a few ways, where and how drawn from `seed` (never in the first
// or last three frames): a frame's length 40 bytes longer and the next one's 40 shorter; two or
// three bytes of one header changed; one byte of each of three headers in a row changed. Empty
// when the stream has too few frames.
enum class AdtsDamage { kLengthsShifted, kBytesChanged, kHeadersInARow };
std::vector<uint8_t> DamagedAdtsFrames(const std::vector<uint8_t>& adts, AdtsDamage kind, uint32_t seed);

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
