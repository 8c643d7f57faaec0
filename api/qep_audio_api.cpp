// The exported C functions: each logs one line and forwards to the engine wrapper, its
// callback table or the decoder-frame cell. None waits for the engine except the two queries.
#include <limits.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "api/audio_context.h"
#include "api/callback_table.h"
#include "api/qep_audio.h"
#include "api/qep_audio_engine.h"
#include "base/process_owner.h"

namespace {

// A line that cannot get its memory is dropped: nothing thrown may cross the C interface.
#define API_LOG(...)                                                                             \
    do {                                                                                         \
        try {                                                                                    \
            LogFront(MakeLogTags("api"), kLogInfo, "impl", __LINE__, FormatString(__VA_ARGS__)); \
        } catch (const std::bad_alloc&) {}                                                       \
    } while (0)

// A path of the platform's path limit or more names no file (the system refuses it whole): it
// is passed on cut to that limit, still refused the same way, at once, without the whole text
// being copied, logged and queued.
constexpr size_t kMaxPathBytes = PATH_MAX;
// Configuration texts beyond these are refused whole.
constexpr size_t kMaxConfigKeyBytes = 1024;
constexpr size_t kMaxConfigValueBytes = 65536;

// The tail kept of a path cut at the limit: its extension, so it is refused as too long rather
// than as a name without one.
constexpr size_t kPathTailBytes = 16;

std::string BoundedPath(const char* path)
{
    if (path == nullptr) return std::string();
    const size_t n = strnlen(path, kMaxPathBytes);
    if (n < kMaxPathBytes) return std::string(path, n);
    const size_t length = n + std::strlen(path + n);
    return std::string(path, kMaxPathBytes - kPathTailBytes) +
           std::string(path + length - kPathTailBytes, kPathTailBytes);
}

// The path a start request passes on: bounded, or as given when even the bounded copy cannot
// get its memory (the engine's own copy then fails and the request is refused with its failure
// event).
const char* RequestPath(const char* path, std::string& bounded)
{
    try {
        bounded = BoundedPath(path);
        return bounded.c_str();
    } catch (const std::bad_alloc&) {
        return path;
    }
}

std::string SafePath(const std::string& path)
{
    return EscapeControlChars(path);
}

unsigned long long PointerValue(void (*fn)())
{
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(fn));
}

// The error callback, also readable without a lock: a forked child may find the callback table's
// mutex taken for good by a thread it does not have.
std::atomic<qep_audio_error_callback> g_error_callback{nullptr};

// In a process forked from the one that uses the library, whose threads it does not have: the
// request is answered with error 2 at once, on the calling thread (no other runs there), and
// reaches nothing else: no lock, no log line, no queue.
bool RefusedInForkedChild(const char* request)
{
    if (!InForkedChild()) return false;
    if (qep_audio_error_callback cb = g_error_callback.load()) {
        char message[160];
        std::snprintf(message, sizeof(message),
                      "%s, ate not init! (a forked child: the library runs only in the process that first "
                      "used it)",
                      request);
        cb(2, message);
    }
    return true;
}

#define REFUSE_IN_FORKED_CHILD(request, ...)                   \
    do {                                                       \
        if (RefusedInForkedChild(request)) return __VA_ARGS__; \
    } while (0)

template <typename Fn>
void RegisterSlot(int32_t slot, Fn cb)
{
    if (std::shared_ptr<QEPAudioEngine> engine = GetEngine()) engine->GetCallbackTable()->Register(slot, cb);
}

#define REGISTER_SLOT(name, slot, cb)                                                  \
    do {                                                                               \
        REFUSE_IN_FORKED_CHILD(name);                                                  \
        API_LOG("%s, cb: %llu", name, PointerValue(reinterpret_cast<void (*)()>(cb))); \
        RegisterSlot(slot, cb);                                                        \
    } while (0)

}  // namespace

