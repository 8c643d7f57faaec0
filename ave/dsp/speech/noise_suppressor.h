// Single-channel noise suppressor for 10 ms blocks at 8000, 16000 or 32000 Hz, and the
// post-filter of the echo canceller (residual echo, comfort noise, start-up mute).
// Output lags input by N - B samples (48, 96, 192: 6 ms). No allocation after Create.
#pragma once

#include <cstdint>

struct NoiseSuppressor;

int NoiseSuppressor_Create(NoiseSuppressor** ns);
int NoiseSuppressor_Free(NoiseSuppressor* ns);
// 0, or -1 for another rate (record untouched) or a transform set-up failure.
// Restores the floor and K of mode 1: apply the mode again afterwards.
int NoiseSuppressor_Init(NoiseSuppressor* ns, int rate);
// One block of rate/100 samples. near/echo are in 16-bit range; echo is used only when non-null
// and aecOn != 0. count is the sample count of near/echo for the ERLE measurement.
// -1 before a successful Init or when a transform fails (out is then not written).
int NoiseSuppressor_Process(NoiseSuppressor* ns, const float* near, const float* echo, int16_t* out,
                            int count, int nsOn, int aecOn, int delayChanged, int startupMute, int echoShape);
// 0: -10 dB, 1: -15 dB, 2: -20 dB floor; 7: residual echo only; other values keep the floor.
int NoiseSuppressor_SetMode(NoiseSuppressor* ns, int mode);
int NoiseSuppressor_SetAecMode(NoiseSuppressor* ns, int mode);
// Nonzero for the loudspeaker route.
int NoiseSuppressor_SetRoute(NoiseSuppressor* ns, int flag);
// Late-echo weight and echo-path delay (ms) of the echo canceller's current filter.
int NoiseSuppressor_SetLatency(NoiseSuppressor* ns, float lateEchoWeight, float delayMs);

// 10 ms analysis window (N entries: 128, 256, 512) of a rate, or null for another rate.
// Power-complementary over the N - B overlap.
const float* NsAnalysisWindow(int rate);
