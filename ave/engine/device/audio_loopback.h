// Bounded queue of 16-bit PCM frames from one producer thread to one consumer thread, with
// latency control: the producer pushes frames as they come; the consumer pops exactly one
// output block, converted to its rate and channel count, scaled by a volume and added into
// its buffer. Latency is kept low by dropping whole pushed frames while the queue stays too
// full for a window, or, with "enable_audio_loopback_apa", by playing the pushed audio faster
// (80 %) through a time scaler until the surplus is used up (when the time scaler cannot be
// made, the frames are queued without control). Underruns are filled with silence.
//
// Threads: pushes on one thread, pops on another, Reset/SetVolume/SetEnabled from the owner.
// The head frame is only read and recycled under headMutex_, which Pop and Reset (also the
// push-side resync) take, so a resync never recycles a frame a pop is reading; the lock is held
// for one pop's copy and mix only. Statistics both sides touch are relaxed atomics. Only the
// push side touches the time scaler; only the pop side touches the fixed gain (SetVolume leaves
// a pending value and reads a copy of the applied one).
#pragma once

#include <memory>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "ave/engine/gain/agc_holder.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/frame_pool.h"
#include "ave/framework/pcm/pcm_resampler.h"
#include "ave/framework/relaxed_atomic.h"

struct TimeScaler;

namespace VAV {

class CAudioLoopback {
public:
    // The device builds (30, 0, 80, true), the encode module (100, 0, 100, false).
    CAudioLoopback(int maxFrames, int targetMs, int volumePercent, bool resyncOnFormatChange);
    virtual ~CAudioLoopback();
    CAudioLoopback(const CAudioLoopback&) = delete;
    CAudioLoopback& operator=(const CAudioLoopback&) = delete;

    // Empties the queue and clears all statistics.
    virtual void Reset();
    // Interleaved 16-bit PCM. skipControl queues without latency control. 0.
    virtual int PushFrame(const int16_t* pcm, int samples, int rate, int channels, bool skipControl);
    // Interleaved 32-bit samples saturated to 16 bits; no latency control; holds one frame
    // more than PushFrame. 0.
    virtual int PushFrame32(const int32_t* pcm, int samples, int rate, int channels);

    // Adds `samples` per channel at outRate/outChannels into out. 0, or -1 on an empty queue
    // (out untouched).
    int Pop(int16_t* out, int samples, int outRate, int outChannels);
    // 0..200 %; above 100 % the fixed digital gain makes the gain. 0.
    int SetVolume(int percent);

    void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }

    // Introspection for owners' logs and tests.
    int QueuedFrames() const { return pool_.GetQueuedCount(); }
    int QueuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
    int Scale() const { return scale_; }
    // Time-scaler mode: the speed in percent (100 until the first push) and whether the time
    // scaler is set up.
    int ApaSpeed() const { return apaSpeed_; }
    bool ApaReady() const { return apaReady_; }
    // Audio held inside the time-scaler stage (µs); read it on the push thread.
    int64_t ApaHeldUs() const
    {
        return apaRate_ > 0
                   ? static_cast<int64_t>(apaInFill_ + apaOutFill_) / 2 / apaChannels_ * 1000000 / apaRate_
                   : 0;
    }
    int TargetMs() const { return targetMs_; }
    int CheckIntervalMs() const { return checkIntervalMs_; }
    bool AutoCheckInterval() const { return autoCheckInterval_; }
    int LogIntervalMs() const { return logIntervalMs_; }
    bool ApaEnabled() const { return apaEnabled_; }
    int MaxLevelMs() const { return maxLevelMs_; }
    int64_t DropBudgetUs() const { return dropBudget_; }
    int64_t DroppedTimeUs() const { return droppedTime_.load(std::memory_order_relaxed); }

private:
    static int64_t NowMs();
    void ResetLocked();  // headMutex_ held
    int Enqueue(const int16_t* pcm, int bytes, int rate, int channels);
    // Time-scaler push; false when the frame must be queued without control instead.
    bool ApaPush(const int16_t* pcm, int samples, int rate, int channels);
    bool ApaSetUp(int rate, int channels);
    void ApaQueueOutput(int rate, int channels);
    void ApplyGain(int16_t* source, int bytes, int rate, int channels);
    int ActualQueuedBytes();

    const int maxFrames_;
    std::atomic<bool> enabled_{false};
    bool autoCheckInterval_ = false;
    const int targetMs_;
    Relaxed<int> checkIntervalMs_{1000};
    int logIntervalMs_ = 3000;
    const bool resyncOnFormatChange_;
    Relaxed<int> scale_{8192};
    CDataBufferImpl accum_;
    PcmResampler resampler_{};
    AgcHolder gain_;
    std::atomic<bool> pendingGain_{false};
    Relaxed<int> pendingCompressionGaindB_{0};
    // The fixed gain's compressionGaindB and targetLevelDbfs as the pop side last set them.
    Relaxed<int> appliedCompressionGaindB_{0};
    Relaxed<int> appliedTargetLevelDbfs_{0};
    FramePool pool_;
    std::mutex headMutex_;
    std::atomic<int> queuedBytes_{0};

    Relaxed<int64_t> windowMin_{0};
    Relaxed<int64_t> dropBudget_{0};
    Relaxed<int64_t> windowAcc_{0};
    Relaxed<int64_t> logAcc_{0};
    Relaxed<int64_t> droppedBytes_{0};
    Relaxed<int64_t> silenceBytesTotal_{0};
    Relaxed<int64_t> silenceBytesSinceWarn_{0};
    Relaxed<int> silenceCountSinceWarn_{0};
    std::atomic<int64_t> droppedTime_{0};
    Relaxed<int64_t> lastPopWarnMs_{0};
    Relaxed<int64_t> dropStartMs_{0};
    Relaxed<int64_t> statsWindowStartMs_{0};
    Relaxed<int64_t> lastPushMs_{0};
    Relaxed<int64_t> lastPopMs_{0};
    // Push timing: smallest/largest time from the last pop with the frame duration then, and
    // smallest/largest frame duration with the time from the last pop then (-1 unset).
    Relaxed<int64_t> minPopToPush_{-1}, minPopToPushDur_{-1}, maxPopToPush_{-1}, maxPopToPushDur_{-1};
    Relaxed<int64_t> minDur_{-1}, minDurPopToPush_{-1}, maxDur_{-1}, maxDurPopToPush_{-1};
    std::atomic<int64_t> minPopInterval_{-1};
    std::atomic<int64_t> maxPopInterval_{-1};

    // Time-scaler part (push side only, set up on the first push).
    bool firstUse_ = true;
    Relaxed<bool> apaReady_{false};
    int apaRate_ = 0;
    int apaChannels_ = 0;
    bool apaEnabled_ = false;
    TimeScaler* scaler_ = nullptr;
    std::unique_ptr<uint8_t[]> apaIn_;
    std::unique_ptr<uint8_t[]> apaOut_;
    int apaInFill_ = 0;
    int apaOutFill_ = 0;
    Relaxed<int> apaSpeed_{100};
    bool apaOverflowLogged_ = false;
    int maxLevelMs_ = -1;
};

}  // namespace VAV
