// Device render path: the platform pulls exact 10 ms blocks from the render queue (silence
// when it is empty) and wakes the render loop on "rnd_thread" when the queue runs low; the
// loop runs the engine's render tick, in which the play channel pushes one block into the
// render input, converted here to the render format and queued.
#include <algorithm>
#include <cstring>

#include "ave/engine/device/device_impl.h"
#include "ave/engine/device/oh_audio_dev.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/config_store.h"
#include "ave/framework/wait_semaphore.h"

namespace VAV {

namespace {
// Moves audio from the play channel to the platform through renderQueue_, with the two ends on
// different threads. OnPullAudioFrame takes a block or plays silence and posts renderTickSem_ when
// the queue is at or below its target level; RenderLoop wakes, and its tick leads to
// OnRenderInput, which queues the next block. The target rises when the queue runs empty and sinks
// after a long steady stretch, trading delay against gaps. DummyRndLoop keeps the ticks going by
// clock, without platform pulls. Pulled blocks also feed the reference queue while capture runs,
// and the in-ear monitor can be drained into them.
constexpr int kMaxReferenceQueued = 255;
}  // namespace

// The port is ignored: each caller gets the same three handlers bound to this device.
SinkRecord CDeviceImpl::GetSink(int /*inputPort*/)
{
    SinkRecord record;
    record.data = DataDelegate::Bind(this, &CDeviceImpl::OnRenderInput);
    record.format = FormatDelegate::Bind(this, &CDeviceImpl::OnRenderFormat);
    record.event = EventDelegate::Bind(this, &CDeviceImpl::OnRenderEvent);
    return record;
}

int CDeviceImpl::OnRenderFormat(AudioFormatRecord* format)
{
    if (format == nullptr) {
        return -1;
    }
    int rate = 0;
    int channels = 0;
    int samples = 0;
    format->GetAudio(nullptr, &rate, &channels, &samples);
    // Only stored here; OnRenderInput compares these values with the render format for each block
    // to choose between a plain copy and resampling.
    renderInputRate_ = rate;
    renderInputChannels_ = channels;
    renderInputSamples_ = samples;
    return 0;
}

int CDeviceImpl::OnRenderEvent(EventRecord* /*event*/, intptr_t /*arg*/)
{
    return 0;
}

int CDeviceImpl::OnRenderInput(IDataBuffer* input, intptr_t /*arg*/)
{
    // A block that arrives while the system pauses the device (the tick in flight at the pause)
    // is kept for the resume.
    if ((!renderRunning_.load() && workingStatus_.load() != kWorkingPausedBySystem) || input == nullptr) {
        return 0;
    }
    // From here on the frame belongs to this method until it is enqueued, so the failure path
    // below has to recycle it or the queue would lose a free buffer.
    CDataBufferImpl* frame = renderQueue_.GetFree();
    if (frame == nullptr) {
        return -1;
    }
    // Ten milliseconds of 16-bit samples: 48000 Hz in stereo gives 480 * 2 * 2 = 1920 bytes.
    const int block = renderRate_ / 100 * renderChannels_ * 2;
    if (frame->ReserveMemory(block) != 0 || frame->plane[0] == nullptr) {
        renderQueue_.Recycle(frame);
        return -1;
    }
    int written = 0;
    // An input without data counts as zero bytes, and a whole block of silence is queued for it,
    // which keeps the pace of one block per input.
    const int inBytes = input->plane[0] != nullptr ? input->planeLength[0] : 0;
    if (renderInputRate_ == renderRate_ && renderInputChannels_ == renderChannels_) {
        written = std::min(inBytes, block);
        if (written > 0) {
            std::memcpy(frame->plane[0], input->plane[0], static_cast<size_t>(written));
        }
    } else if (inBytes > 0) {
        // The capacity is the reserved block: a longer input is clipped, never overrun.
        int outBytes = block;
        if (PcmResampler::Process(&renderInputResampler_, reinterpret_cast<const int16_t*>(input->plane[0]),
                                  inBytes, renderInputRate_, renderInputChannels_,
                                  reinterpret_cast<int16_t*>(frame->plane[0]), &outBytes, renderRate_,
                                  renderChannels_) == 0) {
            written = outBytes;
        }
    }
    // A short input, or a failed conversion that leaves written at 0, is filled up with silence,
    // so every queued block has the full length.
    if (written < block) {
        std::memset(frame->plane[0] + written, 0, static_cast<size_t>(block - written));
    }
    frame->planeLength[0] = block;
    // The monitor sees the block before it is queued; afterwards the pulling thread may already
    // have taken and recycled it.
    if (outputs_[kDevicePortRenderMonitor].data.IsBound()) {
        outputs_[kDevicePortRenderMonitor].data(frame, 0);
    }
    renderQueue_.Enqueue(frame);
    return 0;
}

// Fills the platform's buffer with one queued block or silence, then steers the target level. It
// waits for no new block: an empty queue is answered with zeros and a wake-up for the loop.
int CDeviceImpl::OnPullAudioFrame(uint8_t* buffer, int* bytes)
{
    if (buffer == nullptr || bytes == nullptr) {
        AveLogLevel(kAveLogError, "[ERROR] device --OnPullAudioFrame input buffer is null");
        return -1;
    }
    const int length = *bytes;
    if (length <= 0) {
        return 0;
    }
    // The first pull of a start. A renderer kept across a system pause may be pulled again by
    // the platform before the device resumes: that leaves the state alone, so the resume still
    // rebuilds the render side and its loop.
    if (renderState_.nativeStatus == DirectionState::kNativeStarting) {
        renderState_.SetNativeState(DirectionState::kNativeRunning);
    }
    // During the first ten pulls the target may reach only 3, so gaps at the start do not build up
    // a lasting delay. Later the cap is 20 blocks, which is 200 ms.
    const int maxTarget = pullCount_ < 10 ? 3 : 20;
    ++pullCount_;
    ++slesTrace_[0];
    const int queued = renderQueue_.GetQueuedCount();
    int target = renderTargetLevel_.load();
    // The count is taken before this pull's dequeue. With target 0 the loop is woken only when the
    // queue is already empty; with target 2 it is woken at 2, 1 or 0 queued blocks.
    if (queued <= target) {
        sem_post(&renderTickSem_);
    }
    ++slesTrace_[1];
    CDataBufferImpl* block = renderQueue_.Dequeue();
    if (block != nullptr) {
        int n = block->planeLength[0];
        if (n != length) {
            AveLogLevel(kAveLogError, "[ERROR] device -- buffer len error[%d|%d]", length, n);
            // A block longer than the request is cut and its rest dropped; a shorter one is filled
            // up below.
            n = std::min(n, length);
        }
        std::memcpy(buffer, block->plane[0], static_cast<size_t>(n));
        if (n < length) {
            std::memset(buffer + n, 0, static_cast<size_t>(length - n));  // never stale bytes
        }
        renderQueue_.Recycle(block);
        renderBlocksPlayed_.fetch_add(1);
    } else {
        std::memset(buffer, 0, static_cast<size_t>(length));
        // Each empty pull raises the target by one, so the loop is woken earlier from the next
        // pull on: 0 becomes 1, and 19 becomes 20 and stays there.
        target = target < 0 ? 1 : target + 1;
        target = std::min(target, maxTarget);
        renderTargetLevel_.store(target);
        AveLog("[Info] device -- rnd queue empty[%d]", target);
    }
    if (renderPullCount_ % 1000 == 0) {
        AveLogLevel(kAveLogDebug, "[DEBUG] device -- audio rnd cnt: %d, frame_size:%d",
                    static_cast<int>(renderPullCount_.load()), length);
    }
    ++renderPullCount_;
    ++slesTrace_[2];
    // The reference is kept only while capture runs. With 255 blocks waiting one more still goes
    // in, at 256 it is dropped, which bounds the memory if the reader falls behind.
    if (captureState_.nativeStatus == DirectionState::kNativeRunning &&
        referenceQueue_.GetQueuedCount() <= kMaxReferenceQueued) {
        CDataBufferImpl* ref = referenceQueue_.GetFree();
        if (ref != nullptr) {
            // The smaller of the two sizes is used, because a render block can be longer than the
            // buffer the platform handed over.
            const int refBytes = std::min(renderRate_ / 100 * renderChannels_ * 2, length);
            if (ref->ReserveMemory(refBytes) == 0 && ref->plane[0] != nullptr) {
                // Copied before the in-ear monitor is drained into the buffer, so the reference
                // holds the playback without the monitored voice.
                std::memcpy(ref->plane[0], buffer, static_cast<size_t>(refBytes));
                ref->planeLength[0] = refBytes;
                ref->format.sampleRate = renderRate_;
                ref->format.channels = renderChannels_;
                referenceQueue_.Enqueue(ref);
            } else {
                referenceQueue_.Recycle(ref);
            }
        }
    }
    // The in-ear monitor: switched on here once the route allows what was requested, and drained
    // into the block when the processed voice feeds it.
    const bool requested = loopbackRequested_.load(std::memory_order_relaxed);
    if (requested != loopback_.Enabled()) {
        // With the speaker as route the request stays pending: enable is false, nothing changes,
        // and each later pull tests it again until the route is a different one.
        const bool enable = requested && route_ != kRouteSpeaker;
        if (enable != loopback_.Enabled()) {
            SwitchLoopback(enable);
            AveLogLevel(kAveLogInfo, "[INFO] audio loopback -- enable:%d.", enable ? 1 : 0);
        }
    }
    if (loopbackAfterPrep_ && loopback_.Enabled()) {
        loopback_.Pop(reinterpret_cast<int16_t*>(buffer),
                      std::min(renderRate_ / 100, length / renderChannels_ / 2), renderRate_,
                      renderChannels_);
    }
    ++slesTrace_[3];
    // Counts pulls in a row that found at least two blocks waiting; a single pull with fewer
    // starts the count over.
    adjustCounter_ = queued < 2 ? 0 : adjustCounter_ + 1;
    // At 10 ms per pull the target sinks after about 15 s in the background, 10 s in the
    // foreground with a target below 9, and 5 s with a higher one, so a large delay is worked off
    // faster.
    const int limit = inBackground_ ? 1500 : (target < 9 ? 1000 : 500);
    if (adjustCounter_ > limit) {
        // One step at a time and not below 1: 5 becomes 4, while 1 stays 1.
        target = target < 2 ? 1 : target - 1;
        target = std::min(target, maxTarget);
        renderTargetLevel_.store(target);
        adjustCounter_ = 0;
        AveLog("[Info] device -- rnd queue adj[%d][%d]", target, limit);
    }
    return 0;
}

int CDeviceImpl::RenderLoop()
{
    if (outputs_[kDevicePortRenderMonitor].format.IsBound()) {
        AudioFormatRecord format;
        format.Init();
        format.SetAudio(kCodecPcmS16, renderRate_, renderChannels_, renderRate_ / 100, nullptr, 0, 0);
        outputs_[kDevicePortRenderMonitor].format(&format);
    }
    for (;;) {
        ++renderTrace_[0];
        // sem_wait can return early when a signal interrupts it; the loop repeats the wait, so an
        // interruption does not count as a pull.
        while (sem_wait(&renderTickSem_) != 0) {}
        ++renderTrace_[1];
        // The flag is read only after a wake-up, so ending this loop takes both a cleared
        // renderRunning_ and a post on the semaphore.
        if (!renderRunning_.load()) {
            break;
        }
        renderTick_();
        ++renderTrace_[2];
        ++renderTrace_[3];
        ++renderTickCount_;
    }
    return 0;
}

int CDeviceImpl::DummyRndLoop()
{
    int64_t deadline = MonotonicMs();
    while (dummyRenderRunning_.load()) {
        ++renderTrace_[0];
        // While the system holds the device (an interruption), the play channel must not move
        // on: its blocks would be dropped and the message skipped.
        if (workingStatus_.load() != kWorkingPausedBySystem) {
            renderTick_();
        }
        ++renderTrace_[1];
        ++renderTickCount_;
        // The deadline moves in fixed steps, so lateness does not add up: after a tick of 4 ms the
        // wait is 6 ms, and after one of 13 ms there is none and the next wait is shorter.
        deadline += 10;
        const int64_t remaining = deadline - MonotonicMs();
        if (remaining > 0) {
            // Waiting on the semaphore instead of sleeping lets StopDummyRnd cut the pause short.
            WaitSemaphoreMs(&renderTickSem_, static_cast<int>(remaining));
        }
    }
    return 0;
}

int CDeviceImpl::StartDummyRnd()
{
    AveLog("[Info] device -- start dummy rnd.");
    // Set before the loop is posted, which would otherwise find the flag false and return at once.
    dummyRenderRunning_.store(true);
    if (rndThread_.IsRunning()) {
        rndThread_.Post(Delegate<>::Bind(this, &CDeviceImpl::DummyRndLoop));
    }
    return 0;
}

int CDeviceImpl::StopDummyRnd()
{
    AveLog("[Info] device -- stop dummy rnd.");
    // Cleared before the post, so that the loop woken by it finds the flag false and leaves.
    dummyRenderRunning_.store(false);
    sem_post(&renderTickSem_);
    RunOnRing(&rndThread_, this, &CDeviceImpl::NoOp);
    return 0;
}

int CDeviceImpl::StartNativeDevRnd()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartNativeDevRnd");
    // The state has to be starting before StartRender, because the first pull moves it to running
    // only from there.
    if (renderState_.nativeStatus != DirectionState::kNativeStarting) {
        renderState_.SetNativeState(DirectionState::kNativeStarting);
    }
    // Wake-ups left over from the dummy loop must not count as pulls.
    while (sem_trywait(&renderTickSem_) == 0) {}
    renderRunning_.store(true);
    if (rndThread_.IsRunning()) {
        rndThread_.Post(Delegate<>::Bind(this, &CDeviceImpl::RenderLoop));
    }
    // These are reset ahead of StartRender, since pulls can begin with it and work on the same
    // values.
    renderTargetLevel_.store(0);
    pullCount_ = 0;
    adjustCounter_ = 0;
    int result = -1;
    if (renderUse_ != nullptr) {
        // InitRender is given the wanted format, but the renderer's own answer is what counts
        // afterwards. If 48000 Hz mono turns into 44100 Hz, a block shrinks from 960 to 882 bytes
        // and the queued ones are discarded.
        const int queuedRate = renderRate_;
        const int queuedChannels = renderChannels_;
        renderUse_->InitRender(renderChannels_, renderRate_);
        renderRate_ = renderUse_->RenderRate();
        renderChannels_ = renderUse_->RenderChannels();
        if (renderRate_ != queuedRate || renderChannels_ != queuedChannels) {
            renderQueue_.RecycleAll();  // blocks kept across a pause no longer fit
        }
        // The resampler starts afresh, so nothing carried over from the previous stream enters the
        // first converted block.
        PcmResampler::Reset(&renderInputResampler_);
        if (route_ == kRouteSpeaker && (workMode_ == kWorkModeVoip || workMode_ == kWorkModeVoipPlay)) {
            renderUse_->SetDefaultOutputDevice(true);
        }
        result = renderUse_->StartRender();
    }
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartNativeDevRnd done[%d]", result);
    return result;
}

