// Fixed digital gain wrapper: initialises the holder's fixed instance and cuts any buffer into
// 10 ms blocks plus a remainder for the fixed-gain routine.
#include "ave/engine/gain/fixed_agc.h"

#include "ave/engine/gain/agc_holder.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/pcm/pcm_helpers.h"

namespace VAV {

// Applies a fixed gain in place to planar audio of any length, using the fixed instance held by an
// AgcHolder. Init configures that instance and stores the block length and ready flag in the
// holder, and Process depends on both. Process sends whole 10 ms blocks and then the shorter rest
// through blockFn, a replaceable pointer that is shared by every holder.
FixedAgc::BlockFn FixedAgc::blockFn = &Agc_ProcessFixed;

AgcConfig FixedAgc::DefaultConfig()
{
    AgcConfig config{};
    config.targetLevelDbfs = 3;
    config.analogTargetLevel = 14;
    config.compressionGaindB = 0;
    config.limiterEnable = 1;
    config.levelLimitMode = 0;
    config.initialMicVol = kAgcNeutralMicLevel;
    config.thresholdMode = 0;
    config.agcWithMusic = 0;
    return config;
}

int FixedAgc::Init(AgcHolder* holder, int rate, const AgcConfig* config)
{
    if (holder == nullptr) return -1;
    // This flag also gates AgcHolder::Process, so a failed set-up here stops the adaptive path as
    // well until some Init succeeds.
    holder->initialised = false;
    if (!AgcHolder::DigitalRate(rate)) return -1;
    if (holder->m_pFixedAgc == nullptr) return -1;
    const AgcConfig used = config != nullptr ? *config : DefaultConfig();
    if (Agc_Init(holder->m_pFixedAgc, 0, 255, kAgcModeFixedDigital, static_cast<uint32_t>(rate), &used) != 0)
        return -1;
    AveLog("[INFO] m_pFixedAgc:[%p] -- Init Fixed AGC! SR:%d, initialMicVol:%d, compressionGaindB:%d!\n",
           static_cast<void*>(holder->m_pFixedAgc), rate, used.initialMicVol, used.compressionGaindB);
    holder->frameSize = rate / 100;
    holder->initialised = true;
    return 0;
}

int FixedAgc::Process(AgcHolder* holder, int16_t* samples, int n, int channels)
{
    if (holder == nullptr || !holder->initialised) return 0;
    // No channel at all is as unusable as too many.
    if (channels > 2 || channels < 1) return -1;
    if (samples == nullptr || n <= 0) return 0;
    int16_t mix[kMixSamples];
    const int16_t* analysis = samples;
    if (channels == 2) {
        // The length is checked first, so a plane longer than the stack buffer is refused before
        // any mixing or gain.
        if (n > kMixSamples || PlanarStereoToMonoS16(samples, n, mix, kMixSamples) != 0) return -1;
        analysis = mix;
    }
    int16_t* planes[2] = {samples, channels == 2 ? samples + n : nullptr};
    const int block = holder->frameSize;
    // The test avoids a division by zero; a block of 0 would send the whole buffer to the
    // remainder step.
    const int blocks = block > 0 ? n / block : 0;
    const uint16_t count = static_cast<uint16_t>(channels);
    for (int b = 0; b < blocks; ++b) {
        const int ret =
            blockFn(holder->m_pFixedAgc, planes, count, static_cast<int16_t>(block), analysis, planes);
        // An error is only logged: the remaining blocks still run and the call returns 0.
        if (ret == -1) {
            AveLog("[Info] Agc -- m_pFixedAgc(%p) process error! ret = %d\n",
                   static_cast<void*>(holder->m_pFixedAgc), ret);
        }
        for (int c = 0; c < channels; ++c) planes[c] += block;
        analysis += block;
    }
    // At 44100 Hz the block is 441, so n = 1000 gives 2 blocks and a remainder of 118. The plane
    // and analysis pointers already stand at that remainder after the loop.
    const int remain = n - blocks * block;
    if (remain > 0) {
        const int ret =
            blockFn(holder->m_pFixedAgc, planes, count, static_cast<int16_t>(remain), analysis, planes);
        if (ret == -1) {
            AveLog("[Info] Agc -- m_pFixedAgc(%p) process remain error! ret = %d\n",
                   static_cast<void*>(holder->m_pFixedAgc), ret);
        }
    }
    return 0;
}

}  // namespace VAV
