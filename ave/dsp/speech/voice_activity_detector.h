// Speech / non-speech decision for blocks of 16-bit PCM at any rate and 1 or 2 channels:
// the block is brought to 8 kHz mono and classified by the WebRTC voice activity detector.
// Results are 0 (silence) or 100 (voice); errors count as voice.
#pragma once

#include <cstdint>

#include "ave/framework/pcm/pcm_resampler.h"

struct WebRtcVadInst;

class VoiceActivityDetector {
public:
    VoiceActivityDetector();
    ~VoiceActivityDetector();
    VoiceActivityDetector(const VoiceActivityDetector&) = delete;
    VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;

    // Aggressiveness 0 (least) .. 3 (most); other values leave the mode as it was. Always 0.
    int SetMode(int mode);
    // The next reported previous result is 100 again; the detector keeps its statistics.
    int Reset();
    // Classifies one 10, 20 or 30 ms block (after conversion to 8 kHz mono). *previous (when
    // given) receives the result of the call before. Returns 0 or 100.
    int Process(const int16_t* pcm, int bytes, int rate, int channels, int* previous);

private:
    WebRtcVadInst* vad;
    int32_t lastResult;
    PcmResampler resampler;
};
