/*
 * Builds coded audio for tests and alters it in controlled ways. PCM goes through a temporary WAV
 * into ffmpeg or another encoder command, and ffmpeg's raw output serves as the decoded
 * counterpart. The other functions edit bytes: MP3 info counts, MP4 box lookup, and above all ADTS
 * streams. AdtsFrames first splits such a stream into spans, then the builders copy, stretch, pad,
 * merge or damage those frames and rewrite the length fields through shared bit arithmetic. Random
 * changes come from a seeded generator, so a seed gives the same result again.
 */
#include "tests/support/media_fixtures.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "tests/support/wav.h"

namespace qeptest {

bool RunFfmpeg(const std::string& args)
{
    // Input is closed off in two ways so that ffmpeg cannot wait for a key, and -y overwrites an
    // existing output without asking.
    const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -y " + args + " </dev/null";
    return std::system(cmd.c_str()) == 0;
}

bool EncodeWithFfmpeg(const std::vector<int16_t>& pcm, int rate, int channels, const std::string& encodeArgs,
                      const std::string& out)
{
    const std::string wav = out + ".src.wav";
    if (!WriteWav(wav, pcm, rate, channels)) return false;
    const bool ok = RunFfmpeg("-i '" + wav + "' " + encodeArgs + " '" + out + "'");
    // The temporary WAV goes away whether or not the encoder succeeded. Success then needs both a
    // zero exit status and an output that can be opened.
    std::remove(wav.c_str());
    std::ifstream f(out, std::ios::binary);
    return ok && f.good();
}

bool EncodeWithCommand(const std::vector<int16_t>& pcm, int rate, int channels, const std::string& command,
                       const std::string& out)
{
    const std::string wav = out + ".src.wav";
    if (!WriteWav(wav, pcm, rate, channels)) return false;
    std::string cmd = command;
    const auto replace = [&cmd](const std::string& key, const std::string& value) {
        // The search goes on behind the inserted value, so a path that itself contains the key is
        // not replaced again without end.
        for (size_t at = cmd.find(key); at != std::string::npos; at = cmd.find(key, at + value.size()))
            cmd.replace(at, key.size(), value);
    };
    replace("{in}", "'" + wav + "'");
    replace("{out}", "'" + out + "'");
    const bool ok = std::system((cmd + " </dev/null >/dev/null 2>&1").c_str()) == 0;
    std::remove(wav.c_str());
    return ok && std::ifstream(out, std::ios::binary).good();
}

// One ffmpeg process does all jobs: input i is mapped to output i, each with its own arguments
// placed before its output name. An empty list returns false, and one failed job fails the whole
// batch.
bool EncodeWithFfmpeg(const std::vector<EncodeJob>& jobs)
{
    std::string inputs;
    std::string outputs;
    std::vector<std::string> sources;
    bool ok = true;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const EncodeJob& job = jobs[i];
        sources.push_back(job.out + ".src.wav");
        // After a failed write the later WAVs are not written, but their names are still listed;
        // removing a file that does not exist does no harm.
        ok = ok && WriteWav(sources.back(), job.pcm, job.rate, job.channels);
        inputs += "-i '" + sources.back() + "' ";
        outputs += "-map " + std::to_string(i) + ":a " + job.encodeArgs + " '" + job.out + "' ";
    }
    ok = ok && !jobs.empty() && RunFfmpeg(inputs + outputs);
    for (const std::string& source : sources) std::remove(source.c_str());
    for (const EncodeJob& job : jobs) ok = ok && std::ifstream(job.out, std::ios::binary).good();
    return ok;
}

