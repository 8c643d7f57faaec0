// The player's state machine on "qep_audio_mt": 0 closed, 1 closing, 2 closing as an
// interruption, 3 starting, 4 playing. A file asked for while another plays waits as the
// pending path and starts when the old file ends or fails; a recording waiting for the player
// starts then too (after that file, when one waits). Decode requests pass through without a
// state of their own.
#include <new>
#include <string>

#include "api/engine_code_map.h"
#include "api/engine_log.h"
#include "api/qep_audio_engine.h"

namespace {

constexpr uint32_t kPlayProgressIntervalMs = 500;

}  // namespace

void QEPAudioEngine::SetAudioRouteType(int32_t type)
{
    Post([this, type] { SetAudioRouteTypeTask(type); });
}

void QEPAudioEngine::StartPlay(const char* path, int32_t route_type)
{
    try {
        std::string file = path != nullptr ? path : "";
        ENGINE_LOG(kLogInfo, "%s, file path: %s, route type: %d", "StartPlay",
                   EscapeControlChars(file).c_str(), route_type);
        if (Post([this, file, route_type] {
                try {
                    StartPlayTask(file, route_type);
                } catch (const std::bad_alloc&) {
                    // Out of memory on the way: the playback ends here rather than never.
                    player_state_.exchange(0);
                    table_->OnPlayerFailed(51);
                }
            })) {
            return;
        }
    } catch (const std::bad_alloc&) {}
    // Out of memory before the request was queued: it is refused all the same.
    HoldEnd(EndKind::kPlayRefused, 51, 0);
}

void QEPAudioEngine::StopPlay(int32_t call_type)
{
    ENGINE_LOG(kLogInfo, "%s, call type: %d", "StopPlay", call_type);
    Post([this, call_type] { StopPlayTask(call_type); });
}

void QEPAudioEngine::StartDecoder(int32_t channel, const char* path, int32_t interval_ms)
{
    try {
        std::string file = path != nullptr ? path : "";
        ENGINE_LOG(kLogInfo, "%s, channel index: %d, file path: %s, interval: %d", "StartDecoder", channel,
                   EscapeControlChars(file).c_str(), interval_ms);
        if (Post([this, channel, file, interval_ms] {
                try {
                    StartDecoderTask(channel, file, interval_ms);
                } catch (const std::bad_alloc&) {
                    table_->OnDecoderFailed(channel, 12);
                }
            })) {
            return;
        }
    } catch (const std::bad_alloc&) {}
    // Out of memory before the request was queued: it is refused all the same.
    HoldEnd(EndKind::kDecodeRefused, channel, 12);
}

void QEPAudioEngine::StopDecoder(int32_t channel)
{
    ENGINE_LOG(kLogInfo, "%s, channel index: %d", "StopDecoder", channel);
    Post([this, channel] { StopDecoderTask(channel); });
}

void QEPAudioEngine::SetAudioRouteTypeTask(int32_t type)
{
    if (!CheckEngine("SetAudioRouteType")) return;
    const int32_t result = engine_->SetSpeakerphoneOn(type != 1);
    if (result != 0) RaiseError(13, "ate error: " + std::to_string(result));
    // Only type 1 is the headphone; every other type turned the speaker on.
    ENGINE_LOG(kLogInfo, "%s, type: %s", "SetAudioRouteType", type != 1 ? "speaker" : "headphone");
}

void QEPAudioEngine::StartPlayTask(const std::string& path, int32_t route_type)
{
    if (!CheckEngine("StartPlay")) return;
    const int32_t state = player_state_.load();
    if (state == 0) {
        // Asked from a callback of the event that closed the player: this file replaces the one
        // that waited.
        pending_play_.reset();
        if (path.empty()) {
            table_->OnPlayerFailed(3);
            return;
        }
        engine_->SetSpeakerphoneOn(route_type != 1);
        const int32_t result = engine_->StartPlay(path.c_str(), 0, kPlayProgressIntervalMs);
        if (result != 0) {
            table_->OnPlayerFailed(51);
        } else {
            player_state_.exchange(3);
        }
        ENGINE_LOG(kLogInfo, "%s, ve error: %d, path: %s", "StartPlay", result,
                   EscapeControlChars(path).c_str());
        return;
    }
    // Also an empty path: it follows the playing file and fails on its own once that file has
    // ended, so its failure never reads as the end of that file.
    pending_play_ = path;
    if (state == 1 || state == 2) {
        ENGINE_LOG(kLogInfo, "the engine is closing, waiting for play end");
        return;
    }
    const int32_t result = engine_->StopPlay();
    ENGINE_LOG(kLogInfo, "the engine is starting or started, we need to stop it for the next play");
    // "Not playing": the message ended (or failed) by itself just before, and its end is on its
    // way; the next message starts from there, as after a stop.
    if (result == 0 || result == 1 || result == VAV::kEngineNotPlaying) {
        player_state_.exchange(1);
        return;
    }
    player_state_.exchange(0);
    pending_play_.reset();
    RaiseError(14, "ate error: " + std::to_string(result));
    ENGINE_LOG(kLogError, "stop ve play failed, reset player state to closed. ve error: %d", result);
    // The new file cannot follow: its request ends here, as one the engine refused (an empty
    // path with its own failure).
    table_->OnPlayerFailed(path.empty() ? 3 : 51);
}

