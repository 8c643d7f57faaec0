/*
 * Creates, configures and frees the gain control handle, and runs blocks through its fixed digital
 * gain. The order is Agc_Create, Agc_Init, then processing, with Agc_Free last. Agc_Init resets
 * the running state and ends by calling Agc_SetConfig, which can also be called later to change
 * settings. Agc_SetConfig turns the user's levels into energy thresholds, a gain table and start
 * values for the microphone level, all kept in the shared AgcState. Errors come back as return
 * codes, and some also leave a reason in lastError.
 */
#include "ave/dsp/speech/agc.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ave/dsp/speech/agc_tables.h"
#include "ave/dsp/speech/spl_routines.h"
#include "ave/framework/pcm/fft.h"

namespace {

// Marks a handle that Agc_Init has prepared. Agc_Create leaves initFlag at 0, so Agc_SetConfig and
// Agc_GetConfig refuse the handle until then.
constexpr int16_t kInitCheck = 42;
constexpr AgcConfig kDefaultConfig = {3, 14, 0, 1, 1, 127, 0, 0};

struct Thresholds {
    int16_t analogTarget;
    int32_t targetEnergy, startUpper, startLower, upperPrimary, lowerPrimary, upperSecondary, lowerSecondary;
    uint16_t targetIdx;
};

// Derives all level limits from the gain c and the analog target a without touching the handle, so
// the caller can still refuse the configuration afterwards.
Thresholds ComputeThresholds(int16_t mode, int16_t c, int16_t a, int16_t thresholdMode)
{
    Thresholds t{};
    if (mode == 3) {
        t.analogTarget = c;
    } else {
        // Adding a / 2 rounds the quotient to nearest. With c = 9 and a = 14 this is 4 + 52 / 14 =
        // 7.
        int16_t v = static_cast<int16_t>(4 + speech::DivW32W16ResW16(5 * c + a / 2, a));
        // A small or wrapped reference would ask the compressor for gain at any level.
        t.analogTarget = v < 4 ? int16_t{4} : v;
    }
    // With a in 0..49, idx is 9..58 and the lookups below span entries 4 to 63. For a = 14 the
    // target is entry 23, the start limits are 22 and 24, the primary ones 21 and 25, and the
    // secondary ones 18 and 28.
    const int idx = a + 9;
    t.targetIdx = static_cast<uint16_t>(idx);
    t.targetEnergy = 10 * AgcTargetLevel(idx);
    t.startUpper = 10 * AgcTargetLevel(idx - 1);
    t.startLower = 10 * AgcTargetLevel(idx + 1);
    t.upperPrimary = 10 * AgcTargetLevel(idx - 2);
    t.lowerPrimary = 10 * AgcTargetLevel(idx + 2);
    t.upperSecondary = 10 * AgcTargetLevel(idx - 5);
    t.lowerSecondary = 10 * AgcTargetLevel(idx + 5);
    // The upper limits move nine entries away from the target while the lower ones stay. For a =
    // 14 they use entries 13, 12 and 9. The a - 5 lookup is why Agc_SetConfig demands a >= 5 in
    // this case.
    if (thresholdMode == 0 && mode == 1) {
        t.startUpper = 10 * AgcTargetLevel(a - 1);
        t.upperPrimary = 10 * AgcTargetLevel(a - 2);
        t.upperSecondary = 10 * AgcTargetLevel(a - 5);
    }
    return t;
}

bool AnalyserRate(uint32_t rate)
{
    return rate == 8000 || rate == 16000 || rate == 32000;
}

}  // namespace

int Agc_Create(AgcState** out)
{
    if (out == nullptr) return -1;
    *out = nullptr;
    auto* agc = static_cast<AgcState*>(std::malloc(sizeof(AgcState)));
    if (agc == nullptr) return -1;
    std::memset(agc, 0, sizeof(AgcState));
    // The transform is the handle's only other allocation here, so if it fails the block is freed
    // and the caller's pointer stays null.
    if (FFT_Create(&agc->analyser.fft) != 0) {
        std::free(agc);
        return -1;
    }
    agc->initFlag = 0;
    agc->lastError = 0;
    *out = agc;
    return 0;
}

int Agc_Free(AgcState* agc)
{
    if (agc == nullptr) return 0;
    // The transform goes first because its pointer lives inside the block freed next. A null
    // handle counts as success.
    FFT_Free(&agc->analyser.fft);
    std::free(agc);
    return 0;
}

