// The recorder's state machine on "qep_audio_mt": 0 idle, 1 starting (accepted by the engine
// and not begun, or waiting for the player to close), 2 recording. A complete or cancel that
// arrives while starting is held and applied at the begin (or at an uninit that comes first);
// once the system has paused the device before the begin, it is applied at once.
// States are set before each event is raised, since callbacks may issue requests inline.
#include <new>
#include <string>

#include "api/engine_code_map.h"
#include "api/engine_log.h"
#include "api/qep_audio_engine.h"

namespace {

constexpr int32_t kMaxRecordDurationMs = 300000;
constexpr uint32_t kRecordProgressIntervalMs = 500;
// One channel; 48000 is the bitrate declared in the container, not a sample rate.
constexpr VAV::RecordFormat kRecordFormat{1, 48000};

}  // namespace

void QEPAudioEngine::StartRecord(const char* path, int32_t max_duration_ms)
{
    try {
        std::string file = path != nullptr ? path : "";
        ENGINE_LOG(kLogInfo, "%s, file path: %s", "StartRecord", EscapeControlChars(file).c_str());
        if (Post([this, file, max_duration_ms] {
                try {
                    StartRecordTask(file, max_duration_ms);
                } catch (const std::bad_alloc&) {
                    // Out of memory on the way: the recording ends here rather than never.
                    SetRecorderIdle();
                    table_->OnRecorderFailed(31);
                }
            })) {
            return;
        }
    } catch (const std::bad_alloc&) {}
    // Out of memory before the request was queued: it is refused all the same.
    HoldEnd(EndKind::kRecordRefused, 31, 0);
}

void QEPAudioEngine::CompleteRecord()
{
    ENGINE_LOG(kLogInfo, "%s", "CompleteRecord");
    Post([this] { StopRecordTask("CompleteRecord", false); });
}

void QEPAudioEngine::CancelRecord(int32_t call_type)
{
    ENGINE_LOG(kLogInfo, "%s, call type: %d", "CancelRecord", call_type);
    Post([this] { StopRecordTask("CancelRecord", true); });
}

void QEPAudioEngine::SetRecorderIdle()
{
    // Flags held for a recording that no longer starts must not act on the next one.
    recorder_state_.exchange(0);
    pending_complete_ = false;
    pending_cancel_ = false;
    early_stop_made_ = false;
    early_stop_result_ = 0;
    record_waiting_for_player_ = false;
    record_paused_ = false;
}

void QEPAudioEngine::StartRecordTask(const std::string& path, int32_t max_duration_ms)
{
    if (!CheckEngine("StartRecord")) return;
    // Ignored whatever its arguments: a failure raised for this request would read as the end of
    // the recording that starts or runs.
    if (recorder_state_.load() != 0) {
        ENGINE_LOG(kLogInfo, "%s, a recording is starting or running: ignored", "StartRecord");
        return;
    }
    // A maximum of 0 or less would reach the engine as 0 or as weeks: refused like one too long.
    if (max_duration_ms > kMaxRecordDurationMs || max_duration_ms <= 0) {
        table_->OnRecorderFailed(4);
        return;
    }
    pending_complete_ = false;
    pending_cancel_ = false;
    const int32_t player = player_state_.load();
    max_duration_ms_ = max_duration_ms;
    if (player == 0) {
        const int32_t result = engine_->StartRecord(
            path.c_str(), &kRecordFormat, static_cast<uint32_t>(max_duration_ms), kRecordProgressIntervalMs);
        ENGINE_LOG(kLogInfo, "%s, ve error: %d, path: %s, max duration: %d", "StartRecord", result,
                   EscapeControlChars(path).c_str(), max_duration_ms);
        if (result != 0) {
            table_->OnRecorderFailed(31);
        } else {
            recorder_state_.exchange(1);
        }
    } else if (player == 1 || player == 2) {
        pending_record_path_ = path;
        record_waiting_for_player_ = true;
        recorder_state_.exchange(1);
        ENGINE_LOG(kLogInfo, "%s, the player is closing when start record, waiting for play end",
                   "StartRecord");
    } else {
        pending_record_path_ = path;
        record_waiting_for_player_ = true;
        recorder_state_.exchange(1);
        const int32_t result = engine_->StopPlay();
        // "Already stopping" (a failure is ending the message) and "not playing" (it ended or
        // failed by itself just before): its end is on its way, and the recording starts from
        // there, as after a stop.
        if (result != 0 && result != VAV::kEngineAlready && result != VAV::kEngineNotPlaying) {
            SetRecorderIdle();
            pending_record_path_.clear();
            RaiseError(14, "ate error: " + std::to_string(result));
            // The recording cannot follow the player: its request ends as one the engine refused.
            table_->OnRecorderFailed(31);
        }
    }
}

