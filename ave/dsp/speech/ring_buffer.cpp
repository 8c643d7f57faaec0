/*
 * Moves fixed-size elements through a circular store. Two positions and a lap flag tell full from
 * empty: equal positions mean empty with wrap 0 and full with wrap 1. Write advances writePos,
 * Read advances readPos through RingBuffer_MoveReadPtr, and the limits of all three come from
 * RingBuffer_AvailableRead. A ring has to come from Create before use, and Init can empty it again
 * at any time.
 */
#include "ave/dsp/speech/ring_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

int RingBuffer_Create(RingBuffer** ring, size_t elementCount, size_t elementSize)
{
    if (ring == nullptr) {
        return -1;
    }
    *ring = nullptr;
    // The count limit lets Read pass its total to MoveReadPtr as an int; the division keeps the
    // byte size of the storage from overflowing.
    if (elementCount == 0 || elementSize == 0 || elementCount > static_cast<size_t>(INT32_MAX) ||
        elementCount > SIZE_MAX / elementSize) {
        return -1;
    }
    auto* self = static_cast<RingBuffer*>(std::malloc(sizeof(RingBuffer)));
    if (self == nullptr) {
        return -1;
    }
    self->data = static_cast<char*>(std::malloc(elementCount * elementSize));
    if (self->data == nullptr) {
        std::free(self);
        return -1;
    }
    self->elementCount = elementCount;
    self->elementSize = elementSize;
    RingBuffer_Init(self);
    *ring = self;
    return 0;
}

int RingBuffer_Init(RingBuffer* ring)
{
    if (ring == nullptr) {
        return -1;
    }
    ring->readPos = 0;
    ring->writePos = 0;
    ring->wrap = 0;
    // A backward move right after Init exposes elements never written; clearing makes them read as
    // zero.
    std::memset(ring->data, 0, ring->elementCount * ring->elementSize);
    return 0;
}

int RingBuffer_Free(RingBuffer* ring)
{
    if (ring == nullptr) {
        return -1;
    }
    std::free(ring->data);
    std::free(ring);
    return 0;
}

size_t RingBuffer_AvailableRead(const RingBuffer* ring)
{
    if (ring == nullptr) {
        return 0;
    }
    if (ring->wrap == 0) {
        return ring->writePos - ring->readPos;
    }
    // Example: 10 elements, readPos 8, writePos 3 one lap ahead gives 10 - 8 + 3 = 5.
    return ring->elementCount - ring->readPos + ring->writePos;
}

size_t RingBuffer_AvailableWrite(const RingBuffer* ring)
{
    if (ring == nullptr) {
        return 0;
    }
    return ring->elementCount - RingBuffer_AvailableRead(ring);
}

size_t RingBuffer_Write(RingBuffer* ring, const void* data, size_t count)
{
    if (ring == nullptr || data == nullptr) {
        return 0;
    }
    const size_t free = RingBuffer_AvailableWrite(ring);
    const size_t total = count < free ? count : free;
    const char* src = static_cast<const char*>(data);
    size_t rest = total;
    const size_t margin = ring->elementCount - ring->writePos;
    // A write that just fills the tail leaves writePos at elementCount, not 0; the next write then
    // finds margin 0 and wraps here.
    if (total > margin) {
        std::memcpy(ring->data + ring->writePos * ring->elementSize, src, margin * ring->elementSize);
        ring->writePos = 0;
        ring->wrap = 1;
        rest -= margin;
        src += margin * ring->elementSize;
    }
    if (rest > 0) {
        std::memcpy(ring->data + ring->writePos * ring->elementSize, src, rest * ring->elementSize);
    }
    ring->writePos += rest;
    return total;
}

size_t RingBuffer_Read(RingBuffer* ring, void** dataPtr, void* scratch, size_t count)
{
    if (ring == nullptr || dataPtr == nullptr || scratch == nullptr) {
        return 0;
    }
    const size_t readable = RingBuffer_AvailableRead(ring);
    const size_t total = count < readable ? count : readable;
    const size_t margin = ring->elementCount - ring->readPos;
    char* first = ring->data + ring->readPos * ring->elementSize;
    if (total > margin) {
        char* out = static_cast<char*>(scratch);
        std::memcpy(out, first, margin * ring->elementSize);
        std::memcpy(out + margin * ring->elementSize, ring->data, (total - margin) * ring->elementSize);
        *dataPtr = scratch;
    } else {
        *dataPtr = total == 0 ? nullptr : first;
    }
    // The position moves before the caller uses the data, so a pointer into the storage holds only
    // until a later write reuses that space.
    RingBuffer_MoveReadPtr(ring, static_cast<int>(total));
    return total;
}

int RingBuffer_MoveReadPtr(RingBuffer* ring, int count)
{
    if (ring == nullptr) {
        return 0;
    }
    const int64_t readable = static_cast<int64_t>(RingBuffer_AvailableRead(ring));
    const int64_t free = static_cast<int64_t>(ring->elementCount) - readable;
    int64_t move = count;
    if (move > readable) {
        move = readable;
    }
    if (move < -free) {
        move = -free;
    }
    const int64_t size = static_cast<int64_t>(ring->elementCount);
    int64_t pos = static_cast<int64_t>(ring->readPos) + move;
    if (pos > size) {
        pos -= size;
        ring->wrap = 0;
    }
    // Example: size 10, readPos 2, writePos 5. A move of -4 gives -2, then 8 with wrap 1, and 7
    // elements are readable.
    if (pos < 0) {
        pos += size;
        ring->wrap = 1;
    }
    ring->readPos = static_cast<size_t>(pos);
    return static_cast<int>(move);
}
