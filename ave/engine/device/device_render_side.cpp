// The device's render side.
#include "ave/engine/device/device_render_side.h"

#include <algorithm>
#include <cstring>

#include "ave/engine/device/device_format.h"
#include "ave/engine/device/device_helper.h"
#include "ave/engine/device/device_routes.h"
#include "ave/engine/device/device_status.h"
#include "ave/engine/device/native_device_uses.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/config_store.h"
#include "ave/framework/event_codes.h"
#include "ave/framework/wait_semaphore.h"

namespace VAV {

namespace {
constexpr int kMaxReferenceQueued = 255;
constexpr int kIdleFramesKept = 32;
// Blocks kept ahead of the speaker while only playing: a render loop that a busy machine holds
// up for up to this long (80 ms) does not starve the speaker. A start is not slower (the first
// pull plays what is queued) nor a stop (it empties the queue); with a microphone open the
// queue stays as short as the target level makes it.
constexpr int kPlayCushionBlocks = 8;
}  // namespace

DeviceRenderSide::DeviceRenderSide(const DeviceSettings& settings, const DeviceStatus& status,
                                   const DeviceRoutes& routes, DeviceHelper& helper, NativeDeviceUses& native,
                                   const DirectionState& captureState, FramePool& referenceQueue)
    : settings_(settings),
      status_(status),
      routes_(routes),
      helper_(helper),
      native_(native),
      captureState_(captureState),
      referenceQueue_(referenceQueue)
{
    sem_init(&tickSem_, 0, 0);
    queue_.Configure(640, 1, -1, -1, true);
    state_.startDummy = Delegate<>::Bind(this, &DeviceRenderSide::StartDummy);
    state_.stopDummy = Delegate<>::Bind(this, &DeviceRenderSide::StopDummy);
}

DeviceRenderSide::~DeviceRenderSide()
{
    thread_.Destroy();
    queue_.Destroy();
    sem_destroy(&tickSem_);
}

void DeviceRenderSide::Init()
{
    channels_ = ConfigStore::Instance().GetBool("audio_device_render_in_mono", false) ? 1 : 2;
    thread_.Start("rnd_thread");
}

int DeviceRenderSide::InitNative(int streamType, int deviceType)
{
    const int preferred = helper_.PreferredRate(false);
    if (preferred > 0) {
        rate_ = preferred;
    }
    AveLog("[INFO] device -- preferred rnd sample rate:%d", rate_);
    COHAudioDev* device = native_.Get(deviceType);
    if (device == nullptr) {
        return -1;
    }
    native_.TakeRender();
    device->SetRenderUsage(streamType);
    return 0;
}

void DeviceRenderSide::Release()
{
    AveLog("[INFO] device -- uninit rnd");
    native_.ReleaseRender();
}

// ---- The render input ("rnd_thread") ------------------------------------------------------------

int DeviceRenderSide::OnFormat(AudioFormatRecord* format)
{
    if (format == nullptr) {
        return -1;
    }
    int rate = 0;
    int channels = 0;
    int samples = 0;
    format->GetAudio(nullptr, &rate, &channels, &samples);
    inputRate_ = rate;
    inputChannels_ = channels;
    inputSamples_ = samples;
    return 0;
}

int DeviceRenderSide::OnEvent(EventRecord* event, intptr_t /*arg*/)
{
    // The stream has ended without its last block flagged as such (the channel found the end
    // only after handing that block on): it ends where its samples stand now.
    if (EventType(event) == kEventPlayStreamEnd && streamEnd_.load() < 0) {
        MarkStreamEnd(nullptr, 0, 0);
    }
    return 0;
}

bool DeviceRenderSide::IsQueueing() const
{
    return running_.load() || inLoopTick_.load(std::memory_order_relaxed) ||
           status_.working.load() == kWorkingPausedBySystem;
}

void DeviceRenderSide::MarkStreamEnd(const int16_t* pcm, int frames, int realFrames)
{
    // After what is queued, what the reframer holds and the last input, converted.
    const int64_t end = reframer_.EndFrames(pcm, frames, realFrames, inputRate_, inputChannels_);
    streamEnd_.store(static_cast<int64_t>(bytesQueued_.load() - bytesRecycled_.load()) + end * channels_ * 2);
}

int DeviceRenderSide::OnInput(IDataBuffer* input, intptr_t /*arg*/)
{
    if (input == nullptr) {
        return 0;
    }
    const int inBytes = input->plane[0] != nullptr ? input->planeLength[0] : 0;
    const int frames = inputChannels_ >= 1 ? inBytes / 2 / inputChannels_ : 0;
    if ((input->flags & kFrameFlagStreamLast) != 0) {
        // The play stream's last block: its end is marked before any of it is queued, so a
        // request that finds the speaker has taken it finds the mark too.
        const int padding = (input->flags & kFrameFlagEndPadding) != 0 ? input->format.endPadding : 0;
        if (IsQueueing() && frames > 0) {
            MarkStreamEnd(reinterpret_cast<const int16_t*>(input->plane[0]), frames,
                          std::max(frames - padding, 0));
        } else {
            MarkStreamEnd(nullptr, 0, 0);
        }
    }
    // A block that arrives while the system pauses the device (the tick in flight at the pause)
    // is kept for the resume; one of the render loop's last tick, under way when the loop was
    // stopped, is queued too, so that the stop counts it with what it throws away (or a pause
    // keeps it).
    if (!IsQueueing()) {
        return 0;
    }
    if (frames <= 0) {
        return QueueBlock(true) < 0 ? -1 : 0;  // a tick without audio plays as silence
    }
    const int16_t* pcm = reinterpret_cast<const int16_t*>(input->plane[0]);
    for (int taken = 0; taken < frames;) {
        const int n = reframer_.Push(pcm + static_cast<ptrdiff_t>(taken) * inputChannels_, frames - taken,
                                     inputRate_, inputChannels_);
        if (n < 0) {
            return QueueBlock(true) < 0 ? -1 : 0;  // an input the converter refuses plays as silence
        }
        taken += n;
        int queued = 0;
        while ((queued = QueueBlock(false)) == 0) {}
        if (queued < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
    }
    return 0;
}

// Queues one render block: the reframer's next whole block, or silence. 0 when queued, 1 when
// the reframer holds no whole block, -1 when no frame is free.
int DeviceRenderSide::QueueBlock(bool silence)
{
    const int block = rate_ / 100 * channels_ * 2;
    if (!silence && (!reframer_.HasBlock() || reframer_.BlockBytes() != block)) {
        return 1;
    }
    CDataBufferImpl* frame = queue_.GetFree();
    if (frame == nullptr) {
        return -1;
    }
    if (frame->ReserveMemory(block) != 0 || frame->plane[0] == nullptr) {
        queue_.Recycle(frame);
        return -1;
    }
    if (silence) {
        std::memset(frame->plane[0], 0, static_cast<size_t>(block));
    } else {
        reframer_.Pop(frame->plane[0]);
    }
    frame->planeLength[0] = block;
    const SinkRecord& monitor = settings_.outputs[kDevicePortRenderMonitor];
    if (monitor.data.IsBound()) {
        monitor.data(frame, 0);
    }
    queue_.Enqueue(frame);
    bytesQueued_.fetch_add(static_cast<uint64_t>(block));
    return 0;
}

// ---- The platform's pulls -----------------------------------------------------------------------

int DeviceRenderSide::OnPull(uint8_t* buffer, int* bytes)
{
    if (buffer == nullptr || bytes == nullptr) {
        AveLogLevel(kAveLogError, "[ERROR] device --OnPullAudioFrame input buffer is null");
        return -1;
    }
    const int length = *bytes;
    if (length <= 0) {
        return 0;
    }
    lastPullMs_.store(status_.NowMs());
    // The first pull of a start. A renderer kept across a system pause may be pulled again by
    // the platform before the device resumes, and a failed one until it is stopped: that leaves
    // the state alone, so the resume still rebuilds the render side and its loop. Changing a
    // failed state here would stop the dummy queued behind the render loop, and wait for a loop
    // that waits for this very pull.
    state_.MarkRunning();
    const int maxTarget = pullCount_ < 10 ? 3 : 20;
    ++pullCount_;
    ++slesTrace_[0];
    const int queued = queue_.GetQueuedCount();
    int target = targetLevel_.load();
    const int cushion = Cushion();
    if (queued <= cushion) {
        // One block for the one this pull takes, and as many more as refill the cushion, less
        // the wake-ups the loop has not served yet.
        int waiting = 0;
        sem_getvalue(&tickSem_, &waiting);
        const int wakes = std::max(1, cushion + 1 - queued - std::max(waiting, 0));
        pullWakes_.fetch_add(static_cast<uint64_t>(wakes));
        for (int i = 0; i < wakes; ++i) {
            sem_post(&tickSem_);
        }
    }
    ++slesTrace_[1];
    CDataBufferImpl* block = queue_.Dequeue();
    if (block != nullptr) {
        int n = block->planeLength[0];
        if (n != length) {
            AveLogLevel(kAveLogError, "[ERROR] device -- buffer len error[%d|%d]", length, n);
            n = std::min(n, length);
        }
        std::memcpy(buffer, block->plane[0], static_cast<size_t>(n));
        if (n < length) {
            std::memset(buffer + n, 0, static_cast<size_t>(length - n));  // never stale bytes
        }
        lastPullBytes_ = block->planeLength[0];
        queue_.Recycle(block);
        bytesPlayed_.fetch_add(static_cast<uint64_t>(lastPullBytes_));
    } else {
        lastPullBytes_ = 0;
        std::memset(buffer, 0, static_cast<size_t>(length));
        target = target < 0 ? 1 : target + 1;
        target = std::min(target, maxTarget);
        targetLevel_.store(target);
        emptyPulls_.fetch_add(1, std::memory_order_relaxed);
        queueEmptyLine_.Log(kAveLogDebug, "[Info] device -- rnd queue empty[%d]", target);
    }
    if (pulls_ % 1000 == 0) {
        AveLogLevel(kAveLogDebug, "[DEBUG] device -- audio rnd cnt: %d, frame_size:%d",
                    static_cast<int>(pulls_.load()), length);
    }
    ++pulls_;
    ++slesTrace_[2];
    if (captureState_.nativeStatus == DirectionState::kNativeRunning) {
        QueueReference(buffer, length);
    }
    MixLoopback(buffer, length);
    ++slesTrace_[3];
    LowerTarget(queued, target, maxTarget);
    return 0;
}

int DeviceRenderSide::OnHandedOn(int heldBytes)
{
    // What the platform holds back is the end of the block pulled last.
    bytesHeard_.store(bytesPlayed_.load() -
                      static_cast<uint64_t>(std::min(std::max(heldBytes, 0), lastPullBytes_)));
    return 0;
}

void DeviceRenderSide::MixLoopback(uint8_t* buffer, int length)
{
    // The in-ear monitor: switched on here once the route allows what was requested, and drained
    // into the block when the processed voice feeds it.
    const bool requested = loopbackRequested_.load(std::memory_order_relaxed);
    if (requested != loopback_.Enabled()) {
        const bool enable = requested && routes_.Current() != kRouteSpeaker;
        if (enable != loopback_.Enabled()) {
            SwitchLoopback(enable);
            AveLogLevel(kAveLogInfo, "[INFO] audio loopback -- enable:%d.", enable ? 1 : 0);
        }
    }
    if (loopbackAfterPrep_ && loopback_.Enabled()) {
        loopback_.Pop(reinterpret_cast<int16_t*>(buffer), std::min(rate_ / 100, length / channels_ / 2),
                      rate_, channels_);
    }
}

void DeviceRenderSide::LowerTarget(int queued, int target, int maxTarget)
{
    // A queue that stays filled for long lowers the target level (the latency) by a block.
    adjustCounter_ = queued < 2 ? 0 : adjustCounter_ + 1;
    const int limit = status_.inBackground ? 1500 : (target < 9 ? 1000 : 500);
    if (adjustCounter_ > limit) {
        target = target < 2 ? 1 : target - 1;
        target = std::min(target, maxTarget);
        targetLevel_.store(target);
        adjustCounter_ = 0;
        AveLog("[Info] device -- rnd queue adj[%d][%d]", target, limit);
    }
}

void DeviceRenderSide::QueueReference(const uint8_t* buffer, int length)
{
    if (referenceQueue_.GetQueuedCount() > kMaxReferenceQueued) {
        return;
    }
    CDataBufferImpl* ref = referenceQueue_.GetFree();
    if (ref == nullptr) {
        return;
    }
    // Of a wider speaker, the first two channels: the ones the message plays on.
    const int channels = std::min(channels_, 2);
    const int frames = std::min(rate_ / 100, length / channels_ / 2);
    const int refBytes = frames * channels * 2;
    if (ref->ReserveMemory(refBytes) == 0 && ref->plane[0] != nullptr) {
        if (channels == channels_) {
            std::memcpy(ref->plane[0], buffer, static_cast<size_t>(refBytes));
        } else {
            FirstTwoChannels(reinterpret_cast<const int16_t*>(buffer), frames, channels_,
                             reinterpret_cast<int16_t*>(ref->plane[0]));
        }
        ref->planeLength[0] = refBytes;
        ref->format.sampleRate = rate_;
        ref->format.channels = channels;
        referenceQueue_.Enqueue(ref);
    } else {
        referenceQueue_.Recycle(ref);
    }
}

// ---- The render loop and its dummy ("rnd_thread") -----------------------------------------------

int DeviceRenderSide::Loop()
{
    const SinkRecord& monitor = settings_.outputs[kDevicePortRenderMonitor];
    if (monitor.format.IsBound()) {
        AudioFormatRecord format;
        format.Init();
        format.SetAudio(kCodecPcmS16, rate_, channels_, rate_ / 100, nullptr, 0, 0);
        monitor.format(&format);
    }
    for (;;) {
        ++trace_[0];
        while (sem_wait(&tickSem_) != 0) {}
        ++trace_[1];
        if (!running_.load()) {
            break;
        }
        // A wake-up that finds the queue as full as the pulls ask for is spent without a tick.
        // The pulls of a speaker the loop fell behind (a busy machine) leave more wake-ups than
        // blocks they took; served all, they would run the message on ahead of the speaker, far
        // ahead while the platform holds it (the app in the background), and a rebuild or
        // restart of the speaker throws all of that away.
        if (queue_.GetQueuedCount() <= Cushion()) {
            inLoopTick_.store(true, std::memory_order_relaxed);
            tick_();
            inLoopTick_.store(false, std::memory_order_relaxed);
        }
        loopWakes_.fetch_add(1);
        ++trace_[2];
        ++trace_[3];
        ++tickCount_;
    }
    return 0;
}

int DeviceRenderSide::DummyLoop()
{
    int64_t deadline = MonotonicMs();
    while (dummyRunning_.load()) {
        ++trace_[0];
        // While the system holds the device (an interruption), the play channel must not move
        // on: its blocks would be dropped and the message skipped. Nor while a start of the
        // speaker is on its way: the playback it starts for would lose its beginning.
        {
            std::lock_guard<std::mutex> lock(dummyTickMutex_);
            if (status_.working.load() != kWorkingPausedBySystem && dummyHolds_.load() == 0) {
                tick_();
            }
        }
        ++trace_[1];
        ++tickCount_;
        deadline += 10;
        const int64_t remaining = deadline - MonotonicMs();
        if (remaining > 0) {
            WaitSemaphoreMs(&tickSem_, static_cast<int>(remaining));
        }
    }
    return 0;
}

void DeviceRenderSide::HoldDummyTicks()
{
    // Taken between two dummy ticks: a tick that found no hold has ended before a playback
    // started after this call can deliver anything.
    std::lock_guard<std::mutex> lock(dummyTickMutex_);
    dummyHolds_.fetch_add(1);
}

int DeviceRenderSide::StartDummy()
{
    AveLog("[Info] device -- start dummy rnd.");
    dummyRunning_.store(true);
    if (thread_.IsRunning()) {
        thread_.Post(Delegate<>::Bind(this, &DeviceRenderSide::DummyLoop));
    }
    return 0;
}

int DeviceRenderSide::StopDummy()
{
    AveLog("[Info] device -- stop dummy rnd.");
    dummyRunning_.store(false);
    if (running_.load()) {
        // The render loop still holds "rnd_thread" (a stream error started the dummy under it):
        // the dummy queued behind it ends as soon as it runs. Waiting here would wait for a loop
        // that only the speaker's pulls move and only StopLoop ends.
        return 0;
    }
    sem_post(&tickSem_);
    RunOnRing(&thread_, this, &DeviceRenderSide::NoOp);
    return 0;
}

void DeviceRenderSide::StopLoop()
{
    // The render loop ends first: a dummy started while it still ran (a stream error marks the
    // render side failed under a live loop) is queued behind it on "rnd_thread", and the wait
    // for the dummy to end would otherwise wait for a loop that nothing stops.
    running_.store(false);
    sem_post(&tickSem_);
    state_.StopRunningDummy();
    RunOnRing(&thread_, this, &DeviceRenderSide::NoOp);
}

// ---- Start and stop (proxy thread) --------------------------------------------------------------

int DeviceRenderSide::StartNative()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartNativeDevRnd");
    // Without its thread nothing pulls the speaker's blocks: a thread that could not be made
    // at init is tried again, and the start fails when it still cannot be.
    if (!thread_.IsRunning() && thread_.Start("rnd_thread") != 0) {
        AveLog("[ERROR] device -- rnd thread cannot be started");
        return -1;
    }
    lastPullMs_.store(status_.NowMs());
    onNativeStart();
    if (state_.nativeStatus != DirectionState::kNativeStarting) {
        state_.SetNativeState(DirectionState::kNativeStarting);
    }
    // Wake-ups left over from the dummy loop must not count as pulls.
    while (sem_trywait(&tickSem_) == 0) {}
    pullWakes_.store(0);
    loopWakes_.store(0);
    running_.store(true);
    if (thread_.IsRunning()) {
        thread_.Post(Delegate<>::Bind(this, &DeviceRenderSide::Loop));
    }
    targetLevel_.store(0);
    cushionFloor_.store(CapturesIn(status_.workMode) ? 0 : kPlayCushionBlocks, std::memory_order_relaxed);
    pullCount_ = 0;
    queueEmptyLine_.Finish();  // a new speaker's first empty pull is told as it stands
    adjustCounter_ = 0;
    int result = -1;
    if (COHAudioDev* use = native_.Render()) {
        const int queuedRate = rate_;
        const int queuedChannels = channels_;
        use->InitRender(channels_, rate_);
        rate_ = use->RenderRate();
        channels_ = use->RenderChannels();
        if (rate_ != queuedRate || channels_ != queuedChannels) {
            RecycleQueue();  // blocks kept across a pause no longer fit
        }
        if (!reframer_.IsFor(rate_, channels_)) {
            reframer_.Reset(rate_, channels_);  // what a pause kept of the last block stays
        }
        if (!UsableDeviceFormat(rate_, channels_)) {
            // Nothing could be played to it: the start fails instead of playing silence. The
            // next start asks for the format again.
            AveLog("[ERROR] device -- rnd format not usable. sr:%d, ch:%d", rate_, channels_);
            rate_ = queuedRate;
            channels_ = queuedChannels;
        } else {
            if (routes_.Current() == kRouteSpeaker && VoiceMode(status_.workMode)) {
                use->SetDefaultOutputDevice(true);
            }
            result = use->StartRender();
        }
    }
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartNativeDevRnd done[%d]", result);
    return result;
}

int DeviceRenderSide::Start()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- start rnd");
    tickCount_ = 0;
    const int result = StartNative();
    if (result == 0) {
        errorCount_ = 0;
    } else {
        Stop(true);
        Release();
        state_.SetNativeState(DirectionState::kNativeError);
        const DeviceErrorDelegate& report = settings_.errorCallback;
        if (report.IsBound()) {
            if (errorCount_ <= 0) {
                ++errorCount_;
                report(kDeviceErrorSpeaker, 0, 0);
            } else {
                report(kDeviceErrorSpeaker, -1, 0);
            }
        }
    }
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- start rnd done.");
    return result;
}

