/*
 * Backs a frame's planes in two ways: a heap array for plane 0, or up to four reference-counted
 * blocks drawn from blockAllocator. On the block path Reserve and CopyFrom try the blocks already
 * held, then fall back to ReallocBlocks or AllocPlaneBlock, which both take a block through
 * AcquireBlock. While shared is set the held blocks must not be written, so they are let go and
 * new ones taken. Growing plane 0 resets its valid length to 0, so a caller reserves first and
 * fills afterwards.
 */
#include "ave/framework/data_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ave/framework/ave_log.h"

namespace VAV {

void CDataBufferImpl::ReleaseBlocks()
{
    // Only the references go. The plane pointers keep their old values, so code that goes on using
    // the buffer has to null them as well.
    for (int i = kFramePlanes - 1; i >= 0; --i) {
        ClearRef(block[i]);
    }
}

void CDataBufferImpl::FreeMemory()
{
    if (plane[0] != nullptr) {
        heapPlane_.reset();  // empty while plane 0 is external memory
        plane[0] = nullptr;
        reservedSize = 0;
        capacity = 0;
        planeLength[0] = 0;
        externalMemory = 0;
    }
    ReleaseBlocks();
    ClearRef(attached);
}

int CDataBufferImpl::ReserveMemory(int size)
{
    // Size 0 asks for the array to be dropped; a negative size passes both tests and changes
    // nothing. With capacity 100, asking for 60 keeps the array and its valid length, while asking
    // for 200 frees it before the new allocation, so the old bytes are lost.
    if (size == 0 || capacity < size) {
        if (plane[0] != nullptr) {
            heapPlane_.reset();
            plane[0] = nullptr;
        }
        reservedSize = 0;
        capacity = 0;
        planeLength[0] = 0;
    }
    if (size <= 0 || capacity >= size) {
        if (size >= 0) {
            reservedSize = size;
        }
        return 0;
    }
    // External memory cannot be grown here, so a request beyond its capacity detaches it and
    // fails.
    if (externalMemory != 0) {
        plane[0] = nullptr;
        reservedSize = 0;
        capacity = 0;
        planeLength[0] = 0;
        AveLog("[ERROR] data-buffer: cannot reallocate memory. size:%d\n", size);
        return -1;
    }
    heapPlane_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    plane[0] = heapPlane_.get();
    if (plane[0] == nullptr) {
        reservedSize = 0;
        capacity = 0;
        planeLength[0] = 0;
        AveLog("[ERROR] data-buffer: cannot reallocate memory. size:%d\n", size);
        return -1;
    }
    capacity = size;
    planeLength[0] = 0;
    reservedSize = size;
    return 0;
}

namespace {

void CopyProperties(const IDataBuffer& src, IDataBuffer* dst)
{
    if (dst == nullptr || dst == &src) {
        return;
    }
    dst->pts = src.pts;
    dst->secondTime = src.secondTime;
    dst->flags = src.flags;
    dst->thirdTime = src.thirdTime;
    dst->reservedProp32a = src.reservedProp32a;
    dst->reservedProp16 = src.reservedProp16;
    dst->reservedProp8a = src.reservedProp8a;
    dst->reservedProp8b = src.reservedProp8b;
    dst->reservedProp32b = src.reservedProp32b;
    dst->voiceMark = src.voiceMark;
    std::memcpy(dst->reservedMarks, src.reservedMarks, sizeof(src.reservedMarks));
    dst->reservedProp8c = src.reservedProp8c;

    // Without the flag dst keeps its former format block, which the flags copied above then mark
    // as not valid.
    if ((src.flags & kFrameFlagFormat) != 0) {
        dst->format = src.format;
    }

    // The destination keeps its own array; never write past the room it declares.
    if ((src.flags & kFrameFlagSideInfo) != 0 && src.sideInfo != nullptr && dst->sideInfo != nullptr &&
        src.sideInfoCount >= 0) {
        // Entries beyond the room are dropped: 5 source entries into room for 3 copy 3 and set the
        // count to 3. An empty source zeroes at most 6 entries and sets the count to 0.
        const int room = std::max(dst->sideInfoCapacity, 0);
        if (src.sideInfoCount > 0) {
            const int n = std::min(src.sideInfoCount, room);
            // memmove, because both frames may point at the same array.
            std::memmove(dst->sideInfo, src.sideInfo, static_cast<size_t>(n) * sizeof(SideInfoEntry));
            dst->sideInfoCount = n;
        } else {
            const int n = std::min(kSideInfoClearedEntries, room);
            std::memset(dst->sideInfo, 0, static_cast<size_t>(n) * sizeof(SideInfoEntry));
            dst->sideInfoCount = 0;
        }
    }
    dst->sideInfoByte = src.sideInfoByte;

    AssignRef(dst->attached, src.attached);

    dst->poolStamp = src.poolStamp;
    dst->reservedProp8d = src.reservedProp8d;
    dst->reservedProp64 = src.reservedProp64;
}

}  // namespace

void CDataBufferImpl::CopyPropertiesTo(IDataBuffer* dst) const
{
    CopyProperties(*this, dst);
}

IRefDataBlock* CDataBufferImpl::AcquireBlock()
{
    return blockAllocator != nullptr ? blockAllocator->Acquire() : nullptr;
}

// The slot is emptied before anything can fail, so after a failed allocation the plane is null
// with length 0 and does not point into the released block. On success the length is still 0, and
// the caller sets it after filling the plane.
int CDataBufferImpl::AllocPlaneBlock(int index, int size)
{
    if (index < 0 || index >= kFramePlanes) {
        return -1;
    }
    planeLength[index] = 0;
    ClearRef(block[index]);
    planeOffset[index] = 0;
    plane[index] = nullptr;
    if (blockAllocator == nullptr) {
        AveLog("[ERROR] data-buffer: cannot allocate block without allocator\n");
        return -1;
    }
    IRefDataBlock* blk = AcquireBlock();
    if (blk == nullptr) {
        AveLog("[ERROR] data-buffer: cannot allocate block\n");
        return -1;
    }
    block[index] = blk;  // the acquired reference moves into the slot
    // When this fails the block stays in its slot behind a null plane; ReleaseBlocks or the next
    // allocation for this index drops it.
    if (blk->Reserve(size) != 0) {
        AveLog("[ERROR] data-buffer: cannot allocate block memory\n");
        return -1;
    }
    plane[index] = blk->Data();
    return 0;
}

int CDataBufferImpl::ReallocBlocks(int size)
{
    ReleaseBlocks();
    shared = 0;
    for (int i = 0; i < kFramePlanes; ++i) {
        plane[i] = nullptr;
        planeLength[i] = 0;
    }
    if (blockAllocator == nullptr) {
        AveLog("[ERROR] data-buffer: cannot allocate blocks without allocator\n");
        return -1;
    }
    IRefDataBlock* blk = AcquireBlock();
    if (blk == nullptr) {
        AveLog("[ERROR] data-buffer: cannot allocate blocks\n");
        return -1;
    }
    if (blk->Reserve(size) != 0) {
        AveLog("[ERROR] data-buffer: cannot allocate block memory\n");
        // The block is not in a slot yet, so nothing else would drop this reference.
        blk->Release();
        return -1;
    }
    block[0] = blk;
    planeOffset[0] = 0;
    plane[0] = blk->Data();
    planeLength[0] = 0;
    blockBacked = 1;
    return 0;
}

int CDataBufferImpl::Reserve(int size)
{
    if (shared == 0 && block[0] != nullptr) {
        // Room counts from the plane's offset: capacity 4096 at offset 1024 leaves 3072, enough
        // for 3000, and the payload stays untouched. For 3100 the block is asked to reserve again,
        // and the plane restarts at offset 0 with no valid bytes.
        if (block[0]->Capacity() - planeOffset[0] >= size) {
            return 0;
        }
        if (block[0]->Reserve(size) == 0) {
            plane[0] = block[0]->Data();
            planeOffset[0] = 0;
            planeLength[0] = 0;
            blockBacked = 1;
            shared = 0;
            return 0;
        }
        ReleaseBlocks();
        shared = 0;
        for (int i = 0; i < kFramePlanes; ++i) {
            plane[i] = nullptr;
            planeLength[i] = 0;
        }
    } else if (shared == 0 && size < 1) {
        return 0;
    }
    return ReallocBlocks(size);
}

int CDataBufferImpl::CopyFrom(const IDataBuffer* src)
{
    if (src == nullptr) {
        return -1;
    }
    if (src == this) {
        return 0;
    }
    // Shared blocks must not be overwritten, and a buffer that is not block-backed starts with
    // empty slots too. Otherwise the loop below reuses the blocks already held.
    if (shared != 0 || blockBacked == 0) {
        ReleaseBlocks();
        for (int i = 0; i < kFramePlanes; ++i) {
            plane[i] = nullptr;
            planeLength[i] = 0;
        }
        reservedMemory[0] = reservedMemory[1] = 0;
        shared = 0;
        blockBacked = 1;
    }
    // A plane that fails does not end the copy: the remaining planes and the properties still
    // follow, and the result is -1.
    bool failed = false;
    for (int i = 0; i < kFramePlanes; ++i) {
        const int length = src->plane[i] != nullptr ? std::max(src->planeLength[i], 0) : 0;
        // With 640 valid bytes in a source block of 4096, this reserves 4096 and copies 640.
        int size = length;
        if (src->block[i] != nullptr) {
            size = std::max(size, src->block[i]->Capacity());  // copies keep their source's block size
        }
        if (size <= 0) {
            continue;
        }
        if (block[i] != nullptr) {
            planeLength[i] = 0;
            if (block[i]->Reserve(size) == 0) {
                plane[i] = block[i]->Data();
                planeOffset[i] = 0;
                if (length > 0) {
                    std::memcpy(plane[i], src->plane[i], static_cast<size_t>(length));
                }
                planeLength[i] = length;
                continue;
            }
            // The old block could not hold the size, so it is dropped and AllocPlaneBlock tries a
            // new one.
            ClearRef(block[i]);
            planeOffset[i] = 0;
            plane[i] = nullptr;
        }
        if (AllocPlaneBlock(i, size) == 0) {
            if (length > 0) {
                std::memcpy(plane[i], src->plane[i], static_cast<size_t>(length));
            }
            planeLength[i] = length;
        } else {
            AveLog("[ERROR] data-buffer: cannot allocate block memory\n");
            failed = true;
        }
    }
    reservedMemory[0] = 0;
    CopyProperties(*src, this);
    return failed ? -1 : 0;
}

}  // namespace VAV