void QEPAudioEngine::StopPlayTask(int32_t call_type)
{
    if (!CheckEngine("StopPlay")) return;
    pending_play_.reset();
    const int32_t state = player_state_.load();
    if (state != 3 && state != 4) {
        ENGINE_LOG(kLogInfo, "%s, player has already stopped. player state: %d", "StopPlay", state);
        return;
    }
    const int32_t result = engine_->StopPlay();
    if (result == 1) {
        player_state_.exchange(1);
    } else if (result == 0) {
        player_state_.exchange(call_type != 0 ? 2 : 1);
    } else if (result != VAV::kEngineNotPlaying) {
        // A refused stop is reported like every other refused request. "Not playing" is no
        // refusal: the message ended (or failed) by itself just before, and that end is on its
        // way as the playback's one terminal event.
        RaiseError(13, "ate error: " + std::to_string(result));
    }
}

void QEPAudioEngine::PlayBeginTask(int32_t total_duration)
{
    if (player_state_.load() == 2) {
        if (engine_ == nullptr) return;
        const int32_t result = engine_->StopPlay();
        VE_LOG(kLogInfo, "%s stop play when ve callback play begin. ve error: %d", "AVE_OnPlayBegin", result);
        if (result == 0) {
            player_state_.exchange(1);
            return;
        }
        const std::string message =
            "stop play error when on play begin, error code: " + std::to_string(result);
        ENGINE_LOG(kLogInfo, "%s", message.c_str());
        if (result == 1) {
            player_state_.exchange(1);
        } else {
            RaiseError(14, message);
        }
        return;
    }
    player_state_.exchange(4);
    VE_LOG(kLogInfo, "%s ve play begin really!", "AVE_OnPlayBegin");
    player_begun_ = true;
    table_->OnPlayerStarted(total_duration);
}

void QEPAudioEngine::PlayEndTask(bool is_auto_end)
{
    player_begun_ = false;
    if (pending_play_) {
        player_state_.exchange(0);
        // The waiting file's stop came too late when the engine found the message at its end:
        // the caller hears the end the engine decided.
        if (is_auto_end) {
            table_->OnPlayerEnded();
        } else {
            table_->OnPlayerStopped();
        }
        HandOverPlayer("start play error when on play end, error code: ",
                       "start record error when on play end, error code: ");
        return;
    }
    if (recorder_state_.load() == 1 && record_waiting_for_player_) {
        player_state_.exchange(0);
        // A message that reached its end before the recording's stop took it has ended.
        if (is_auto_end) {
            table_->OnPlayerEnded();
        } else {
            table_->OnPlayerInterrupted();
        }
        HandOverPlayer("start play error when on play end, error code: ",
                       "start record error when on play end, error code: ");
        return;
    }
    const int32_t was = player_state_.exchange(0);
    VE_LOG(kLogInfo, "%s ve play end really!", "AVE_OnPlayEnd");
    if (is_auto_end) {
        table_->OnPlayerEnded();
    } else if (was == 2) {
        table_->OnPlayerInterrupted();
    } else {
        table_->OnPlayerStopped();
    }
}

void QEPAudioEngine::PlayErrorTask(int32_t error)
{
    VE_LOG(kLogInfo, "%s reset player state to closed. error: %d", "AVE_OnPlayError", error);
    player_state_.exchange(0);
    player_begun_ = false;
    table_->OnPlayerFailed(MapEngineCode(error));
    // What waited for the player goes on as after an end: the failure was this playback's own.
    HandOverPlayer("start play error when on play error, error code: ", nullptr);
}

void QEPAudioEngine::HandOverPlayer(const char* play_refused, const char* record_refused)
{
    // A callback of the event just raised may have started or stopped playback inline.
    if (engine_ == nullptr || player_state_.load() != 0) return;
    if (pending_play_) {
        const std::string next = *pending_play_;
        pending_play_.reset();
        if (next.empty()) {
            // Refused for its own path, now that the file before it has ended.
            table_->OnPlayerFailed(3);
        } else {
            const int32_t result = engine_->StartPlay(next.c_str(), 0, kPlayProgressIntervalMs);
            if (result == 0) {
                player_state_.exchange(3);
                return;
            }
            RaiseError(14, play_refused + std::to_string(result));
            ENGINE_LOG(kLogError, "start ve play failed, reset player state to closed. ve error: %d", result);
            // The waiting file's request ends as one the engine refused; the player stays
            // closed, and a recording waiting behind the file starts now.
            table_->OnPlayerFailed(51);
        }
        // Unless a callback of that failure has started a file of its own: the recording then
        // waits for that one.
        if (engine_ == nullptr || player_state_.load() != 0) return;
    }
    if (recorder_state_.load() != 1 || !record_waiting_for_player_) return;
    int32_t result = 0;
    if (StartWaitingRecording(&result)) return;
    if (record_refused != nullptr) RaiseError(14, record_refused + std::to_string(result));
    table_->OnRecorderFailed(31);
}