void DeviceRenderSide::Stop(bool uninitNative, bool keepQueue)
{
    COHAudioDev* use = native_.Render();
    if (uninitNative && native_.Device() != nullptr && use != nullptr) {
        use->StopRender();
        use->UninitRender();
    }
    if (state_.nativeStatus != DirectionState::kNativeStopped) {
        StopLoop();
    }
    queueEmptyLine_.Finish();
    if (!keepQueue) {
        RecycleQueue();
        reframer_.Reset(rate_, channels_);
        // The queue grows as deep as the engine ever ran ahead of a slow speaker; an idle
        // renderer keeps only what a playback starts with.
        queue_.TrimFree(kIdleFramesKept);
    }
    state_.SetNativeState(DirectionState::kNativeStopped);
}

void DeviceRenderSide::RecycleQueue()
{
    // Nothing queues meanwhile: the render loop has stopped or not yet been woken; nor does the
    // speaker pull.
    blocksRecycled_.fetch_add(static_cast<uint64_t>(std::max(queue_.GetQueuedCount(), 0)));
    bytesRecycled_.store(bytesQueued_.load() - bytesPlayed_.load());
    queue_.RecycleAll();
}

void DeviceRenderSide::RestartStallWindow()
{
    // A pull on the platform's thread may store its own time beside this: either is recent.
    lastPullMs_.store(status_.NowMs());
}

