// The engine wrapper: the one object through which the C functions reach the audio engine.
// Every request and every engine event becomes a closure on the task thread "qep_audio_mt",
// so the recorder and player state machines decide on one thread, in arrival order. Requests
// made from a callback on "qep_audio_mt" run at once, nested. Outcomes reach the application
// only through the callback table.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/audio_context.h"
#include "api/callback_table.h"
#include "api/decode_start_gate.h"
#include "ave/engine/audio_tool_box.h"
#include "base/queue_runner.h"

class QEPAudioEngine final : public VAV::CAudioToolBox::IStreamNotify, public ContextEngine {
public:
    QEPAudioEngine();
    // At process exit: shuts an engine still present down on "qep_audio_mt", then stops it.
    ~QEPAudioEngine();
    QEPAudioEngine(const QEPAudioEngine&) = delete;
    QEPAudioEngine& operator=(const QEPAudioEngine&) = delete;

    // The text is accepted and never used nor logged.
    void InitEngine(const char* text);
    void UninitEngine();
    void EnableAGC(bool enable);
    void EnableANS(bool enable);
    void SetANSParam(int32_t mode);
    void StartRecord(const char* path, int32_t max_duration_ms);
    void CompleteRecord();
    void CancelRecord(int32_t call_type);
    bool IsRecording();
    void SetAudioRouteType(int32_t type);
    void StartPlay(const char* path, int32_t route_type);
    void StopPlay(int32_t call_type);
    bool IsPlaying();
    void StartDecoder(int32_t channel, const char* path, int32_t interval_ms);
    void StopDecoder(int32_t channel);
    void InterruptionChange(int32_t change);
    // Stores at once, on the caller's thread; a setting made after an initialisation was asked
    // for and before it ran is stored again once that initialisation has stored its defaults.
    void SetAdvancedConfig(const char* key, const char* value);
    std::shared_ptr<CallbackTable> GetCallbackTable() { return table_; }
    // At exit: runs the shut-down steps on "qep_audio_mt" when an engine is present, and waits
    // a limited time. False when "qep_audio_mt" did not answer (a
    // callback or a platform call that never returns); the wrapper must then not be destroyed
    // under that thread.
    bool ShutdownForExit() override;
    // To the application through the callback table.
    void RaiseError(int32_t code, const std::string& message) override;
    void PostLoggerErrors() override;
    // Calls `report` on "qep_audio_mt" once every request queued before it has run, with true
    // while a recording or a playback is under way (its events are still to come).
    void ReportActivity(std::function<void(bool active)> report);

    // Engine events: log, then queue a closure on "qep_audio_mt".
    int32_t OnRecordBegin() override;
    int32_t OnRecordEnd(bool is_cancel, uint32_t total_duration) override;
    int32_t OnRecordError(int32_t error) override;
    int32_t OnRecordProgress(uint32_t current_duration) override;
    int32_t OnRecordPaused() override;
    int32_t OnPlayBegin(int32_t total_duration) override;
    int32_t OnPlayEnd(bool is_auto_end) override;
    int32_t OnPlayError(int32_t error) override;
    int32_t OnPlayProgress(int32_t current_duration) override;
    // Returns once the decoder-started event has been delivered: no frame goes before it.
    int32_t OnDecodeBegin(int32_t channel, int32_t total_duration) override;
    int32_t OnDecodeEnd(int32_t channel, bool is_auto_end) override;
    int32_t OnDecodeError(int32_t channel, int32_t error) override;
    // Calls the decoder-frame callback at once on the decode thread.
    int32_t OnDecodeFrame(int32_t channel, uint32_t position, const int16_t* data, int32_t length) override;

    // Engine log lines, relayed into the library's log.
    static void AveLogHook(unsigned level, const char* text);

    // Public ANS mode 0..4 to the engine's mode; others pass through for the engine to refuse.
    static uint32_t EngineNSMode(int32_t public_mode);

    int32_t recorder_state() const { return recorder_state_.load(); }
    int32_t player_state() const { return player_state_.load(); }

