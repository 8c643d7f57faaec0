// Ties a buffer allocator to a block allocator: bind AttachAllocator as the buffer
// allocator's on-create delegate and every new buffer draws its blocks from this holder.
#pragma once

#include <cstdint>

#include "ave/framework/data_block.h"
#include "ave/framework/delegate.h"
#include "ave/framework/ref_data_buffer.h"

namespace VAV {

class DataBlockPoolHolder {
public:
    using BlockDelegate = Delegate<CDataBlockPool_<false>::CDataBlock*>;

    DataBlockPoolHolder() = default;
    ~DataBlockPoolHolder();
    DataBlockPoolHolder(const DataBlockPoolHolder&) = delete;
    DataBlockPoolHolder& operator=(const DataBlockPoolHolder&) = delete;

    // Creates the block allocator; blocks are created on demand and carry `externalMemory`
    // as their external mark. Returns 0, or -1 when memory runs out.
    int Init(int32_t externalMemory, BlockDelegate releaseDelegate = BlockDelegate());

    // On-create delegate of a buffer allocator: gives the new buffer our block allocator.
    int AttachAllocator(CRefDataBuffer* buffer);

    DataBlockAllocator* Allocator() const { return allocator_; }

private:
    int OnBlockCreated(CDataBlockPool_<false>::CDataBlock* block);

    int32_t externalMemory_ = 0;
    BlockDelegate releaseDelegate_;
    DataBlockAllocator* allocator_ = nullptr;
};

}  // namespace VAV