namespace {

// The stream's rate and channel count as FFmpeg's decoder delivers them.
void ProbeDecodedFormat(const std::string& path, DecodedAudio* d, const std::string& inputFormat = "")
{
    AVFormatContext* fmt = nullptr;
    const AVInputFormat* format = inputFormat.empty() ? nullptr : av_find_input_format(inputFormat.c_str());
    // With an unknown format name `d` keeps rate 0, which makes the caller stop.
    if (!inputFormat.empty() && format == nullptr) return;
    if (avformat_open_input(&fmt, path.c_str(), format, nullptr) < 0) return;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        // The best audio stream is asked for rather than stream 0, since a cover picture may come
        // first.
        const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (idx >= 0) {
            const AVCodecParameters* par = fmt->streams[idx]->codecpar;
            // A codec name that is not empty also tells the batch decoder that FFmpeg could read
            // this file.
            d->codec = avcodec_get_name(par->codec_id);
            d->rate = par->sample_rate;
            d->channels = par->ch_layout.nb_channels;
        }
    }
    avformat_close_input(&fmt);
}

void ReadRawPcm(const std::string& raw, DecodedAudio* d)
{
    const std::vector<uint8_t> bytes = ReadFileBytes(raw);
    std::remove(raw.c_str());
    // Samples are little-endian pairs: 34 12 (hex) is 0x1234. An odd last byte is dropped.
    d->samples.resize(bytes.size() / 2);
    for (size_t i = 0; i < d->samples.size(); ++i)
        d->samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    d->ok = true;
}

std::string RawOutput(const std::string& path, const DecodedAudio& d)
{
    // The callers read back `path` plus this same suffix, so the two must change together.
    return "-f s16le -ar " + std::to_string(d.rate) + " -ac " + std::to_string(d.channels) + " '" + path +
           ".ffmpeg.s16' ";
}

}  // namespace

DecodedAudio DecodeWithFfmpeg(const std::string& path, int rate, int channels, const std::string& inputFormat)
{
    DecodedAudio d;
    ProbeDecodedFormat(path, &d, inputFormat);
    // Zero keeps the stream's own rate or channel count; another value makes ffmpeg convert to it.
    if (rate != 0) d.rate = rate;
    if (channels != 0) d.channels = channels;
    if (d.rate <= 0 || d.channels <= 0) return d;
    const std::string format = inputFormat.empty() ? "" : "-f " + inputFormat + " ";
    if (RunFfmpeg(format + "-i '" + path + "' " + RawOutput(path, d))) ReadRawPcm(path + ".ffmpeg.s16", &d);
    return d;
}

std::vector<DecodedAudio> DecodeWithFfmpeg(const std::vector<std::string>& paths, int rate, int channels)
{
    // Results stay in the order of `paths`, also for files that are skipped.
    std::vector<DecodedAudio> out(paths.size());
    std::string inputs;
    std::string outputs;
    int n = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        ProbeDecodedFormat(paths[i], &out[i]);
        // A file FFmpeg cannot open would fail the whole command: it has no decode (ok false).
        if (out[i].codec.empty()) continue;
        if (rate != 0) out[i].rate = rate;
        if (channels != 0) out[i].channels = channels;
        if (out[i].rate <= 0 || out[i].channels <= 0) continue;
        inputs += "-i '" + paths[i] + "' ";
        // `n` counts only the inputs really passed to ffmpeg: if the second of three paths is
        // unreadable, the third is mapped as input 1.
        outputs += "-map " + std::to_string(n++) + ":a:0 " + RawOutput(paths[i], out[i]);
    }
    if (n == 0 || !RunFfmpeg(inputs + outputs)) return out;
    for (size_t i = 0; i < paths.size(); ++i) {
        // The same conditions as above pick out the files that were part of the command.
        if (!out[i].codec.empty() && out[i].rate > 0 && out[i].channels > 0)
            ReadRawPcm(paths[i] + ".ffmpeg.s16", &out[i]);
    }
    return out;
}

bool TruncateCopy(const std::string& from, const std::string& to, size_t bytes)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::vector<char> data(bytes);
    in.read(data.data(), static_cast<std::streamsize>(bytes));
    // A source shorter than `bytes` is copied whole, without filling up.
    data.resize(static_cast<size_t>(in.gcount()));
    std::ofstream out(to, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return out.good();
}

