// A pooled, reference-counted, block-backed frame: encoded packets travel between threads in
// these, and the last Release puts the buffer back on its pool with its blocks dropped.
#pragma once

#include "ave/framework/data_buffer.h"
#include "ave/framework/ref_obj.h"
#include "ave/framework/ref_obj_allocator.h"

namespace VAV {

class CRefDataBuffer : public CRefObj, public CDataBufferImpl {
public:
    CRefDataBuffer() { blockBacked = 1; }
    ~CRefDataBuffer() override
    {
        ReleaseBlocks();
        ClearRef(attached);
        ClearRef(blockAllocator);
    }

    // Called by the pool on the last Release. The block allocator and the block-backed mark
    // stay for the next user.
    void OnReturnToPool()
    {
        flags = 0;
        ClearRef(attached);
        poolStamp = 0;
        ReleaseBlocks();
        shared = 0;
        for (int i = 0; i < kFramePlanes; ++i) {
            plane[i] = nullptr;
            planeLength[i] = 0;
        }
        reservedMemory[0] = reservedMemory[1] = 0;
    }
};

using DataBufferAllocator = CGenericRefObjAllocator<CRefDataBuffer, false>;

}  // namespace VAV