void QEPAudioEngine::StartDecoderTask(int32_t channel, const std::string& path, int32_t interval_ms)
{
    if (!CheckEngine("StartDecoder")) return;
    DecodeSlot* slot = Slot(channel);
    if (slot != nullptr && slot->open) {
        // Stopped, its end still on its way: this file follows that end. Anything else on a
        // channel taken is refused, as the engine refuses a channel that decodes.
        if (slot->stop_asked && !slot->next_waits) {
            slot->next_path = path;  // first: out of memory here, the request fails alone
            slot->next_interval_ms = interval_ms;
            slot->next_dropped = false;
            slot->next_waits = true;
            ENGINE_LOG(kLogInfo, "decode channel %d is stopping, the next file waits for its end", channel);
            return;
        }
        ENGINE_LOG(kLogInfo, "decode channel %d is taken, start refused", channel);
        if (!slot->started) {
            ++slot->refusals_held;
            return;
        }
        table_->OnDecoderFailed(channel, 12);
        return;
    }
    const VAV::DecodeFormat format{interval_ms, decode_channels_, decode_sample_rate_};
    const int32_t result = engine_->StartDecode(path.c_str(), &format, static_cast<uint32_t>(channel));
    if (result != 0) {
        table_->OnDecoderFailed(channel, 12);
        return;
    }
    if (slot != nullptr) {
        *slot = DecodeSlot{};
        slot->open = true;
    }
}

void QEPAudioEngine::StopDecoderTask(int32_t channel)
{
    if (!CheckEngine("StopDecoder")) return;
    DecodeSlot* slot = Slot(channel);
    if (slot != nullptr && slot->next_waits) {
        // The decode it waits for is stopping already: the waiting file ends as stopped after it.
        slot->next_dropped = true;
        return;
    }
    const int32_t result = engine_->StopDecode(channel);
    // "Not decoding": it ended by itself just before, and its end is on its way.
    if (slot != nullptr && slot->open && (result == 0 || result == VAV::kEngineNotDecoding))
        slot->stop_asked = true;
}

void QEPAudioEngine::DecodeStartedTask(int32_t channel, int32_t total_duration)
{
    DecodeSlot* slot = Slot(channel);
    // Set first: a start from the started event's callback is answered there, at once.
    if (slot != nullptr) slot->started = true;
    table_->OnDecoderStarted(channel, total_duration);
    if (slot == nullptr) return;
    const int32_t held = slot->refusals_held;
    slot->refusals_held = 0;
    RaiseHeldRefusals(channel, held);
}

void QEPAudioEngine::DecodeEndedTask(int32_t channel, const std::function<void()>& raise)
{
    DecodeSlot* slot = Slot(channel);
    const int32_t held = slot != nullptr ? slot->refusals_held : 0;
    if (slot == nullptr || !slot->open || !slot->next_waits) {
        // The channel is free before the event is raised, for a file asked for from its callback.
        if (slot != nullptr) *slot = DecodeSlot{};
        raise();
        RaiseHeldRefusals(channel, held);
        return;
    }
    // The waiting file keeps the channel while the old decode's end is raised: a start from
    // its callback is refused there, at once, and a stop drops the waiting file.
    slot->refusals_held = 0;
    slot->started = true;
    raise();
    RaiseHeldRefusals(channel, held);
    const std::string path = std::move(slot->next_path);
    const int32_t interval_ms = slot->next_interval_ms;
    const bool dropped = slot->next_dropped;
    *slot = DecodeSlot{};
    if (dropped || engine_ == nullptr) {
        // Stopped, or the engine was shut down, before it could start.
        table_->OnDecoderStopped(channel);
        return;
    }
    StartDecoderTask(channel, path, interval_ms);
}

void QEPAudioEngine::RaiseHeldRefusals(int32_t channel, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) table_->OnDecoderFailed(channel, 12);
}

void QEPAudioEngine::EndWaitingDecodes()
{
    for (int32_t channel = 0; channel < kDecodeSlots; ++channel) {
        const bool waited = decode_slots_[channel].next_waits;
        const int32_t held = decode_slots_[channel].refusals_held;
        decode_slots_[channel] = DecodeSlot{};
        // Their decode's end was lost (no memory to report it): they are answered all the same.
        RaiseHeldRefusals(channel, held);
        if (waited) table_->OnDecoderStopped(channel);
    }
}