bool CorruptCopy(const std::string& from, const std::string& to, size_t begin, size_t end, uint32_t seed)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::mt19937 rng(seed);
    // The range excludes `end` and is cut at the end of the file. A random byte may happen to
    // equal the old one.
    for (size_t i = begin; i < end && i < data.size(); ++i) data[i] = static_cast<char>(rng() & 0xff);
    std::ofstream out(to, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return out.good();
}

bool SetMp3InfoCounts(const std::string& from, const std::string& to, int64_t frames, int64_t bytes)
{
    const Mp3InfoTag tag = ReadMp3InfoTag(from);
    std::vector<uint8_t> b = ReadFileBytes(from);
    // Position 0 means no tag, as a frame header always comes before it. `found` is not asked,
    // because the counts do not need the LAME extension. The 16 bytes cover the name, the flags
    // and two counts.
    if (tag.at == 0 || tag.at + 16 > b.size()) return false;
    const uint32_t flags = ReadBe32(b, tag.at + 4);
    size_t at = tag.at + 8;
    // A negative argument leaves its count as it is, and a count the tag lacks is not added. The
    // byte count moves up by 4 when there is no frame count.
    if ((flags & 1) != 0) {
        if (frames >= 0) WriteBe32(b, at, static_cast<uint32_t>(frames));
        at += 4;
    }
    if ((flags & 2) != 0 && bytes >= 0) WriteBe32(b, at, static_cast<uint32_t>(bytes));
    return WriteFileBytes(to, b);
}

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return out.good();
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

uint32_t ReadBe32(const std::vector<uint8_t>& bytes, size_t at)
{
    // A position too near the end reads as 0; WriteBe32 likewise writes nothing there.
    if (at + 4 > bytes.size()) return 0;
    return static_cast<uint32_t>(bytes[at]) << 24 | static_cast<uint32_t>(bytes[at + 1]) << 16 |
           static_cast<uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

void WriteBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    if (at + 4 > bytes.size()) return;
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// Walks a path such as "moov/trak/mdia" one name at a time, narrowing begin and end to the
// contents of the box just found. The first box of a name is taken at each level, without going
// back to try a later one. The result covers the box with its header; size 0 means not found.
Mp4Box FindMp4Box(const std::vector<uint8_t>& file, const std::string& path)
{
    size_t begin = 0;
    size_t end = file.size();
    std::string rest = path;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string name = rest.substr(0, slash);
        rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
        size_t at = begin;
        Mp4Box found;
        while (at + 8 <= end) {
            // The size includes the header. A value of 1 says that a 64-bit size follows the name,
            // and 0 that the box reaches to the end of its parent.
            uint64_t size = ReadBe32(file, at);
            size_t header = 8;
            if (size == 1 && at + 16 <= end) {
                size = static_cast<uint64_t>(ReadBe32(file, at + 8)) << 32 | ReadBe32(file, at + 12);
                header = 16;
            } else if (size == 0) {
                size = end - at;
            }
            // A size smaller than the header could stop the walk from advancing, and one past the
            // parent's end cannot be followed.
            if (size < header || at + size > end) break;
            if (std::string(reinterpret_cast<const char*>(&file[at + 4]), 4) == name) {
                found = {at, static_cast<size_t>(size)};
                // A table's count, an audio sample entry's fields (28 bytes).
                begin = at + header + (name == "stsd" ? 8 : name == "mp4a" ? 28 : 0);
                end = at + static_cast<size_t>(size);
                break;
            }
            at += static_cast<size_t>(size);
        }
        if (found.size == 0) return {};
        if (rest.empty()) return found;
    }
    return {};
}