    // On "qep_audio_mt" once no queued task waits: delivers the request ends held for want of
    // memory.
    void DeliverHeldEnds();

private:
    // A request's last event: its terminal event, or the engine's end or error the state
    // machines turn into one; the ...Refused kinds fail a start request that could not be
    // queued, with a public code.
    enum class EndKind : int32_t {
        kNone,
        kTaking,
        kRecordEnd,
        kRecordError,
        kPlayEnd,
        kPlayError,
        kDecodeEnd,
        kDecodeError,
        kRecordRefused,
        kPlayRefused,
        kDecodeRefused
    };
    struct HeldEnd {
        std::atomic<EndKind> kind{EndKind::kNone};
        int32_t a = 0;
        int32_t b = 0;
    };
    // More than the requests that can be under way at once.
    static constexpr int kHeldEnds = 8;

    // False when the closure could not be queued (out of memory).
    bool Post(Closure closure);
    void PostEvent(Closure closure);
    // Queues a request's end; when its post cannot get memory the end is held in room made
    // with the wrapper and delivered once the events queued before it have run, so a request
    // is always answered.
    void PostEnd(EndKind kind, int32_t a, int32_t b);
    void HoldEnd(EndKind kind, int32_t a, int32_t b);
    void RunEnd(EndKind kind, int32_t a, int32_t b);
    // The engine's events wait in the wrapper's own queue, in the order the engine reported
    // them, and each queues a task on "qep_audio_mt" that delivers the oldest waiting. Uninit
    // delivers all that still wait once the engine is gone: none of its events comes after a
    // request made since (the next engine's start), nor an end before its own start.
    void QueueEngineEvent(Closure event);
    void DeliverEngineEvent();
    void DeliverEngineEvents();

    // `request`: the number InitEngine gave this initialisation.
    void InitTask(uint64_t request);
    // Stores again the settings made after initialisation `request` was asked for, over what
    // it stored itself; forgets those no later initialisation needs.
    void ApplySettingsAfterInit(uint64_t request);
    void UninitTask();
    void ShutdownEngine();
    void EnableAGCTask(bool enable);
    void EnableANSTask(bool enable);
    void SetANSParamTask(int32_t mode);
    int32_t CurrentANSMode();

    // Recorder.
    void StartRecordTask(const std::string& path, int32_t max_duration_ms);
    void StopRecordTask(const char* name, bool is_cancel);
    void RecordBeginTask();
    void RecordEndTask(bool is_cancel, uint32_t total_duration);
    void RecordErrorTask(int32_t error);
    void RecordPausedTask();
    // Asks the engine to cancel the recording a complete or cancel waited for (at its begin, at
    // a system pause before it, or at uninit); raises failed 32 for a complete it cancelled.
    void StopBeforeBegin();
    // The engine cancelled the recording before its start was raised.
    bool CancelledBeforeBegin() const { return early_stop_made_ && early_stop_result_ == 0; }
    void SetRecorderIdle();
    // Starts the recording that waited for the player; false when the engine refused.
    bool StartWaitingRecording(int32_t* result);

    // Player and decoding.
    void SetAudioRouteTypeTask(int32_t type);
    void StartPlayTask(const std::string& path, int32_t route_type);
    void StopPlayTask(int32_t call_type);
    void PlayBeginTask(int32_t total_duration);
    void PlayEndTask(bool is_auto_end);
    void PlayErrorTask(int32_t error);
    // Once the player has closed (its end or failure raised): starts the file that waited for
    // it, else (or when that start is refused) the recording that waited. The refusals raise
    // error 14 with the given text and the engine's code; a refused recording without a text
    // fails with 31.
    void HandOverPlayer(const char* play_refused, const char* record_refused);
    void StartDecoderTask(int32_t channel, const std::string& path, int32_t interval_ms);
    void StopDecoderTask(int32_t channel);
    // Raises a decode's started event, then the refusals held for it.
    void DecodeStartedTask(int32_t channel, int32_t total_duration);
    // Raises a decode's terminal event (`raise`) and the refusals still held for it, then
    // starts the file that waited for it on its channel.
    void DecodeEndedTask(int32_t channel, const std::function<void()>& raise);
    // Answers the starts refused on the channel before its decode's started event.
    void RaiseHeldRefusals(int32_t channel, int32_t count);
    // At uninit, once the engine's events are delivered: a file still waiting for its channel
    // ends as stopped.
    void EndWaitingDecodes();

