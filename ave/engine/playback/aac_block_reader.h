// Where an AAC raw data block ends, read from its syntax as a decoder reads it, without decoding
// it: element by element to the terminator, each channel stream through its side information,
// scalefactors and tools, its spectral codewords decoded for their length only (no values, no
// transform), data-stream and fill elements (SBR and parametric stereo among them) passed by
// their counts. The bytes of a frame behind its block (padding, a length too large, another
// frame's bytes) are then known, and never reach the decoder.
#pragma once

#include <cstdint>
#include <vector>

namespace VAV {

struct AacBlockExtent {
    int32_t bytes = 0;   // from the block's first byte through its terminator, aligned to the byte
    bool audio = false;  // it holds a channel element (single, pair, coupling or LFE)
    // Fill elements whose payload is fill data or a data element: where their extension type
    // (4 bits) starts, in bits from the block's start. Neither carries audio; fdk-aac refuses a
    // block whose fill data are not the standard's bytes, or whose data element is of another
    // version, where FFmpeg's decoder passes over them, as the standard lets a decoder do. Every
    // one is marked, however many the block holds (kept by a caller that reads many blocks, so
    // that its room is made once).
    std::vector<int32_t> markedAt;
};

// Reads the raw data block that starts `data` (at most `length` bytes) of a stream whose core is
// AAC LC with frames of 1024 samples, at the sampling frequency index `rateIndex` (0..12). True
// with its extent; false when the bytes are not such a block: it runs past `length`, a field holds
// a value the syntax does not allow, or the block uses a tool LC does not have.
bool ReadAacBlock(const uint8_t* data, int32_t length, int rateIndex, AacBlockExtent* extent);

// Whether the block that starts `data` holds audio, read as ReadAacBlock reads it up to its first
// channel element: 1 when it has one, 0 when its terminator comes after nothing but data, fill
// and program config elements, -1 when the bytes end or break the syntax before either.
int AacBlockHoldsAudio(const uint8_t* data, int32_t length, int rateIndex);

// The sampling frequency index whose scalefactor bands a core at `rate` Hz uses. A rate between
// the standard ones takes the index whose range holds it, as the standard maps them: the ranges
// split at the geometric middle between neighbours, so 40,000 Hz takes 44.1 kHz's bands and
// 35,000 Hz 32 kHz's.
int AacRateIndex(int32_t rate);

}  // namespace VAV