std::vector<AdtsFrameSpan> AdtsFrames(const std::vector<uint8_t>& file)
{
    std::vector<AdtsFrameSpan> frames;
    size_t at = 0;
    // The mask checks the 12 sync bits and the two layer bits, and lets the version and CRC bits
    // be either. The walk ends at the first mismatch and does not search for a later sync.
    while (at + 7 <= file.size() && file[at] == 0xFF && (file[at + 1] & 0xF6) == 0xF0) {
        // The 13-bit length is spread over three bytes and includes the header. For 371 they hold
        // 0, 46 and 3: 46 * 8 + 3 = 371.
        const size_t bytes =
            static_cast<size_t>((file[at + 3] & 0x03) << 11 | file[at + 4] << 3 | file[at + 5] >> 5);
        if (bytes < 7 || at + bytes > file.size()) break;
        frames.push_back({at, bytes});
        at += bytes;
    }
    return frames;
}

bool SetAdtsFrameLength(const std::string& from, const std::string& to, size_t index, uint32_t bytes)
{
    std::vector<uint8_t> file = ReadFileBytes(from);
    const std::vector<AdtsFrameSpan> frames = AdtsFrames(file);
    // 0x1FFF is the largest value that 13 bits hold. Only the length field changes, the frame's
    // data stays, so the two can be made to disagree.
    if (index >= frames.size() || bytes > 0x1FFF) return false;
    uint8_t* h = &file[frames[index].offset];
    h[3] = static_cast<uint8_t>((h[3] & 0xFC) | bytes >> 11);
    h[4] = static_cast<uint8_t>(bytes >> 3);
    h[5] = static_cast<uint8_t>((h[5] & 0x1F) | (bytes & 0x07) << 5);
    return WriteFileBytes(to, file);
}

std::vector<uint8_t> LargestAdtsFrames(const std::vector<uint8_t>& adts, size_t bytes, bool chained,
                                       size_t stretchEvery, bool closing)
{
    constexpr size_t kFrame = 0x1FFF;
    constexpr size_t kHeader = 7;
    const std::vector<AdtsFrameSpan> frames = AdtsFrames(adts);
    std::vector<uint8_t> out;
    // A `stretchEvery` of 0 would divide by zero below.
    if (frames.empty() || stretchEvery == 0) return out;
    const auto header = [&out](size_t at, const uint8_t* from, size_t length) {
        std::memcpy(&out[at], from, kHeader);
        uint8_t* h = &out[at];
        h[3] = static_cast<uint8_t>((h[3] & 0xFC) | length >> 11);
        h[4] = static_cast<uint8_t>(length >> 3);
        h[5] = static_cast<uint8_t>((h[5] & 0x1F) | (length & 0x07) << 5);
    };
    for (size_t i = 0;; ++i) {
        const AdtsFrameSpan& span = frames[i % frames.size()];
        const uint8_t* from = &adts[span.offset];
        // Frames 0, stretchEvery, 2 * stretchEvery and so on grow to 8191 bytes; the others are
        // copied as they are. The source is reused from its start when it runs out, until the next
        // frame would exceed `bytes`.
        const bool stretched = i % stretchEvery == 0;
        const size_t frame = out.size();
        if (frame + (stretched ? kFrame : span.bytes) > bytes) break;
        out.insert(out.end(), from, from + span.bytes);
        if (!stretched) continue;
        out.resize(frame + kFrame, 0);
        header(frame, from, kFrame);
        if (!chained) continue;
        size_t at = frame + span.bytes;
        // The filling becomes a chain of 7-byte frames that are only headers. The loop stops while
        // less than two headers' room is left, and the last header's length is then set again
        // below.
        while (at + 2 * kHeader <= frame + kFrame) {
            header(at, from, kHeader);
            at += kHeader;
        }
        // The last header covers what remains, up to the end of the stretched frame when
        // `closing`, otherwise one byte past it. With a 371-byte source frame the last header
        // stands at 8176 and gets length 15 or 16.
        header(at - kHeader, from, frame + kFrame + (closing ? 0 : 1) - (at - kHeader));
    }
    return out;
}

