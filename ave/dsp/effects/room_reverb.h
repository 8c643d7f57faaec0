// Fixed room reverberation for 16-bit planar capture frames at 16000, 32000 or 44100 Hz, one or
// two channels: per channel eight damped combs in parallel and four allpasses in series, output
// 0.4 x wet + 1.0 x dry saturated to 16 bits. C-style record owned by the caller; one thread at a
// time. Frames with more than 960 samples per channel or a channel count other than 1 or 2 are
// left unchanged. No allocation after set-up, no logs.
#pragma once

#include <cstdint>

constexpr int kRoomReverbMaxSamples = 960;

struct RoomReverbComb {
    float feedback;
    float state;
    float damp1;
    float damp2;
    float* line;
    int32_t length;
    int32_t position;
};

struct RoomReverbAllpass {
    float feedback;
    float* line;
    int32_t length;
    int32_t position;
};

struct RoomReverb {
    uint8_t changeMark;
    uint8_t initialised;
    int32_t mode;
    int32_t appliedMode;
    float dryGain;
    float wetGain;
    float inputGain;
    int32_t allpassLengths[4];
    int32_t combLengths[8];
    RoomReverbComb combs[2][8];
    RoomReverbAllpass allpasses[2][4];
    float* blocks[2];
    int32_t latency;
};

// Defaults and both channel blocks; -1 (and no block kept) when either allocation fails.
int RoomReverb_Setup(RoomReverb* reverb);
// One aligned channel block sized for the 44100 Hz lengths; -1 with *block null on failure.
int RoomReverb_Create(float** block);
// Releases *block when not null and clears it.
int RoomReverb_Free(RoomReverb* reverb, float** block);
// 16000, 32000 or 44100 Hz; -1 otherwise (or without blocks), leaving it uninitialised.
int RoomReverb_Init(RoomReverb* reverb, int rate);
// In place on planar pcm: channel c at c x totalSamples / channels.
void RoomReverb_Process(RoomReverb* reverb, int16_t* pcm, int totalSamples, int channels);
// One channel's plane of count samples (count <= 960, channel 0 or 1).
void RoomReverb_Run(RoomReverb* reverb, int16_t* plane, int count, int channel);
