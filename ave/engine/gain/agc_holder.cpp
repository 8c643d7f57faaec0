// Gain-control holder: set-up of the analyser and the adaptive digital instance, and the
// per-frame virtual microphone + digital stage in 10 ms blocks.
#include "ave/engine/gain/agc_holder.h"

#include <cmath>

#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "ave/framework/pcm/pcm_helpers.h"

namespace VAV {

// Runs adaptive gain control over planar 16-bit audio in 10 ms blocks. Init or InitDigital must
// succeed first, since they set initialised and frameSize, and Process returns 0 without touching
// the samples until they do. Process then passes each block through Agc_VirtualMic and
// Agc_Process, with micLevel carrying the level from block to block and call to call.
// FixedAgc::Init writes the same frameSize and initialised, so whichever set-up ran last decides
// the block length. RaisedCosineCrossFade is independent of that state.
AgcHolder::AgcHolder()
    : fixedAgcOwner(MakeHandle<Agc_Free>(Agc_Create)),
      agcOwner(MakeHandle<Agc_Free>(Agc_Create)),
      analyserOwner(MakeHandle<Agc_Free>(Agc_Create)),
      limiterOwner(MakeHandle<Limiter_Free>(Limiter_Create)),
      m_pFixedAgc(fixedAgcOwner.get()),
      m_pAgc(agcOwner.get()),
      m_pAgcAnalyzer(analyserOwner.get()),
      limiter(limiterOwner.get())
{}

AgcHolder::~AgcHolder() = default;

int AgcHolder::Init(int rate, int analyserLevel, int nativeLevel)
{
    // Cleared before the first check, so a failure at any later step leaves Process inactive
    // instead of running on a half-configured instance.
    initialised = false;
    if (rate != 8000 && rate != 16000 && rate != 32000) return -1;
    Limiter_Reset(limiter);

    ConfigStore& store = ConfigStore::Instance();
    agcWithMusic = store.GetBool("agc_with_music", false);
    int target = store.GetInt("agc_target_level", -1);
    if (target < 0 || target > 30) {
        // -1 marks an absent or out-of-range setting and selects 14 further down; 0 and 30 are
        // both accepted values.
        target = -1;
    } else {
        AveLog("[INFO] config set AgcTagetLevel:%d!\n", target);
    }

    if (m_pAgcAnalyzer == nullptr) return -1;
    const int16_t music = agcWithMusic ? 1 : 0;
    AgcConfig analyser{};
    analyser.targetLevelDbfs = 3;
    analyser.analogTargetLevel = 20;
    analyser.compressionGaindB = 0;
    analyser.limiterEnable = 0;
    analyser.levelLimitMode = 1;
    // A level of 0 is kept here and only a negative one falls back to neutral, whereas the digital
    // instance below also treats 0 as unset.
    analyser.initialMicVol = static_cast<int16_t>(analyserLevel >= 0 ? analyserLevel : kAgcNeutralMicLevel);
    analyser.thresholdMode = 0;
    analyser.agcWithMusic = music;
    if (Agc_Init(m_pAgcAnalyzer, 0, 255, kAgcModeAdaptiveAnalog, static_cast<uint32_t>(rate), &analyser) !=
        0) {
        return -1;
    }
    if (m_pAgc == nullptr) return -1;
    // Starting from a copy carries over targetLevelDbfs 3, compressionGaindB 0, levelLimitMode 1
    // and the music flag, so a change to the analyser's values above reaches the digital instance
    // too.
    AgcConfig digital = analyser;
    digital.analogTargetLevel = static_cast<int16_t>(target == -1 ? 14 : target);
    digital.limiterEnable = 1;
    digital.initialMicVol = static_cast<int16_t>(nativeLevel > 0 ? nativeLevel : kAgcNeutralMicLevel);
    if (Agc_Init(m_pAgc, 0, kMaxLevel, kAgcModeAdaptiveDigital, static_cast<uint32_t>(rate), &digital) != 0) {
        return -1;
    }
    AveLog(
        "[INFO] AGC inited Successful! Set mic_level -- m_pAgcAnalyzer[%p]:%d, m_pAgc[%p]:%d! maxLevel:%d\n",
        static_cast<void*>(m_pAgcAnalyzer), analyserLevel, static_cast<void*>(m_pAgc), nativeLevel,
        kMaxLevel);
    // Samples per channel in 10 ms, for example 160 at 16000 Hz.
    frameSize = rate / 100;
    initialised = true;
    return 0;
}

bool AgcHolder::DigitalRate(int rate)
{
    switch (rate) {
        case 8000:
        case 11025:
        case 16000:
        case 22050:
        case 32000:
        case 44100:
        case 48000: return true;
        default: return false;
    }
}

int AgcHolder::InitDigital(int rate, int maxLevel, AgcConfig config)
{
    initialised = false;
    if (!DigitalRate(rate)) return -1;
    if (m_pAgc == nullptr) return -1;
    // The caller's agcWithMusic is overwritten with the flag the last Init read from the store, or
    // false if Init has not run.
    config.agcWithMusic = agcWithMusic ? 1 : 0;
    if (Agc_Init(m_pAgc, 0, maxLevel, kAgcModeAdaptiveDigital, static_cast<uint32_t>(rate), &config) != 0)
        return -1;
    AveLog(
        "[INFO] AGC Digital inited Successful! Set mic_level -- m_pAgc[%p]:%d, maxLevel:%d, "
        "targetLevelDbfs:%d,%d\n",
        static_cast<void*>(m_pAgc), config.initialMicVol, maxLevel, config.targetLevelDbfs,
        config.analogTargetLevel);
    // Integer division shortens the block at rates that are not a multiple of 100: 11025 Hz gives
    // 110 samples and 22050 Hz gives 220.
    frameSize = rate / 100;
    initialised = true;
    return 0;
}

int AgcHolder::Process(int16_t* samples, int n, int channels, int musicFlag)
{
    if (!initialised) return 0;
    if (channels > 2 || channels < 1) return -1;
    if (frameSize <= 0 || n < frameSize) return 0;
    int16_t mix[kAnalysisSamples];
    const int16_t* analysis = samples;
    if (channels == 2) {
        // The mix is taken from the whole input before any gain is applied, so stereo analysis
        // sees the original signal, while in mono analysis points at the very samples being
        // rewritten.
        if (PlanarStereoToMonoS16(samples, n, mix, kAnalysisSamples) != 0) return -1;
        analysis = mix;
    }
    int16_t* ch[2] = {samples, channels == 2 ? samples + n : nullptr};
    // With n = 500 and frameSize = 160 this gives 3 blocks, and the last 20 samples of each
    // channel pass through unchanged.
    const int blocks = n / frameSize;
    const int16_t music = static_cast<int16_t>(musicFlag);
    for (int b = 0; b < blocks; ++b) {
        int32_t old = micLevel;
        Agc_VirtualMic(m_pAgc, limiter, ch, static_cast<int16_t>(channels), static_cast<int16_t>(frameSize),
                       analysis, 0, &micLevel, music);
        if (micLevel != old) {
            AveLog("[Info] Agc -- m_pAgc(%p): agc virtual mic level saturation! %d %d\n",
                   static_cast<void*>(m_pAgc), old, micLevel);
            // Agc_Process must start from the level the virtual microphone just set, and the
            // comparison after it should log only the change Agc_Process itself makes.
            old = micLevel;
        }
        uint8_t saturation = 0;
        Agc_Process(m_pAgc, ch, static_cast<int16_t>(channels), static_cast<int16_t>(frameSize), analysis, ch,
                    old, &micLevel, 0, &saturation, music);
        if (micLevel != old) {
            AveLog("[Info] Agc -- m_pAgc(%p): agc virtual mic level: %d %d\n", static_cast<void*>(m_pAgc),
                   old, micLevel);
        }
        // Bounded by channels, so the null second plane of a mono call is never advanced.
        for (int c = 0; c < channels; ++c) ch[c] += frameSize;
        analysis += frameSize;
    }
    return 0;
}

void RaisedCosineCrossFade(const int16_t* from, const int16_t* to, int16_t* out, int total, int channels)
{
    if (channels < 1 || total <= 0) return;
    const int n = total / channels;
    // Fewer samples than channels leaves n at 0, and out is not written.
    if (2 * n < 2) return;
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < n; ++i) {
            // The weight starts at exactly 0 and stops just short of 1: for n = 4 it runs 0,
            // 0.146, 0.5, 0.854. Each channel restarts at i = 0, so all planes fade in step.
            const float w = static_cast<float>((1.0 - std::cos(M_PI * i / n)) / 2.0);
            const float inv = 1.0f - w;
            const int k = c * n + i;
            const float v = static_cast<float>(from[k]) * inv + static_cast<float>(to[k]) * w;
            const long r = std::lround(v);  // half away from zero
            out[k] = static_cast<int16_t>(r);
        }
    }
}

}  // namespace VAV
