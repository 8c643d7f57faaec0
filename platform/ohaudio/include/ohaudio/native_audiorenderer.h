// Linux stand-in for OpenHarmony's OHAudio renderer (simulated device).
#pragma once

#include "ohaudio/native_audio_device_base.h"
#include "ohaudio/native_audiostream_base.h"

#ifdef __cplusplus
extern "C" {
#endif

// Start from PREPARED, STOPPED or PAUSED; Pause from RUNNING; Stop from RUNNING or PAUSED.
// Once Stop, Pause or Release returns, no data callback is running or will start.
OH_AudioStream_Result OH_AudioRenderer_Start(OH_AudioRenderer* renderer);
OH_AudioStream_Result OH_AudioRenderer_Pause(OH_AudioRenderer* renderer);
OH_AudioStream_Result OH_AudioRenderer_Stop(OH_AudioRenderer* renderer);
// Frees the handle; it must not be used afterwards.
OH_AudioStream_Result OH_AudioRenderer_Release(OH_AudioRenderer* renderer);

OH_AudioStream_Result OH_AudioRenderer_GetCurrentState(OH_AudioRenderer* renderer,
                                                       OH_AudioStream_State* state);
OH_AudioStream_Result OH_AudioRenderer_GetSamplingRate(OH_AudioRenderer* renderer, int32_t* rate);
OH_AudioStream_Result OH_AudioRenderer_GetChannelCount(OH_AudioRenderer* renderer, int32_t* channelCount);
OH_AudioStream_Result OH_AudioRenderer_GetSampleFormat(OH_AudioRenderer* renderer,
                                                       OH_AudioStream_SampleFormat* sampleFormat);
OH_AudioStream_Result OH_AudioRenderer_GetLatencyMode(OH_AudioRenderer* renderer,
                                                      OH_AudioStream_LatencyMode* latencyMode);
OH_AudioStream_Result OH_AudioRenderer_GetRendererInfo(OH_AudioRenderer* renderer,
                                                       OH_AudioStream_Usage* usage);

// Volume in [0, 1].
OH_AudioStream_Result OH_AudioRenderer_SetVolume(OH_AudioRenderer* renderer, float volume);
OH_AudioStream_Result OH_AudioRenderer_GetVolume(OH_AudioRenderer* renderer, float* volume);

// Voice-communication renderers only (ILLEGAL_STATE otherwise); earpiece, speaker or default.
OH_AudioStream_Result OH_AudioRenderer_SetDefaultOutputDevice(OH_AudioRenderer* renderer,
                                                              OH_AudioDevice_Type deviceType);

#ifdef __cplusplus
}
#endif