void DeviceRenderSide::SetSystemVolume(int volume)
{
    const int old = volume_.load();
    if (volume != old) {
        AveLog("[INFO] device -- rnd volume changed! %d -> %d", old, volume);
        volume_.store(volume);
    }
}

// ---- The in-ear monitor -------------------------------------------------------------------------

int DeviceRenderSide::EnableLoopback(bool on)
{
    loopbackRequested_.store(on, std::memory_order_relaxed);
    const bool enable = on && routes_.Current() != kRouteSpeaker;
    if (enable == loopback_.Enabled()) {
        return 0;
    }
    AveLog("[INFO] device -- enable loop back:%d", enable ? 1 : 0);
    SwitchLoopback(enable);
    AveLogLevel(kAveLogInfo, "[INFO] audio loopback -- enable:%d.", enable ? 1 : 0);
    return 0;
}

void DeviceRenderSide::SwitchLoopback(bool on)
{
    if (!on) {
        loopback_.SetEnabled(false);
        loopback_.Reset();
        return;
    }
    loopback_.Reset();
    loopback_.SetEnabled(true);
    int16_t silence[441] = {};
    for (int i = 0; i < loopback_.TargetMs() / 10; ++i) {
        loopback_.PushFrame(silence, 441, 44100, 1, true);
    }
}

void DeviceRenderSide::LoopbackOff()
{
    if (loopback_.Enabled()) {
        SwitchLoopback(false);
        AveLogLevel(kAveLogInfo, "[INFO] audio loopback -- enable:%d.", 0);
    }
}

int DeviceRenderSide::SetLoopbackVolume(int volume)
{
    loopback_.SetVolume(volume);
    ConfigStore::Instance().GetBool("adapt_to_system_karaoke", false);
    return 0;
}

}  // namespace VAV
