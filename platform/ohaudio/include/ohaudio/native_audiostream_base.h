// Linux stand-in for OpenHarmony's OHAudio stream types: the values and signatures the
// library uses, backed by the simulated device in platform/ohaudio (see qepsim/qepsim.h).
#pragma once

#include <stdint.h>

#include "ohaudio/native_audio_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Holds the vocabulary shared by the stream builder, renderers and capturers: result codes,
// settings, states, opaque handles and callback sets. A client chooses settings and callbacks on a
// builder, gets a renderer or capturer handle from it, and is then called back with that handle
// and its own user data. These result codes are separate from the common ones: an invalid
// parameter is 1 here but 6800101 there.
typedef QEPSIM_OH_ENUM(OH_AudioStream_Result){
    AUDIOSTREAM_SUCCESS = 0,
    AUDIOSTREAM_ERROR_INVALID_PARAM = 1,
    AUDIOSTREAM_ERROR_ILLEGAL_STATE = 2,
    AUDIOSTREAM_ERROR_SYSTEM = 3,
} OH_AudioStream_Result;

typedef QEPSIM_OH_ENUM(OH_AudioStream_Type){
    AUDIOSTREAM_TYPE_RENDERER = 1,
    AUDIOSTREAM_TYPE_CAPTURER = 2,
} OH_AudioStream_Type;

// The values are codes, not sample widths: S16LE is 1 but takes 2 bytes. At 48000 Hz with 2
// channels, 10 ms is 480 frames of 4 bytes, so a callback length of 1920.
typedef QEPSIM_OH_ENUM(OH_AudioStream_SampleFormat){
    AUDIOSTREAM_SAMPLE_U8 = 0,
    AUDIOSTREAM_SAMPLE_S16LE = 1,
    AUDIOSTREAM_SAMPLE_S24LE = 2,
    AUDIOSTREAM_SAMPLE_S32LE = 3,
} OH_AudioStream_SampleFormat;

typedef QEPSIM_OH_ENUM(OH_AudioStream_EncodingType){
    AUDIOSTREAM_ENCODING_TYPE_RAW = 0,
} OH_AudioStream_EncodingType;

// Not interchangeable with the source types below: voice communication is 2 here and 7 there.
typedef QEPSIM_OH_ENUM(OH_AudioStream_Usage){
    AUDIOSTREAM_USAGE_UNKNOWN = 0,
    AUDIOSTREAM_USAGE_MUSIC = 1,
    AUDIOSTREAM_USAGE_VOICE_COMMUNICATION = 2,
} OH_AudioStream_Usage;

typedef QEPSIM_OH_ENUM(OH_AudioStream_LatencyMode){
    AUDIOSTREAM_LATENCY_MODE_NORMAL = 0,
    AUDIOSTREAM_LATENCY_MODE_FAST = 1,
} OH_AudioStream_LatencyMode;

// The numbers do not follow a stream's life, as PAUSED (5) comes after RELEASED (4). Compare for
// equality, not by range.
typedef QEPSIM_OH_ENUM(OH_AudioStream_State){
    AUDIOSTREAM_STATE_INVALID = -1, AUDIOSTREAM_STATE_NEW = 0,     AUDIOSTREAM_STATE_PREPARED = 1,
    AUDIOSTREAM_STATE_RUNNING = 2,  AUDIOSTREAM_STATE_STOPPED = 3, AUDIOSTREAM_STATE_RELEASED = 4,
    AUDIOSTREAM_STATE_PAUSED = 5,
} OH_AudioStream_State;

typedef QEPSIM_OH_ENUM(OH_AudioStream_SourceType){
    AUDIOSTREAM_SOURCE_TYPE_INVALID = -1,
    AUDIOSTREAM_SOURCE_TYPE_MIC = 0,
    AUDIOSTREAM_SOURCE_TYPE_VOICE_RECOGNITION = 1,
    AUDIOSTREAM_SOURCE_TYPE_VOICE_COMMUNICATION = 7,
} OH_AudioStream_SourceType;

