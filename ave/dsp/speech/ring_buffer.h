// Element ring with drop-on-full writes (the common-audio ring buffer design).
// Reads hand out a pointer into the storage when the region is contiguous and copy into the
// caller's scratch area when it wraps. No lock: one thread at a time.
#pragma once

#include <cstddef>

struct RingBuffer {
    size_t readPos;
    size_t writePos;
    size_t elementCount;
    size_t elementSize;
    int wrap;  // 0: reader and writer in the same lap; 1: the writer has wrapped ahead
    char* data;
};

// 0, or -1 (with *ring = null) for a null out pointer, a zero count or size, or no memory.
int RingBuffer_Create(RingBuffer** ring, size_t elementCount, size_t elementSize);
// Positions 0, same lap, storage zeroed. -1 for null.
int RingBuffer_Init(RingBuffer* ring);
int RingBuffer_Free(RingBuffer* ring);
size_t RingBuffer_AvailableRead(const RingBuffer* ring);
size_t RingBuffer_AvailableWrite(const RingBuffer* ring);
// Elements written: at most the free space; the rest is dropped.
size_t RingBuffer_Write(RingBuffer* ring, const void* data, size_t count);
// Elements read (at most the readable count); *dataPtr points into the storage, or to `scratch`
// (which must hold `count` elements) when the region wraps; null when nothing was read.
// 0 when the ring, dataPtr or scratch is null.
size_t RingBuffer_Read(RingBuffer* ring, void** dataPtr, void* scratch, size_t count);
// Moves the read position by count clamped to [-free space, readable]; returns the move.
int RingBuffer_MoveReadPtr(RingBuffer* ring, int count);
