// The device's render side: opens and starts the speaker stream, whose pulls take exact 10 ms
// blocks from the render queue (silence when it is empty) and wake the render loop on
// "rnd_thread" when the queue runs low; the loop runs the engine's render tick, in which the play
// channel pushes one block into the render input, converted here to the render format and
// queued. Each pull also queues the played block for the capture side (the echo reference) and
// mixes in the in-ear monitor. While no speaker stream runs, a dummy loop on "rnd_thread" keeps
// the engine's ticks going.
//
// In: the render input (OnInput/OnFormat), the platform's pulls (OnPull). Out: the render
// monitor port, the reference queue of the capture side, speaker errors.
// Threads: Start/Stop on the proxy thread; OnPull on the platform's render thread; OnInput on
// "rnd_thread" (the tick). The state rules run under the direction state's lock.
#pragma once

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "ave/engine/device/audio_loopback.h"
#include "ave/engine/device/device.h"
#include "ave/engine/device/direction_state.h"
#include "ave/engine/device/render_reframer.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/command_ring_thread.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/frame_pool.h"
#include "ave/framework/relaxed_atomic.h"

namespace VAV {

class DeviceHelper;
class DeviceRoutes;
class NativeDeviceUses;
struct AudioFormatRecord;
struct DeviceStatus;

class DeviceRenderSide {
public:
    // captureState and referenceQueue are the capture side's: played blocks are queued as the
    // echo reference while a microphone stream runs.
    DeviceRenderSide(const DeviceSettings& settings, const DeviceStatus& status, const DeviceRoutes& routes,
                     DeviceHelper& helper, NativeDeviceUses& native, const DirectionState& captureState,
                     FramePool& referenceQueue);
    ~DeviceRenderSide();
    DeviceRenderSide(const DeviceRenderSide&) = delete;
    DeviceRenderSide& operator=(const DeviceRenderSide&) = delete;

    // Life cycle (proxy thread).
    void SetTick(Delegate<> tick) { tick_ = tick; }
    void SetLoopbackAfterPrep(bool on) { loopbackAfterPrep_ = on; }
    void Init();  // the render channels, "rnd_thread"
    void StopThread() { thread_.Stop(); }
    void DestroyThread() { thread_.Destroy(); }
    int InitNative(int streamType, int deviceType);
    int Start();
    void Stop(bool uninitNative, bool keepQueue = false);
    void Release();  // lets the native device go
    void CountError() { ++errorCount_; }

    // The render input ("rnd_thread") and the platform's pulls (its render thread).
    int OnInput(IDataBuffer* frame, intptr_t arg);
    int OnFormat(AudioFormatRecord* format);
    int OnEvent(EventRecord* event, intptr_t arg);
    int OnPull(uint8_t* buffer, int* bytes);
    // The platform's request is filled: `heldBytes` of the block pulled last wait for its next.
    int OnHandedOn(int heldBytes);

    // The in-ear monitor: never on the built-in speaker (it would feed back into the microphone).
    int EnableLoopback(bool on);
    int SetLoopbackVolume(int volume);
    // Off for a route change or a restart; the next pull turns it on again while requested.
    void LoopbackOff();
    CAudioLoopback& Loopback() { return loopback_; }
    const CAudioLoopback& Loopback() const { return loopback_; }

    // A start of the speaker on its way to the proxy thread (a resume posted, not yet run):
    // meanwhile the dummy loop does not tick, so a playback that opens its file now keeps its
    // first blocks for the speaker instead of having them ticked and dropped. Counted, any
    // thread; the hold returns once no dummy tick is under way.
    void HoldDummyTicks();
    void ReleaseDummyTicks() { dummyHolds_.fetch_sub(1); }

    // Called when a stream start begins (the monitors start over).
    Delegate<> onNativeStart;

