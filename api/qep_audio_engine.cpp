#include "api/qep_audio_engine.h"

#include <algorithm>
#include <new>
#include <cstdlib>
#include <string>

#include "api/audio_context.h"
#include "api/engine_code_map.h"
#include "api/engine_factory.h"
#include "api/engine_log.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "base/base_thread.h"
#include "base/process_owner.h"

namespace {

// Set while a decode thread is inside the decoder-frame callback: queries made from there
// answer from the state without waiting, because "qep_audio_mt" may be joining that thread.
thread_local bool t_in_frame_callback = false;

// Set on a decode thread whose decode the shut-down let past its begin before its started event
// was delivered: that decode's frames are dropped, none may come before its started event.
thread_local bool t_frames_dropped = false;

void ShutdownEngineAtExit()
{
    // "qep_audio_mt" is not in a forked child: nothing to shut down, nothing to wait for.
    if (InForkedChild()) return;
    if (std::shared_ptr<QEPAudioEngine> engine = PeekEngine()) engine->ShutdownForExit();
}

std::shared_ptr<ContextEngine> MakeEngine()
{
    return std::make_shared<QEPAudioEngine>();
}

// "qep_audio_mt": after a task, once none waits, the request ends held for want of memory.
class EngineTaskThread final : public CVOSTTaskIO {
public:
    explicit EngineTaskThread(QEPAudioEngine* engine) : CVOSTTaskIO("qep_audio_mt", 10, 1, 0), engine_(engine)
    {}

    // A thread stuck at exit is left this object: it must not reach a wrapper gone since.
    void Forget() { engine_.store(nullptr); }

    void RunOnce(int64_t* next_wait_ms) override
    {
        CVOSTTaskIO::RunOnce(next_wait_ms);
        if (HasImmediateTasks()) return;
        if (QEPAudioEngine* engine = engine_.load()) engine->DeliverHeldEnds();
    }

private:
    std::atomic<QEPAudioEngine*> engine_;
};

}  // namespace

// The context holds no other wrapper than the one MakeEngine made.
std::shared_ptr<QEPAudioEngine> GetEngine()
{
    return std::static_pointer_cast<QEPAudioEngine>(GetContextEngine(&MakeEngine));
}

std::shared_ptr<QEPAudioEngine> PeekEngine()
{
    return std::static_pointer_cast<QEPAudioEngine>(PeekContextEngine());
}

QEPAudioEngine::QEPAudioEngine()
{
    ENGINE_LOG(kLogInfo, "QEPAudioEngine constructor");
    guard_ = std::make_shared<TaskGuardCell>();
    task_ = new EngineTaskThread(this);  // our reference: the count owns the task
    table_ = std::make_shared<CallbackTable>(kCallbackSlotCount);
    TaskReady();
}

bool QEPAudioEngine::TaskReady()
{
    if (task_started_.load()) return true;
    std::lock_guard<std::mutex> lock(task_start_mutex_);
    if (task_started_.load()) return true;
    // A process out of threads now may have them again at the next request.
    if (!task_->Start()) {
        ENGINE_LOG(kLogError, "%s", "qep_audio_mt cannot be started");
        return false;
    }
    task_started_.store(true);
    return true;
}

QEPAudioEngine::~QEPAudioEngine()
{
    ENGINE_LOG(kLogInfo, "QEPAudioEngine deconstructor");
    // The engine still calls this object as its listener: end it while "qep_audio_mt" runs.
    // The wrapper goes only at exit, where no wait is without a limit.
    if (ShutdownForExit()) {
        task_->Stop();
        task_->Release();
    } else {
        // The stuck thread is never joined: its task object is left to it.
        static_cast<EngineTaskThread*>(task_)->Forget();
    }
    task_ = nullptr;
    guard_.reset();
    table_.reset();
}

bool QEPAudioEngine::Post(Closure closure)
{
    if (!TaskReady()) {
        // Without its thread no engine was made: the request is answered here (error 2 or
        // nothing), not left in a queue that nothing runs.
        closure();
        return true;
    }
    const bool inline_run = ThreadSelfId() == task_->ThreadId();
    return Dispatch(guard_->cell(), std::move(closure), task_) != 0 || inline_run;
}

// Always queued, also when the engine reports on "qep_audio_mt" itself (a stop it ran for us
// ends the recording before returning): run inline, that end would overtake the progress
// events already queued and re-enter the task that asked for the stop.
void QEPAudioEngine::PostEvent(Closure closure)
{
    try {
        QueueEngineEvent(std::move(closure));
    } catch (const std::bad_alloc&) {}
}

