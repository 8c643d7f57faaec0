// Reference-counted payload memory. Several buffers may hold one block; a block keeps its
// memory across pool round trips so that a reused block rarely allocates.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "ave/framework/ref_obj.h"
#include "ave/framework/ref_obj_allocator.h"

namespace VAV {

class IRefDataBlock : public CRefObj {
public:
    // Makes the block hold at least `size` bytes; 0 or -1. Content survives only when the
    // capacity already sufficed.
    virtual int Reserve(int size) = 0;
    virtual uint8_t* Data() const = 0;
    virtual int Capacity() const = 0;
};

template <bool kReserved>
class CDataBlockPool_ {
public:
    class CDataBlock : public IRefDataBlock {
    public:
        CDataBlock() = default;
        ~CDataBlock() override { FreeData(); }

        int Reserve(int size) override
        {
            if (data != nullptr && capacity >= size) {
                return 0;
            }
            FreeData();
            if (size <= 0) {
                return 0;
            }
            if (external != 0) {  // memory we do not own is never replaced
                return -1;
            }
            storage.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
            data = storage.get();
            if (data == nullptr) {
                return -1;
            }
            capacity = size;
            return 0;
        }

        uint8_t* Data() const override { return data; }
        int Capacity() const override { return capacity; }

        // Blocks keep data and capacity while idle in the pool.
        void OnReturnToPool() {}

        uint8_t* data = nullptr;
        int32_t capacity = 0;
        int32_t external = 0;  // nonzero: data is not ours to free or replace

    private:
        std::unique_ptr<uint8_t[]> storage;  // what data points at, when the block allocated it

        void FreeData()
        {
            storage.reset();  // empty for a block on external memory
            data = nullptr;
            capacity = 0;
        }
    };

    using Allocator = CGenericRefObjAllocator<CDataBlock, kReserved>;
};

using DataBlockAllocator = CDataBlockPool_<false>::Allocator;

}  // namespace VAV
