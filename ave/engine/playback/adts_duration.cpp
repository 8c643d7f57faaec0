// Steps from header to header, reading each frame's header and the next one's; a frame's
// payload is searched for sync patterns (frames a damaged length would take with it), and its
// first elements read for audio. Its blocks are read whole only where the header declares
// several, where a lone frame's CRC field is in doubt, and where frames found inside another
// must end as blocks do. A damaged spot costs a scan to the next header that lands on a frame.
#include "ave/engine/playback/adts_duration.h"

#include <algorithm>
#include <cstring>

#include "ave/engine/playback/aac_block_reader.h"
#include "ave/engine/playback/frame_walk_total.h"

namespace VAV {

namespace {

// What a decoder is set up from: a frame that differs here decodes as another stream.
int32_t FormatKey(const AdtsHeader& h)
{
    return h.headerBytes << 12 | h.profile << 8 | h.rateIndex << 4 | h.channelConfig;
}

// The byte behind 0xFF that starts an ADTS header: the sync's last four bits and layer 0.
constexpr uint8_t kAdtsSyncMask = 0xF6;
constexpr uint8_t kAdtsSyncValue = 0xF0;

constexpr int64_t kId3v1Bytes = 128;
// The largest frame a header's 13-bit length can give.
constexpr int64_t kMaxFrameBytes = 0x1FFF;
// The smallest raw data block that holds audio (one channel element without bands and the
// terminator, 32 bits).
constexpr int32_t kMinBlockBytes = 4;
// The bytes of blocks a search for a chain of frames inside one frame may read, per byte of
// its span: a chain that is there costs one read of its frames; candidates that fail cost the
// rest, and crafted bytes full of them cannot make the search cost more than this.
constexpr int64_t kChainReadsPerByte = 4;
// Samples of a raw data block.
constexpr int32_t kBlockSamples = 1024;

}  // namespace

CAdtsFrameReader::CAdtsFrameReader(CFileWindow* file, int64_t start)
    : file_(file), end_(file->Size()), offset_(start), reached_(kMaxFrameBytes + 1, 0)
{}

void CAdtsFrameReader::Restart(int64_t offset)
{
    offset_ = offset;
    key_ = -1;
}

bool CAdtsFrameReader::ReadHeader(int64_t offset, AdtsHeader* out)
{
    if (offset < 0 || offset + kAdtsHeaderBytes > end_) return false;
    const uint8_t* p = file_->At(offset, kAdtsHeaderBytes);
    ++headersRead_;
    return p != nullptr && ParseAdtsHeader(p, kAdtsHeaderBytes, out) == 0;
}

bool CAdtsFrameReader::StartsFrame(int64_t offset)
{
    if (offset == end_) return true;
    if (offset > end_) return false;
    AdtsHeader h;
    if (ReadHeader(offset, &h)) return true;
    // An ID3v2 tag between frames, or the ID3v1 tag at the end.
    const uint8_t* tag = offset + 3 <= end_ ? file_->At(offset, 3) : nullptr;
    if (tag == nullptr) return false;
    if (tag[0] == 'I' && tag[1] == 'D' && tag[2] == '3') return true;
    return offset + kId3v1Bytes == end_ && tag[0] == 'T' && tag[1] == 'A' && tag[2] == 'G';
}

int64_t CAdtsFrameReader::FindFrame(int64_t from, int64_t limit)
{
    if (limit > end_) limit = end_;
    while (from < limit) {
        // The sync's second byte may lie at the limit.
        const int64_t at =
            file_->FindSync(from, limit < end_ ? limit + 1 : end_, kAdtsSyncMask, kAdtsSyncValue);
        if (at < 0 || at >= limit) return -1;
        AdtsHeader h;
        // A sync pattern inside a payload is seldom followed by another frame where its length
        // says.
        if (ReadHeader(at, &h) && StartsFrame(at + h.frameBytes)) return at;
        if (Unreadable()) return -1;
        from = at + 1;
    }
    return -1;
}

int64_t CAdtsFrameReader::FindChainInside(int64_t start, int64_t end, int32_t key)
{
    if (end - start > kMaxFrameBytes) return -1;
    if (++search_ == 0) {
        std::fill(reached_.begin(), reached_.end(), 0);
        search_ = 1;
    }
    int64_t budget = kChainReadsPerByte * (end - start);
    int64_t from = start + 1;
    while (from + kAdtsHeaderBytes <= end) {
        const int64_t at = file_->FindSync(from, end, kAdtsSyncMask, kAdtsSyncValue);
        if (at < 0) return -1;
        // Where a chain from an earlier sync passed, the rest of it was followed already and
        // missed the end: a sync inside a payload of headers costs no second walk of them.
        int64_t link = at;
        AdtsHeader h;
        while (link < end && reached_[static_cast<size_t>(link - start)] != search_) {
            reached_[static_cast<size_t>(link - start)] = search_;
            // A link past the end cannot chain to it; only one that can is read.
            if (!ReadHeader(link, &h) || FormatKey(h) != key || link + h.frameBytes > end) break;
            budget -= h.frameBytes;
            if (budget < 0) return -1;
            if (!HoldsBlock(link, h.frameBytes, h)) break;
            link += h.frameBytes;
        }
        if (link == end && !ChainHoldsPadding(at, end)) return at;
        if (Unreadable()) return -1;
        from = at + 1;
    }
    return -1;
}

bool CAdtsFrameReader::ChainHoldsPadding(int64_t start, int64_t end)
{
    AdtsHeader h;
    for (int64_t link = start; link < end && ReadHeader(link, &h); link += h.frameBytes) {
        const int64_t bytes = h.frameBytes - h.headerBytes;
        const uint8_t* p = file_->At(link + h.headerBytes, static_cast<size_t>(bytes));
        if (p == nullptr) return false;
        bool padding = true;
        for (int64_t i = 0; i < bytes && padding; ++i) padding = p[i] == 0 || p[i] == 0xFF;
        if (padding) return true;
    }
    return false;
}

void CAdtsFrameReader::ReadBlocks(int64_t offset, int64_t bytes, bool crc, const AdtsHeader& h,
                                  AdtsBlocks* out)
{
    *out = AdtsBlocks();
    if (offset + bytes > end_) return;
    const uint8_t* frame = file_->At(offset, static_cast<size_t>(bytes));
    if (frame != nullptr)
        ReadAdtsBlocks(frame, static_cast<int32_t>(bytes), crc, h.rawBlocks, h.profile, h.rateIndex, out);
}

bool CAdtsFrameReader::HoldsBlock(int64_t offset, int64_t bytes, const AdtsHeader& h)
{
    if (bytes < h.headerBytes + kMinBlockBytes || offset + bytes > end_) return false;
    AdtsBlocks blocks;
    ReadBlocks(offset, bytes, h.headerBytes > kAdtsHeaderBytes, h, &blocks);
    return blocks.whole && blocks.AudioBlocks() > 0;
}

bool CAdtsFrameReader::HoldsAudio(int64_t offset, int64_t bytes, int32_t headerBytes, int rateIndex)
{
    if (bytes < headerBytes + kMinBlockBytes) return false;
    const int64_t blockBytes = bytes - headerBytes;
    const uint8_t* block = file_->At(offset + headerBytes, static_cast<size_t>(blockBytes));
    return block != nullptr && AacBlockHoldsAudio(block, static_cast<int32_t>(blockBytes), rateIndex) != 0;
}

bool CAdtsFrameReader::HeaderDamagedAt(int64_t frame, int64_t at, int64_t next)
{
    const uint8_t* own = file_->At(frame, 3);
    uint8_t first[3] = {};
    if (own == nullptr) return false;
    std::memcpy(first, own, sizeof(first));
    if (at + kAdtsHeaderBytes > end_) return false;
    const uint8_t* p = file_->At(at, kAdtsHeaderBytes);
    if (p == nullptr) return false;
    // One damaged byte leaves either the frame's first bytes as the stream has them, or its
    // length.
    const int64_t length = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
    return std::memcmp(p, first, sizeof(first)) == 0 || length == next - at;
}

int CAdtsFrameReader::Next(AdtsFrame* frame)
{
    for (;;) {
        if (offset_ + kAdtsHeaderBytes > end_) {
            offset_ = end_;
            return 0;
        }
        AdtsHeader h;
        AdtsBlocks blocks;
        if (!ReadHeader(offset_, &h)) {
            if (Unreadable()) return -1;
            // A tag between frames is passed over; anything else up to the next frame.
            const int64_t behindTag = file_->SkipId3v2(offset_);
            if (behindTag != offset_) {
                offset_ = behindTag;
                continue;
            }
            const int64_t next = FindFrame(offset_ + 1);
            if (Unreadable()) return -1;
            ++skipped_;
            if (next < 0) {
                offset_ = end_;
                return 0;
            }
            offset_ = next;
            continue;
        }
        int64_t bytes = h.frameBytes;
        const int32_t key = FormatKey(h);
        int64_t next = -1;
        if (StartsFrame(offset_ + bytes)) {
            // A damaged length may land on a frame too (at a constant bit rate every multiple
            // of the frame size does): the frames it takes with it chain to where it lands.
            next = FindChainInside(offset_, offset_ + bytes, key_ >= 0 ? key_ : key);
        } else {
            // A frame that a damaged length cut short or let run on ends where the next starts,
            // and no frame is longer than a length can say.
            next = FindFrame(offset_ + 1, offset_ + kMaxFrameBytes + 1);
            if (next >= 0 && next > offset_ + bytes && HeaderDamagedAt(offset_, offset_ + bytes, next))
                next = -1;  // the length holds and the next header is the damaged one
            if (next < 0 && offset_ + bytes > end_) {
                // A damaged length in the last frame: what is there ends as audio does. Else cut
                // short by the end of the file.
                if (!HoldsBlock(offset_, end_ - offset_, h)) {
                    offset_ = end_;
                    return Unreadable() ? -1 : 0;
                }
                next = end_;
            }
        }
        if (Unreadable()) return -1;
        if (next >= 0) {
            // The length is damaged: the frame ends where the next one starts.
            bytes = next - offset_;
            if (bytes <= h.headerBytes) {
                ++skipped_;
                offset_ = next;
                continue;
            }
            ++mended_;
        }
        if (key != key_) {
            // A change of format is the stream's when the next frame has it too.
            const int64_t after = FindFrame(offset_ + bytes);
            AdtsHeader following;
            const bool readable = after >= 0 && ReadHeader(after, &following);
            bool confirmed = after >= 0 ? readable && FormatKey(following) == key : key_ < 0;
            if (!confirmed && key_ < 0 && readable) {
                // The first frame: the next ones may be alone with a damaged header, or a
                // short change of format. Its format again in the next three tells.
                int64_t at = after;
                AdtsHeader later = following;
                for (int i = 0; i < 2 && !confirmed && at >= 0; ++i) {
                    at = FindFrame(at + later.frameBytes);
                    confirmed = at >= 0 && ReadHeader(at, &later) && FormatKey(later) == key;
                }
            }
            if (Unreadable()) return -1;
            if (!confirmed && key_ < 0) {
                const uint8_t* next4 = readable ? file_->At(after, sizeof(streamHead_)) : nullptr;
                if (next4 == nullptr || following.rateIndex != h.rateIndex) {
                    ++skipped_;
                    offset_ += bytes;
                    continue;
                }
                // A first frame alone with other channels or profile at the stream's rate: its
                // header is damaged, and it is read with the stream's.
                key_ = FormatKey(following);
                streamHeader_ = following;
                std::memcpy(streamHead_, next4, sizeof(streamHead_));
            }
            const bool crcAlone = !confirmed && (key ^ key_) == (kAdtsHeaderBytes ^ (kAdtsHeaderBytes + 2))
                                                                    << 12;
            if (crcAlone) {
                // A frame alone with or without a CRC field: its blocks start where its own
                // header says, or the protection bit alone is damaged and they start where the
                // stream's would. The reading whose blocks read whole holds; else one whose
                // blocks read at all; else the stream's.
                ReadBlocks(offset_, bytes, h.headerBytes > kAdtsHeaderBytes, h, &blocks);
                AdtsBlocks stream;
                ReadBlocks(offset_, bytes, streamHeader_.headerBytes > kAdtsHeaderBytes, h, &stream);
                const auto rank = [](const AdtsBlocks& b) {
                    return b.AudioBlocks() == 0 ? 0 : b.whole ? 2 : 1;
                };
                frame->repaired = rank(stream) > rank(blocks) || rank(blocks) == 0;
                if (frame->repaired) blocks = stream;
            } else {
                if (confirmed) key_ = key;
                frame->repaired = !confirmed;
            }
        } else {
            frame->repaired = false;
        }
        const bool ownFormat = key == key_;
        const uint8_t* head = file_->At(offset_, sizeof(frame->head));
        if (head == nullptr) return -1;
        std::memcpy(frame->head, head, sizeof(frame->head));
        if (frame->repaired) {
            // Protection, profile, rate and channels as the stream has them; the rest of the
            // header (the length, the block count) as it stands.
            ++mended_;
            frame->head[1] = static_cast<uint8_t>((frame->head[1] & 0xFE) | (streamHead_[1] & 0x01));
            frame->head[2] = static_cast<uint8_t>((frame->head[2] & 0x02) | (streamHead_[2] & 0xFD));
            frame->head[3] = static_cast<uint8_t>((frame->head[3] & 0x3F) | (streamHead_[3] & 0xC0));
            const AdtsHeader own = h;
            h = streamHeader_;
            h.frameBytes = own.frameBytes;
            h.rawBlocks = own.rawBlocks;
        } else if (ownFormat) {
            streamHeader_ = h;
            std::memcpy(streamHead_, frame->head, sizeof(streamHead_));
        }
        // Several blocks declared: each that holds audio plays, and is decoded on its own.
        if (h.rawBlocks > 1 && blocks.count == 0)
            ReadBlocks(offset_, bytes, h.headerBytes > kAdtsHeaderBytes, h, &blocks);
        frame->blocks = 0;
        if (h.rawBlocks > 1) {
            for (int32_t i = 0; i < blocks.count; ++i) {
                if (!blocks.audio[i]) continue;
                frame->blockStart[frame->blocks] = blocks.start[i];
                frame->blockEnd[frame->blocks] = blocks.end[i];
                ++frame->blocks;
            }
        }
        // A frame without audio (a header alone, headers chained, padding) decodes to nothing in
        // FFmpeg: it is passed over, so it neither counts in the length nor takes playing time.
        // Blocks that were read tell; a frame whose blocks could not be read decodes as it
        // stands, as one block, unless its first block ends before any audio.
        const bool audio = blocks.count > 0 ? blocks.AudioBlocks() > 0
                                            : HoldsAudio(offset_, bytes, h.headerBytes, h.rateIndex);
        h.samples = kBlockSamples * (frame->blocks > 0 ? frame->blocks : 1);
        if (Unreadable()) return -1;
        if (!audio) {
            ++skipped_;
            offset_ += bytes;
            continue;
        }
        frame->offset = offset_;
        frame->bytes = static_cast<int32_t>(bytes);
        frame->header = h;
        offset_ += bytes;
        return 1;
    }
}

int MeasureAdtsLength(int fd, AdtsLength* out, const std::atomic<bool>* stop)
{
    if (out == nullptr) return -1;
    *out = AdtsLength();
    CFileWindow file;
    if (file.Use(fd) != 0) return -1;
    file.SetStopFlag(stop);
    CAdtsFrameReader reader(&file, file.SkipId3v2(0));
    FrameWalkTotal total;
    AdtsFrame frame;
    while (reader.Next(&frame) == 1) total.Add(frame.header.sampleRate, frame.header.samples, frame.bytes);
    if (file.Failed() || total.Frames() == 0) {
        *out = AdtsLength();
        out->headersRead = reader.HeadersRead();
        return -1;
    }
    out->headersRead = reader.HeadersRead();
    out->frames = total.Frames();
    out->sampleRate = total.FirstRate();
    out->estimated = file.Exhausted();
    out->ms = total.Ms(out->estimated, file.Size() - reader.Offset());
    return 0;
}

}  // namespace VAV