void QEPAudioEngine::PostEnd(EndKind kind, int32_t a, int32_t b)
{
    try {
        QueueEngineEvent([this, kind, a, b] { RunEnd(kind, a, b); });
        return;
    } catch (const std::bad_alloc&) {}
    HoldEnd(kind, a, b);
}

void QEPAudioEngine::QueueEngineEvent(Closure event)
{
    {
        std::lock_guard<std::mutex> lock(engine_events_mutex_);
        engine_events_.push_back(std::move(event));
    }
    if (DelayRun(
            guard_->cell(), [this] { DeliverEngineEvent(); }, task_, 0) == 0) {
        // No memory for the delivery task: the event waits for the next delivery, at the latest
        // the one after the thread's next task.
        task_->Wake();
    }
}

void QEPAudioEngine::DeliverEngineEvent()
{
    Closure event;
    {
        std::lock_guard<std::mutex> lock(engine_events_mutex_);
        if (engine_events_.empty()) return;  // delivered already (by an uninit)
        event = std::move(engine_events_.front());
        engine_events_.pop_front();
    }
    try {
        event();
    } catch (const std::bad_alloc&) {}
}

void QEPAudioEngine::DeliverEngineEvents()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(engine_events_mutex_);
            if (engine_events_.empty()) return;
        }
        DeliverEngineEvent();
    }
}

void QEPAudioEngine::HoldEnd(EndKind kind, int32_t a, int32_t b)
{
    for (HeldEnd& held : held_ends_) {
        EndKind none = EndKind::kNone;
        if (!held.kind.compare_exchange_strong(none, EndKind::kTaking)) continue;
        held.a = a;
        held.b = b;
        held.kind.store(kind);
        task_->Wake();
        return;
    }
    VE_LOG(kLogError, "end %d of a request lost: no memory to report it", static_cast<int>(kind));
}

void QEPAudioEngine::DeliverHeldEnds()
{
    DeliverEngineEvents();  // those whose delivery task could not be queued come first
    for (HeldEnd& held : held_ends_) {
        const EndKind kind = held.kind.load();
        if (kind == EndKind::kNone || kind == EndKind::kTaking) continue;
        const int32_t a = held.a;
        const int32_t b = held.b;
        held.kind.store(EndKind::kNone);
        try {
            RunEnd(kind, a, b);
        } catch (const std::bad_alloc&) {}
    }
}

void QEPAudioEngine::RunEnd(EndKind kind, int32_t a, int32_t b)
{
    switch (kind) {
        case EndKind::kRecordEnd:
            VE_LOG(kLogInfo, "%s called. is_cancel: %d, total_duration: %d", "AVE_OnRecordEnd", a, b);
            RecordEndTask(a != 0, static_cast<uint32_t>(b));
            break;
        case EndKind::kRecordError:
            VE_LOG(kLogInfo, "%s called. error: %d", "AVE_OnRecordError", a);
            RecordErrorTask(a);
            break;
        case EndKind::kPlayEnd:
            VE_LOG(kLogInfo, "%s called. is_auto_end: %d", "AVE_OnPlayEnd", a);
            PlayEndTask(a != 0);
            break;
        case EndKind::kPlayError: PlayErrorTask(a); break;
        case EndKind::kDecodeEnd:
            DecodeEndedTask(a, [this, a, b] {
                if (b != 0) {
                    table_->OnDecoderEnded(a);
                } else {
                    table_->OnDecoderStopped(a);
                }
            });
            break;
        case EndKind::kDecodeError:
            DecodeEndedTask(a, [this, a, b] { table_->OnDecoderFailed(a, MapEngineCode(b)); });
            break;
        case EndKind::kRecordRefused: table_->OnRecorderFailed(a); break;
        case EndKind::kPlayRefused: table_->OnPlayerFailed(a); break;
        case EndKind::kDecodeRefused: table_->OnDecoderFailed(a, b); break;
        case EndKind::kNone:
        case EndKind::kTaking: break;
    }
}

void QEPAudioEngine::RaiseError(int32_t code, const std::string& message)
{
    table_->OnError(code, message.c_str());
}

void QEPAudioEngine::PostLoggerErrors()
{
    DelayRun(
        guard_->cell(), [] { FlushLoggerErrors(); }, task_, 0);
}