void SetAdtsLength(uint8_t* h, size_t length)
{
    // Only the length's own bits are replaced; the neighbours in bytes 3 and 5 are kept by the
    // masks. `length` must fit in 13 bits.
    h[3] = static_cast<uint8_t>((h[3] & 0xFC) | length >> 11);
    h[4] = static_cast<uint8_t>(length >> 3);
    h[5] = static_cast<uint8_t>((h[5] & 0x1F) | (length & 0x07) << 5);
}

std::vector<uint8_t> PaddedAdtsFrames(const std::vector<uint8_t>& adts, AdtsPadding shape, size_t extra,
                                      size_t bytes, bool firstOnly)
{
    const std::vector<AdtsFrameSpan> frames = AdtsFrames(adts);
    std::vector<uint8_t> out;
    if (frames.empty()) return out;
    constexpr size_t kZeros = 16;
    for (size_t i = 0;; ++i) {
        // With `bytes` 0 each source frame is used once; otherwise they repeat until the limit.
        if (bytes == 0 ? i == frames.size() : out.size() >= bytes) break;
        const AdtsFrameSpan& span = frames[i % frames.size()];
        // Padding is cut so that the length still fits its field: 500 extra bytes on an 8000-byte
        // frame become 191.
        const size_t padded = firstOnly && i > 0 ? 0 : std::min(extra, 0x1FFF - span.bytes);
        if (bytes > 0 && out.size() + span.bytes + padded > bytes) break;
        const size_t at = out.size();
        out.insert(out.end(), adts.begin() + static_cast<long>(span.offset),
                   adts.begin() + static_cast<long>(span.offset + span.bytes));
        const uint8_t* header = &adts[span.offset];
        for (size_t k = 0; k < padded; ++k) {
            uint8_t b = 0xFF;
            switch (shape) {
                case AdtsPadding::kZeroThenFf: b = k == 0 ? 0 : 0xFF; break;
                case AdtsPadding::kZerosThenFf: b = k < kZeros ? 0 : 0xFF; break;
                case AdtsPadding::kZerosThenHeaders: b = k < kZeros ? 0 : header[(k - kZeros) % 7]; break;
                case AdtsPadding::kSyncFragments: b = "\xFF\xF1\xFF\xFF"[k % 4]; break;
                case AdtsPadding::kZerosThenFragments:
                    b = k < kZeros ? 0 : "\xFF\xF1\xFF\xFF"[(k - kZeros) % 4];
                    break;
                case AdtsPadding::kStrayThenFf: b = k < 3 ? "\x12\x34\x56"[k] : 0xFF; break;
            }
            out.push_back(b);
        }
        // The new length includes the padding, so a reader that follows lengths steps over it.
        SetAdtsLength(&out[at], span.bytes + padded);
        if (shape == AdtsPadding::kZerosThenHeaders) {
            // The copied headers still carry the source frame's length, so each complete one is
            // set to 7. With 40 extra bytes that is three headers after the 16 zeros; the 3 bytes
            // left over stay as they are.
            for (size_t h = at + span.bytes + kZeros; h + 7 <= out.size(); h += 7) SetAdtsLength(&out[h], 7);
        }
    }
    return out;
}

namespace {

struct BitWriter {
    std::vector<uint8_t> bytes;
    size_t bits = 0;
    void Put(uint32_t value, int n)
    {
        // Bits go in from the highest down, filling each byte from its top: 6 in 3 bits, then 3 in
        // 4 bits, gives 0xC6.
        for (int i = n - 1; i >= 0; --i) {
            if (bits % 8 == 0) bytes.push_back(0);
            if ((value >> i) & 1u) bytes.back() = static_cast<uint8_t>(bytes.back() | 0x80u >> (bits % 8));
            ++bits;
        }
    }
    void Align()
    {
        while (bits % 8 != 0) Put(0, 1);
    }
};

void PutFill(BitWriter* w, const std::vector<uint8_t>& payload)
{
    w->Put(6, 3);
    // Sizes up to 14 fit the 4-bit count. From 15 on the count is 15 and a further byte holds size
    // - 14, so 20 bytes are written as 15 and 6.
    if (payload.size() < 15) {
        w->Put(static_cast<uint32_t>(payload.size()), 4);
    } else {
        w->Put(15, 4);
        w->Put(static_cast<uint32_t>(payload.size() - 14), 8);
    }
    for (uint8_t b : payload) w->Put(b, 8);
}

}  // namespace

