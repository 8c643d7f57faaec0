/*
 * Feeds encoded audio from the input port to the muxer and, once the wait for video has run out,
 * adds side-information frames through the muxer's video input, timed by the audio packets.
 * StartRecord hands the options to the muxer before starting it; StopRecord stops it before
 * settling the file. Muxer events come back through OnMuxerEvent and leave by the begin and end
 * delegates. pathMutex_ guards the path those events report, and sideInfoMutex_ the
 * side-information state shared between packets and control calls.
 */
#include "ave/engine/capture/recorder.h"

#include <cstring>

#include "ave/framework/ave_log.h"
#include "ave/framework/engine_timer.h"
#include "ave/framework/config_store.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/event_codes.h"

namespace VAV {

CRecorder::CRecorder() : CModuleBase("CRecorder")
{
    muxer_.eventDelegate = CMuxer::EventDelegate::Bind(this, &CRecorder::OnMuxerEvent);
    muxer_.SetMediaSideInfo(ConfigStore::Instance().GetBool("record_media_side_info", true));
    // OnAudioPacket measures its wait for video from here; left at 0, the wait could already be
    // over at the first packet.
    lastVideoFrameMs_ = MonotonicMs();
}

CRecorder::~CRecorder()
{
    // Stopped before the members are destroyed, because muxer events enter OnMuxerEvent, which
    // uses path_ and the delegates.
    muxer_.StopMuxer();
}

int CRecorder::SetContext(EngineContext* context)
{
    context_ = context;
    return 0;
}

SinkRecord CRecorder::GetSink(int inputPort)
{
    SinkRecord r;
    if (inputPort == kInAudio) {
        r.data = DataDelegate::Bind(this, &CRecorder::OnAudioPacket);
        r.format = FormatDelegate::Bind(this, &CRecorder::OnAudioFormat);
        r.event = EventDelegate::Bind(this, &CRecorder::OnAudioEvent);
    }
    return r;  // no video source exists, so kInVideo stays unbound
}

int CRecorder::SetSink(int /*outputPort*/, SinkRecord /*record*/)
{
    return 0;
}

int CRecorder::InitModule()
{
    muxer_.Reset();
    return 0;
}

int CRecorder::UninitModule()
{
    muxer_.StopMuxer();
    // A recording nobody ended: what it wrote is kept, but never in place of a file.
    muxer_.SettleRecordedFile(FileDisposition::kKeepIfFree);
    return 0;
}

int CRecorder::StartRecord(const char* path, uint8_t muxStream, uint8_t muxType, int32_t fragmentSeconds,
                           int32_t tsAudioFormat, uint32_t outType, int32_t declaredBitrate)
{
    recording_ = true;
    {
        std::lock_guard<std::mutex> lock(pathMutex_);
        path_ = path != nullptr ? path : "";
    }
    muxer_.SetOutType(static_cast<int>(outType));
    muxer_.SetDeclaredBitrate(declaredBitrate);
    dropMutedAudio_ = ConfigStore::Instance().GetBool("record_drop_mute_audio", false) &&
                      muxStream == MUX_STREAM_AUDIO && recorderIndex_ != -1;
    {
        std::lock_guard<std::recursive_mutex> lock(sideInfoMutex_);
        // Remembered as well as applied, so a sender first made later by SideInfoSender still gets
        // the flags.
        recordingFlagsSet_ = true;
        if (sender_ != nullptr) sender_->SetRecordingFlags();
        sideInfoCount_ = 0;
    }
    return muxer_.StartMuxer(muxStream, muxType, path, fragmentSeconds, nullptr, tsAudioFormat);
}

int CRecorder::StopRecord(FileDisposition disposition)
{
    recording_ = false;
    muxer_.StopMuxer();
    {
        std::lock_guard<std::recursive_mutex> lock(sideInfoMutex_);
        noVideoFrameYet_ = true;
        lastVideoFrameMs_ = MonotonicMs();
        lastSideInfoTs_ = 0;
    }
    return muxer_.SettleRecordedFile(disposition);
}

int CRecorder::OnMuxerEvent(int /*muxerIndex*/, int event)
{
    std::string path;
    {
        // Copied so that the delegates run without pathMutex_: a handler that called StartRecord
        // on this thread would otherwise lock it twice.
        std::lock_guard<std::mutex> lock(pathMutex_);
        path = path_;
    }
    if (event == kMuxEventStarted) return 0;
    if (event == kMuxEventBegin) {
        beginMuxDelegate(path.c_str());
    } else if (event == kMuxEventEnd) {
        endMuxDelegate(path.c_str(), 0);
    } else {
        endMuxDelegate(path.c_str(), event);
    }
    return 0;
}

int CRecorder::DeleteRecordedFile()
{
    return muxer_.DeleteRecordedFile();
}

CMediaSideInfoSender& CRecorder::SideInfoSender()
{
    std::lock_guard<std::recursive_mutex> lock(sideInfoMutex_);
    if (sender_ == nullptr) {
        sender_ = MakeSideInfoSender();
        if (sender_ != nullptr && recordingFlagsSet_) sender_->SetRecordingFlags();
        // Published after the flags are set; the release pairs with the acquire in OnAudioPacket,
        // which can then test the sender without taking the lock.
        senderView_.store(sender_.get(), std::memory_order_release);
    }
    return sender_->Sender();
}

int CRecorder::OnSideInfoFrame(IDataBuffer* frame)
{
    ++sideInfoCount_;
    if (sideInfoCount_ % 20 == 1) AveLog("[Info] CRecorder -- side info single %d\n", sideInfoCount_);
    return muxer_.InputVideo(frame);
}

int CRecorder::OnAudioPacket(IDataBuffer* packet, intptr_t /*arg*/)
{
    if (packet == nullptr) return 0;
    // Both flags are needed: a muted packet is still written unless StartRecord enabled dropping.
    // A dropped one also triggers no side information.
    if (audioMuted_.load(std::memory_order_relaxed) && dropMutedAudio_.load(std::memory_order_relaxed))
        return 0;
    const int result = muxer_.InputAudio(packet);
    SideInfoHook* sender = senderView_.load(std::memory_order_acquire);
    if (sender == nullptr || !sender->Pending()) return result;
    // The fields below are reset by StopRecord on another thread: read them under the lock.
    std::lock_guard<std::recursive_mutex> lock(sideInfoMutex_);
    if (!audioOnlySideInfo_) {
        // The wait must be exceeded: with no video yet and lastVideoFrameMs_ at 10000, a packet at
        // 11500 still returns and one at 11501 goes on.
        const int64_t limit = noVideoFrameYet_ ? 1500 : 1000;
        if (MonotonicMs() - lastVideoFrameMs_ <= limit) return result;
        audioOnlySideInfo_ = true;
    }
    int64_t ts = packet->pts;
    // Keeps side-information timestamps from running backwards once video has been seen: after
    // 500000, a packet at 495000 is sent as 510000, and the next is compared with that.
    if (!noVideoFrameYet_ && ts < lastSideInfoTs_) {
        AveLog("[Info] CRecorder -- modify side info ts: %lld->%lld\n", static_cast<long long>(ts),
               static_cast<long long>(lastSideInfoTs_ + 10000));
        ts = lastSideInfoTs_ + 10000;
    }
    lastSideInfoTs_ = ts;
    sender->Pack(ts, SideInfoOutputDelegate::Bind(this, &CRecorder::OnSideInfoFrame));
    return result;
}

int CRecorder::OnAudioFormat(AudioFormatRecord* format)
{
    return muxer_.SetAudioFormat(format);
}

int CRecorder::OnAudioEvent(EventRecord* event, intptr_t /*arg*/)
{
    // The capture chain's state events say when the microphone delivers silence.
    const int32_t type = EventType(event);
    // Other events leave the flag as it was.
    if (type == kEventCaptureStopped) {
        audioMuted_ = true;
    } else if (type == kEventCaptureRunning) {
        audioMuted_ = false;
    }
    return 0;
}

}  // namespace VAV
