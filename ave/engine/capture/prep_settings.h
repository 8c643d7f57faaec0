// What the pre-processing module's setters change (any thread) and its capture chain reads
// (capture thread), as one record behind a generation (settings_generation.h). Each counter in
// `Requests` counts the calls that ask for a step at the next frame; the stage that carries the
// step out keeps the count it has done.
#pragma once

#include <cstdint>

#include "ave/framework/audio_route.h"

namespace VAV {

struct PrepSettings {
    // Speech enhancement.
    bool aecOn = true;
    bool nsOn = true;
    int nsMode = 1;  // 0 -10 dB, 1 -15 dB, 2 -20 dB
    int aecMode = 0;
    int delayEstMode = 0;  // "delay_est_mode"
    int routeType = kRouteSpeaker;
    int renderApi = 2;
    int deviceLatencyFallback = -1;
    // Gain control, transient suppression, capture volume.
    bool agcOn = false;
    bool targetOverrideOn = false;
    int digitalTargetOverride = 9;
    int analogTargetOverride = 5;
    int compressionGain = 0;  // dB
    bool tnsOn = false;
    int captureVolume = 8192;  // Q13
    // Effects: the channel count they run on (1 the capture's, 0 one channel) and their switches.
    int effectChannelMode = 1;
    bool harmonicOn = false;
    int harmonicEqMode = 0;
    bool roomReverbOn = false;
    int roomReverbMode = 0;
    bool effectReverbOn = false;
    bool virtualStereoOn = false;
    bool voiceChangerOn = false;
    float voiceChangerShift = 0.0f;
    int voiceChangerMode = 1;
    bool pitchOn = false;
    int pitchTonal = 0;
    int pitchMode = 0;
    bool stereo3dOn = false;
    int stereo3dFrom = 90;
    int stereo3dTo = 90;
    // Speech-presence gate on the processed frames.
    bool voiceGateOn = false;
    // Hand-off: skip effects (the engine's direct write), microphone mute, the output voice gate
    // and the encoder-side processor's request. The worker's and the processor's threads read
    // them too, as a copy.
    bool skipEffects = false;
    bool micMute = false;
    bool outputVadGate = false;
    bool encoderExternalRequested = false;
    // The dormant delay line is in the chain from the first reach for it on.
    bool delayLineOn = false;
    // The audio dump runs: its output tap is in the chain.
    bool dumpOn = false;

    struct Requests {
        uint32_t speechEnhanceReset = 0;
        uint32_t delayReportReset = 0;
        uint32_t nsMode = 0;
        uint32_t aecMode = 0;
        uint32_t effectsReinit = 0;
        uint32_t renderApi = 0;
        uint32_t latencyFallback = 0;
        uint32_t targetOverride = 0;
        uint32_t compressionGain = 0;
        uint32_t levelClass = 0;
        uint32_t harmonicEqMode = 0;
        uint32_t roomReverbMode = 0;
        uint32_t voiceChanger = 0;
        uint32_t pitch = 0;
        uint32_t stereo3d = 0;
    };
    Requests requests;
};

}  // namespace VAV
