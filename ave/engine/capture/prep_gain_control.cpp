/*
 * Applies the two gains of the capture chain: an adaptive one on the planar frame and a capture
 * volume that either scales the samples or hands them to a fixed digital gain. The kept microphone
 * level has to be read before the adaptive gain is initialised, since that starts from it, and
 * Process writes the level back as it moves. Settings changes are found by comparing request
 * marks, so each is applied once, at the next frame that reaches the code for it.
 */
#include "ave/engine/capture/prep_gain_control.h"

#include <cstring>

#include "ave/engine/gain/fixed_agc.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/ve_native_config.h"

namespace VAV {

// The key must be set before this call; until then API 1 without external capture is used.
void PrepGainControl::ReadNativeMicLevel()
{
    nativeMicLevel_ = VENativeConfig::Instance().GetAgcDigitalMicLevel(captureApi_, extCapture_);
}

void PrepGainControl::InitAdaptive(int rate, const PrepSettings& s, const char* errorLine,
                                   const char* overrideLine)
{
    if (agcA_.Init(rate, analyserStartLevel_, nativeMicLevel_) != 0) AveLog(errorLine, rate);
    if (s.targetOverrideOn) ApplyTargetOverride(overrideLine, rate, s);
}

void PrepGainControl::InitFixed(int rate, bool keepConfig, const char* errorLine)
{
    AgcConfig fixed = FixedAgc::DefaultConfig();
    // The configuration is read before Init and handed back to it. If it cannot be read, null is
    // passed instead, as when the caller asks for the default.
    const bool haveConfig = keepConfig && Agc_GetConfig(agcB_.m_pFixedAgc, &fixed) == 0;
    // Recorded even if Init fails, so ApplyCaptureVolume does not try the same rate again on every
    // frame.
    fixedAgcRate_ = rate;
    if (FixedAgc::Init(&agcB_, rate, haveConfig ? &fixed : nullptr) != 0) AveLog("%s", errorLine);
}

void PrepGainControl::ApplyTargetOverride(const char* line, int rate, const PrepSettings& s)
{
    AgcConfig config{};
    // Starts from the running configuration so that fields not overridden keep their values;
    // without one there is nothing to change, and the call ends silently.
    if (agcA_.m_pAgc == nullptr || Agc_GetConfig(agcA_.m_pAgc, &config) != 0) return;
    const int digital = s.digitalTargetOverride;
    const int analog = s.analogTargetOverride;
    AveLog(line, config.targetLevelDbfs, digital, config.analogTargetLevel, analog);
    config.targetLevelDbfs = static_cast<int16_t>(digital);
    config.analogTargetLevel = static_cast<int16_t>(analog);
    config.initialMicVol = static_cast<int16_t>(nativeMicLevel_ > 0 ? nativeMicLevel_ : kAgcNeutralMicLevel);
    agcA_.InitDigital(rate, AgcHolder::kOverrideMaxLevel, config);
}

void PrepGainControl::Process(int16_t* work, int n, int channels, const PrepSettings& s, int rate)
{
    const bool agcOn = s.agcOn;
    bool crossFade = false;
    // Filled only when a fade is due. It holds all channels, so a stereo frame may have at most
    // 960 samples per channel.
    int16_t before[kMaxFrameSamples];
    if (s.requests.targetOverride != targetOverrideDone_) {
        targetOverrideDone_ = s.requests.targetOverride;
        // The old setting's result on a copy, to fade from. With gain control off the frame is
        // not processed under either setting, so there is nothing to fade.
        if (agcOn) {
            // The copy must go through the holder before Init below replaces the old setting.
            std::memcpy(before, work, sizeof(int16_t) * static_cast<size_t>(n * channels));
            agcA_.Process(before, n, channels, 0);
            crossFade = true;
        }
        ReadNativeMicLevel();
        if (agcA_.Init(rate, analyserStartLevel_, nativeMicLevel_) != 0) {
            AveLog("[Info] prep -- agc config changed: AgcInit ERROR!\n");
        } else {
            AveLog("[Info] prep -- agc config changed: AgcInit Success! AgcOn:%d, init mic vol: %d,%d\n",
                   agcOn ? 1 : 0, analyserStartLevel_, nativeMicLevel_);
        }
        if (s.targetOverrideOn) {
            ApplyTargetOverride(
                "[Info] agc config changed -- set AGC targetLevel: digital[%d->%d], analog[%d->%d]\n", rate,
                s);
        }
    }
    if (!agcOn) return;
    agcA_.Process(work, n, channels, 0);
    // Written back only when the level moves, which spares the native configuration a store on
    // every frame.
    if (agcA_.micLevel != lastStoredMicLevel_) {
        lastStoredMicLevel_ = agcA_.micLevel;
        VENativeConfig::Instance().SetAgcDigitalMicLevel(captureApi_, extCapture_, lastStoredMicLevel_);
    }
    // Fades from the old setting's result to the new one within this frame, so the change makes no
    // step in the signal.
    if (crossFade) RaisedCosineCrossFade(before, work, work, n * channels, channels);
}

void PrepGainControl::ApplyCaptureVolume(int16_t* samples, int total, int channels, const PrepSettings& s,
                                         int rate)
{
    const int volume = s.captureVolume;
    // Unity is 8192. At volume 4096 a sample of -20000 gives -81920000, and the shift by 13 makes
    // it -10000. The limits are 32768 << 13, where a result would leave the 16-bit range.
    if (volume <= 8191) {
        for (int i = 0; i < total; ++i) {
            const int32_t product = static_cast<int32_t>(samples[i]) * volume;
            if (product < -(1 << 28)) {
                samples[i] = -32768;
            } else if (product >= (1 << 28)) {
                samples[i] = 32767;
            } else {
                samples[i] = static_cast<int16_t>(product >> 13);
            }
        }
        return;
    }
    // From here on the volume only selects this path; the amount of gain comes from the configured
    // compression gain. A gain request made while the volume is below unity stays pending until a
    // frame gets here.
    AgcConfig config = FixedAgc::DefaultConfig();
    const bool haveConfig = Agc_GetConfig(agcB_.m_pFixedAgc, &config) == 0;
    if (s.requests.compressionGain != compressionGainDone_) {
        compressionGainDone_ = s.requests.compressionGain;
        config.compressionGaindB = static_cast<int16_t>(s.compressionGain);
        if (Agc_SetConfig(agcB_.m_pFixedAgc, config) < 0) {
            AveLog("[WARNING] SetCaptureVolume: prep -- SetFixedAgcConfig ERROR!\n");
            // Read back after a refusal, so that a set-up below reuses what the instance really
            // holds and not the refused gain.
            Agc_GetConfig(agcB_.m_pFixedAgc, &config);
        } else {
            AveLog("[Info] prep -- SetCaptureVolume: set agc config actually compressionGaindB [%d]\n",
                   config.compressionGaindB);
        }
    }
    // Compared with the rate last tried, not with frame size x 100: at 11025 or 22050 Hz those
    // never match, and the instance would be set up again (and logged) on every frame.
    if (fixedAgcRate_ != rate) {
        fixedAgcRate_ = rate;
        if (FixedAgc::Init(&agcB_, rate, haveConfig ? &config : nullptr) != 0) {
            AveLog("[Info] prep -- SetCaptureVolume: AgcFixedInit ERROR! \n");
        }
    }
    // Exactly 8192 is unity and leaves the samples alone. The shift turns the total into a count
    // per channel: 960 stereo samples give 480, 480 mono samples stay 480.
    if (volume != 8192 && channels >= 1 &&
        FixedAgc::Process(&agcB_, samples, total >> (channels - 1), channels) != 0) {
        AveLog("[Info] prep -- SetCaptureVolume: FixedProcess ERROR! \n");
    }
}

}  // namespace VAV