bool QEPAudioEngine::CheckEngine(const char* name)
{
    if (engine_ != nullptr) return true;
    std::string message = std::string(name) + ", ate not init!";
    ENGINE_LOG(kLogError, "%s", message.c_str());
    RaiseError(2, message);
    return false;
}

void QEPAudioEngine::InitEngine(const char* /*text*/)
{
    if (!TaskReady()) {
        RaiseError(13, "ate error: " + std::to_string(VAV::kEngineNotInitialised));
        return;
    }
    uint64_t request = 0;
    {
        std::lock_guard<std::mutex> lock(settings_mutex_);
        request = ++init_requests_;
    }
    const uint32_t posted = DelayRun(
        guard_->cell(),
        [this, request] {
            try {
                InitTask(request);
            } catch (const std::bad_alloc&) {
                ApplySettingsAfterInit(request);
                RaiseError(13, "ate error: " + std::to_string(VAV::kEngineNotInitialised));
            }
        },
        task_, 0);
    // Never runs: the settings made since are kept for no one.
    if (posted == 0) ApplySettingsAfterInit(request);
    DelayRun(
        guard_->cell(), [] { FlushLoggerErrors(); }, task_, 10);
}

void QEPAudioEngine::UninitEngine()
{
    ENGINE_LOG(kLogInfo, "%s", "UninitEngine");
    DelayRun(
        guard_->cell(), [this] { UninitTask(); }, task_, 0);
}

void QEPAudioEngine::InitTask(uint64_t request)
{
    if (initialised_.load()) {
        ApplySettingsAfterInit(request);
        ENGINE_LOG(kLogError, "%s failed, is engine init: %d", "InitEngine", 1);
        return;
    }
    // An engine left by a failed initialisation goes before a new one is made.
    if (engine_ != nullptr) ShutdownEngine();
    SetAveLogCallback(&QEPAudioEngine::AveLogHook);
    const EngineFactory factory = CurrentEngineFactory();
    decode_start_gate_.Lower();
    engine_ = factory.create();
    if (engine_ == nullptr) {
        ApplySettingsAfterInit(request);
        ENGINE_LOG(kLogError, "ve init error because of returning null object");
        RaiseError(13, "ate error: " + std::to_string(VAV::kEngineNotInitialised));
        return;
    }
    engine_->SetNotify(this);
    SetEngineConfig("enable_audio_focus_listener=false");
    SetEngineConfig("audio_session_mix_with_others=false");
    SetEngineConfig("deactivate_avsession_after_pause=true");
    // The engine stored its defaults ("audio_profile" among them) as it was made: a setting
    // the caller made after asking for this initialisation comes after them.
    ApplySettingsAfterInit(request);
    const int32_t init_result = engine_->Init();
    engine_->EnableAGC(agc_enabled_ ? 1 : 0);
    engine_->EnableNS(ans_enabled_ ? 1 : 0);
    // The mode the earlier engine used is kept like the switches (a new engine starts with its
    // own default until one was handed over).
    if (ans_mode_applied_) engine_->SetNSMode(EngineNSMode(CurrentANSMode()));
    if (init_result != 0) {
        RaiseError(13, "ate error: " + std::to_string(init_result));
        return;
    }
    const int32_t start_result = engine_->Start();
    ENGINE_LOG(kLogInfo, "%s success, ve engine: %llu, ve start error code: %d", "InitEngine",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(engine_)), start_result);
    // A refused start is a failed initialisation; 1 means already started.
    if (start_result != 0 && start_result != 1) {
        RaiseError(13, "ate error: " + std::to_string(start_result));
        return;
    }
    initialised_.store(true);
    // The engine's own process-wide objects are made after the process context, so their
    // at-exit clean-up would run before the context's: this hook, registered after them,
    // ends the engine first.
    static bool exit_hook_registered = false;
    if (!exit_hook_registered) {
        exit_hook_registered = true;
        std::atexit(ShutdownEngineAtExit);
    }
}

void QEPAudioEngine::ShutdownEngine()
{
    ENGINE_LOG(kLogInfo, "%s, destroy ve engine: %llu", "UninitEngine",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(engine_)));
    // The engine's stop waits for the decode threads: none may wait for this thread then.
    decode_start_gate_.Lift();
    engine_->Stop();
    engine_->Uninit();
    engine_->SetNotify(nullptr);
    CurrentEngineFactory().destroy(engine_);
    engine_ = nullptr;
    initialised_.store(false);
}

