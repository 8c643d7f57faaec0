// Hand-off stage for running a voice changer in the background. The capture chain gives it
// each processed frame (OnFrame) and the worker delivers frames itself through the output
// delegate: frames a background processor has returned, or the unprocessed frames when that
// processor cannot keep up. It watches the depth of the work queue, reports "performance
// insufficient" events once per transition, and keeps delivered timestamps strictly
// increasing (older frames are dropped).
//
// Threads: OnFrame on the capture thread; the background processor on the worker thread,
// woken by the work semaphore, taking work frames and returning processed ones (TakeWork /
// ReturnProcessed). The frame pools carry their own locks. Start(true) runs a processor that
// hands each work frame to the process delegate in place; Start(false) only runs the thread
// and leaves the queues to an outside processor.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>

#include "ave/engine/capture/dormant_hooks.h"
#include "ave/framework/command_ring_thread.h"
#include "ave/framework/delegate.h"
#include "ave/framework/frame_pool.h"
#include "ave/framework/pcm/pcm_resampler.h"

namespace VAV {

class VoiceChangerExternal final : public VoiceChangerWorkerHook {
public:
    // (payload in place, bytes, rate, channels) -> 0 on success.
    using ProcessDelegate = VoiceChangerProcessDelegate;
    // (0, event): 1 background insufficient, 2 foreground insufficient, 3 worker unavailable.
    using EventDelegate = VoiceChangerEventDelegate;
    // (payload, bytes, timestamp, rate, channels).
    using OutputDelegate = VoiceChangerOutputDelegate;

    static constexpr int kHeldPerCall = 20;
    static constexpr int kResetDepth = 301;
    static constexpr int kDrainStart = 401;
    static constexpr int kDrainTarget = 100;
    static constexpr int kConvertBytes = 7680;

    VoiceChangerExternal();
    ~VoiceChangerExternal() override;
    VoiceChangerExternal(const VoiceChangerExternal&) = delete;
    VoiceChangerExternal& operator=(const VoiceChangerExternal&) = delete;

    // Capture thread, while active. Always 0.
    int OnFrame(uint8_t* payload, int bytes, int rate, int channels, int64_t timestamp) override;

    // As the hand-off stage drives it: binds the delegates, starts the thread running the
    // process delegate and activates it (0 or -1); switches it off.
    int Engage(ProcessDelegate process, EventDelegate events, OutputDelegate output) override;
    void Disengage() override { SetEnabled(false); }
    VoiceChangerExternal& Worker() override { return *this; }

    // Set-up by the component that owns the voice changer.
    void SetProcessDelegate(ProcessDelegate d) { process_ = d; }
    void SetEventDelegate(EventDelegate d) { event_ = d; }
    void SetOutputDelegate(OutputDelegate d) { output_ = d; }
    void SetEnabled(bool on) { enabled_.store(on ? 1 : 0); }
    void SetActive(bool on) { active_.store(on); }
    bool Active() const override { return active_.load(); }
    void SetSkipCheck(bool on) { skipCheck_ = on; }
    void SetDirectAllowed(bool on) { directAllowed_ = on; }
    void SetInBackground(bool on) { inBackground_.store(on ? 1 : 0); }
    void SetReportedLoad(int load) { reportedLoad_.store(load); }
    // Starts the worker thread; 0 or -1.
    int Start(bool runProcessor);

    // Background-processor side: the next work frame (null when none) and its return.
    CDataBufferImpl* TakeWork() { return work_.Dequeue(); }
    void ReturnProcessed(CDataBufferImpl* frame) { processed_.Enqueue(frame); }
    void RecycleWork(CDataBufferImpl* frame) { work_.Recycle(frame); }
    // A frame record from the processed queue's pool for an outside processor.
    CDataBufferImpl* NewProcessed() { return processed_.GetFree(); }

    // Introspection.
    int WorkDepth() const { return work_.GetQueuedCount(); }
    int UnprocessedDepth() const { return unprocessed_.GetQueuedCount(); }
    int ProcessedDepth() const { return processed_.GetQueuedCount(); }
    int DrainTarget() const { return drainTarget_; }
    int EventState() const { return eventState_; }
    int64_t LastDelivered() const { return lastDelivered_; }
    bool ForegroundInsufficient() const { return foregroundInsufficient_; }
    bool BackgroundInsufficient() const { return backgroundInsufficient_; }

    // The worker-path steps, public for the owner's checks.
    bool CheckPerformance(int depth);
    void KeepUnprocessed(const uint8_t* payload, int bytes, int rate, int channels, int64_t timestamp);
    void PassThrough(uint8_t* payload, int bytes, int rate, int channels, int64_t timestamp);

private:
    void Notify(int event);
    void QueueWork(const uint8_t* payload, int bytes, int rate, int channels, int64_t timestamp);
    // Delivers a queued frame converted to (rate, channels) when its timestamp is newer than
    // the last delivered one (strict unless `allowEqual`); returns the record to `pool`.
    void DeliverQueued(FramePool& pool, CDataBufferImpl* frame, int rate, int channels, bool allowEqual);
    int ProcessorLoop();
    int ExitCommand();
    static void CopyInto(FramePool& pool, const uint8_t* payload, int bytes, int rate, int channels,
                         int64_t timestamp);

    std::atomic<int> enabled_{0};
    int loadBudget_ = 160;
    bool skipCheck_ = false;
    ProcessDelegate process_;
    EventDelegate event_;
    OutputDelegate output_;
    CommandRingThread thread_;
    sem_t workSem_;
    std::atomic<bool> threadRunning_{false};
    std::atomic<bool> stop_{false};
    bool directAllowed_ = false;
    bool foregroundInsufficient_ = false;
    bool backgroundInsufficient_ = false;
    FramePool unprocessed_;
    FramePool work_;
    FramePool processed_;
    int drainTarget_ = -1;
    int64_t lastDelivered_ = 0;
    PcmResampler resampler_{};
    std::atomic<int> inBackground_{0};
    std::atomic<int> reportedLoad_{0};
    int eventState_ = 0;
    std::atomic<bool> active_{false};
    bool runProcessor_ = false;
};

}  // namespace VAV
