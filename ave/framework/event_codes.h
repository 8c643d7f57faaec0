// Event and codec codes that travel between the engine's modules: the type word of the event
// records on sink records' event delegates, the device state events, the play stream's end to
// the device, the muxer's events to the recorder, mux types and streams, and the encoder codec
// ids (which are not the format codes that frames and format records carry, see codec_ids.h).
#pragma once

#include <cstdint>
#include <cstring>

#include "ave/framework/codec_ids.h"

namespace VAV {

struct EventRecord;  // begins with a 32-bit event type; the rest depends on the type

// The type word of an event record, or -1 for no record. Records are plain structs of several
// layouts, so the word is copied out instead of read through a struct of our own.
inline int32_t EventType(const EventRecord* event)
{
    if (event == nullptr) return -1;
    int32_t type = 0;
    std::memcpy(&type, static_cast<const void*>(event), sizeof(type));
    return type;
}

// Device state events, raised by the device on its capture output and passed down the capture
// chain (pre-processing, encode module) to the recorder.
enum DeviceStateEventCode : int32_t {
    kEventCaptureRunning = 9,
    kEventCaptureStopped = 10,  // not running or abnormal
    kEventRenderRunning = 11,
    kEventRenderStopped = 12,  // not running or abnormal
};

inline bool IsDeviceStateEvent(int32_t type)
{
    return type >= kEventCaptureRunning && type <= kEventRenderStopped;
}

// The record of a device state event: {code, value, 0}.
struct DeviceStateEvent {
    int32_t code = 0;
    int64_t value = 0;  // why the direction is not running (0 when it runs)
    int32_t extra = 0;

    EventRecord* AsRecord() { return reinterpret_cast<EventRecord*>(this); }
};

// The play channel's end of the stream, on its PCM output to the device: sent in the render
// tick that found the end, once every block of the stream has been handed on. The device knows
// the message's end from the block flagged as the stream's last (kFrameFlagStreamLast), or from
// this when the channel could not tell that block as the last when it handed it on.
constexpr int32_t kEventPlayStreamEnd = 20;

struct PlayStreamEndEvent {
    int32_t code = kEventPlayStreamEnd;

    EventRecord* AsRecord() { return reinterpret_cast<EventRecord*>(this); }
};

// Events of the muxer to its recorder. Every code from kMuxEventPathTooLong on, other than begin
// and end, is the reason a recording ended early.
enum MuxEvent : int {
    kMuxEventStarted = 0,
    kMuxEventPathTooLong = 1,
    kMuxEventOutputFailed = 2,  // the container could not be set up
    kMuxEventOpenFailed = 3,
    kMuxEventHeaderFailed = 4,
    kMuxEventBegin = 5,  // the first packet arrived; the container is about to be written
    kMuxEventEnd = 6,    // normal end
    kMuxEventNoSpace = 7,
    kMuxEventBadFile = 8,
    kMuxEventIoError = 9,
};

// Container kinds a recording can ask for; the engine asks only for MP4, MP3 and AAC (ADTS).
enum MuxType : int {
    MUX_TYPE_FLV = 1,
    MUX_TYPE_MP4 = 2,
    MUX_TYPE_MP3 = 3,
    MUX_TYPE_AAC = 4,
    MUX_TYPE_MKV = 5,
    MUX_TYPE_TS = 6,
    MUX_TYPE_HLS = 7,
    MUX_TYPE_OGG = 8,
};

// Streams a recording carries (a bit mask); voice messages carry audio only.
enum MuxStream : int {
    MUX_STREAM_AUDIO = 1,
    MUX_STREAM_VIDEO = 2,
    MUX_STREAM_BOTH = 3,
};

// Encoder codec ids, as the engine's record start and the encode module take them. The muxer
// names the kind of its audio stream with the same ids, plus kAudioCodecOpus.
enum AudioCodecId : int {
    kAudioCodecHeAac = 0,
    kAudioCodecAacLc = 1,
    kAudioCodecOpus = 4,  // audio kind only: no Opus encoder exists
    kAudioCodecMp3 = 5,
};

}  // namespace VAV
