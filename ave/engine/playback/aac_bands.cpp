// Where each scalefactor band starts in a frame of 1024 spectral lines and in one of its eight
// short windows of 128, by the sampling frequency index; the last entry closes the last band.
#include "ave/engine/playback/aac_bands.h"

#include <cstddef>

namespace VAV {

namespace {

// Maps a sampling frequency index and window type to a table of band edges. Band b covers the
// lines from entry b up to, but not including, entry b + 1, so a table has one entry more than it
// has bands. AacBandOffsets picks a row from kLongBands or kShortBands, whose counts Of derives
// from the table lengths. All edges are multiples of 4, so the block reader can divide a band's
// lines by a codebook's 2 or 4 values without remainder.
constexpr uint16_t kLong96[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,  56,  64,  72,  80,  88,  96,  108,
    120, 132, 144, 156, 172, 188, 212, 240, 276, 320, 384, 448, 512, 576, 640, 704, 768, 832, 896, 960, 1024,
};

constexpr uint16_t kLong64[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  48,  52,  56,  64,
    72,  80,  88,  100, 112, 124, 140, 156, 172, 192, 216, 240, 268, 304, 344, 384,
    424, 464, 504, 544, 584, 624, 664, 704, 744, 784, 824, 864, 904, 944, 984, 1024,
};

// The last band is 96 lines wide, from 928 to 1024, and the table has 50 entries for 49 bands.
constexpr uint16_t kLong48[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,   88,
    96,  108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320, 352, 384, 416,  448,
    480, 512, 544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 1024,
};

// Matches the 48 kHz table up to 928, then splits its last band at 960 and 992, which makes 51
// bands.
constexpr uint16_t kLong32[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  48,  56,  64,  72,  80,   88,  96,
    108, 120, 132, 144, 160, 176, 196, 216, 240, 264, 292, 320, 352, 384, 416, 448,  480, 512,
    544, 576, 608, 640, 672, 704, 736, 768, 800, 832, 864, 896, 928, 960, 992, 1024,
};

constexpr uint16_t kLong24[] = {
    0,   4,   8,   12,  16,  20,  24,  28,  32,  36,  40,  44,  52,  60,  68,  76,
    84,  92,  100, 108, 116, 124, 136, 148, 160, 172, 188, 204, 220, 240, 260, 284,
    308, 336, 364, 396, 432, 468, 508, 552, 600, 652, 704, 768, 832, 896, 960, 1024,
};

constexpr uint16_t kLong16[] = {
    0,   8,   16,  24,  32,  40,  48,  56,  64,  72,  80,  88,  100, 112,  124,
    136, 148, 160, 172, 184, 196, 212, 228, 244, 260, 280, 300, 320, 344,  368,
    396, 424, 456, 492, 532, 572, 616, 664, 716, 772, 832, 896, 960, 1024,
};

constexpr uint16_t kLong8[] = {
    0,   12,  24,  36,  48,  60,  72,  84,  96,  108, 120, 132, 144, 156, 172, 188, 204, 220, 236, 252,  268,
    288, 308, 328, 348, 372, 396, 420, 448, 476, 508, 544, 580, 620, 664, 712, 764, 820, 880, 944, 1024,
};

constexpr uint16_t kShort96[] = {
    0, 4, 8, 12, 16, 20, 24, 32, 40, 48, 64, 92, 128,
};

constexpr uint16_t kShort48[] = {
    0, 4, 8, 12, 16, 20, 28, 36, 44, 56, 68, 80, 96, 112, 128,
};

constexpr uint16_t kShort24[] = {
    0, 4, 8, 12, 16, 20, 24, 28, 36, 44, 52, 64, 76, 92, 108, 128,
};

constexpr uint16_t kShort16[] = {
    0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 60, 72, 88, 108, 128,
};

// Differs from kShort16 only in three edges: 36, 44 and 52 here against 32, 40 and 48 there.
constexpr uint16_t kShort8[] = {
    0, 4, 8, 12, 16, 20, 24, 28, 36, 44, 52, 60, 72, 88, 108, 128,
};

struct Bands {
    const uint16_t* offsets;
    int count;
};
// Taking the array by reference lets the compiler deduce N, so the count follows any edit to a
// table; a plain pointer would lose the length.
template <size_t N>
constexpr Bands Of(const uint16_t (&table)[N])
{
    return {table, static_cast<int>(N) - 1};
}
// By sampling frequency index: 96, 88.2, 64, 48, 44.1, 32, 24, 22.05, 16, 12, 11.025, 8 and 7.35 kHz.
constexpr Bands kLongBands[kAacRateIndexes] = {
    Of(kLong96), Of(kLong96), Of(kLong64), Of(kLong48), Of(kLong48), Of(kLong32), Of(kLong24),
    Of(kLong24), Of(kLong16), Of(kLong16), Of(kLong16), Of(kLong8),  Of(kLong8)};
// Rates are grouped differently from the long windows: 64 kHz shares the 96 kHz table and 32 kHz
// the 48 kHz one. Both arrays need a row for each index, because a missing one would be
// zero-filled with null offsets and no bands.
constexpr Bands kShortBands[kAacRateIndexes] = {
    Of(kShort96), Of(kShort96), Of(kShort96), Of(kShort48), Of(kShort48), Of(kShort48), Of(kShort24),
    Of(kShort24), Of(kShort16), Of(kShort16), Of(kShort16), Of(kShort8),  Of(kShort8)};

}  // namespace

const uint16_t* AacBandOffsets(int rateIndex, bool shortWindows, int* bands)
{
    // On this path *bands is left as it was, so callers must test the returned pointer before
    // using the count.
    if (rateIndex < 0 || rateIndex >= kAacRateIndexes) return nullptr;
    const Bands& b = shortWindows ? kShortBands[rateIndex] : kLongBands[rateIndex];
    if (bands != nullptr) *bands = b.count;
    // The tables have static storage, so the pointer stays valid and the caller must not free it.
    // Index 4 with short windows returns kShort48 and 14 bands.
    return b.offsets;
}

}  // namespace VAV