int Agc_Init(AgcState* agc, int32_t minLevel, int32_t maxLevel, int16_t agcMode, uint32_t sampleRate,
             const AgcConfig* config)
{
    if (agc == nullptr) return -1;
    AgcDigital_Init(&agc->digital, agcMode);
    agc->envSum = 0;
    if (agcMode < 0 || agcMode > 3) return -1;

    agc->agcMode = agcMode;
    agc->sampleRate = sampleRate;
    AgcLevelVad_Init(&agc->levelVad);

    agc->minLevel = minLevel;
    agc->maxAnalog = maxLevel;
    // Widens the working maximum by a quarter of the range, while maxAnalog keeps the caller's
    // value. For 0..255, add is 63 and maxLevel 318, which makes minOutput below 3180 >> 8 = 12.
    const int32_t add = (maxLevel - minLevel) / 4;
    agc->maxLevel = agc->maxInit = maxLevel + add;
    agc->lastInMicLevel = 0;

    agc->micVol = agc->micRef = agcMode == 2 ? 127 : maxLevel;
    agc->initialMicLevel = 127;
    agc->micGainIdx = 127;
    // 1024 is a gain of one in Q10.
    agc->virtualMicGain = 1024;
    agc->levelDropCount = 0;
    agc->energySnapshot = 0;
    agc->analyserSnapshot = 0;
    agc->analyserHold = 0;

    agc->minOutput = minLevel + ((agc->maxLevel - minLevel) * 10 >> 8);

    agc->msTooLow = agc->msTooHigh = agc->changeToSlowMode = agc->firstCall = 0;
    agc->activeSpeech = agc->saturatedFlag = agc->ringPos = agc->inQueue = 0;
    agc->msecSpeechOuterChange = 340;
    agc->msecSpeechInnerChange = 520;
    agc->vadThreshold = 400;

    agc->subframeEnergyLpMax = 0;
    for (int32_t& e : agc->energyRing) e = 1000;
    agc->frameEnergy = 1250;
    agc->subframeEnergyLp = 16284;
    std::memset(agc->blockEnergy[0], 0, sizeof(agc->blockEnergy[0]));
    std::memset(agc->envelope, 0, sizeof(agc->envelope));
    std::memset(agc->downsampleState, 0, sizeof(agc->downsampleState));
    agc->analyserLevel = 0;

    // Must be set before the Agc_SetConfig call below, which refuses a handle without it. The
    // level range must be stored by then too, since the initial microphone level is checked
    // against it.
    agc->initFlag = kInitCheck;
    agc->defaultConfig = kDefaultConfig;

    const AgcConfig& cfg = config ? *config : agc->defaultConfig;
    agc->agcWithMusic = cfg.agcWithMusic;
    if (Agc_SetConfig(agc, cfg) != 0) {
        // Replaces the more specific code that Agc_SetConfig may have left.
        agc->lastError = kAgcUnspecifiedError;
        return -1;
    }
    if (maxLevel <= minLevel || static_cast<uint32_t>(maxLevel) >= (1u << 26)) return -1;
    return 0;
}