// Inserts one element just before the block's terminator, copying the earlier bits unchanged and
// writing a new terminator after it. Returns an empty vector when the block does not end in a
// terminator or the payload is too long for its element.
std::vector<uint8_t> AacBlockWithElement(const std::vector<uint8_t>& block, AacElement kind,
                                         const std::vector<uint8_t>& payload)
{
    // The terminator's three bits are the last set bits; zero bits follow to the byte.
    size_t last = block.size() * 8;
    while (last > 0 && ((block[(last - 1) / 8] >> (7 - (last - 1) % 8)) & 1u) == 0) --last;
    if (last < 3) return {};
    const size_t end = last - 3;
    // The element id of the terminator is 7, so all three bits have to be set.
    for (size_t i = end; i < last; ++i)
        if (((block[i / 8] >> (7 - i % 8)) & 1u) == 0) return {};
    BitWriter w;
    for (size_t i = 0; i < end; ++i) w.Put((block[i / 8] >> (7 - i % 8)) & 1u, 1);
    if (kind == AacElement::kData) {
        // The first count byte holds at most 255 and the second adds up to 255 more: 300 bytes are
        // written as 255 and 45.
        if (payload.size() > 510) return {};
        w.Put(4, 3);
        w.Put(0, 4);
        w.Put(1, 1);
        w.Put(static_cast<uint32_t>(std::min<size_t>(payload.size(), 255)), 8);
        if (payload.size() >= 255) w.Put(static_cast<uint32_t>(payload.size() - 255), 8);
        // The flag written above announces this alignment, so the payload starts on a whole byte.
        w.Align();
        for (uint8_t b : payload) w.Put(b, 8);
    } else {
        // 269 is 14 + 255, the most that PutFill can express.
        if (payload.size() > 269) return {};
        // Empty fill elements (7 bits each) first, so that the terminator ends on the byte.
        const size_t empties = (end + 2) % 8;
        for (size_t i = 0; i < empties; ++i) PutFill(&w, {});
        PutFill(&w, payload);
    }
    w.Put(7, 3);
    w.Align();
    return w.bytes;
}

std::vector<uint8_t> ChangedAdtsBlocks(
    const std::vector<uint8_t>& adts,
    const std::function<std::vector<uint8_t>(size_t, const std::vector<uint8_t>&)>& change, size_t bytes,
    size_t crcEvery)
{
    const std::vector<AdtsFrameSpan> frames = AdtsFrames(adts);
    std::vector<uint8_t> out;
    if (frames.empty()) return out;
    for (size_t i = 0; bytes == 0 ? i < frames.size() : out.size() < bytes; ++i) {
        const AdtsFrameSpan& span = frames[i % frames.size()];
        const uint8_t* from = &adts[span.offset];
        // The lowest bit of byte 1 is set when there is no CRC; when it is clear, two more bytes
        // stand before the block.
        const size_t headerBytes = (from[1] & 1) != 0 ? 7 : 9;
        const std::vector<uint8_t> block(from + headerBytes, from + span.bytes);
        // `i` goes on counting when the source frames repeat, so `change` can tell the rounds
        // apart.
        const std::vector<uint8_t> body = change(i, block);
        // With crcEvery = 4 these are frames 3, 7, 11 and so on. Their two CRC bytes are fixed
        // values, not computed from the frame.
        const bool crc = crcEvery > 0 && i % crcEvery == crcEvery - 1;
        const size_t length = 7 + (crc ? 2 : 0) + body.size();
        // A frame that does not fit ends the output; it is not skipped in favour of a later one.
        if (length > 0x1FFF || (bytes > 0 && out.size() + length > bytes)) break;
        const size_t at = out.size();
        out.insert(out.end(), from, from + 7);
        if (crc) {
            out[at + 1] &= 0xFE;
            out.push_back(0x5A);
            out.push_back(0xA5);
        } else {
            out[at + 1] |= 0x01;
        }
        out.insert(out.end(), body.begin(), body.end());
        SetAdtsLength(&out[at], length);
    }
    return out;
}

