// The engine object: one heap object that embeds every long-lived module, wires them into the
// module graph at creation, owns the task thread "main_work_thread" (shown as
// "main_work_threa") and the engine context, and implements the engine interface.
//
// Module list: ADevProxy, CapClock, enc, prep, CRecorder, the play channel. Graph:
//   ADevProxy:1 => prep:1   render reference
//   ADevProxy:0 => prep:0   captured 10 ms frames
//   prep:2      => enc:0    processed capture frames
//   enc:0       => CRecorder:0
//   decoder_channel:0 => ADevProxy:0   decoded PCM to be played
//
// Threads and state. Commands run on one caller thread. Module events arrive on the muxer,
// encode, device and channel threads; they only touch atomic state words and hand anything
// that stops or reports an error to "main_work_thread" through the engine's own unbounded task
// list, so a module thread never blocks on the engine and a stop that joins a module thread
// never waits for a post from it. A recording is started and stopped under one lock, so a
// stop handed over from an event never runs beside the start it belongs to; each posted task
// carries the serial of the recording it belongs to and does nothing for a later one.
//
// Record ends are reported after the muxer thread was joined: the end-mux event only keeps its
// reason, and whoever stopped the recording reports the end (or the error) once the recorder's
// stop returned. A recording is written under a temporary name beside its path: a normal end
// puts it at the path (on disk before "completed" is reported); a cancel removes exactly the
// file this recording wrote, before "cancelled" is reported, or fails when it cannot; an error
// stop keeps what was written only where no file is; a file that never got a coded packet is
// removed. A file already at the path is never touched unless a completed recording replaces it.
#pragma once

#include <memory>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ave/engine/app_state_link.h"
#include "ave/engine/audio_tool_box.h"
#include "ave/engine/capture/enc_module.h"
#include "ave/engine/capture/prep.h"
#include "ave/engine/capture/recorder.h"
#include "ave/engine/device/audio_device_proxy.h"
#include "ave/engine/device/capture_clock.h"
#include "ave/engine/playback/decode_channel.h"
#include "ave/framework/engine_context.h"
#include "ave/framework/posted_task_list.h"
#include "ave/framework/task_queue_thread.h"

namespace VAV {

class AppStateService;
class CDevice;
class CEventTracer;

class CAudioToolBoxImpl : public CAudioToolBox {
public:
    static constexpr int kMaxDecodeChannels = 12;
    static constexpr int kChannelSlots = kMaxDecodeChannels + 1;  // entry 0: the play channel

    CAudioToolBoxImpl();
    ~CAudioToolBoxImpl() override;

    // Everything after allocation: services, channels, wiring, thread. False when the decode
    // channels could not be allocated.
    bool Create();

    int32_t Init() override;
    int32_t Uninit() override;
    int32_t Start() override;
    int32_t Stop() override;
    int32_t StartRecord(const char* path, const RecordFormat* format, uint32_t maxDurationMs,
                        uint32_t progressIntervalMs) override;
    int32_t StopRecord(bool isCancel) override;
    int32_t StartPlay(const char* path, int32_t beginMs, uint32_t progressIntervalMs) override;
    int32_t StopPlay() override;
    int32_t EnableNS(int32_t on) override;
    int32_t SetNSMode(uint32_t mode) override;
    int32_t EnableAGC(int32_t on) override;
    int32_t SetSpeakerphoneOn(bool on) override;
    int32_t StartDecode(const char* path, const DecodeFormat* format, uint32_t channelIndex) override;
    int32_t StopDecode(int32_t channelIndex) override;
    int32_t SetNotify(IStreamNotify* listener) override;
    int32_t LogCaptureState() override;
    int32_t LogRenderState() override;

    // Module event handlers (bound at creation; public for the delegates and the tests).
    int OnDeviceError(const char* name, int code, int unused);
    int OnDeviceEvent(int type, int value);
    int OnAudioRouteChanged(int route, int rawRoute);
    int OnEnablePrep(int a, int b, int enable);
    int OnPublishTrace(int a, int b, int c);
    int OnDeviceInit(int index, CDevice* device, int source);
    int OnDeviceUninit(int index);
    int OnEncodeFailed(int unused0, int codecId, int code, int unused1, int channelIndex);
    int OnBeginMux(const char* path);
    int OnEndMux(const char* path, int reason);
    int OnMuxProgress(int muxerId, int ms);
    int OnMuxLimit(int muxerId, int ms);
    int OnTraceReport(int kind, int code, int channel);
    // The speaker took the last blocks of the message, or the wait for them ended (any thread).
    int OnRenderTailEnd();