void QEPAudioEngine::UninitTask()
{
    if (!initialised_.load()) {
        ENGINE_LOG(kLogError, "%s, do not multi uninit", "UninitEngine");
        return;
    }
    // What waits for the player never reached the engine, whose stop ends only what it runs:
    // those requests are ended here, a recording that had not begun as cancelled and a file as
    // stopped, after the end of the file they waited for.
    const bool recording_waited = recorder_state_.load() == 1 && record_waiting_for_player_;
    if (recording_waited) SetRecorderIdle();
    const bool file_waited = pending_play_.has_value();
    pending_play_.reset();
    // A complete or cancel held for the begin still applies: the engine's stop would complete a
    // recording that began meanwhile. Its begin and end, delivered below, are read against it.
    if (engine_ != nullptr && recorder_state_.load() == 1 && (pending_cancel_ || pending_complete_) &&
        !early_stop_made_) {
        StopBeforeBegin();
    }
    if (engine_ != nullptr) {
        ShutdownEngine();
    } else {
        ENGINE_LOG(kLogWarning, "%s, ve engine not exists", "UninitEngine");
    }
    player_state_.exchange(0);
    player_begun_ = false;
    // What the engine reported up to its end, its stop included, before any later request.
    DeliverEngineEvents();
    EndWaitingDecodes();
    // The delivered events may have moved the state machines again: the engine is gone.
    SetRecorderIdle();
    player_state_.exchange(0);
    player_begun_ = false;
    if (recording_waited) table_->OnRecorderCancelled();
    if (file_waited) table_->OnPlayerStopped();
}

void QEPAudioEngine::ReportActivity(std::function<void(bool active)> report)
{
    Post([this, report = std::move(report)] {
        report(recorder_state_.load() != 0 || player_state_.load() != 0);
    });
}

int32_t QEPAudioEngine::CurrentANSMode()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ans_mode_;
}

bool QEPAudioEngine::ShutdownForExit()
{
    if (task_ == nullptr || !task_started_.load()) return true;
    if (exit_stuck_.load()) return false;
    // The exit runs on a decode thread, from the decoder-frame callback: the engine's stop on
    // "qep_audio_mt" would wait for this very thread, which waits here. The engine is left as
    // it is (as for a thread that does not answer), and the exit goes on at once.
    if (t_in_frame_callback) {
        exit_stuck_.store(true);
        ENGINE_LOG(kLogWarning,
                   "%s, exit from the decoder-frame callback: the engine is left running, not waited for",
                   "ShutdownForExit");
        return false;
    }
    const bool ran = SyncRun(
        guard_->cell(),
        [this] {
            if (engine_ == nullptr) return;
            ShutdownEngine();
            SetRecorderIdle();
            player_state_.exchange(0);
        },
        task_, EngineExitWaitLeft().count());
    // A task thread that has stopped has nothing left to shut down.
    if (ran || !task_->IsRunning()) return true;
    exit_stuck_.store(true);
    ENGINE_LOG(kLogError,
               "%s, qep_audio_mt did not answer in its part of the exit's wait: exit goes on without it",
               "ShutdownForExit");
    return false;
}

uint32_t QEPAudioEngine::EngineNSMode(int32_t public_mode)
{
    switch (public_mode) {
        case 0: return 2;
        case 1: return 1;
        case 2: return 0;
        default: return static_cast<uint32_t>(public_mode);
    }
}

void QEPAudioEngine::EnableAGC(bool enable)
{
    Post([this, enable] { EnableAGCTask(enable); });
}

void QEPAudioEngine::EnableAGCTask(bool enable)
{
    if (!CheckEngine("EnableAGC")) return;
    const int32_t result = engine_->EnableAGC(enable ? 1 : 0);
    if (result != 0) {
        RaiseError(13, "ate error: " + std::to_string(result));
    } else {
        agc_enabled_ = enable;
    }
    ENGINE_LOG(kLogInfo, "%s, enable: %d, error code: %d", "EnableAGC", enable ? 1 : 0, result);
}

void QEPAudioEngine::EnableANS(bool enable)
{
    Post([this, enable] { EnableANSTask(enable); });
}

void QEPAudioEngine::EnableANSTask(bool enable)
{
    if (!CheckEngine("EnableANS")) return;
    const int32_t mode = CurrentANSMode();
    const int32_t result = engine_->EnableNS(enable ? 1 : 0);
    if (engine_->SetNSMode(EngineNSMode(mode)) == 0) ans_mode_applied_ = true;
    if (result != 0) {
        RaiseError(13, "ate error: " + std::to_string(result));
    } else {
        ans_enabled_ = enable;
    }
    ENGINE_LOG(kLogInfo, "%s, enable: %d, mode: %d, error code: %d", "EnableANS", enable ? 1 : 0, mode,
               result);
}