void QEPAudioEngine::StopRecordTask(const char* name, bool is_cancel)
{
    if (!CheckEngine(name)) return;
    const int32_t state = recorder_state_.load();
    if (state == 2) {
        const int32_t result = engine_->StopRecord(is_cancel);
        if (result != 0) RaiseError(13, "ate error: " + std::to_string(result));
    } else if (state == 1) {
        if (is_cancel) {
            pending_cancel_ = true;
        } else {
            pending_complete_ = true;
        }
        if (record_paused_ && !early_stop_made_) StopBeforeBegin();
    } else {
        ENGINE_LOG(kLogInfo, "%s, recorder has already stopped", name);
    }
}

void QEPAudioEngine::StopBeforeBegin()
{
    early_stop_made_ = true;
    early_stop_result_ = engine_ != nullptr ? engine_->StopRecord(true) : VAV::kEngineNotInitialised;
    // Completed before it began: too short to keep, so it is cancelled too.
    if (early_stop_result_ == 0 && !pending_cancel_) table_->OnRecorderFailed(32);
}

void QEPAudioEngine::RecordBeginTask()
{
    if (pending_cancel_ || pending_complete_) {
        // An uninit may have made the stop already, before the begin was delivered.
        if (!early_stop_made_) StopBeforeBegin();
        if (early_stop_result_ == 0) return;  // cancelled: its end follows
        // The recording is already ending by itself (its maximum, a failure): it began, and its
        // own end reports how it ended. The stop that could not take it is reported after the
        // start, as for a stop that meets the end of a running recording.
        recorder_state_.exchange(2);
        table_->OnRecorderStarted();
        RaiseError(pending_cancel_ ? 13 : 14, "ate error: " + std::to_string(early_stop_result_));
        return;
    }
    recorder_state_.exchange(2);
    table_->OnRecorderStarted();
}

void QEPAudioEngine::RecordPausedTask()
{
    // The engine's notice comes before the recording's end: here it can only be the recording
    // that starts (one that began meanwhile waits for the resume as any running one does).
    if (recorder_state_.load() != 1 || record_waiting_for_player_) return;
    // The begin waits for a resume the system may never send: a complete or cancel ends the
    // recording now, as it would at the begin.
    record_paused_ = true;
    if ((pending_cancel_ || pending_complete_) && !early_stop_made_) StopBeforeBegin();
}

void QEPAudioEngine::RecordEndTask(bool is_cancel, uint32_t total_duration)
{
    SetRecorderIdle();
    if (is_cancel) {
        table_->OnRecorderCancelled();
    } else {
        table_->OnRecorderCompleted(static_cast<int32_t>(total_duration));
    }
}

void QEPAudioEngine::RecordErrorTask(int32_t error)
{
    const bool cancelled = CancelledBeforeBegin();
    SetRecorderIdle();
    if (cancelled) {
        // Cancelled before its start was raised (after failed 32 for a complete): the caller
        // never saw it begin, and nothing of it reaches the path, so whatever the engine met on
        // the way out (its file removed under it, say) it ends as cancelled.
        ENGINE_LOG(kLogWarning, "recording cancelled before it began ended with engine error %d", error);
        table_->OnRecorderCancelled();
        return;
    }
    table_->OnRecorderFailed(MapEngineCode(error));
}

bool QEPAudioEngine::StartWaitingRecording(int32_t* result)
{
    record_waiting_for_player_ = false;
    *result = engine_->StartRecord(pending_record_path_.c_str(), &kRecordFormat,
                                   static_cast<uint32_t>(max_duration_ms_), kRecordProgressIntervalMs);
    if (*result == 0) return true;
    SetRecorderIdle();
    ENGINE_LOG(kLogError, "start ve record failed, reset recorder state to closed. ve error: %d", *result);
    return false;
}