    // Tasks run on "main_work_thread".
    // Ends recording `serial` with `error`, when it is still the one starting or running.
    int ErrorStopTask(uint32_t serial, bool isCancel, int error);
    int DecodeEndTask(int channel);
    int DecodeErrorTask(int channel, int code);
    // The playback's end, once the speaker's wait for its last blocks is over.
    void PlayTailEndTask(uint32_t serial);

    // Tests: runs on "main_work_thread" when the play channel's run has ended, before the
    // playback's end is decided (unbound: nothing).
    Delegate<> beforePlayRunEnd;

    // Receiver of the decode channels' events (the play channel's too).
    class CDecodeNotify : public CDecodeChannel::IStreamNotify {
    public:
        int OnBegin(int32_t channel, int64_t durationMs) override;
        int OnEnd(int32_t channel) override;
        int OnError(int32_t channel, int32_t code) override;
        int OnProgress(int32_t channel, int64_t positionMs, const int16_t* pcm, int32_t bytes) override;
        CAudioToolBoxImpl* engine = nullptr;
    };

    // Inspection (tests, statistics).
    int32_t RecordState() const { return recordState_.load(std::memory_order_relaxed); }
    int32_t ChannelState(int slot) const { return channelStates_[slot].load(std::memory_order_relaxed); }
    uint32_t MaxChannels() const { return maxChannels_; }
    bool Initialised() const { return initialised_.load(); }
    bool Started() const { return started_.load(); }
    int32_t AgcRequest() const { return agcRequest_.load(); }
    const std::vector<CModuleBase*>& Modules() const { return modules_; }
    EngineContext& Context() { return context_; }
    TaskQueueThread& TaskThread() { return taskThread_; }
    CEnc& Enc() { return enc_; }
    CPrep& Prep() { return prep_; }
    CAudioDeviceProxy& DeviceProxy() { return proxy_; }
    CDecodeChannel& PlayChannel() { return playChannel_; }
    // Decode channel `index` (below MaxChannels).
    CDecodeChannel& DecodeChannel(uint32_t index) { return decodeChannels_[index]; }
    CRecorder& Recorder() { return recorder_; }

private:
    // A task handed to "main_work_thread" through the engine's own list.
    struct PostedTask {
        enum Kind {
            kStopRecord,
            kRecordError,
            kErrorStop,
            kUnbegunPause,
            kDecodeEnd,
            kDecodeError,
            kPlayError,
            kPlayTailEnd
        } kind;
        int32_t a;
        int32_t b;
        uint32_t serial;  // recording or playback the task belongs to (record and play errors)
    };
    // Never blocks: at most one drain call waits in the task thread's queue.
    void Post(PostedTask task) { posted_.Post(task); }
    void RunPosted(PostedTask& task);

    static int MuxerReasonToError(int reason);
    void AppendModule(CModuleBase* module);
    void Connect(CModuleBase* up, int outPort, CModuleBase* down, int inPort);
    IStreamNotify* Listener() const { return listener_.load(std::memory_order_acquire); }

