// The application's event callbacks: sixteen slots under one mutex, each event logged and its
// function called after the lock is released (so a callback may register or call any request),
// plus the process-wide decoder-frame cell that the decode threads read without a lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "api/qep_audio.h"

enum CallbackSlot : int32_t {
    kSlotError = 0,
    kSlotRecorderStarted = 1,
    kSlotRecorderProgress = 2,
    kSlotRecorderCompleted = 3,
    kSlotRecorderCancelled = 4,
    kSlotRecorderFailed = 5,
    kSlotPlayerStarted = 6,
    kSlotPlayerProgress = 7,
    kSlotPlayerEnded = 8,
    kSlotPlayerInterrupted = 9,
    kSlotPlayerStopped = 10,
    kSlotPlayerFailed = 11,
    kSlotDecoderStarted = 12,
    kSlotDecoderEnded = 13,
    kSlotDecoderStopped = 14,
    kSlotDecoderFailed = 15,
    kCallbackSlotCount = 16,
};

// Every slot holds one of the public callback types, stored type-erased.
using AnyCallback = void (*)();

class CallbackTable {
public:
    explicit CallbackTable(uint32_t slot_count);

    // Out-of-range indexes are ignored; null clears the slot.
    void Register(int32_t index, AnyCallback fn);
    template <typename Fn>
    void Register(int32_t index, Fn fn)
    {
        Register(index, reinterpret_cast<AnyCallback>(fn));
    }

    void OnError(int32_t code, const char* message);
    void OnRecorderStarted();
    void OnRecorderProgress(int32_t ms);
    void OnRecorderCompleted(int32_t total_ms);
    void OnRecorderCancelled();
    void OnRecorderFailed(int32_t code);
    void OnPlayerStarted(int32_t total_ms);
    void OnPlayerProgress(int32_t ms);
    void OnPlayerEnded();
    void OnPlayerInterrupted();
    void OnPlayerStopped();
    void OnPlayerFailed(int32_t code);
    void OnDecoderStarted(int32_t channel, int32_t total_ms);
    void OnDecoderEnded(int32_t channel);
    void OnDecoderStopped(int32_t channel);
    void OnDecoderFailed(int32_t channel, int32_t code);

private:
    AnyCallback Read(int32_t index);
    template <typename Fn>
    Fn ReadAs(int32_t index)
    {
        return reinterpret_cast<Fn>(Read(index));
    }

    uint32_t slot_count_;
    std::vector<AnyCallback> slots_;
    std::mutex mutex_;
};

// The decoder-frame callback, process-wide from library load to exit. The pointer is atomic:
// it is written by the registering thread and read on every decoded block.
class DecodeFrameCallbackCell {
public:
    static void Set(qep_audio_decoder_frame_callback fn);
    // Calls the registered function, if any, with the format of decoded frames.
    static void Call(int32_t channel, const uint8_t* data, uint32_t length, qep_audio_format format);
};
