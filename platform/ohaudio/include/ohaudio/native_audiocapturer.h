// Linux stand-in for OpenHarmony's OHAudio capturer (simulated device).
#pragma once

#include "ohaudio/native_audiostream_base.h"

#ifdef __cplusplus
extern "C" {
#endif

// Start from PREPARED, STOPPED or PAUSED; Pause from RUNNING; Stop from RUNNING or PAUSED.
// Once Stop, Pause or Release returns, no data callback is running or will start.
OH_AudioStream_Result OH_AudioCapturer_Start(OH_AudioCapturer* capturer);
OH_AudioStream_Result OH_AudioCapturer_Pause(OH_AudioCapturer* capturer);
OH_AudioStream_Result OH_AudioCapturer_Stop(OH_AudioCapturer* capturer);
// Frees the handle; it must not be used afterwards.
OH_AudioStream_Result OH_AudioCapturer_Release(OH_AudioCapturer* capturer);

OH_AudioStream_Result OH_AudioCapturer_GetCurrentState(OH_AudioCapturer* capturer,
                                                       OH_AudioStream_State* state);
OH_AudioStream_Result OH_AudioCapturer_GetSamplingRate(OH_AudioCapturer* capturer, int32_t* rate);
OH_AudioStream_Result OH_AudioCapturer_GetChannelCount(OH_AudioCapturer* capturer, int32_t* channelCount);
OH_AudioStream_Result OH_AudioCapturer_GetSampleFormat(OH_AudioCapturer* capturer,
                                                       OH_AudioStream_SampleFormat* sampleFormat);
OH_AudioStream_Result OH_AudioCapturer_GetCapturerInfo(OH_AudioCapturer* capturer,
                                                       OH_AudioStream_SourceType* sourceType);

#ifdef __cplusplus
}
#endif
