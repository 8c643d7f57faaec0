// libFuzzer target: the AAC block reader alone, thousands of times faster than a whole file
// through the demuxer and decoders. An input that starts with an ADTS header is a frame, read as
// its header lays out its blocks; any other input is one raw data block at the sampling frequency
// index its first byte gives. Checks what the rest of the library relies on: every extent and
// mark lies inside the bytes given, the blocks of a frame in order without overlap, and the quick
// answer whether a block holds audio is the whole read's. Seeded with real frames by
// tools/run-tests.sh.
#include <cstddef>
#include <cstdint>

#include "ave/engine/playback/aac_block_reader.h"
#include "ave/engine/playback/adts_blocks.h"
#include "ave/engine/playback/frame_headers.h"

namespace {

void Check(bool ok)
{
    if (!ok) __builtin_trap();
}

void ReadBlock(const uint8_t* data, int32_t length, int rateIndex)
{
    VAV::AacBlockExtent extent;
    const int holds = VAV::AacBlockHoldsAudio(data, length, rateIndex);
    Check(holds >= -1 && holds <= 1);
    if (!VAV::ReadAacBlock(data, length, rateIndex, &extent)) return;
    Check(extent.bytes > 0 && extent.bytes <= length);
    for (const int32_t mark : extent.markedAt) Check(mark >= 0 && mark + 4 <= extent.bytes * 8);
    Check(holds == (extent.audio ? 1 : 0));
}

void ReadFrame(const uint8_t* data, int32_t length, const VAV::AdtsHeader& h)
{
    for (const bool crc : {false, true}) {
        VAV::AdtsBlocks blocks;
        const bool read =
            VAV::ReadAdtsBlocks(data, length, crc, h.rawBlocks, h.profile, h.rateIndex, &blocks);
        Check(read == (blocks.count > 0));
        Check(blocks.count >= 0 && blocks.count <= VAV::kAdtsMostBlocks);
        Check(!blocks.whole || blocks.count > 0);
        int32_t after = VAV::kAdtsHeaderBytes;
        for (int32_t i = 0; i < blocks.count; ++i) {
            Check(blocks.start[i] >= after && blocks.start[i] < blocks.end[i] && blocks.end[i] <= length);
            after = blocks.end[i];
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 0x2000) return 0;
    const int32_t length = static_cast<int32_t>(size);
    VAV::AdtsHeader h;
    if (VAV::ParseAdtsHeader(data, size, &h) == 0) {
        ReadFrame(data, length, h);
        if (length > h.headerBytes) ReadBlock(data + h.headerBytes, length - h.headerBytes, h.rateIndex);
    } else {
        ReadBlock(data + 1, length - 1, data[0] % 13);
    }
    return 0;
}