std::vector<uint8_t> AdtsBlocksPutTogether(const std::vector<uint8_t>& adts,
                                           const std::function<size_t(size_t)>& blocksAt, bool crc)
{
    const std::vector<AdtsFrameSpan> frames = AdtsFrames(adts);
    std::vector<uint8_t> out;
    size_t next = 0;
    for (size_t k = 0; next < frames.size(); ++k) {
        // The last frame takes what is left when `blocksAt` asks for more. A count outside 1 to 4
        // makes the whole result empty.
        const size_t count = std::min(blocksAt(k), frames.size() - next);
        if (count < 1 || count > 4) return {};
        const uint8_t* first = &adts[frames[next].offset];
        const size_t at = out.size();
        out.insert(out.end(), first, first + 7);
        out[at + 1] = static_cast<uint8_t>(crc ? out[at + 1] & 0xFE : out[at + 1] | 0x01);
        // The low two bits of byte 6 hold the number of blocks less one, hence the limit of 4.
        out[at + 6] = static_cast<uint8_t>((out[at + 6] & 0xFC) | (count - 1));
        const size_t positions = out.size();
        // Room for a 2-byte position of each block after the first, then 2 CRC bytes: 6 bytes for
        // three blocks. The positions are filled in below, and the CRC bytes keep the filler.
        if (crc) out.resize(out.size() + (count > 1 ? 2 * (count - 1) : 0) + 2, 0xC5);
        const size_t blocksStart = out.size();
        for (size_t b = 0; b < count; ++b, ++next) {
            const uint8_t* from = &adts[frames[next].offset];
            const size_t headerBytes = (from[1] & 1) != 0 ? 7 : 9;
            if (crc && b > 0) {
                // Counted from the first block's start and including the 2 bytes after each
                // earlier block: behind a block of 100 bytes the second one stands at 102.
                const size_t position = out.size() - blocksStart;
                out[positions + 2 * (b - 1)] = static_cast<uint8_t>(position >> 8);
                out[positions + 2 * (b - 1) + 1] = static_cast<uint8_t>(position);
            }
            out.insert(out.end(), from + headerBytes, from + frames[next].bytes);
            if (crc && count > 1) {
                out.push_back(0x3A);
                out.push_back(static_cast<uint8_t>(b));
            }
        }
        if (out.size() - at > 0x1FFF) return {};
        SetAdtsLength(&out[at], out.size() - at);
    }
    return out;
}

std::vector<uint8_t> BareAdtsHeaderChains(const std::vector<uint8_t>& adts, size_t before, size_t bare)
{
    const std::vector<AdtsFrameSpan> frames = AdtsFrames(adts);
    std::vector<uint8_t> out;
    // The frame after the first `before` ones provides the header for the chains, so it must
    // exist.
    if (frames.size() <= before) return out;
    const auto copy = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            out.insert(out.end(), adts.begin() + static_cast<long>(frames[i].offset),
                       adts.begin() + static_cast<long>(frames[i].offset + frames[i].bytes));
    };
    copy(0, before);
    const uint8_t* header = &adts[frames[before].offset];
    for (size_t f = 0; f < bare; ++f) {
        const size_t end = out.size() + 0x1FFF;
        while (out.size() < end) {
            const size_t at = out.size();
            // Less than two headers' room goes to the last header as a whole. For 8191 bytes that
            // is 1169 headers of length 7 and one of 8, the extra byte being zero.
            const size_t length = end - at < 14 ? end - at : 7;
            out.insert(out.end(), header, header + 7);
            out.resize(at + length, 0);
            SetAdtsLength(&out[at], length);
        }
    }
    copy(before, frames.size());
    return out;
}