typedef QEPSIM_OH_ENUM(OH_AudioStream_Event){
    AUDIOSTREAM_EVENT_ROUTING_CHANGED = 0,
} OH_AudioStream_Event;

// With FORCE the simulator has already changed the stream's state when the callback runs. A forced
// PAUSE hint on a RUNNING stream (2) is therefore seen with the stream in PAUSED (5).
typedef QEPSIM_OH_ENUM(OH_AudioInterrupt_ForceType){
    AUDIOSTREAM_INTERRUPT_FORCE = 0,
    AUDIOSTREAM_INTERRUPT_SHARE = 1,
} OH_AudioInterrupt_ForceType;

typedef QEPSIM_OH_ENUM(OH_AudioInterrupt_Hint){
    AUDIOSTREAM_INTERRUPT_HINT_NONE = 0,  AUDIOSTREAM_INTERRUPT_HINT_RESUME = 1,
    AUDIOSTREAM_INTERRUPT_HINT_PAUSE = 2, AUDIOSTREAM_INTERRUPT_HINT_STOP = 3,
    AUDIOSTREAM_INTERRUPT_HINT_DUCK = 4,  AUDIOSTREAM_INTERRUPT_HINT_UNDUCK = 5,
} OH_AudioInterrupt_Hint;

typedef QEPSIM_OH_ENUM(OH_AudioInterrupt_Mode){
    AUDIOSTREAM_INTERRUPT_MODE_SHARE = 0,
    AUDIOSTREAM_INTERRUPT_MODE_INDEPENDENT = 1,
} OH_AudioInterrupt_Mode;

// Three distinct incomplete types, so C++ rejects a capturer handle passed to a renderer call.
typedef struct OH_AudioStreamBuilderStruct OH_AudioStreamBuilder;
typedef struct OH_AudioRendererStruct OH_AudioRenderer;
typedef struct OH_AudioCapturerStruct OH_AudioCapturer;

// Every callback gets the user data given with the callback set. Return values are ignored.
typedef struct OH_AudioRenderer_Callbacks_Struct {
    // Fill `buffer` with `length` bytes of PCM at the granted format.
    int32_t (*OH_AudioRenderer_OnWriteData)(OH_AudioRenderer* renderer, void* userData, void* buffer,
                                            int32_t length);
    // Injected events arrive on the stream's own thread, so state shared with other threads needs
    // synchronising.
    int32_t (*OH_AudioRenderer_OnStreamEvent)(OH_AudioRenderer* renderer, void* userData,
                                              OH_AudioStream_Event event);
    int32_t (*OH_AudioRenderer_OnInterruptEvent)(OH_AudioRenderer* renderer, void* userData,
                                                 OH_AudioInterrupt_ForceType type,
                                                 OH_AudioInterrupt_Hint hint);
    int32_t (*OH_AudioRenderer_OnError)(OH_AudioRenderer* renderer, void* userData,
                                        OH_AudioStream_Result error);
} OH_AudioRenderer_Callbacks;

// Mirrors the renderer set with the data flowing the other way: here the client reads the buffer
// instead of filling it.
typedef struct OH_AudioCapturer_Callbacks_Struct {
    // `length` bytes of captured PCM at the granted format.
    int32_t (*OH_AudioCapturer_OnReadData)(OH_AudioCapturer* capturer, void* userData, void* buffer,
                                           int32_t length);
    int32_t (*OH_AudioCapturer_OnStreamEvent)(OH_AudioCapturer* capturer, void* userData,
                                              OH_AudioStream_Event event);
    int32_t (*OH_AudioCapturer_OnInterruptEvent)(OH_AudioCapturer* capturer, void* userData,
                                                 OH_AudioInterrupt_ForceType type,
                                                 OH_AudioInterrupt_Hint hint);
    int32_t (*OH_AudioCapturer_OnError)(OH_AudioCapturer* capturer, void* userData,
                                        OH_AudioStream_Result error);
} OH_AudioCapturer_Callbacks;

#ifdef __cplusplus
}
#endif