    DirectionState& State() { return state_; }
    const DirectionState& State() const { return state_; }
    int Rate() const { return rate_; }
    int Channels() const { return channels_; }
    int TargetLevel() const { return targetLevel_; }
    int CushionFloor() const { return cushionFloor_.load(std::memory_order_relaxed); }
    // The blocks the pulls keep queued ahead of the speaker, besides the one a pull takes: once
    // the render loop has served a pull's wake-ups, at least this many are queued.
    int Cushion() const
    {
        return std::max(targetLevel_.load(), cushionFloor_.load(std::memory_order_relaxed));
    }
    int QueuedBlocks() const { return queue_.GetQueuedCount(); }
    // Blocks queued for the speaker and thrown away unplayed (a stop, a new speaker format).
    uint64_t RecycledBlocks() const { return blocksRecycled_.load(); }
    // Bytes of queued blocks the platform has taken: not the end of a block it holds back for
    // its next request (requests need not be whole blocks), nor a request under way.
    uint64_t HeardBytes() const { return bytesHeard_.load(); }
    // What HeardBytes will be once the speaker has taken all that is queued now.
    uint64_t QueuedBytesEnd() const { return bytesQueued_.load() - bytesRecycled_.load(); }
    // What HeardBytes will be once the speaker has taken the play stream's last sample, marked
    // as the stream's last block came ("rnd_thread"); -1 before, and again once forgotten for
    // the next stream.
    int64_t StreamEnd() const { return streamEnd_.load(); }
    void ForgetStreamEnd() { streamEnd_.store(-1); }
    bool DummyRunning() const { return dummyRunning_.load(); }
    uint32_t Pulls() const { return pulls_.load(); }
    // Pulls that found nothing queued and played silence, since the side was made.
    uint64_t EmptyPulls() const { return emptyPulls_.load(); }
    // The last pull, or the start or the return to the foreground when that came later (the
    // status clock): the render stall check counts only time in which the platform could pull.
    int64_t LastPullMs() const { return lastPullMs_.load(); }
    // The app is back in the foreground: a speaker the platform held in the background, pulled
    // or not, gets the whole stall window from now (proxy thread).
    void RestartStallWindow();
    uint32_t LoopTrace(int i) const { return trace_[i].load(); }
    // Whether the render loop has served every wake-up the current speaker's pulls posted (a
    // tick each, or none for a queue as full as asked): what the pulls asked of it is done.
    bool PullsServed() const { return loopWakes_.load() >= pullWakes_.load(); }
    uint32_t PullTrace(int i) const { return slesTrace_[i].load(); }
    // The system's render volume, as the helper reports it (-2 until it does).
    void SetSystemVolume(int volume);
    int SystemVolume() const { return volume_.load(); }

private:
    int StartNative();
    int Loop();
    int DummyLoop();
    int StartDummy();
    int StopDummy();
    void StopLoop();
    void RecycleQueue();
    // Resets the loopback and turns it on (pre-filled to its target latency) or off.
    void SwitchLoopback(bool on);
    // Queues the reframer's next whole block, or a silent one.
    int QueueBlock(bool silence);
    // Input is queued for the speaker.
    bool IsQueueing() const;
    // Marks the play stream's end after what is queued and held now and the last input (`frames`
    // at `pcm`, of which `realFrames` before the silence it was padded with).
    void MarkStreamEnd(const int16_t* pcm, int frames, int realFrames);
    // The pull's steps after the block is taken: the echo reference, the in-ear monitor and the
    // target level of the queue.
    void QueueReference(const uint8_t* buffer, int length);
    void MixLoopback(uint8_t* buffer, int length);
    void LowerTarget(int queued, int target, int maxTarget);
    int NoOp() { return 0; }

    const DeviceSettings& settings_;
    const DeviceStatus& status_;
    const DeviceRoutes& routes_;
    DeviceHelper& helper_;
    NativeDeviceUses& native_;
    const DirectionState& captureState_;
    FramePool& referenceQueue_;

    CommandRingThread thread_;
    Delegate<> tick_;
    DirectionState state_;
    int rate_ = 16000;
    int channels_ = 2;
    int inputRate_ = 16000;
    int inputChannels_ = 1;
    int inputSamples_ = 160;
    RenderReframer reframer_;  // the render input, converted, in whole render blocks
    int errorCount_ = 0;
    FramePool queue_;
    std::atomic<int> targetLevel_{0};
    // The least the pulls keep queued, whatever the target level: set at each start from the
    // work mode.
    std::atomic<int> cushionFloor_{0};
    int adjustCounter_ = 0;
    int pullCount_ = 0;
    // A speaker that outruns what is played finds the queue empty at every pull: a line once a
    // second, with the count, instead of one per pull.
    AveRepeatedLine queueEmptyLine_;
    std::atomic<bool> running_{false};
    std::atomic<bool> inLoopTick_{false};  // the render loop's tick is under way
    std::atomic<bool> dummyRunning_{false};
    std::atomic<int> dummyHolds_{0};
    std::mutex dummyTickMutex_;  // a dummy tick, and a hold taken against it
    sem_t tickSem_;
    std::atomic<bool> loopbackRequested_{false};
    bool loopbackAfterPrep_ = false;
    CAudioLoopback loopback_{30, 0, 80, true};  // in-ear monitor; off until requested
    std::atomic<int> volume_{-2};
    // Counted on the media threads, read by the monitors and the trace log.
    Relaxed<uint32_t> trace_[4] = {};
    Relaxed<uint32_t> slesTrace_[4] = {};
    std::atomic<uint32_t> pulls_{0};
    // Wake-ups posted by the pulls and served by the render loop, since the speaker's start.
    std::atomic<uint64_t> pullWakes_{0};
    std::atomic<uint64_t> loopWakes_{0};
    std::atomic<uint64_t> emptyPulls_{0};
    std::atomic<int64_t> lastPullMs_{0};
    std::atomic<uint64_t> blocksRecycled_{0};
    // Bytes ever queued, pulled from the queue, thrown away and taken whole by the platform.
    std::atomic<uint64_t> bytesQueued_{0};
    std::atomic<uint64_t> bytesPlayed_{0};
    std::atomic<uint64_t> bytesRecycled_{0};
    std::atomic<uint64_t> bytesHeard_{0};
    int lastPullBytes_ = 0;  // the platform's render thread: of the queue, by the last pull
    std::atomic<int64_t> streamEnd_{-1};
    Relaxed<int> tickCount_{0};
};

}  // namespace VAV
