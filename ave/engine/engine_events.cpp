// Engine handlers of module events. They run on the module threads (muxer, encoder, device):
// they update the atomic state words and hand stops and error reports to "main_work_thread"
// through the engine's task list, never calling back into a module that may be waiting for them.
#include <climits>
#include <cstdint>
#include <cstring>

#include "ave/engine/audio_tool_box_impl.h"
#include "ave/engine/device/device.h"
#include "ave/framework/ave_log.h"

namespace VAV {

int CAudioToolBoxImpl::MuxerReasonToError(int reason)
{
    switch (reason) {
        case kMuxEventPathTooLong: return kEventErrorPathTooLong;
        case kMuxEventOutputFailed:
        case kMuxEventHeaderFailed:
        case kMuxEventBadFile: return kEventErrorContainer;
        case kMuxEventOpenFailed: return kEventErrorOpenFile;
        case kMuxEventNoSpace: return kEventErrorNoSpace;
        case kMuxEventIoError: return kEventErrorIo;
        default: return 0;
    }
}

int CAudioToolBoxImpl::OnDeviceError(const char* name, int code, int /*unused*/)
{
    const char* n = name != nullptr ? name : "";
    AveLog("[ERROR] engine -- device error[%s][%d]\n", n, code);
    int error = 0;
    if (std::strcmp(n, "microphone") == 0) {
        error = code == -5   ? kEventErrorMicrophone5
                : code == -4 ? kEventErrorMicrophoneStall
                : code == -3 ? kEventErrorMicrophone3
                             : kEventErrorMicrophone;
    } else if (std::strcmp(n, "speaker") == 0) {
        error = kEventErrorSpeaker;
    } else {
        return 0;
    }
    if (recordState_.load() != kRecordIdle) {
        // The recording ends as an error and keeps what was written so far.
        Post({PostedTask::kErrorStop, 0, error, recordSerial_.load()});
    } else if (error == kEventErrorSpeaker && channelStates_[0].load() != kPlayIdle) {
        // A speaker that failed (or could not be made or started) ends the playback: it would
        // otherwise run on the device's own ticks with nothing heard.
        const uint32_t serial = playSerial_.load();
        speakerFailedSerial_.store(serial);
        Post({PostedTask::kPlayError, error, 0, serial});
    }
    return 0;
}

int CAudioToolBoxImpl::OnDeviceEvent(int type, int value)
{
    AveLog("[INFO] engine -- device event[%d]", type);
    if (type == 1) {
        AveLog("[INFO] prep -- set audio rnd api:%d\n", value);
        prep_.SetRenderApi(value);
    } else if (type == kDeviceNoticeSystemPause && recordState_.load() == kRecordStarting) {
        // A recording that has not begun waits for the resume like one that began, but cannot
        // begin meanwhile: the listener learns of it, so that a stop need not wait for a begin
        // the system may never let come. Decided on "main_work_thread": the device thread never
        // takes the record lock, which a stop holds while it waits for the device.
        Post({PostedTask::kUnbegunPause, 0, 0, recordSerial_.load()});
    }
    return 0;
}

int CAudioToolBoxImpl::OnAudioRouteChanged(int route, int /*rawRoute*/)
{
    AveLog("[INFO] engine -- device audio route changed[%d]\n", route);
    prep_.SetAudioRoute(route);
    return 0;
}

int CAudioToolBoxImpl::OnEnablePrep(int /*a*/, int /*b*/, int enable)
{
    if (agcRequest_.load() < 0) {
        AveLog("[Info] engine -- OnEnablePrep enable agc: %d\n", enable);
        prep_.EnableAgc(enable != 0);
    }
    return 0;
}

int CAudioToolBoxImpl::OnPublishTrace(int a, int b, int /*c*/)
{
    AveLog("[INFO] engine -- publish trace[%d][%d]\n", a, b);
    return 0;
}

int CAudioToolBoxImpl::OnDeviceInit(int /*index*/, CDevice* device, int /*source*/)
{
    AveLog("[INFO] engine -- audio device init\n");
    // With "audio_loopback_after_prep" the in-ear monitor hears the processed voice: the
    // pre-processing module feeds the device's loopback.
    prep_.SetLoopback(device != nullptr ? device->GetLoopback() : nullptr);
    return 0;
}

int CAudioToolBoxImpl::OnDeviceUninit(int /*index*/)
{
    AveLog("[INFO] engine -- audio device uninit");
    prep_.SetLoopback(nullptr);  // before the device, and its loopback, goes
    return 0;
}

int CAudioToolBoxImpl::OnEncodeFailed(int /*unused0*/, int /*codecId*/, int code, int /*unused1*/,
                                      int /*channelIndex*/)
{
    AveLog("[ERROR] engine -- encode failed:%d\n", code);
    // Once per recording: the encode module may report every frame. The stop takes a recording
    // that has not begun too, so the engine never stays "starting" for ever.
    if (encodeFailPosted_.exchange(true)) return 0;
    Post({PostedTask::kErrorStop, 0, kEventErrorEncoder, recordSerial_.load()});
    return 0;
}

int CAudioToolBoxImpl::OnBeginMux(const char* path)
{
    AveLog("[INFO] engine -- begin mux. open file:%s\n", path != nullptr ? path : "");
    int32_t expected = kRecordStarting;
    if (recordState_.compare_exchange_strong(expected, kRecordRecording)) {
        Listener()->OnRecordBegin();
    }
    return 0;
}

int CAudioToolBoxImpl::OnEndMux(const char* path, int reason)
{
    AveLog("[INFO] engine -- end mux, reason:%d. close file:%s\n", reason, path != nullptr ? path : "");
    if (recordState_.load() == kRecordIdle) return 0;
    // The end is reported by whoever stops the recording, once the muxer thread is joined.
    int32_t none = -1;
    endReason_.compare_exchange_strong(none, reason);
    if (reason == 0) return 0;
    const int error = MuxerReasonToError(reason);
    if (error == 0) return 0;
    // A failure the muxer hit by itself: stop the recording from "main_work_thread" (also when
    // this runs inside StartRecord, which holds the record lock until it is done).
    if (recordState_.load() != kRecordStopping) {
        Post({PostedTask::kErrorStop, 0, error, recordSerial_.load()});
    }
    return 0;
}

int CAudioToolBoxImpl::OnMuxProgress(int /*muxerId*/, int msSigned)
{
    const uint32_t ms = static_cast<uint32_t>(msSigned);
    const uint32_t max = maxDurationMs_.load();
    if (currentDurationMs_.load() >= max) {
        currentDurationMs_ = ms;
        return 0;
    }
    const uint32_t last = lastProgressMs_.load();
    if (last == 0 || ms - last >= progressIntervalMs_.load()) {
        Listener()->OnRecordProgress(ms);
        lastProgressMs_ = ms;
    }
    currentDurationMs_ = ms;
    if (ms >= max && !maxStopPosted_.exchange(true)) {
        Post({PostedTask::kStopRecord, 0, 0, recordSerial_.load()});
    }
    return 0;
}

int CAudioToolBoxImpl::OnMuxLimit(int /*muxerId*/, int ms)
{
    // The file holds the maximum duration, as near as whole codec frames go: stop here, as at
    // a progress that reached it.
    AveLog("[INFO] engine -- max duration reached:%d\n", ms);
    if (!maxStopPosted_.exchange(true)) Post({PostedTask::kStopRecord, 0, 0, recordSerial_.load()});
    return 0;
}

namespace {

int ChannelErrorToEventError(int code)
{
    switch (code) {
        case kDecodeErrorOpen: return kEventErrorFileFormat;
        case kDecodeErrorNoFile: return kEventErrorNoFile;
        case kDecodeErrorNoDecoder: return kEventErrorNoDecoder;
        case kDecodeErrorBeginBeyondEnd: return kEventErrorBeginBeyondEnd;
        case kDecodeErrorDemuxer4: return kEventErrorDemuxer;
        default: return kEventErrorGeneric;
    }
}

int32_t ClampMs(int64_t ms)
{
    return ms < 0 ? 0 : ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
}

}  // namespace

int CAudioToolBoxImpl::CDecodeNotify::OnBegin(int32_t channel, int64_t durationMs)
{
    if (engine == nullptr) return 0;
    const int32_t duration = ClampMs(durationMs);
    const int slot = channel < 0 ? 0 : channel + 1;
    if (slot >= kChannelSlots) return 0;
    if (channel < 0) {
        // The play channel's run began, whatever the engine made of it: its end will follow.
        engine->playBegan_ = true;
        // The speaker's start was posted to the device before the channel was: a speaker that
        // could not start fails the playback, which then never begins.
        engine->proxy_.WaitPostedCalls();
        if (engine->speakerFailedSerial_.load() == engine->playSerial_.load()) return 0;
    }
    // Only a channel still starting begins: one that already failed or was stopped stays so.
    int32_t expected =
        channel < 0 ? static_cast<int32_t>(kPlayStarting) : static_cast<int32_t>(kDecodeStarting);
    if (!engine->channelStates_[slot].compare_exchange_strong(expected, kPlayPlaying)) return 0;
    if (channel < 0) {
        engine->playTotalMs_ = duration;
        engine->Listener()->OnPlayBegin(duration);
    } else {
        engine->Listener()->OnDecodeBegin(channel, duration);
    }
    return 0;
}

int CAudioToolBoxImpl::CDecodeNotify::OnEnd(int32_t channel)
{
    if (engine == nullptr) return 0;
    engine->Post({PostedTask::kDecodeEnd, channel, 0, 0});
    return 0;
}

int CAudioToolBoxImpl::CDecodeNotify::OnError(int32_t channel, int32_t code)
{
    if (engine == nullptr) return -1;
    engine->Post({PostedTask::kDecodeError, channel, code, 0});
    return 0;
}

int CAudioToolBoxImpl::CDecodeNotify::OnProgress(int32_t channel, int64_t positionMs, const int16_t* pcm,
                                                 int32_t bytes)
{
    if (engine == nullptr) return -1;
    const int32_t position = ClampMs(positionMs);
    if (channel >= 0) {
        return engine->Listener()->OnDecodeFrame(channel, static_cast<uint32_t>(position), pcm, bytes);
    }
    const uint32_t last = engine->lastPlayProgressMs_.load();
    if (last != 0 && static_cast<uint32_t>(position) - last < engine->playProgressIntervalMs_.load())
        return 0;
    engine->lastPlayProgressMs_ = static_cast<uint32_t>(position);
    const int32_t total = engine->playTotalMs_.load();
    return engine->Listener()->OnPlayProgress(position < total ? position : total);
}

int CAudioToolBoxImpl::DecodeEndTask(int channel)
{
    if (channel < 0) {
        beforePlayRunEnd();
        {
            std::lock_guard<std::mutex> lock(playEndMutex_);
            if (channelStates_[0].load() == kPlayIdle) return 0;  // its end was raised
            if (playEnd_ == PlayEnd::kOpen) {
                // Ran to its end: the last blocks are still queued in the device; the speaker
                // takes them before the pause so the end of the message is heard. The wait runs
                // off this thread; a stop, a failure or a request for the player cuts it (they
                // claim the end under this lock, so they see the wait), and the end is raised
                // when it is over.
                if (speakerFailedSerial_.load() != playSerial_.load() && proxy_.WatchQueuedRenderPlayed()) {
                    playTail_ = true;
                    return 0;
                }
                ClaimPlayEnd(PlayEnd::kEnded, 0);
            }
        }
        RaisePlayEnd();
        return 0;
    }
    if (static_cast<uint32_t>(channel) >= maxChannels_) return 0;
    // A decode that failed was answered then: the end of its run reports nothing more.
    if (channelStates_[channel + 1].load() == kDecodeIdle) return 0;
    const bool autoEnd = !stoppedByUser_[channel + 1].load();
    if (autoEnd) StopDecode(channel);
    stoppedByUser_[channel + 1] = false;
    channelStates_[channel + 1] = kDecodeIdle;
    AveLog("[INFO] engine -- stop decode, is auto end:%d\n", autoEnd ? 1 : 0);
    Listener()->OnDecodeEnd(channel, autoEnd);
    return 0;
}

int CAudioToolBoxImpl::OnRenderTailEnd()
{
    // One playback at a time: the next starts only once this end has freed the player.
    Post({PostedTask::kPlayTailEnd, 0, 0, playSerial_.load()});
    return 0;
}

void CAudioToolBoxImpl::PlayTailEndTask(uint32_t serial)
{
    if (serial != playSerial_.load()) return;
    {
        std::lock_guard<std::mutex> lock(playEndMutex_);
        if (!playTail_) return;
        playTail_ = false;
        // Heard to its end, unless a stop or a failure came first (and cut the wait).
        ClaimPlayEnd(PlayEnd::kEnded, 0);
    }
    RaisePlayEnd();
}

bool CAudioToolBoxImpl::ClaimPlayEnd(PlayEnd how, int error)
{
    const int32_t state = channelStates_[0].load();
    if (playEnd_ != PlayEnd::kOpen || (state != kPlayPlaying && state != kPlayStarting)) return false;
    // Once the speaker has taken the message's last sample the message was heard to its end,
    // whatever asks for the player then: the channel's end on its way to this thread, or the
    // watch's report (a poll and a post later), would otherwise lose the race to a stop.
    if (how == PlayEnd::kStopped && proxy_.StreamEndPlayed()) how = PlayEnd::kEnded;
    playEnd_ = how;
    playEndError_ = error;
    // A channel still starting stays without its begin.
    channelStates_[0] = kPlayStopping;
    return true;
}

void CAudioToolBoxImpl::HaltPlayer()
{
    playChannel_.RequestStop();
    proxy_.Pause();  // waits for the device
    // A message whose channel has ended waits only for the speaker: paused, it takes nothing
    // more, so the wait ends here and the end is raised now.
    proxy_.EndRenderTail();
}

void CAudioToolBoxImpl::RaisePlayEnd()
{
    PlayEnd how = PlayEnd::kOpen;
    int error = 0;
    {
        std::lock_guard<std::mutex> lock(playEndMutex_);
        if (channelStates_[0].load() == kPlayIdle) return;
        how = playEnd_;
        error = playEndError_;
    }
    // The run is over: the channel takes the next file.
    playChannel_.RequestStop();
    if (how == PlayEnd::kEnded) {
        proxy_.Pause();
        // A speaker that failed before the end was heard (its report queued behind this end)
        // makes the failure the terminal event, not a natural end.
        if (speakerFailedSerial_.load() == playSerial_.load()) {
            how = PlayEnd::kFailed;
            error = kEventErrorSpeaker;
        }
    }
    channelStates_[0] = kPlayIdle;
    if (how == PlayEnd::kFailed) {
        AveLog("[INFO] engine -- stop play, error:%d\n", error);
        Listener()->OnPlayError(error);
        return;
    }
    const bool autoEnd = how == PlayEnd::kEnded;
    AveLog("[INFO] engine -- stop play, is auto end:%d\n", autoEnd ? 1 : 0);
    Listener()->OnPlayEnd(autoEnd);
}

void CAudioToolBoxImpl::FailPlay(int error, bool endFollows)
{
    std::lock_guard<std::mutex> lock(playMutex_);
    bool claimed = false;
    {
        std::lock_guard<std::mutex> endLock(playEndMutex_);
        if (channelStates_[0].load() == kPlayIdle) return;
        claimed = ClaimPlayEnd(PlayEnd::kFailed, error);
    }
    if (claimed) HaltPlayer();
    // With no end of the channel to wait for (it failed to open), the end claimed first is
    // raised now; otherwise with the channel's end.
    if (!endFollows) RaisePlayEnd();
}

int CAudioToolBoxImpl::DecodeErrorTask(int channel, int code)
{
    const int error = ChannelErrorToEventError(code);
    if (channel < 0) {
        // A channel that began decoding reports its end after the stop; one that failed to
        // open reports nothing more (also when a speaker failure already moved it on).
        FailPlay(error, playBegan_.load());
        return 0;
    }
    if (static_cast<uint32_t>(channel) >= maxChannels_) return 0;
    if (channelStates_[channel + 1].load() == kDecodeIdle) return 0;
    channelStates_[channel + 1] = kDecodeDecoding;
    StopDecode(channel);
    channelStates_[channel + 1] = kDecodeIdle;
    Listener()->OnDecodeError(channel, error);
    return 0;
}

}  // namespace VAV