int Agc_SetConfig(AgcState* agc, AgcConfig config)
{
    if (agc == nullptr) return -1;
    if (agc->initFlag != kInitCheck) {
        agc->lastError = kAgcUninitialized;
        return -1;
    }
    // Everything is checked before anything is stored, so a refused configuration leaves
    // the handle as it was: storing the fields one by one as they pass would leave a handle
    // that runs with half a configuration (a new target level with the old gain table) after
    // a call that reported failure. Keep the checks ahead of the first store.
    if (config.limiterEnable > 1) {
        agc->lastError = kAgcBadParameter;
        return -1;
    }
    // The unsigned cast lets one comparison reject negatives too: -1 becomes 65535.
    if (static_cast<uint16_t>(config.targetLevelDbfs) >= 32) {
        agc->lastError = kAgcBadParameter;
        return -1;
    }
    const int16_t mode = agc->agcMode;
    const int16_t a = config.analogTargetLevel;
    const int16_t lowestTarget = (mode == 1 && config.thresholdMode == 0) ? 5 : 0;
    if (a < lowestTarget || a > 49) {
        agc->lastError = kAgcBadParameter;
        return -1;
    }
    const uint16_t micVol = static_cast<uint16_t>(config.initialMicVol);
    if (static_cast<int32_t>(micVol) < agc->minLevel || static_cast<int32_t>(micVol) > agc->maxLevel ||
        micVol > 255) {
        agc->lastError = kAgcBadParameter;
        return -1;
    }

    int16_t gain = config.compressionGaindB;
    // In fixed mode a microphone level of 128..255 replaces the configured gain with its own gain
    // in dB, rounded to nearest. A table gain of 2048 gives 20 * log10(2) = 6.02, so 6, and a
    // target of 3 then makes 9.
    if (mode == 3) {
        if (micVol >= 128 && micVol <= 255) {
            gain =
                static_cast<int16_t>(std::floor(20.0 * std::log10(AgcMicLevelGain(micVol) / 1024.0) + 0.5));
        }
        gain = static_cast<int16_t>(gain + config.targetLevelDbfs);
    }
    const Thresholds th = ComputeThresholds(mode, gain, a, config.thresholdMode);
    // The table is built in a local array so that a failed calculation leaves the active one
    // untouched.
    int32_t table[32];
    const bool adaptive = mode == 1 || mode == 2;
    if (adaptive && !AnalyserRate(agc->sampleRate)) {
        agc->lastError = kAgcUninitialized;
        return -1;
    }
    if (AgcDigital_CalculateGainTable(table, gain, config.targetLevelDbfs, config.limiterEnable,
                                      th.analogTarget) != 0)
        return -1;
    // Runs as the last step that can refuse, because it works on the handle's own analyser.
    // Nothing after it fails.
    if (adaptive &&
        AgcAnalyser_Init(&agc->analyser, static_cast<int>(agc->sampleRate), th.targetEnergy) != 0) {
        agc->lastError = kAgcUninitialized;
        return -1;
    }

    agc->limiterEnable = config.limiterEnable;
    agc->compressionGaindB = gain;
    agc->targetLevelDbfs = config.targetLevelDbfs;
    agc->analogTargetLevel = a;
    agc->levelLimitMode = config.levelLimitMode;
    agc->analogTarget = th.analogTarget;
    agc->targetIdx = th.targetIdx;
    agc->targetEnergy = th.targetEnergy;
    agc->startUpperLimit = agc->upperLimit = th.startUpper;
    agc->startLowerLimit = agc->lowerLimit = th.startLower;
    agc->upperPrimaryLimit = th.upperPrimary;
    agc->lowerPrimaryLimit = th.lowerPrimary;
    agc->upperSecondaryLimit = th.upperSecondary;
    agc->lowerSecondaryLimit = th.lowerSecondary;
    // The smoothed energy restarts at the target with each accepted configuration.
    agc->frameEnergyLp = th.targetEnergy;
    std::memcpy(agc->digital.gainTable, table, sizeof(table));

    if (micVol != 127) {
        agc->initialMicLevel = micVol;
        // Only mode 2 takes the configured value as its level; the others start at maxAnalog. With
        // 200 and a 0..255 range, mode 2 starts at 200 and mode 1 at 255, but virtualMicGain
        // follows 200 in both.
        const int32_t level = mode == 2 ? micVol : agc->maxAnalog;
        agc->micVol = agc->micRef = agc->micGainIdx = level;
        agc->virtualMicGain = AgcMicLevelGain(micVol);
    }

    agc->usedConfig.targetLevelDbfs = config.targetLevelDbfs;
    agc->usedConfig.analogTargetLevel = a;
    // Keeps the gain as configured, not the derived one, so feeding the result of Agc_GetConfig
    // back in does not add the mode 3 target twice.
    agc->usedConfig.compressionGaindB = config.compressionGaindB;
    agc->usedConfig.limiterEnable = config.limiterEnable;
    agc->usedConfig.levelLimitMode = config.levelLimitMode;
    agc->usedConfig.initialMicVol = config.initialMicVol;
    return 0;
}

int Agc_GetConfig(AgcState* agc, AgcConfig* out)
{
    if (agc == nullptr) return -1;
    if (out == nullptr) {
        agc->lastError = kAgcNullPointer;
        return -1;
    }
    if (agc->initFlag != kInitCheck) {
        agc->lastError = kAgcUninitialized;
        return -1;
    }
    out->targetLevelDbfs = agc->usedConfig.targetLevelDbfs;
    out->limiterEnable = agc->usedConfig.limiterEnable;
    out->compressionGaindB = agc->usedConfig.compressionGaindB;
    out->levelLimitMode = agc->usedConfig.levelLimitMode;
    out->initialMicVol = agc->usedConfig.initialMicVol;
    out->analogTargetLevel = agc->analogTargetLevel;
    return 0;
}

int Agc_ProcessFixed(AgcState* agc, int16_t* const* in, uint16_t channelCount, int16_t samples,
                     const int16_t* vadInput, int16_t* const* out)
{
    if (agc == nullptr) return -1;
    if (in == nullptr || out == nullptr || channelCount < 1 || channelCount > 2) return -10;
    // Uses the rate stored by Agc_Init and the digital state that holds the gain table from
    // Agc_SetConfig. Failures here leave lastError unchanged.
    if (AgcDigital_ProcessFixed(&agc->digital, in, channelCount, samples, vadInput, out, agc->sampleRate) !=
        0)
        return -10;
    return 0;
}
