// The frames of an ADTS (".aac") stream, and its length counted from them. FFmpeg only
// estimates an ADTS file's duration from the bit rate of its first frames, which is off by
// seconds for a long or variable-rate file; the headers (7 bytes a frame) give the exact count.
// The same reader hands the demuxer its packets, so the length counted is what is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "ave/engine/playback/adts_blocks.h"
#include "ave/engine/playback/file_window.h"
#include "ave/engine/playback/frame_headers.h"

namespace VAV {

struct AdtsLength {
    int64_t ms = 0;  // what the frames play, summed frame by frame (the rate may change)
    int64_t frames = 0;
    int32_t sampleRate = 0;   // of the first frame
    bool estimated = false;   // the walk stopped at its bound; the rest is estimated by size
    int64_t headersRead = 0;  // frame headers the walk parsed: its cost
};

struct AdtsFrame {
    int64_t offset = 0;
    int32_t bytes = 0;  // header included
    // As the frame decodes; `samples` what its blocks play.
    AdtsHeader header;
    // The frame's first bytes as they are to be read: a header whose format fields alone were
    // damaged is given the stream's.
    uint8_t head[4] = {};
    bool repaired = false;
    // A frame whose header declares several raw data blocks: those of them that hold audio, as
    // the block reader found them (from the frame's first byte), each to be decoded as an access
    // unit of its own. 0: the frame is read whole, its block behind the header `head` declares.
    int32_t blocks = 0;
    int32_t blockStart[kAdtsMostBlocks] = {};
    int32_t blockEnd[kAdtsMostBlocks] = {};
};

// Reads an ADTS stream frame by frame, checking each header against the frame that follows:
// a damaged header never takes good frames with it. A frame is taken when its length lands on
// the next frame (or a tag, or the end of the file). Bytes that start no frame (a broken sync
// word, a header with impossible values) are skipped to the next header that itself lands on
// a frame. A length that reaches past the next such frame is damaged: the frame ends where the
// next begins. A header whose rate, channels, profile or CRC differ from the stream's is a
// change of format only when the next frame has them too; a frame alone with them has a
// damaged header and is read with the stream's (a frame alone with or without a CRC field is
// read as its own header or the stream's lays it out, whichever its blocks read in). The
// first frame, before the stream has any,
// is taken when the next frame or the one after it has its format, else skipped. A frame that
// runs past the end of the file plays when what is there ends as a raw data block does (its
// length alone damaged), else not: FFmpeg decodes nothing of a block cut short. A frame
// without audio (a header alone, or headers chained) is passed over, as FFmpeg decodes nothing
// of it. Whether a frame holds audio, where its blocks lie and whether a frame's bytes end as
// its blocks do, the block reader says. The work is linear in the bytes read: a chain of
// headers is followed once, not again from a sync inside it, and the blocks read in looking
// for one are bounded by its span.
class CAdtsFrameReader {
public:
    // Reads `file` (open, owned by the caller) from `start` to its end.
    CAdtsFrameReader(CFileWindow* file, int64_t start);
    // 1 with the next frame, 0 at the end of the stream, -1 when the file cannot be read
    // further (a read error, a stop, the walk's bound).
    int Next(AdtsFrame* frame);
    // Reads again from `offset`, where a frame starts, as from the start of a stream.
    void Restart(int64_t offset);
    int64_t Offset() const { return offset_; }
    // Frames skipped as damaged, and frames whose damaged length was mended, so far.
    int64_t Skipped() const { return skipped_; }
    int64_t Mended() const { return mended_; }
    // Frame headers parsed so far.
    int64_t HeadersRead() const { return headersRead_; }

private:
    // The first offset in [from, limit) where a header lands on a frame; -1 when none.
    int64_t FindFrame(int64_t from, int64_t limit = INT64_MAX);
    // True when a frame, a tag or the end of the file starts at `offset`.
    bool StartsFrame(int64_t offset);
    // The first offset inside (start, end) from which frames of format `key` follow one
    // another up to `end` exactly; -1 when none. `end - start` is at most the largest frame.
    int64_t FindChainInside(int64_t start, int64_t end, int32_t key);
    // Whether the `bytes` at `offset`, the header `h` first, are its blocks, whole, with audio:
    // a run of headers without audio inside a frame is its bytes, not frames of their own.
    bool HoldsBlock(int64_t offset, int64_t bytes, const AdtsHeader& h);
    // The blocks of the frame of `bytes` at `offset` as the header `h` lays them out with or
    // without a CRC field (`crc`).
    void ReadBlocks(int64_t offset, int64_t bytes, bool crc, const AdtsHeader& h, AdtsBlocks* out);
    // Whether the chain of frames from `start` to `end` holds one of nothing but zeros and 0xFF
    // behind its header: padding behind a frame's audio that holds a header, not frames.
    bool ChainHoldsPadding(int64_t start, int64_t end);
    // Whether the frame of `bytes` at `offset` holds audio behind the `headerBytes` of its
    // header: a channel element before the first block's terminator (or bytes that do not read
    // as a block at all, which its decoder is left to tell).
    bool HoldsAudio(int64_t offset, int64_t bytes, int32_t headerBytes, int rateIndex);
    // Whether the bytes at `at`, behind the frame at `frame`, are a frame up to `next` whose
    // header is damaged, rather than more of that frame.
    bool HeaderDamagedAt(int64_t frame, int64_t at, int64_t next);
    bool ReadHeader(int64_t offset, AdtsHeader* out);
    bool Unreadable() const { return file_->Failed() || file_->Exhausted(); }

    CFileWindow* file_;
    int64_t end_;
    int64_t offset_;
    int32_t key_ = -1;         // format fields of the frames taken; -1 before the first
    AdtsHeader streamHeader_;  // of the last frame taken
    uint8_t streamHead_[4] = {};
    int64_t skipped_ = 0;
    int64_t mended_ = 0;
    int64_t headersRead_ = 0;
    // The links the current search for a chain has reached (entry `link - start` holds the
    // search's number): a chain that reaches one has already missed the end.
    std::vector<uint32_t> reached_;
    uint32_t search_ = 0;
};

// Walks the frames of the regular file open at `fd` (not closed here) from its start (after an
// ID3v2 tag) to its end as the frame reader reads them. Reads at most a bounded part of a large
// file and estimates the rest from the bytes per millisecond so far. 0 with the length, or -1
// when the file cannot be read, holds no ADTS frame or `stop` was set.
int MeasureAdtsLength(int fd, AdtsLength* out, const std::atomic<bool>* stop = nullptr);

}  // namespace VAV