extern "C" {

const char* qep_audio_get_version(void)
{
    return GetVersion();
}

void qep_audio_set_advanced_config(const char* key, const char* value)
{
    REFUSE_IN_FORKED_CHILD("SetAdvancedConfig");
    const size_t keyBytes = key != nullptr ? strnlen(key, kMaxConfigKeyBytes + 1) : 0;
    const size_t valueBytes = value != nullptr ? strnlen(value, kMaxConfigValueBytes + 1) : 0;
    if (keyBytes > kMaxConfigKeyBytes || valueBytes > kMaxConfigValueBytes) {
        LogFront(
            MakeLogTags("api"), kLogError, "impl", __LINE__,
            FormatString("qep_audio_set_advanced_config refused: a key over %zu bytes or a value over %zu "
                         "bytes",
                         kMaxConfigKeyBytes, kMaxConfigValueBytes));
        return;
    }
    if (auto engine = GetEngine()) engine->SetAdvancedConfig(key, value);
}

void qep_audio_set_android_context(uint64_t context)
{
    REFUSE_IN_FORKED_CHILD("SetAndroidContext");
    API_LOG("qep_audio_set_android_context, context: %llu", static_cast<unsigned long long>(context));
}

void qep_audio_init(const char* text)
{
    REFUSE_IN_FORKED_CHILD("InitEngine");
    if (auto engine = GetEngine()) engine->InitEngine(text != nullptr ? text : "");
}

void qep_audio_uninit(void)
{
    REFUSE_IN_FORKED_CHILD("UninitEngine");
    API_LOG("qep_audio_uninit");
    if (auto engine = GetEngine()) engine->UninitEngine();
}

void qep_audio_enable_agc(bool enable)
{
    REFUSE_IN_FORKED_CHILD("EnableAGC");
    API_LOG("qep_audio_enable_agc, enable: %d", enable ? 1 : 0);
    if (auto engine = GetEngine()) engine->EnableAGC(enable);
}

void qep_audio_enable_ans(bool enable)
{
    REFUSE_IN_FORKED_CHILD("EnableANS");
    API_LOG("qep_audio_enable_ans, enable: %d", enable ? 1 : 0);
    if (auto engine = GetEngine()) engine->EnableANS(enable);
}

void qep_audio_set_ans_param(int32_t mode)
{
    REFUSE_IN_FORKED_CHILD("SetANSParam");
    API_LOG("qep_audio_set_ans_param, mode: %d", mode);
    if (auto engine = GetEngine()) engine->SetANSParam(mode);
}

void qep_audio_start_record(const char* path, int32_t max_duration_ms)
{
    REFUSE_IN_FORKED_CHILD("StartRecord");
    std::string bounded;
    const char* request = RequestPath(path, bounded);
    API_LOG("qep_audio_start_record, path: %s, max duration: %d", SafePath(bounded).c_str(), max_duration_ms);
    if (auto engine = GetEngine()) engine->StartRecord(request, max_duration_ms);
}

void qep_audio_complete_record(void)
{
    REFUSE_IN_FORKED_CHILD("CompleteRecord");
    API_LOG("qep_audio_complete_record");
    if (auto engine = GetEngine()) engine->CompleteRecord();
}

void qep_audio_cancel_record(void)
{
    REFUSE_IN_FORKED_CHILD("CancelRecord");
    API_LOG("qep_audio_cancel_record");
    if (auto engine = GetEngine()) engine->CancelRecord(0);
}

bool qep_audio_is_recording(void)
{
    REFUSE_IN_FORKED_CHILD("IsRecording", false);
    bool recording = false;
    if (auto engine = GetEngine()) recording = engine->IsRecording();
    API_LOG("qep_audio_is_recording: %s", recording ? "true" : "false");
    return recording;
}

void qep_audio_set_route_type(int32_t type)
{
    REFUSE_IN_FORKED_CHILD("SetAudioRouteType");
    API_LOG("qep_audio_set_route_type, type: %d", type);
    if (auto engine = GetEngine()) engine->SetAudioRouteType(type);
}

void qep_audio_start_play(const char* path, int32_t route_type)
{
    REFUSE_IN_FORKED_CHILD("StartPlay");
    std::string bounded;
    const char* request = RequestPath(path, bounded);
    API_LOG("qep_audio_start_play, path: %s", SafePath(bounded).c_str());
    if (auto engine = GetEngine()) engine->StartPlay(request, route_type);
}

void qep_audio_stop_play(void)
{
    REFUSE_IN_FORKED_CHILD("StopPlay");
    API_LOG("qep_audio_stop_play");
    if (auto engine = GetEngine()) engine->StopPlay(0);
}

bool qep_audio_is_playing(void)
{
    REFUSE_IN_FORKED_CHILD("IsPlaying", false);
    bool playing = false;
    if (auto engine = GetEngine()) playing = engine->IsPlaying();
    API_LOG("qep_audio_is_playing: %s", playing ? "true" : "false");
    return playing;
}

void qep_audio_interruption_change(int32_t change)
{
    REFUSE_IN_FORKED_CHILD("InterruptionChange");
    if (auto engine = GetEngine()) engine->InterruptionChange(change);
    API_LOG("qep_audio_interruption_change: %d", change);
}

void qep_audio_start_decode(const char* path, int32_t interval_ms, int32_t channel)
{
    REFUSE_IN_FORKED_CHILD("StartDecoder");
    std::string bounded;
    const char* request = RequestPath(path, bounded);
    API_LOG("qep_audio_start_decode, channel: %d, path: %s, interval: %d", channel, SafePath(bounded).c_str(),
            interval_ms);
    if (auto engine = GetEngine()) engine->StartDecoder(channel, request, interval_ms);
}

void qep_audio_stop_decode(int32_t channel)
{
    REFUSE_IN_FORKED_CHILD("StopDecoder");
    API_LOG("qep_audio_stop_decode, channel: %d", channel);
    if (auto engine = GetEngine()) engine->StopDecoder(channel);
}

void qep_audio_register_on_error_event(qep_audio_error_callback cb)
{
    if (!InForkedChild()) g_error_callback.store(cb);
    REGISTER_SLOT("qep_audio_register_on_error_event", kSlotError, cb);
}

void qep_audio_register_on_recorder_started_event(qep_audio_event_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_recorder_started_event", kSlotRecorderStarted, cb);
}

void qep_audio_register_on_recorder_completed_event(qep_audio_value_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_recorder_completed_event", kSlotRecorderCompleted, cb);
}

void qep_audio_register_on_recorder_cancelled_event(qep_audio_event_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_recorder_cancelled_event", kSlotRecorderCancelled, cb);
}

void qep_audio_register_on_recorder_progress_event(qep_audio_value_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_recorder_progress_event", kSlotRecorderProgress, cb);
}

void qep_audio_register_on_recorder_failed_event(qep_audio_value_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_recorder_failed_event", kSlotRecorderFailed, cb);
}

void qep_audio_register_on_player_started_event(qep_audio_value_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_player_started_event", kSlotPlayerStarted, cb);
}

void qep_audio_register_on_player_stopped_event(qep_audio_event_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_player_stopped_event", kSlotPlayerStopped, cb);
}

void qep_audio_register_on_player_ended_event(qep_audio_event_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_player_ended_event", kSlotPlayerEnded, cb);
}

void qep_audio_register_on_player_interrupted_event(qep_audio_event_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_player_interrupted_event", kSlotPlayerInterrupted, cb);
}

void qep_audio_register_on_player_progress_event(qep_audio_value_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_player_progress_event", kSlotPlayerProgress, cb);
}

void qep_audio_register_on_player_failed_event(qep_audio_value_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_player_failed_event", kSlotPlayerFailed, cb);
}

void qep_audio_register_on_decoder_started_event(qep_audio_decoder_started_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_decoder_started_event", kSlotDecoderStarted, cb);
}

void qep_audio_register_on_decoder_stopped_event(qep_audio_decoder_channel_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_decoder_stopped_event", kSlotDecoderStopped, cb);
}

void qep_audio_register_on_decoder_ended_event(qep_audio_decoder_channel_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_decoder_ended_event", kSlotDecoderEnded, cb);
}

void qep_audio_register_on_decoder_failed_event(qep_audio_decoder_failed_callback cb)
{
    REGISTER_SLOT("qep_audio_register_on_decoder_failed_event", kSlotDecoderFailed, cb);
}

void qep_audio_register_on_decoder_frame_event(qep_audio_decoder_frame_callback cb)
{
    REFUSE_IN_FORKED_CHILD("qep_audio_register_on_decoder_frame_event");
    API_LOG("qep_audio_register_on_decoder_frame_event, cb: %llu",
            PointerValue(reinterpret_cast<void (*)()>(cb)));
    DecodeFrameCallbackCell::Set(cb);
}

}  // extern "C"