std::vector<size_t> DamageAdtsHeaders(const std::string& from, const std::string& to, size_t count,
                                      uint32_t seed)
{
    std::vector<uint8_t> file = ReadFileBytes(from);
    const std::vector<AdtsFrameSpan> frames = AdtsFrames(file);
    if (count == 0 || frames.size() < 4 + 2 * count) return {};
    std::mt19937 rng(seed);
    std::vector<size_t> changed;
    // The frames apart from the first two and the last two are split into `count` equal parts with
    // one damaged header in each. With 104 frames and a count of 10, part 3 covers frames 32 to
    // 41.
    const size_t part = (frames.size() - 4) / count;
    for (size_t i = 0; i < count; ++i) {
        const size_t index = 2 + i * part + rng() % part;
        const size_t at = frames[index].offset + rng() % 7;
        // Drawn again until it differs, so that each reported frame has really changed.
        const uint8_t old = file[at];
        while (file[at] == old) file[at] = static_cast<uint8_t>(rng());
        changed.push_back(index);
    }
    return WriteFileBytes(to, file) ? changed : std::vector<size_t>();
}

std::vector<uint8_t> DamagedAdtsFrames(const std::vector<uint8_t>& adts, AdtsDamage kind, uint32_t seed)
{
    std::vector<uint8_t> file = adts;
    const std::vector<AdtsFrameSpan> frames = AdtsFrames(file);
    if (frames.size() < 10) return {};
    std::mt19937 rng(seed);
    // Leaves the first three frames alone and keeps index + 2 inside the stream, with at least two
    // whole frames after it.
    const size_t index = 3 + rng() % (frames.size() - 7);
    const auto change = [&](size_t at) {
        const uint8_t old = file[at];
        while (file[at] == old) file[at] = static_cast<uint8_t>(rng());
    };
    switch (kind) {
        case AdtsDamage::kLengthsShifted:
            // The two lengths are wrong but their sum is right, so only the header between them is
            // missed by a reader that follows lengths. The second frame must be longer than 40
            // bytes.
            SetAdtsLength(&file[frames[index].offset], frames[index].bytes + 40);
            SetAdtsLength(&file[frames[index + 1].offset], frames[index + 1].bytes - 40);
            break;
        case AdtsDamage::kBytesChanged: {
            // Two or three different bytes of one header; `used` keeps a byte from being drawn
            // twice.
            const size_t count = 2 + rng() % 2;
            size_t done = 0;
            bool used[7] = {};
            while (done < count) {
                const size_t byte = rng() % 7;
                if (used[byte]) continue;
                used[byte] = true;
                change(frames[index].offset + byte);
                ++done;
            }
            break;
        }
        case AdtsDamage::kHeadersInARow:
            for (size_t i = 0; i < 3; ++i) change(frames[index + i].offset + rng() % 7);
            break;
    }
    return file;
}

RawPackets ReadPackets(const std::string& path)
{
    RawPackets r;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return r;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        const int idx = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (idx >= 0) {
            const AVCodecParameters* par = ctx->streams[idx]->codecpar;
            r.rate = par->sample_rate;
            r.channels = par->ch_layout.nb_channels;
            if (par->extradata != nullptr)
                r.extradata.assign(par->extradata, par->extradata + par->extradata_size);
            AVPacket* pkt = av_packet_alloc();
            while (av_read_frame(ctx, pkt) >= 0) {
                // The bytes are copied, since the packet's own buffer is released right after.
                if (pkt->stream_index == idx) r.packets.emplace_back(pkt->data, pkt->data + pkt->size);
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
            // Set once an audio stream was found and read to the end, even if it had no packets.
            r.ok = true;
        }
    }
    avformat_close_input(&ctx);
    return r;
}

}  // namespace qeptest
