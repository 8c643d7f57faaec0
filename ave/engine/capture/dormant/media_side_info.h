// Side information: application data that travels with the media. The sender queues entries
// and packs them, at a media timestamp, into frames for the muxer. Audio-only recordings use
// single side-information frames; insertion into video frames has no source here.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "ave/engine/capture/dormant_hooks.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/delegate.h"

namespace VAV {

enum SeiSendType : uint32_t {
    SEI_SEND_SINGLE_FRAME = 0,
    SEI_SEND_IN_VIDEO_FRAME = 1,
};

constexpr uint32_t SEI_VOST_DEFINED = 1;
constexpr uint32_t kSideInfoFrameFlags = 2051;

class CMediaSideInfo {
public:
    virtual ~CMediaSideInfo() = default;
    virtual void SendMediaSideInfo() = 0;

protected:
    int32_t poolSizeHint_ = 10;
};

class CMediaSideInfoSender final : public CMediaSideInfo, public SideInfoHook {
public:
    using OutputDelegate = SideInfoOutputDelegate;

    CMediaSideInfoSender();
    ~CMediaSideInfoSender() override;
    CMediaSideInfoSender(const CMediaSideInfoSender&) = delete;
    CMediaSideInfoSender& operator=(const CMediaSideInfoSender&) = delete;

    void SetMediaSideFlags(bool enable, bool audioOnly, uint32_t mediaInfoType, uint32_t sendType);
    // Packs every queued single-frame entry, stamped `timestamp`; returns how many.
    int Pack(int64_t timestamp, bool inFrame, OutputDelegate output, OutputDelegate second);
    void SendMediaSideInfo() override;
    void Reset();

    // As the recorder drives it: the flags every recording sets, and single frames packed into
    // one output.
    bool Pending() const override { return InFrameCount() != 0 || SingleFrameCount() != 0; }
    void SetRecordingFlags() override { SetMediaSideFlags(true, false, 1, 1); }
    void Pack(int64_t timestamp, OutputDelegate output) override
    {
        Pack(timestamp, false, output, OutputDelegate());
    }
    CMediaSideInfoSender& Sender() override { return *this; }

    // Queues one entry for a single side-information frame; 0, or -1 when no record is free.
    int QueueSingleFrame(const uint8_t* data, int length, int formatCode);

    // Read without a lock by the recorder's per-packet test.
    int InFrameCount() const { return inFrameCount_.load(std::memory_order_relaxed); }
    int SingleFrameCount() const { return singleCount_.load(std::memory_order_relaxed); }

    bool Enabled() const { return enable_; }
    bool AudioOnly() const { return audioOnly_; }
    uint32_t MediaInfoType() const { return mediaInfoType_; }
    uint32_t SendType() const { return sendType_; }
    int FakeIdrInterval() const { return fakeIdrInterval_; }

private:
    struct Entry {
        ~Entry() { frame.FreeMemory(); }
        CDataBufferImpl frame;
        int formatCode = 0;
    };
    using EntryList = std::list<std::unique_ptr<Entry>>;
    // A free entry moved to the front of `to`, or false; lock held.
    bool TakeFree(EntryList& to);

    bool enable_ = false;
    bool audioOnly_ = false;
    uint32_t mediaInfoType_ = 0;
    uint32_t sendType_ = 0;
    int32_t channelIndex_ = -1;
    CDataBufferImpl frame_;
    int received_ = 0;
    int inserted_ = 0;
    int sent_ = 0;
    int sentSingle_ = 0;
    std::recursive_mutex mutex_;
    // Each entry is owned by the list it is on.
    EntryList inFrame_;
    EntryList single_;
    EntryList free_;
    std::atomic<int> inFrameCount_{0};
    std::atomic<int> singleCount_{0};
    int fakeIdrInterval_ = 2000;
};

}  // namespace VAV
