/*
 * Queues small application data buffers and hands them out later as frames stamped with a media
 * time. Entries circulate between lists: QueueSingleFrame takes one from the free list, copies the
 * data in and appends it to the single list; Pack puts it back on the free list while copying it
 * into the one shared output frame. The lists change under the mutex, while an atomic count lets
 * Pending and the Pack loop test for work without it. Reset returns queued entries to the free
 * list unsent and releases their buffers.
 */
#include "ave/engine/capture/dormant/media_side_info.h"

#include <cstring>
#include <new>

#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"

namespace VAV {

namespace {
// Serves the video path only; read once per process.
bool EmulationPreventionByte()
{
    static const bool value = ConfigStore::Instance().GetBool("emulation_prevention_byte", false);
    return value;
}
}  // namespace

CMediaSideInfoSender::CMediaSideInfoSender()
{
    (void)EmulationPreventionByte();
    // With the default hint of 10 this makes 12 entries. A failed allocation only ends the
    // pre-fill, because TakeFree allocates by itself when the list is empty.
    const int wanted = poolSizeHint_ + 2;
    for (int i = 0; i < wanted; ++i) {
        std::unique_ptr<Entry> e(new (std::nothrow) Entry());
        if (e == nullptr) {
            AveLog("[ERROR] obj pool: failed to allocate object [requested=%d, allocated=%d]\n", wanted, i);
            break;
        }
        free_.push_back(std::move(e));
    }
    fakeIdrInterval_ = ConfigStore::Instance().GetInt("fake_idr_interval", 2000);
}

CMediaSideInfoSender::~CMediaSideInfoSender()
{
    // Reset moves queued entries onto free_, so clearing that one list destroys them too.
    Reset();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    free_.clear();
    frame_.FreeMemory();
}

void CMediaSideInfoSender::SetMediaSideFlags(bool enable, bool audioOnly, uint32_t mediaInfoType,
                                             uint32_t sendType)
{
    if (mediaInfoType > 2) {
        AveLog(
            "[WARNNING] SideInfo -- SetMediaSideFlags invalid nMediaInfoType:%d, modify to "
            "SEI_VOST_DEFINED.\n",
            static_cast<int>(mediaInfoType));
        mediaInfoType = SEI_VOST_DEFINED;
    }
    if (sendType > 1) {
        AveLog(
            "[WARNNING] SideInfo -- SetMediaSideFlags invalid nSeiSendType:%d, modify to "
            "SEI_SEND_IN_VIDEO_FRAME.\n",
            static_cast<int>(sendType));
        sendType = SEI_SEND_IN_VIDEO_FRAME;
    }
    // Has to follow the range check: with audioOnly set, a sendType of 7 first becomes 1 and only
    // then 0.
    if (sendType == SEI_SEND_IN_VIDEO_FRAME && audioOnly) {
        AveLog(
            "[WARNNING] SideInfo -- SetMediaSideFlags invalid nSeiSendType:%d in audio only mode, modify to "
            "SEI_SEND_SINGLE_FRAME.\n",
            static_cast<int>(sendType));
        sendType = SEI_SEND_SINGLE_FRAME;
    }
    enable_ = enable;
    audioOnly_ = audioOnly;
    mediaInfoType_ = mediaInfoType;
    sendType_ = sendType;
}

bool CMediaSideInfoSender::TakeFree(EntryList& to)
{
    if (!free_.empty()) {
        to.splice(to.begin(), free_, free_.begin());
        return true;
    }
    std::unique_ptr<Entry> e(new (std::nothrow) Entry());
    if (e == nullptr) {
        AveLog("[ERROR] obj pool: failed to allocate object [allocated=%d]\n", 0);
        return false;
    }
    to.push_front(std::move(e));
    return true;
}

int CMediaSideInfoSender::QueueSingleFrame(const uint8_t* data, int length, int formatCode)
{
    if (data == nullptr || length <= 0) return -1;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    EntryList taken;
    if (!TakeFree(taken)) return -1;
    Entry* e = taken.front().get();
    if (e->frame.ReserveMemory(length) != 0) {
        // Put back explicitly, since the local list would otherwise destroy the entry on return
        // and shrink the pool.
        free_.splice(free_.end(), taken);
        return -1;
    }
    std::memcpy(e->frame.plane[0], data, static_cast<size_t>(length));
    e->frame.planeLength[0] = length;
    e->formatCode = formatCode;
    single_.splice(single_.end(), taken);
    singleCount_.fetch_add(1, std::memory_order_relaxed);
    ++received_;
    return 0;
}

int CMediaSideInfoSender::Pack(int64_t timestamp, bool /*inFrame*/, OutputDelegate output,
                               OutputDelegate second)
{
    int packed = 0;
    while (singleCount_.load(std::memory_order_relaxed) > 0) {
        frame_.planeLength[0] = 0;
        frame_.flags = 0;
        ClearRef(frame_.attached);
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (single_.empty()) break;
            Entry* e = single_.front().get();
            // The entry is on free_ before its data is read. That works because splice leaves e
            // valid and the lock keeps QueueSingleFrame from reusing it until the copy is done.
            free_.splice(free_.end(), single_, single_.begin());
            singleCount_.fetch_sub(1, std::memory_order_relaxed);
            const int length = e->frame.planeLength[0];
            if (frame_.ReserveMemory(length) == 0) {
                std::memcpy(frame_.plane[0], e->frame.plane[0], static_cast<size_t>(length));
                frame_.planeLength[0] = length;
            }
            e->frame.planeLength[0] = 0;
            ++sentSingle_;
        }
        frame_.flags = kSideInfoFrameFlags;
        frame_.pts = timestamp;
        frame_.secondTime = timestamp;
        // The outputs run after the lock is released, so a slow receiver does not block
        // QueueSingleFrame. The next pass overwrites frame_, so a receiver that needs the data for
        // longer must copy it.
        output(&frame_);
        second(&frame_);
        ++packed;
    }
    return packed;
}

// Only logs the counters; the sending is done by Pack. Silent when nothing was queued since the
// last Reset.
void CMediaSideInfoSender::SendMediaSideInfo()
{
    if (received_ == 0) return;
    AveLog("[INFO] SideInfo -- SendMediaSideInfo input(timming):%d insert:%d send:%d|%d channel index:%d\n",
           received_, inserted_, sent_, sentSingle_, channelIndex_);
}

void CMediaSideInfoSender::Reset()
{
    received_ = inserted_ = sent_ = sentSingle_ = 0;
    AveLog("[Info] SideInfo -- Reset CMediaSideInfoSender data buffer.\n");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto* list : {&inFrame_, &single_}) {
        for (auto& e : *list) e->frame.planeLength[0] = 0;
        free_.splice(free_.end(), *list);
    }
    inFrameCount_ = 0;
    singleCount_ = 0;
    // The entries stay in the pool without their buffers; QueueSingleFrame reserves memory again
    // on next use.
    for (auto& e : free_) e->frame.FreeMemory();
    frame_.FreeMemory();
}

}  // namespace VAV