// Starts the native render side and, if that fails, takes it down again, releases the renderer and
// leaves the state at error.
int CDeviceImpl::StartRnd()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- start rnd");
    renderTickCount_ = 0;
    const int result = StartNativeDevRnd();
    if (result == 0) {
        renderErrorCount_ = 0;
    } else {
        StopRenderSide(true);
        AveLog("[INFO] device -- uninit rnd");
        ReleaseUse(&renderUse_);
        renderState_.SetNativeState(DirectionState::kNativeError);
        if (errorCallback_.IsBound()) {
            // The first failure is reported with code 0 and further ones with -1, until a
            // successful start sets the count back to 0.
            if (renderErrorCount_ <= 0) {
                ++renderErrorCount_;
                errorCallback_(kDeviceErrorSpeaker, 0, 0);
            } else {
                errorCallback_(kDeviceErrorSpeaker, -1, 0);
            }
        }
    }
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- start rnd done.");
    return result;
}

int CDeviceImpl::EnableLoopback(bool on)
{
    // The wish is stored even when the route forbids it now, so OnPullAudioFrame can switch the
    // monitor on after a route change.
    loopbackRequested_.store(on, std::memory_order_relaxed);
    // Never on the built-in speaker: the monitor would feed back into the microphone.
    const bool enable = on && route_ != kRouteSpeaker;
    if (enable == loopback_.Enabled()) {
        return 0;
    }
    AveLog("[INFO] device -- enable loop back:%d", enable ? 1 : 0);
    SwitchLoopback(enable);
    AveLogLevel(kAveLogInfo, "[INFO] audio loopback -- enable:%d.", enable ? 1 : 0);
    return 0;
}

void CDeviceImpl::SwitchLoopback(bool on)
{
    if (!on) {
        loopback_.SetEnabled(false);
        loopback_.Reset();
        return;
    }
    loopback_.Reset();
    loopback_.SetEnabled(true);
    int16_t silence[441] = {};
    // Fills the monitor up to its target delay with 10 ms frames of silence, 441 samples at 44100
    // Hz each. A target of 40 ms gives four frames; a remainder below 10 ms is left out.
    for (int i = 0; i < loopback_.TargetMs() / 10; ++i) {
        loopback_.PushFrame(silence, 441, 44100, 1, true);
    }
}

void CDeviceImpl::LoopbackOff()
{
    // loopbackRequested_ is left as it is, so a later pull turns the monitor on again if it is
    // still wanted and the route is not the speaker.
    if (loopback_.Enabled()) {
        SwitchLoopback(false);
        AveLogLevel(kAveLogInfo, "[INFO] audio loopback -- enable:%d.", 0);
    }
}

int CDeviceImpl::SetLoopbackVolume(int volume)
{
    loopback_.SetVolume(volume);
    ConfigStore::Instance().GetBool("adapt_to_system_karaoke", false);
    return 0;
}

}  // namespace VAV
