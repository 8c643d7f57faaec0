// Speech-enhancement container: per microphone channel (at most two) a delay estimator, an echo
// canceller and a noise suppressor, plus one channel switch shared by both channels.
// Near-end PCM is planar 16-bit (channel c of n samples starts at c * n); far-end PCM is
// interleaved. Rates 8000, 16000 or 32000 Hz, whole 10 ms blocks.
// Results: 0 success, 1 bad or unequal rates, 2 null container or buffer, 4 bad sample count,
// 5 not initialised, 7 a noise suppressor failed (creation or processing), 8 more than two
// channels. No lock: the caller serialises FarEnd against Process, Reset and the setters.
// No allocation after Create.
#pragma once

#include <cstdint>

struct SpeechEnhance;

// Container or null; on failure *error (when non-null) receives 7 when a noise suppressor could
// not be made, 2 for any other failure. On success *error is not written.
SpeechEnhance* SpeechEnhance_Create(int32_t* error, int delayEstimatorType);
// 0, 2 for null.
int SpeechEnhance_Free(SpeechEnhance* se);
// rate1..rate3 must be equal and one of 8000, 16000, 32000 (else 1); channels at most 2 (else 8).
int SpeechEnhance_Init(SpeechEnhance* se, int rate1, int rate2, int rate3, int channels);
// Rendered far-end audio, interleaved. level is the playback level (-2 when unknown).
// 0, 2 null container, 5 not initialised, 4 samplesPerChannel <= 0, or the delay estimator's
// negative result.
int SpeechEnhance_FarEnd(SpeechEnhance* se, const int16_t* pcm, int16_t samplesPerChannel, int16_t channels,
                         float level);
// One or more 10 ms blocks of planar near-end PCM. out receives planar PCM of *outChannels
// channels and *outSamples samples per channel. On a refused call out keeps its contents.
int SpeechEnhance_Process(SpeechEnhance* se, const int16_t* in, int16_t samplesPerChannel, int channels,
                          int16_t* out, int32_t* outSamples, int32_t* outChannels, int aecOn, int nsOn,
                          int channelSwitchOn, int delayEstOn, int echoShape);
// Init again with the stored working rate and channel count. Always 0.
int SpeechEnhance_Reset(SpeechEnhance* se);
// 0, 2 for null.
int SpeechEnhance_SetNsMode(SpeechEnhance* se, int mode);
int SpeechEnhance_SetAecMode(SpeechEnhance* se, int mode);
// Sets the process-wide verbose flag of the speech-enhancement components. Always 0.
int SpeechEnhance_SetVerbose(SpeechEnhance* se, int flag);
// The channel's estimator: *delayMs the echo delay in ms or -1, *second the last far/near offset
// in blocks. 0, or -1 for a null container or an estimator that is not initialised.
int SpeechEnhance_GetDelay(SpeechEnhance* se, int* delayMs, int* second, int channel);
// Device latency hint in ms (1..599 kept, anything else clears it), used as the echo delay until
// one is measured. Set before Init it takes effect at Init; every later Init keeps it. 0, -1 for
// null.
int SpeechEnhance_SetDeviceLatency(SpeechEnhance* se, int ms);
// route: 1 loudspeaker, 0 earphone. 0, -1 for null.
int SpeechEnhance_SetAudioRoute(SpeechEnhance* se, int route, int adaptive);
