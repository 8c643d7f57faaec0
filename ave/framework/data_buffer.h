// The frame record that travels along module connections: one buffer of PCM or one encoded
// packet with its timing and properties. Frames are plain records (no virtual functions) and
// are passed by pointer; a frame belongs to one holder at a time and carries no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "ave/framework/codec_ids.h"
#include "ave/framework/data_block.h"
#include "ave/framework/delegate.h"
#include "ave/framework/ref_obj.h"

namespace VAV {

class IDataBuffer;

// Flag bits.
constexpr uint32_t kFrameFlagPcmA = 0x1;
// The play stream's last block of PCM: nothing of the stream follows it. With
// kFrameFlagEndPadding, format.endPadding of its samples at the end are silence it was padded
// with.
constexpr uint32_t kFrameFlagStreamLast = 0x2;
constexpr uint32_t kFrameFlagPcmB = 0x400;
constexpr uint32_t kFrameFlagsCapturePcm = kFrameFlagPcmA | kFrameFlagPcmB;  // 0x401 on captured PCM
constexpr uint32_t kFrameFlagVideoKey = 0x10;
constexpr uint32_t kFrameFlagHeaderPrefix = 0x20;  // payload starts with a stream header
constexpr uint32_t kFrameFlagFormat = 0x100;       // the format block holds the (new) format
// The stream's last packet: format.endPadding holds how many decoded samples at its end are
// not audio (the codec's padding), so that a container can declare them.
constexpr uint32_t kFrameFlagEndPadding = 0x200;
constexpr uint32_t kFrameFlagSideInfo = 0x1000000;
constexpr uint32_t kFrameFlagVideoSideInfo = 0x8000000;

// Voice marks.
constexpr int32_t kVoiceMarkNoVoice = 0;
constexpr int32_t kVoiceMarkVoice = 1;
constexpr int32_t kVoiceMarkMuted = 2;  // samples replaced by silence

constexpr int kFramePlanes = 4;
constexpr int kFormatConfigBytes = 64;
constexpr int kSideInfoEntryBytes = 20;
constexpr int kSideInfoClearedEntries = 6;

struct SideInfoEntry {
    uint8_t bytes[kSideInfoEntryBytes];
};

struct FrameFormatBlock {
    int32_t codecId = 0;
    int32_t sampleRate = 0;
    int32_t channels = 0;
    int32_t samplesPerFrame = 0;
    uint8_t config[kFormatConfigBytes] = {};
    int32_t configLength = 0;
    int32_t initialPadding = 0;  // as in AudioFormatRecord
    int32_t endPadding = 0;      // with kFrameFlagEndPadding
};

using ReleaseDelegate = Delegate<IDataBuffer*>;

class IDataBufferProperties {
public:
    int64_t pts = 0;         // presentation time, 100 ns units
    int64_t secondTime = 0;  // zero in every frame the engine makes
    int64_t thirdTime = 0;
    uint32_t flags = 0;
    uint32_t reservedProp32a = 0;
    uint16_t reservedProp16 = 0;
    uint8_t reservedProp8a = 0;
    uint8_t reservedProp8b = 0;
    uint32_t reservedProp32b = 0;
    FrameFormatBlock format;  // valid only with kFrameFlagFormat
    int32_t voiceMark = kVoiceMarkVoice;
    uint8_t reservedMarks[3] = {};
    int64_t reservedUncopied = 0;  // not carried by the property copy
    uint8_t reservedProp8c = 0;
    // Side information (with kFrameFlagSideInfo): the array belongs to whoever set it up and
    // has room for sideInfoCapacity entries.
    SideInfoEntry* sideInfo = nullptr;
    int32_t sideInfoCount = 0;
    int32_t sideInfoCapacity = 0;
    uint8_t sideInfoByte = 0;
    CRefObj* attached = nullptr;  // travels with the frame; the frame holds one reference
    int64_t poolStamp = 0;        // cleared whenever the frame pool hands the frame out
    uint8_t reservedProp8d = 0;
    int64_t reservedProp64 = 0;
};

class IDataBufferMemory {
public:
    uint8_t* plane[kFramePlanes] = {};       // plane 0 carries the payload
    int32_t planeLength[kFramePlanes] = {};  // valid bytes
    uint32_t reservedMemory[2] = {};
};

class IDataBufferBlocks {
public:
    int32_t planeOffset[kFramePlanes] = {};
    IRefDataBlock* block[kFramePlanes] = {};  // one reference each, null when not block-backed
};

class IDataBufferState {
public:
    uint8_t blockBacked = 0;
    uint8_t shared = 0;  // another buffer holds references to our blocks
    ReleaseDelegate releaseDelegate;
    uint32_t reservedState[2] = {};
    // Heap-backed frames.
    int32_t reservedSize = 0;    // size last asked of ReserveMemory
    int32_t capacity = 0;        // bytes allocated for plane 0
    int32_t externalMemory = 0;  // nonzero: plane 0 is not ours to free
    // Block-backed buffers: where new blocks come from (one reference).
    DataBlockAllocator* blockAllocator = nullptr;
};

class IDataBuffer : public IDataBufferProperties,
                    public IDataBufferMemory,
                    public IDataBufferBlocks,
                    public IDataBufferState {
public:
    IDataBuffer() = default;
    // Frames own memory and references: they are handed by pointer, never copied whole.
    IDataBuffer(const IDataBuffer&) = delete;
    IDataBuffer& operator=(const IDataBuffer&) = delete;
};

// Heap-backed frames (frame pool, frames embedded in modules) use ReserveMemory/FreeMemory;
// their owner calls FreeMemory before dropping them. Block-backed buffers (CRefDataBuffer) use
// Reserve/CopyFrom/AllocPlaneBlock/ReallocBlocks.
class CDataBufferImpl : public IDataBuffer {
public:
    // Frees owned plane-0 memory, releases the blocks and the attached object. Planes 1-3,
    // their lengths and the offsets stay.
    void FreeMemory();
    // Makes plane 0 a heap array of at least `size` bytes; 0 or -1.
    int ReserveMemory(int size);
    // Copies the properties (not the payload) into dst.
    void CopyPropertiesTo(IDataBuffer* dst) const;

    int AllocPlaneBlock(int index, int size);
    int ReallocBlocks(int size);
    // Makes plane 0 able to hold `size` bytes without writing into shared blocks.
    int Reserve(int size);
    // Deep copy of src (planes into blocks of our allocator, then properties); 0 or -1.
    int CopyFrom(const IDataBuffer* src);

    // Replaces the block allocator (reference taken on the new one, dropped on the old).
    void SetBlockAllocator(DataBlockAllocator* allocator) { AssignRef(blockAllocator, allocator); }
    void ReleaseBlocks();  // releases blocks 3..0, clearing each slot first

protected:
    IRefDataBlock* AcquireBlock();

private:
    std::unique_ptr<uint8_t[]> heapPlane_;  // plane 0 when ReserveMemory made it
};

}  // namespace VAV
