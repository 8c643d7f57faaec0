// Each block is read once per layout tried; a frame whose layout reads whole (every undamaged
// frame) costs one read of its bytes.
#include "ave/engine/playback/adts_blocks.h"

#include "ave/engine/playback/aac_block_reader.h"

namespace VAV {

namespace {

constexpr int kLcProfile = 1;
constexpr int32_t kFixedHeaderBytes = 7;
constexpr int32_t kCrcBytes = 2;

bool OnlyPadding(const uint8_t* data, int32_t length)
{
    for (int32_t i = 0; i < length; ++i)
        if (data[i] != 0 && data[i] != 0xFF) return false;
    return true;
}

// Where the blocks are looked for: behind one another, or where the position words put them.
enum class Layout { kInRow, kPositioned };

class FrameBlocks {
public:
    FrameBlocks(const uint8_t* frame, int32_t bytes, int rateIndex)
        : frame_(frame), bytes_(bytes), rateIndex_(rateIndex)
    {}

    // The `blocks` blocks as `crc` and `layout` lay them out into `out`: true when all were read
    // with nothing but padding behind the last.
    bool Read(bool crc, int blocks, Layout layout, AdtsBlocks* out)
    {
        *out = AdtsBlocks();
        if (!crc || blocks == 1) {
            int32_t at = kFixedHeaderBytes + (crc ? kCrcBytes : 0);
            for (int i = 0; i < blocks; ++i) {
                if (!ReadOne(at, bytes_, out)) return false;
                at = out->end[i];
            }
            return Finish(at, out);
        }
        // The positions of blocks 2 onwards, in bytes from the first block's start; each block's
        // CRC closes the span up to the next.
        const int32_t first = kFixedHeaderBytes + kCrcBytes * blocks;
        if (first >= bytes_) return false;
        int32_t from[kAdtsMostBlocks + 1] = {first};
        if (layout == Layout::kPositioned) {
            for (int i = 1; i < blocks; ++i) {
                const uint8_t* word = frame_ + kFixedHeaderBytes + kCrcBytes * (i - 1);
                from[i] = first + (word[0] << 8 | word[1]);
                if (from[i] <= from[i - 1] || from[i] >= bytes_) return false;
            }
        }
        from[blocks] = bytes_;
        int32_t at = first;
        for (int i = 0; i < blocks; ++i) {
            const int32_t start = layout == Layout::kPositioned ? from[i] : at;
            const int32_t limit = (layout == Layout::kPositioned ? from[i + 1] : bytes_) - kCrcBytes;
            if (!ReadOne(start, limit, out)) return false;
            at = out->end[i] + kCrcBytes;
        }
        return Finish(at, out);
    }

private:
    bool ReadOne(int32_t start, int32_t limit, AdtsBlocks* out)
    {
        if (start >= limit || limit > bytes_) return false;
        if (!ReadAacBlock(frame_ + start, limit - start, rateIndex_, &extent_)) return false;
        out->start[out->count] = start;
        out->end[out->count] = start + extent_.bytes;
        out->audio[out->count] = extent_.audio;
        ++out->count;
        return true;
    }
    bool Finish(int32_t at, AdtsBlocks* out)
    {
        out->whole = at <= bytes_ && OnlyPadding(frame_ + at, bytes_ - at);
        return out->whole;
    }

    const uint8_t* frame_;
    int32_t bytes_;
    int rateIndex_;
    AacBlockExtent extent_;
};

}  // namespace

bool ReadAdtsBlocks(const uint8_t* frame, int32_t bytes, bool crc, int rawBlocks, int profile, int rateIndex,
                    AdtsBlocks* out)
{
    *out = AdtsBlocks();
    if (frame == nullptr || bytes <= kFixedHeaderBytes || profile != kLcProfile || rawBlocks < 1 ||
        rawBlocks > kAdtsMostBlocks)
        return false;
    FrameBlocks blocks(frame, bytes, rateIndex);
    if (blocks.Read(crc, rawBlocks, Layout::kPositioned, out)) return true;
    if (rawBlocks == 1) return out->count > 0;
    AdtsBlocks declared = *out;
    AdtsBlocks other;
    // Position words damaged: the blocks behind one another, each with its CRC.
    if (crc) {
        if (blocks.Read(crc, rawBlocks, Layout::kInRow, &other)) {
            *out = other;
            return true;
        }
        if (other.count > declared.count) declared = other;
    }
    // The count field damaged: one block to the frame's end.
    if (blocks.Read(crc, 1, Layout::kInRow, &other)) {
        *out = other;
        return true;
    }
    *out = declared;
    return out->count > 0;
}

}  // namespace VAV
