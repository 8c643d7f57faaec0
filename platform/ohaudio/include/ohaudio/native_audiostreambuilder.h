// Linux stand-in for OpenHarmony's OHAudio stream builder (simulated device).
#pragma once

#include "ohaudio/native_audiostream_base.h"

#ifdef __cplusplus
extern "C" {
#endif

// A builder starts at 48000 Hz, 2 channels, S16LE, raw, music usage, normal latency,
// shared interrupt mode, microphone source.
OH_AudioStream_Result OH_AudioStreamBuilder_Create(OH_AudioStreamBuilder** builder, OH_AudioStream_Type type);
// Ends the builder only. A generated stream is a separate object that has its own Release.
OH_AudioStream_Result OH_AudioStreamBuilder_Destroy(OH_AudioStreamBuilder* builder);

// A request, not a promise: the simulator can be told to grant another rate. Ask for 48000 with
// 16000 forced and the stream runs at 16000, so read the rate back from the stream before sizing
// buffers.
OH_AudioStream_Result OH_AudioStreamBuilder_SetSamplingRate(OH_AudioStreamBuilder* builder, int32_t rate);
// Can be overridden like the rate. It also sets the frame size: 2 channels of S16LE make 4 bytes a
// frame.
OH_AudioStream_Result OH_AudioStreamBuilder_SetChannelCount(OH_AudioStreamBuilder* builder,
                                                            int32_t channelCount);
// Only S16LE streams are simulated; other formats are refused with INVALID_PARAM.
OH_AudioStream_Result OH_AudioStreamBuilder_SetSampleFormat(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_SampleFormat format);
OH_AudioStream_Result OH_AudioStreamBuilder_SetEncodingType(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_EncodingType encodingType);
OH_AudioStream_Result OH_AudioStreamBuilder_SetLatencyMode(OH_AudioStreamBuilder* builder,
                                                           OH_AudioStream_LatencyMode latencyMode);

// Renderer builders only.
OH_AudioStream_Result OH_AudioStreamBuilder_SetRendererInfo(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_Usage usage);
OH_AudioStream_Result OH_AudioStreamBuilder_SetRendererInterruptMode(OH_AudioStreamBuilder* builder,
                                                                     OH_AudioInterrupt_Mode mode);
// The callback set is passed by value, but `userData` is a bare pointer: what it points to must
// outlive the callbacks that use it.
OH_AudioStream_Result OH_AudioStreamBuilder_SetRendererCallback(OH_AudioStreamBuilder* builder,
                                                                OH_AudioRenderer_Callbacks callbacks,
                                                                void* userData);
// Success does not prove that the stream can start: under the QEPSIM_OP_GENERATE_NEW fault it
// stays NEW, a state Start does not accept.
OH_AudioStream_Result OH_AudioStreamBuilder_GenerateRenderer(OH_AudioStreamBuilder* builder,
                                                             OH_AudioRenderer** audioRenderer);

// Capturer builders only.
OH_AudioStream_Result OH_AudioStreamBuilder_SetCapturerInfo(OH_AudioStreamBuilder* builder,
                                                            OH_AudioStream_SourceType sourceType);
OH_AudioStream_Result OH_AudioStreamBuilder_SetCapturerCallback(OH_AudioStreamBuilder* builder,
                                                                OH_AudioCapturer_Callbacks callbacks,
                                                                void* userData);
// Also creates the stream's thread, which Release joins, so each capturer made here needs its own
// Release.
OH_AudioStream_Result OH_AudioStreamBuilder_GenerateCapturer(OH_AudioStreamBuilder* builder,
                                                             OH_AudioCapturer** audioCapturer);

#ifdef __cplusplus
}
#endif
