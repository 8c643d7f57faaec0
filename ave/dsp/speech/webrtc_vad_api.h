// The WebRTC voice activity detector as exported by Debian's libwebrtc-audio-processing,
// which installs no header for it. Only this adapter names these functions.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
typedef struct WebRtcVadInst VadInst;

VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
int WebRtcVad_Init(VadInst* handle);
int WebRtcVad_set_mode(VadInst* handle, int mode);
// 1 voice, 0 no voice, -1 error. Frames of 10, 20 or 30 ms at 8, 16, 32 or 48 kHz.
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length);
}