void QEPAudioEngine::SetANSParam(int32_t mode)
{
    Post([this, mode] { SetANSParamTask(mode); });
}

void QEPAudioEngine::SetANSParamTask(int32_t mode)
{
    if (!CheckEngine("SetANSParam")) return;
    const int32_t result = engine_->SetNSMode(EngineNSMode(mode));
    if (result != 0) {
        RaiseError(13, "ate error: " + std::to_string(result));
    } else {
        ans_mode_applied_ = true;
        std::lock_guard<std::mutex> lock(mutex_);
        ans_mode_ = mode;
    }
    ENGINE_LOG(kLogInfo, "%s, enable: %d, mode: %d, error code: %d", "SetANSParam", ans_enabled_ ? 1 : 0,
               mode, result);
}

void QEPAudioEngine::InterruptionChange(int32_t /*change*/)
{
    Post([] {});
}

void QEPAudioEngine::SetAdvancedConfig(const char* key, const char* value)
{
    std::string text = std::string(key != nullptr ? key : "") + "=" + (value != nullptr ? value : "");
    std::lock_guard<std::mutex> lock(settings_mutex_);
    SetEngineConfig(text.c_str());
    // An initialisation asked for earlier and still to run would store its defaults over this.
    if (inits_run_ < init_requests_) later_settings_.push_back({init_requests_, std::move(text)});
}

void QEPAudioEngine::ApplySettingsAfterInit(uint64_t request)
{
    std::lock_guard<std::mutex> lock(settings_mutex_);
    for (const LaterSetting& setting : later_settings_) {
        if (setting.after_init >= request) SetEngineConfig(setting.text.c_str());
    }
    // Those made before the next initialisation was asked for are its to overwrite.
    const auto kept = std::remove_if(later_settings_.begin(), later_settings_.end(),
                                     [request](const LaterSetting& s) { return s.after_init <= request; });
    later_settings_.erase(kept, later_settings_.end());
    if (request > inits_run_) inits_run_ = request;
}

int32_t QEPAudioEngine::OnRecordBegin()
{
    PostEvent([this] {
        VE_LOG(kLogInfo, "%s called.", "AVE_OnRecordBegin");
        RecordBeginTask();
    });
    return 0;
}

int32_t QEPAudioEngine::OnRecordEnd(bool is_cancel, uint32_t total_duration)
{
    PostEnd(EndKind::kRecordEnd, is_cancel ? 1 : 0, static_cast<int32_t>(total_duration));
    return 0;
}

int32_t QEPAudioEngine::OnRecordError(int32_t error)
{
    PostEnd(EndKind::kRecordError, error, 0);
    return 0;
}

int32_t QEPAudioEngine::OnRecordProgress(uint32_t current_duration)
{
    VE_LOG(kLogInfo, "%s called. current_duration: %d", "AVE_OnRecordProgress",
           static_cast<int32_t>(current_duration));
    // Only between recorder started and the recording's end: a recording cancelled as it began
    // (its start never raised) reports no progress.
    PostEvent([this, current_duration] {
        if (recorder_state_.load() == 2) table_->OnRecorderProgress(static_cast<int32_t>(current_duration));
    });
    return 0;
}

int32_t QEPAudioEngine::OnRecordPaused()
{
    PostEvent([this] {
        VE_LOG(kLogInfo, "%s called.", "AVE_OnRecordPaused");
        RecordPausedTask();
    });
    return 0;
}

int32_t QEPAudioEngine::OnPlayBegin(int32_t total_duration)
{
    PostEvent([this, total_duration] {
        VE_LOG(kLogInfo, "%s called. total_duration: %d", "AVE_OnPlayBegin", total_duration);
        PlayBeginTask(total_duration);
    });
    return 0;
}

int32_t QEPAudioEngine::OnPlayEnd(bool is_auto_end)
{
    PostEnd(EndKind::kPlayEnd, is_auto_end ? 1 : 0, 0);
    return 0;
}

int32_t QEPAudioEngine::OnPlayError(int32_t error)
{
    VE_LOG(kLogInfo, "%s called. error: %d", "AVE_OnPlayError", error);
    // The state is reset on "qep_audio_mt" like every other event, so it is ordered with the
    // begin and end tasks already queued.
    PostEnd(EndKind::kPlayError, error, 0);
    return 0;
}

