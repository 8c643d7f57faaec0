// Aligned blocks: the offset byte is always available because the start moves by at least one.
#include "ave/dsp/effects/aligned_alloc.h"

#include <cstdint>
#include <cstdlib>

void* AlignedAlloc16(size_t bytes)
{
    if (bytes > SIZE_MAX - 16) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::malloc(bytes + 16));
    if (raw == nullptr) return nullptr;
    const size_t shift = 16 - (reinterpret_cast<uintptr_t>(raw) & 15u);  // 1..16
    unsigned char* block = raw + shift;
    block[-1] = static_cast<unsigned char>(shift);
    return block;
}

void AlignedFree16(void* block)
{
    if (block == nullptr) return;
    auto* start = static_cast<unsigned char*>(block);
    std::free(start - start[-1]);
}
