// 16-byte-aligned heap blocks for the equaliser and its convolvers. The block is moved up from
// the malloc address by 1 to 16 bytes (never 0) and that distance sits in the byte just before
// the returned address, so AlignedFree16 finds the raw block again.
#pragma once

#include <cstddef>

// Null when malloc fails.
void* AlignedAlloc16(size_t bytes);
// Null is ignored.
void AlignedFree16(void* block);
