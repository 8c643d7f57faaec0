// The raw data blocks of one ADTS frame, where its header lays them out and the block reader
// finds their ends, so that each can be decoded as an access unit of its own. A frame of one
// block holds it behind the header (and its CRC field); a frame of two to four holds them one
// after another, or with a CRC, behind the header, the blocks' positions and the CRC field,
// each block followed by a CRC of its own.
#pragma once

#include <cstdint>

namespace VAV {

constexpr int kAdtsMostBlocks = 4;

struct AdtsBlocks {
    int32_t count = 0;                    // blocks read, 0 to 4
    int32_t start[kAdtsMostBlocks] = {};  // from the frame's first byte
    int32_t end[kAdtsMostBlocks] = {};    // behind each block's terminator and byte alignment
    bool audio[kAdtsMostBlocks] = {};     // whether it holds a channel element
    // Every block the frame holds was read, and nothing but padding (zeros, 0xFF) lies behind
    // the last (and its CRC field, where the layout puts one).
    bool whole = false;

    int32_t AudioBlocks() const
    {
        int32_t n = 0;
        for (int32_t i = 0; i < count; ++i) n += audio[i] ? 1 : 0;
        return n;
    }
};

// Reads the blocks of the `bytes` bytes at `frame`, an ADTS header first, as laid out by `crc`
// (whether a CRC field is read) and the declared block count `rawBlocks` (1 to 4), for a
// stream of `profile` (the header's field: only LC, 1, is read; HE-AAC's SBR and parametric
// stereo ride in its fill elements) at the sampling frequency index `rateIndex`. Positions that
// do not fit the frame are passed over for the blocks' own ends. Where the declared blocks
// cannot all be read but one block reads from behind the header to the frame's end, the count
// field was damaged: that one block. Else the blocks read before the first that cannot be.
// True with at least one block.
bool ReadAdtsBlocks(const uint8_t* frame, int32_t bytes, bool crc, int rawBlocks, int profile, int rateIndex,
                    AdtsBlocks* out);

}  // namespace VAV