int32_t QEPAudioEngine::OnPlayProgress(int32_t current_duration)
{
    VE_LOG(kLogInfo, "%s called. current_duration: %d", "AVE_OnPlayProgress", current_duration);
    // Only between player started and the playback's end: a playback stopped or failed as it
    // began (its start never raised) reports no progress.
    PostEvent([this, current_duration] {
        if (player_begun_) table_->OnPlayerProgress(current_duration);
    });
    return 0;
}

int32_t QEPAudioEngine::OnDecodeBegin(int32_t channel, int32_t total_duration)
{
    VE_LOG(kLogInfo, "%s called. channel: %d, total_duration: %d", "AVE_OnDecodeBegin", channel,
           total_duration);
    t_frames_dropped = false;
    try {
        const std::shared_ptr<DecodeStartGate::Pass> pass = decode_start_gate_.NewPass();
        // The last copy of the closure going, run or dropped unrun, marks the event delivered:
        // no copy stays here, where it would outlive a post dropped for want of memory.
        std::shared_ptr<void> delivered(nullptr, [pass](void*) { pass->Delivered(); });
        PostEvent([this, channel, total_duration, pass, delivered = std::move(delivered)] {
            DecodeStartedTask(channel, total_duration);
            pass->Delivered();
        });
        // An engine that reports on "qep_audio_mt" itself cannot wait for it.
        if (ThreadSelfId() == task_->ThreadId()) return 0;
        const bool passed = decode_start_gate_.Wait(*pass, [channel] {
            VE_LOG(kLogInfo, "decoder frames of channel %d wait for the decoder started event", channel);
        });
        if (!passed) {
            t_frames_dropped = true;
            VE_LOG(kLogInfo, "decoder frames of channel %d dropped: the engine shuts down", channel);
        }
    } catch (const std::bad_alloc&) {
        // Out of memory: the frames go without the started event; the decode's end still comes.
    }
    return 0;
}

int32_t QEPAudioEngine::OnDecodeEnd(int32_t channel, bool is_auto_end)
{
    VE_LOG(kLogInfo, "%s called. channel: %d, is_auto_end: %d", "AVE_OnDecodeEnd", channel,
           is_auto_end ? 1 : 0);
    PostEnd(EndKind::kDecodeEnd, channel, is_auto_end ? 1 : 0);
    return 0;
}

int32_t QEPAudioEngine::OnDecodeError(int32_t channel, int32_t error)
{
    VE_LOG(kLogInfo, "%s called. channel: %d, error: %d", "AVE_OnDecodeError", channel, error);
    PostEnd(EndKind::kDecodeError, channel, error);
    return 0;
}

int32_t QEPAudioEngine::OnDecodeFrame(int32_t channel, uint32_t /*position*/, const int16_t* data,
                                      int32_t length)
{
    if (t_frames_dropped) return 0;
    t_in_frame_callback = true;
    DecodeFrameCallbackCell::Call(channel, reinterpret_cast<const uint8_t*>(data),
                                  length > 0 ? static_cast<uint32_t>(length) : 0u,
                                  qep_audio_format{decode_sample_rate_, decode_channels_});
    t_in_frame_callback = false;
    return 0;
}

bool QEPAudioEngine::IsRecording()
{
    ENGINE_LOG(kLogInfo, "%s", "IsRecording");
    if (!TaskReady()) return false;  // nothing can have started
    if (t_in_frame_callback) return recorder_state_.load() == 2;
    // Shared with the closure: an answer that never ran stays false.
    auto recording = std::make_shared<std::atomic<bool>>(false);
    SyncRun(
        guard_->cell(), [this, recording] { recording->store(recorder_state_.load() == 2); }, task_, -1);
    return recording->load();
}

bool QEPAudioEngine::IsPlaying()
{
    ENGINE_LOG(kLogInfo, "%s", "IsPlaying");
    if (!TaskReady()) return false;  // nothing can have started
    if (t_in_frame_callback) return player_state_.load() == 4;
    auto playing = std::make_shared<std::atomic<bool>>(false);
    SyncRun(
        guard_->cell(), [this, playing] { playing->store(player_state_.load() == 4); }, task_, -1);
    return playing->load();
}

void QEPAudioEngine::AveLogHook(unsigned level, const char* text)
{
    // Engine texts end in a newline of their own; the log line adds one.
    LogOrDrop([&] {
        std::string line = text != nullptr ? text : "";
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        VE_LOG(kLogInfo, "[%d] %s", static_cast<int>(level), line.c_str());
    });
}
