// Voice-changer worker: admission to the work queue, performance events, pass-through of
// unprocessed frames and ordered delivery.
#include "ave/engine/capture/dormant/voice_changer_external.h"

#include <cstring>

#include "ave/framework/ave_log.h"

namespace VAV {

// Sets up three queues: unprocessed_ keeps raw copies in case processing falls behind, work_ feeds
// the worker thread, and processed_ brings its results back to OnFrame.
VoiceChangerExternal::VoiceChangerExternal()
{
    sem_init(&workSem_, 0, 0);
    PcmResampler::Reset(&resampler_);
    unprocessed_.Configure(0, 1, -1, -1, false);
    work_.Configure(0, 1, -1, -1, false);
    processed_.Configure(0, 1, -1, -1, false);
}

// The delegates are set before the worker starts, and the enabled flag comes last, so a failed
// start leaves this call without having enabled anything.
int VoiceChangerExternal::Engage(ProcessDelegate process, EventDelegate events, OutputDelegate output)
{
    SetProcessDelegate(process);
    SetEventDelegate(events);
    SetOutputDelegate(output);
    if (Start(true) != 0) return -1;
    SetEnabled(true);
    SetActive(true);
    return 0;
}

VoiceChangerExternal::~VoiceChangerExternal()
{
    if (threadRunning_.load()) {
        // stop_ must be set before the post, so that the woken loop sees it and returns. Until
        // then the loop occupies the thread, and ExitCommand cannot run. The pools and the
        // semaphore are destroyed only after the thread has stopped, because the loop uses them.
        stop_.store(true);
        sem_post(&workSem_);
        RunOnRing(&thread_, this, &VoiceChangerExternal::ExitCommand);
        thread_.Stop();
        threadRunning_.store(false);
    }
    enabled_.store(0);
    for (FramePool* pool : {&unprocessed_, &work_, &processed_}) {
        pool->RecycleAll();
        pool->Destroy();
    }
    thread_.Destroy();
    sem_destroy(&workSem_);
}

int VoiceChangerExternal::ExitCommand()
{
    AveLog("[Info] VoiceChangerExternal -- Thread exit!.\n");
    return 0;
}

int VoiceChangerExternal::Start(bool runProcessor)
{
    // A second call succeeds without effect; its runProcessor value is ignored.
    if (threadRunning_.load()) return 0;
    if (thread_.Start("VoiceChangerExt") != 0) return -1;
    runProcessor_ = runProcessor;
    threadRunning_.store(true);
    if (runProcessor_) thread_.Post(Delegate<>::Bind(this, &VoiceChangerExternal::ProcessorLoop));
    return 0;
}

int VoiceChangerExternal::ProcessorLoop()
{
    while (true) {
        sem_wait(&workSem_);
        if (stop_.load()) return 0;
        CDataBufferImpl* frame = work_.Dequeue();
        // A wake-up without a frame is normal: OnFrame also posts when it bypasses the worker, and
        // QueueWork posts even if its copy failed.
        if (frame == nullptr) continue;
        // The callback works in place. The length is passed by value, so the result is taken to
        // have as many bytes as the input.
        process_(reinterpret_cast<int16_t*>(frame->plane[0]), frame->planeLength[0], frame->format.sampleRate,
                 frame->format.channels);
        CopyInto(processed_, frame->plane[0], frame->planeLength[0], frame->format.sampleRate,
                 frame->format.channels, frame->pts);
        work_.Recycle(frame);
    }
}

void VoiceChangerExternal::Notify(int event)
{
    AveLog("[Info] VoiceChangerExternal -- Notify Event:%d.\n", event);
    event_(0, event);
}

// Copies the payload, so the caller keeps its buffer. The frame is silently dropped when the pool
// has no free entry or memory cannot be reserved.
void VoiceChangerExternal::CopyInto(FramePool& pool, const uint8_t* payload, int bytes, int rate,
                                    int channels, int64_t timestamp)
{
    CDataBufferImpl* frame = pool.GetFree();
    if (frame == nullptr) return;
    if (frame->ReserveMemory(bytes) != 0) {
        pool.Recycle(frame);
        return;
    }
    std::memcpy(frame->plane[0], payload, static_cast<size_t>(bytes));
    frame->planeLength[0] = bytes;
    frame->format.sampleRate = rate;
    frame->format.channels = channels;
    frame->pts = timestamp;
    pool.Enqueue(frame);
}

// Returns true when the current frame should bypass the worker. eventState_ remembers the last
// event, so a lasting overload is notified once. Without directAllowed_ the events still go out,
// but the result is false and QueueWork has to limit the backlog.
bool VoiceChangerExternal::CheckPerformance(int depth)
{
    const int load = reportedLoad_.load();
    if (inBackground_.load() != 0) {
        if (depth >= 101 && !backgroundInsufficient_) {
            backgroundInsufficient_ = true;
            AveLog("[Info] VoiceChangerExternal --background performance insufficient. [%d, %d]\n", load,
                   depth);
        }
        if (!foregroundInsufficient_) {
            if (backgroundInsufficient_ && eventState_ != 1) {
                eventState_ = 1;
                Notify(1);
            }
            return directAllowed_ && backgroundInsufficient_;
        }
    } else {
        // Over 200 waiting frames are enough alone; from 101 to 200 the load must also exceed 90%
        // of the budget. With a budget of 100 and a depth of 150, a load of 91 trips it and 90
        // does not. Nothing in this method clears the flag again.
        if (!foregroundInsufficient_ && (depth > 200 || (depth >= 101 && load > 0.9 * loadBudget_))) {
            foregroundInsufficient_ = true;
            AveLog("[Info] VoiceChangerExternal --forground performance insufficient. [%d, %d]\n", load,
                   depth);
        }
        backgroundInsufficient_ = false;
        // Forgets event 1, so a later overload in the background is notified anew.
        if (eventState_ == 1) eventState_ = 0;
        if (!foregroundInsufficient_) return false;
    }
    if (eventState_ != 2) {
        eventState_ = 2;
        Notify(2);
    }
    return directAllowed_;
}

void VoiceChangerExternal::KeepUnprocessed(const uint8_t* payload, int bytes, int rate, int channels,
                                           int64_t timestamp)
{
    // Copies no newer than the last delivered frame are no longer needed, since their time has
    // already gone out.
    while (CDataBufferImpl* head = unprocessed_.Peek()) {
        if (head->pts > lastDelivered_) break;
        unprocessed_.DropHead();
    }
    const int depth = unprocessed_.GetQueuedCount();
    if (depth >= kResetDepth) {
        AveLog("[Info] VoiceChangerExternal -- Reset the input queue. size:[%d]\n", depth);
        unprocessed_.RecycleAll();
    }
    CopyInto(unprocessed_, payload, bytes, rate, channels, timestamp);
}

// Limits the backlog with two thresholds. A drainTarget_ of -1 means accepting; at kDrainStart
// waiting frames it becomes kDrainTarget, and new frames are refused until the depth falls below
// that. With directAllowed_ set, frames are accepted regardless, as CheckPerformance diverts them
// under overload.
void VoiceChangerExternal::QueueWork(const uint8_t* payload, int bytes, int rate, int channels,
                                     int64_t timestamp)
{
    const int depth = work_.GetQueuedCount();
    bool queue = false;
    if (directAllowed_) {
        drainTarget_ = -1;
        queue = true;
    } else if (drainTarget_ < 0) {
        if (depth >= kDrainStart) {
            drainTarget_ = kDrainTarget;
        } else {
            queue = true;
        }
    } else if (drainTarget_ > 0) {
        if (depth < drainTarget_) {
            drainTarget_ = -1;
            queue = true;
        }
    }
    if (!queue) return;
    CopyInto(work_, payload, bytes, rate, channels, timestamp);
    // Posted after the frame is queued, so the worker finds it on waking.
    sem_post(&workSem_);
}

void VoiceChangerExternal::DeliverQueued(FramePool& pool, CDataBufferImpl* frame, int rate, int channels,
                                         bool allowEqual)
{
    // A frame can sit in both unprocessed_ and processed_ with the same timestamp; the strict
    // comparison lets only the first one out.
    const bool newer = allowEqual ? frame->pts >= lastDelivered_ : frame->pts > lastDelivered_;
    if (newer) {
        const uint8_t* data = frame->plane[0];
        int bytes = frame->planeLength[0];
        int16_t converted[kConvertBytes / 2];
        if (frame->format.sampleRate != rate || frame->format.channels != channels) {
            // Holds the capacity on entry and the converted length afterwards.
            int outBytes = kConvertBytes;
            if (PcmResampler::Process(&resampler_, reinterpret_cast<const int16_t*>(data), bytes,
                                      frame->format.sampleRate, frame->format.channels, converted, &outBytes,
                                      rate, channels) != 0)
                outBytes = 0;
            data = reinterpret_cast<const uint8_t*>(converted);
            bytes = outBytes;
        }
        output_(data, bytes, frame->pts, rate, channels);
        lastDelivered_ = frame->pts;
    }
    pool.Recycle(frame);
}

void VoiceChangerExternal::PassThrough(uint8_t* payload, int bytes, int rate, int channels, int64_t timestamp)
{
    if (!output_.IsBound()) {
        unprocessed_.RecycleAll();
        return;
    }
    // Held frames go first, oldest first, to keep the order.
    for (int i = 0; i < kHeldPerCall; ++i) {
        CDataBufferImpl* frame = unprocessed_.Dequeue();
        if (frame == nullptr) break;
        DeliverQueued(unprocessed_, frame, rate, channels, false);
    }
    if (unprocessed_.GetQueuedCount() > 0) {
        // Frames are still held, so the current one has to queue behind them instead of
        // overtaking.
        CopyInto(unprocessed_, payload, bytes, rate, channels, timestamp);
        return;
    }
    // Nothing held back: the frame goes out at once, unless it is not newer.
    if (timestamp > lastDelivered_) {
        output_(payload, bytes, timestamp, rate, channels);
        lastDelivered_ = timestamp;
    }
}

int VoiceChangerExternal::OnFrame(uint8_t* payload, int bytes, int rate, int channels, int64_t timestamp)
{
    // kConvertBytes is also the size of the conversion buffer in DeliverQueued. Frames outside
    // these limits are dropped, still with a return value of 0.
    if (payload == nullptr || bytes <= 0 || bytes > kConvertBytes) return 0;
    const bool enabled = enabled_.load() != 0;
    if (enabled && process_.IsBound() && output_.IsBound() && threadRunning_.load()) {
        if (!skipCheck_ && CheckPerformance(work_.GetQueuedCount())) {
            sem_post(&workSem_);
            PassThrough(payload, bytes, rate, channels, timestamp);
            return 0;
        }
        // Follows a timestamp that jumps back. After a jump from 5000 to 1000, frames later than
        // 1000 can be delivered again instead of being dropped until they pass 5000.
        if (timestamp < lastDelivered_) lastDelivered_ = timestamp;
        KeepUnprocessed(payload, bytes, rate, channels, timestamp);
        QueueWork(payload, bytes, rate, channels, timestamp);
        // Collects what the worker has finished so far, so output runs on the caller's thread; the
        // frame just queued may only come out in a later call.
        while (CDataBufferImpl* frame = processed_.Dequeue())
            DeliverQueued(processed_, frame, rate, channels, false);
        return 0;
    }
    // Enabled, but a delegate is unbound or the thread is not running: reported once, then frames
    // pass through unprocessed.
    if (enabled && eventState_ != 3) {
        eventState_ = 3;
        Notify(3);
    }
    PassThrough(payload, bytes, rate, channels, timestamp);
    // After disabling, active_ stays set until the held frames have gone out, which can take
    // several calls.
    if (!enabled && unprocessed_.GetQueuedCount() == 0) active_.store(false);
    return 0;
}

}  // namespace VAV
