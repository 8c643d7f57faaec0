// The Huffman codebooks of an AAC raw data block: the scalefactor book and the eleven spectral
// books, as the standard gives them.
#pragma once

#include <cstdint>

namespace VAV {

struct AacCodeword {
    uint8_t bits;
    uint32_t code;
};

// One spectral book: its codewords by value index. Unsigned books give each nonzero value a
// sign bit behind the codeword; book 11's value 16 is an escape, its magnitude written behind.
struct AacSpectralBook {
    int dimension;  // values per codeword: 4 or 2
    bool isSigned;
    int largest;  // the largest magnitude a codeword gives
    const AacCodeword* words;
    int count;
};

constexpr int kAacScalefactorWords = 121;
constexpr int kAacSpectralBookCount = 11;
constexpr int kAacEscapeBook = 11;
constexpr int kAacEscapeValue = 16;

// Differences of -60..60 between scalefactors, by difference + 60.
extern const AacCodeword kAacScalefactorBook[kAacScalefactorWords];
// Books 1 to 11 (entry 0 is empty).
extern const AacSpectralBook kAacSpectralBooks[kAacSpectralBookCount + 1];

}  // namespace VAV
