// The gain-control instances of one pre-processing path: an analyser (initialised, never fed),
// an adaptive digital instance that moves a virtual microphone level from frame to frame, and
// a fixed-digital instance for volumes above unity (driven through FixedAgc). Capture thread
// only; nothing here takes a lock or allocates after construction.
#pragma once

#include <cstdint>

#include "ave/dsp/speech/agc.h"
#include "ave/framework/handle_owner.h"
#include "ave/framework/pcm/limiter.h"

namespace VAV {

struct AgcHolder {
    static constexpr int kMaxLevel = 205;  // ceiling of the adaptive digital instance
    static constexpr int kOverrideMaxLevel = 225;
    static constexpr int kAnalysisSamples = 640;  // stereo mix-down buffer (10 ms at 32 kHz... x2)

    // The owners of the instances; the pointers below are views of them.
    HandleOwner<AgcState, Agc_Free> fixedAgcOwner;
    HandleOwner<AgcState, Agc_Free> agcOwner;
    HandleOwner<AgcState, Agc_Free> analyserOwner;
    HandleOwner<Limiter, Limiter_Free> limiterOwner;

    AgcState* m_pFixedAgc = nullptr;
    AgcState* m_pAgc = nullptr;
    int32_t micLevel = 0;
    bool initialised = false;
    int32_t frameSize = 640;
    AgcState* m_pAgcAnalyzer = nullptr;
    Limiter* limiter = nullptr;
    bool agcWithMusic = false;

    AgcHolder();
    ~AgcHolder();
    AgcHolder(const AgcHolder&) = delete;
    AgcHolder& operator=(const AgcHolder&) = delete;

    // Analyser and adaptive digital instance for 8000, 16000 or 32000 Hz. analyserLevel and
    // nativeLevel start the analyser and the digital instance (127 when unset). Reads
    // "agc_with_music" and "agc_target_level" every time. 0 or -1 (holder left uninitialised).
    int Init(int rate, int analyserLevel, int nativeLevel);
    // Re-initialises the digital instance alone with a given configuration and ceiling.
    int InitDigital(int rate, int maxLevel, AgcConfig config);
    // Rates the digital and fixed instances run at.
    static bool DigitalRate(int rate);
    // Planar samples, n per channel, in whole 10 ms blocks; a remainder stays untouched.
    // 0 (also when uninitialised), -1 for more than 2 channels or a failed mix-down.
    int Process(int16_t* samples, int n, int channels, int musicFlag);
};

// Fades a planar frame from `from` to `to` over its length with a raised-cosine window; out
// may alias either input. total counts samples of all channels.
void RaisedCosineCrossFade(const int16_t* from, const int16_t* to, int16_t* out, int total, int channels);

}  // namespace VAV