    bool CheckEngine(const char* name);

    bool agc_enabled_ = false;
    bool ans_enabled_ = false;
    int32_t ans_mode_ = 0;           // under mutex_
    bool ans_mode_applied_ = false;  // an engine took ans_mode_ (qep_audio_mt)
    std::mutex mutex_;
    std::atomic<int32_t> recorder_state_{0};
    std::string pending_record_path_;
    bool record_waiting_for_player_ = false;
    int32_t max_duration_ms_ = 60;
    std::atomic<int32_t> player_state_{0};
    // Player started was raised for the playback now open and its end not yet (qep_audio_mt):
    // progress is raised only then.
    bool player_begun_ = false;
    // The file asked for while the player was busy; an empty path waits too, and fails on its
    // own when the player closes.
    std::optional<std::string> pending_play_;
    int32_t decode_sample_rate_ = 16000;
    int32_t decode_channels_ = 1;
    // A decode channel as the caller sees it (qep_audio_mt). Events carry only the channel, so
    // a file asked for on a channel whose stopped decode has not yet raised its terminal event
    // waits for it: its started event would otherwise come among the old decode's events.
    // A start refused on a channel whose decode has not raised its started event yet is
    // answered after that event (or after the decode's end, when it ends without one), so the
    // refusal never reads as the channel failing before it starts.
    struct DecodeSlot {
        bool open = false;          // the engine took a decode whose terminal event is still to come
        bool stop_asked = false;    // ... and the caller stopped it
        bool next_waits = false;    // a file waits to follow it
        bool next_dropped = false;  // the waiting file was stopped before it could start
        std::string next_path;
        int32_t next_interval_ms = 0;
        // The decode's started event (or its terminal event, when it ends without one) has been
        // raised: a start refused from now on is answered at once.
        bool started = false;
        int32_t refusals_held = 0;  // starts refused before then, not answered yet
    };
    static constexpr int32_t kDecodeSlots = 12;  // the engine's most decode channels
    DecodeSlot* Slot(int32_t channel)
    {
        return channel >= 0 && channel < kDecodeSlots ? &decode_slots_[channel] : nullptr;
    }
    DecodeSlot decode_slots_[kDecodeSlots];
    std::shared_ptr<CallbackTable> table_;
    DecodeStartGate decode_start_gate_;
    std::shared_ptr<TaskGuardCell> guard_;
    CVOSTTaskIO* task_ = nullptr;
    // Starts "qep_audio_mt" when it is not running yet; false when no thread can be made.
    bool TaskReady();
    std::mutex task_start_mutex_;
    std::atomic<bool> task_started_{false};
    VAV::CAudioToolBox* engine_ = nullptr;
    std::atomic<bool> initialised_{false};
    bool pending_complete_ = false;
    bool pending_cancel_ = false;
    // The system paused the device before this recording began: a complete or cancel is
    // applied at once instead of at the begin, which waits for the system's resume.
    bool record_paused_ = false;
    // StopBeforeBegin ran for this recording, and the engine's answer.
    bool early_stop_made_ = false;
    int32_t early_stop_result_ = 0;
    std::atomic<bool> exit_stuck_{false};  // "qep_audio_mt" did not answer at exit
    // Initialisations asked for, and the settings made since the earliest of them still to
    // run, each with the number of the last initialisation asked for before it.
    struct LaterSetting {
        uint64_t after_init;
        std::string text;
    };
    std::mutex settings_mutex_;
    uint64_t init_requests_ = 0;                // under settings_mutex_
    uint64_t inits_run_ = 0;                    // under settings_mutex_
    std::vector<LaterSetting> later_settings_;  // under settings_mutex_
    HeldEnd held_ends_[kHeldEnds];
    std::mutex engine_events_mutex_;
    std::deque<Closure> engine_events_;  // under engine_events_mutex_
};

// The process's wrapper, made (with its thread "qep_audio_mt") on first use; null once
// released at exit.
std::shared_ptr<QEPAudioEngine> GetEngine();
// The wrapper if it exists; never makes one.
std::shared_ptr<QEPAudioEngine> PeekEngine();
