/*
 * Turns events into log lines and calls to the application's registered functions. Each event
 * method writes its line first, then copies its function out of the table under the mutex and
 * calls it with the lock released; an empty slot leaves just the line. The table keeps no state
 * between events, so the application sees them in the order in which the methods are called.
 * Decoded frames go another way: through one process-wide atomic pointer, with neither lock nor
 * log line.
 */
#include "api/callback_table.h"

#include <atomic>

#include "api/audio_context.h"
#include "api/engine_log.h"

namespace {

constexpr const char* kFileTag = "callback";

// Formatting runs inside the lambda, so running out of memory there costs the line but not the
// callback that follows. __LINE__ is that of the event method using the macro.
#define CALLBACK_LOG(...) \
    LogOrDrop(            \
        [&] { LogFront(MakeLogTags("callback"), kLogInfo, kFileTag, __LINE__, FormatString(__VA_ARGS__)); })

std::atomic<qep_audio_decoder_frame_callback> g_decode_frame_callback{nullptr};
static_assert(sizeof(std::atomic<qep_audio_decoder_frame_callback>) == sizeof(void*),
              "the frame cell stays one pointer wide");

}  // namespace

CallbackTable::CallbackTable(uint32_t slot_count) : slot_count_(slot_count), slots_(slot_count, nullptr) {}

void CallbackTable::Register(int32_t index, AnyCallback fn)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The sign is tested before the cast, which would turn -1 into 4294967295. With 16 slots, 0 to
    // 15 are stored and 16 is dropped.
    if (index >= 0 && static_cast<uint32_t>(index) < slot_count_) {
        slots_[static_cast<size_t>(index)] = fn;
    }
}

// The mutex is not recursive: calling the function while holding it would hang a callback that
// registers another.
AnyCallback CallbackTable::Read(int32_t index)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (index >= 0 && static_cast<uint32_t>(index) < slot_count_) {
        return slots_[static_cast<size_t>(index)];
    }
    return nullptr;
}

void CallbackTable::OnError(int32_t code, const char* message)
{
    // Log and application both get empty text for null, so a callback need not test the pointer.
    const char* msg = message != nullptr ? message : "";
    CALLBACK_LOG("%s. code: %d, msg: %s", "OnError", code, msg);
    // The type named here must be the one the slot was registered with: calling through another
    // function type is undefined.
    if (auto fn = ReadAs<qep_audio_error_callback>(kSlotError)) fn(code, msg);
}

void CallbackTable::OnRecorderStarted()
{
    CALLBACK_LOG("%s.", "OnRecorderStarted");
    if (auto fn = ReadAs<qep_audio_event_callback>(kSlotRecorderStarted)) fn();
}

void CallbackTable::OnRecorderProgress(int32_t ms)
{
    // Unlike the player's, this line leaves out the position; the callback still gets ms.
    CALLBACK_LOG("%s.", "OnRecorderProgress");
    if (auto fn = ReadAs<qep_audio_value_callback>(kSlotRecorderProgress)) fn(ms);
}

void CallbackTable::OnRecorderCompleted(int32_t total_ms)
{
    CALLBACK_LOG("%s. total duration: %d", "OnRecorderCompleted", total_ms);
    if (auto fn = ReadAs<qep_audio_value_callback>(kSlotRecorderCompleted)) fn(total_ms);
}

void CallbackTable::OnRecorderCancelled()
{
    CALLBACK_LOG("%s.", "OnRecorderCancelled");
    if (auto fn = ReadAs<qep_audio_event_callback>(kSlotRecorderCancelled)) fn();
}

void CallbackTable::OnRecorderFailed(int32_t code)
{
    CALLBACK_LOG("%s. error code: %d", "OnRecorderFailed", code);
    if (auto fn = ReadAs<qep_audio_value_callback>(kSlotRecorderFailed)) fn(code);
}

void CallbackTable::OnPlayerStarted(int32_t total_ms)
{
    CALLBACK_LOG("%s. total duration: %d", "OnPlayerStarted", total_ms);
    if (auto fn = ReadAs<qep_audio_value_callback>(kSlotPlayerStarted)) fn(total_ms);
}

void CallbackTable::OnPlayerProgress(int32_t ms)
{
    CALLBACK_LOG("%s. current duration: %d", "OnPlayerProgress", ms);
    if (auto fn = ReadAs<qep_audio_value_callback>(kSlotPlayerProgress)) fn(ms);
}

void CallbackTable::OnPlayerEnded()
{
    CALLBACK_LOG("%s.", "OnPlayerEnded");
    if (auto fn = ReadAs<qep_audio_event_callback>(kSlotPlayerEnded)) fn();
}

void CallbackTable::OnPlayerInterrupted()
{
    CALLBACK_LOG("%s.", "OnPlayerInterrupted");
    if (auto fn = ReadAs<qep_audio_event_callback>(kSlotPlayerInterrupted)) fn();
}

void CallbackTable::OnPlayerStopped()
{
    CALLBACK_LOG("%s.", "OnPlayerStopped");
    if (auto fn = ReadAs<qep_audio_event_callback>(kSlotPlayerStopped)) fn();
}

void CallbackTable::OnPlayerFailed(int32_t code)
{
    CALLBACK_LOG("%s. error code: %d", "OnPlayerFailed", code);
    if (auto fn = ReadAs<qep_audio_value_callback>(kSlotPlayerFailed)) fn(code);
}

void CallbackTable::OnDecoderStarted(int32_t channel, int32_t total_ms)
{
    CALLBACK_LOG("%s. index: %d, total duration: %d", "OnDecoderStarted", channel, total_ms);
    if (auto fn = ReadAs<qep_audio_decoder_started_callback>(kSlotDecoderStarted)) fn(channel, total_ms);
}

void CallbackTable::OnDecoderEnded(int32_t channel)
{
    CALLBACK_LOG("%s. index: %d", "OnDecoderEnded", channel);
    if (auto fn = ReadAs<qep_audio_decoder_channel_callback>(kSlotDecoderEnded)) fn(channel);
}

void CallbackTable::OnDecoderStopped(int32_t channel)
{
    CALLBACK_LOG("%s. index: %d", "OnDecoderStopped", channel);
    if (auto fn = ReadAs<qep_audio_decoder_channel_callback>(kSlotDecoderStopped)) fn(channel);
}

void CallbackTable::OnDecoderFailed(int32_t channel, int32_t code)
{
    CALLBACK_LOG("%s. index: %d, error code: %d", "OnDecoderFailed", channel, code);
    if (auto fn = ReadAs<qep_audio_decoder_failed_callback>(kSlotDecoderFailed)) fn(channel, code);
}

void DecodeFrameCallbackCell::Set(qep_audio_decoder_frame_callback fn)
{
    // Release pairs with the acquire in Call: what the registering thread wrote before Set is
    // visible to the callback.
    g_decode_frame_callback.store(fn, std::memory_order_release);
}

void DecodeFrameCallbackCell::Call(int32_t channel, const uint8_t* data, uint32_t length,
                                   qep_audio_format format)
{
    // One load serves both test and call, so a Set to null in between cannot make this call null.
    if (auto fn = g_decode_frame_callback.load(std::memory_order_acquire)) fn(channel, data, length, format);
}
