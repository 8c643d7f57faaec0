/*
 * Owns the allocator from which buffers get their payload blocks and marks each block it creates
 * as using its own or external memory. Init must come before buffers are attached, since attaching
 * hands them the current allocator.
 */
#include "ave/framework/data_block_pool_holder.h"

namespace VAV {

DataBlockPoolHolder::~DataBlockPoolHolder()
{
    if (allocator_ != nullptr) {
        // Buffers still in flight may keep the allocator alive; it must not call back into us.
        allocator_->SetDelegates(BlockDelegate(), BlockDelegate());
        ClearRef(allocator_);
    }
}

int DataBlockPoolHolder::Init(int32_t externalMemory, BlockDelegate releaseDelegate)
{
    externalMemory_ = externalMemory;
    releaseDelegate_ = releaseDelegate;
    if (allocator_ != nullptr) {
        // The previous allocator's delegate is bound to this object, so it is unhooked before a
        // new one is created.
        allocator_->SetDelegates(BlockDelegate(), BlockDelegate());
    }
    if (DataBlockAllocator::Create(&allocator_,
                                   BlockDelegate::Bind(this, &DataBlockPoolHolder::OnBlockCreated),
                                   BlockDelegate()) != 0) {
        return -1;
    }
    allocator_->DestroyIdle();
    return 0;
}

int DataBlockPoolHolder::OnBlockCreated(CDataBlockPool_<false>::CDataBlock* block)
{
    // Nonzero makes the block's Reserve refuse to allocate and return -1 when it needs more room.
    block->external = externalMemory_;
    return 0;
}

int DataBlockPoolHolder::AttachAllocator(CRefDataBuffer* buffer)
{
    if (buffer != nullptr) {
        buffer->SetBlockAllocator(allocator_);
    }
    return 0;
}

}  // namespace VAV