    // The stop sequence of a recording, under recordMutex_ with the state already 1. error 0:
    // a stop by request; otherwise the error that ended the recording. began: the recording
    // had begun (state 2) when the stop was decided; otherwise its file is removed.
    void StopRecording(bool isCancel, int error, bool began);
    // Undoes, without an event, a start of a recording that ran out of memory half way (under
    // recordMutex_).
    void AbandonRecordStart();
    // Stop: ends the recording, the playback and the decodes still running, each with its
    // stopped event.
    void EndActivities();
    // Posted StopRecord at the maximum duration.
    void StopRecordTask(uint32_t serial);
    // Tells the listener that the system paused recording `serial` before its begin, when that
    // recording is still the one starting.
    void UnbegunPauseTask(uint32_t serial);
    // Ends the playback with `error` (main_work_thread), unless its end was claimed before.
    // When the play channel will still report its end (`endFollows`), the end is raised then,
    // once the channel is free for the next file, so the playback has exactly one terminal
    // event.
    void FailPlay(int error, bool endFollows);
    // How a playback ends: the first of a stop, a failure or its run to the end (its last blocks
    // heard) claims it, under playEndMutex_; the others then find it taken.
    enum class PlayEnd { kOpen, kStopped, kFailed, kEnded };
    // Claims the end of the playback under way (playEndMutex_ held): false when it was claimed
    // before or no playback runs. The player is then stopping. A stop claimed once the speaker
    // has taken the message's last block is claimed as its end.
    bool ClaimPlayEnd(PlayEnd how, int error);
    // Stops the channel and the device for a claimed end, cutting a wait for the speaker.
    void HaltPlayer();
    // Raises the claimed end as the playback's one terminal event and frees the player
    // (main_work_thread), once the channel has let go of the file and no tail is waited for.
    void RaisePlayEnd();

    std::atomic<bool> initialised_{false};
    std::atomic<bool> started_{false};
    std::atomic<int32_t> recordState_{kRecordIdle};
    std::atomic<int32_t> channelStates_[kChannelSlots] = {};
    std::vector<CModuleBase*> modules_;
    std::atomic<int32_t> agcRequest_{-1};

    // Recording parameters.
    std::atomic<uint32_t> maxDurationMs_{60000};
    std::atomic<uint32_t> currentDurationMs_{0};
    std::atomic<uint32_t> progressIntervalMs_{500};
    std::atomic<uint32_t> lastProgressMs_{0};
    std::atomic<bool> isCancel_{false};
    std::atomic<uint32_t> recordSerial_{0};
    std::atomic<bool> maxStopPosted_{false};
    std::atomic<int32_t> endReason_{-1};         // -1 while the muxer has not ended
    std::atomic<bool> encodeFailPosted_{false};  // one encoder failure per recording
    std::recursive_mutex recordMutex_;           // StartRecord and the stop sequence

    // Playback parameters.
    std::atomic<int32_t> playTotalMs_{0};
    std::atomic<uint32_t> playProgressIntervalMs_{500};
    std::atomic<uint32_t> lastPlayProgressMs_{0};
    std::atomic<bool> stoppedByUser_[kChannelSlots] = {};  // decode channels (entry 0 unused)
    std::atomic<uint32_t> playSerial_{0};
    // The play channel's current run began (its end follows any failure): set on its thread.
    std::atomic<bool> playBegan_{false};
    std::mutex playMutex_;  // StartPlay and FailPlay
    // The end of the current playback and the wait for its last blocks: a stop claims it on the
    // request's thread, everything else on main_work_thread.
    std::mutex playEndMutex_;
    PlayEnd playEnd_ = PlayEnd::kOpen;
    int32_t playEndError_ = 0;  // with kFailed
    bool playTail_ = false;     // the run has ended and the speaker's last blocks are watched
    // The playback (by serial) whose speaker failed, set at once on the device's thread: the
    // posted failure may queue behind the channel's end.
    std::atomic<uint32_t> speakerFailedSerial_{0};

    TaskQueueThread taskThread_;
    // A task whose post fails is lost, as any post to a stopped thread.
    PostedTaskList<CAudioToolBoxImpl, PostedTask> posted_{
        &taskThread_, this, &CAudioToolBoxImpl::RunPosted, nullptr,
        PostedTaskList<CAudioToolBoxImpl, PostedTask>::Admission::kAlways};

    EngineContext context_;
    // The platform's reports of the app's state, into the context's app state service.
    AppStateLink appStateLink_;
    std::atomic<IStreamNotify*> listener_{nullptr};

    // Embedded modules, in construction order.
    CCaptureClock clock_;
    CAudioDeviceProxy proxy_;
    CPrep prep_;
    CEnc enc_;
    CRecorder recorder_;
    CDecodeChannel playChannel_;
    CDecodeNotify decodeNotify_;

    std::unique_ptr<CDecodeChannel[]> decodeChannels_;
    uint32_t maxChannels_ = 0;
};

}  // namespace VAV
