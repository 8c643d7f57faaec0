/*
 * Runs the voice effects of the capture chain in place on the frame's work buffer, after each has
 * been configured for a rate. Several stages compare a request mark in the frame's settings with
 * done_ and pass new parameters to their effect just before processing, so those changes take
 * place between frames on the thread that runs the chain. A stage that is switched off leaves the
 * samples alone and reports no latency. The two spatial stages may rewrite the frame's sample and
 * channel counts, so whatever runs after them must read both from the frame again.
 */
#include "ave/engine/capture/prep_effects.h"

#include "ave/framework/ave_log.h"

namespace VAV {

PrepEffects::PrepEffects()
{
    // Without them the spatial stages stay pass-throughs.
    if (virtualStereo_.Create() != 0 || stereo3d_.Create() != 0) {
        AveLog("[ERROR] CPrep -- spatial effects cannot be created.\n");
    }
    pitch_ = std::make_unique<PitchCorrect>();
    // Without its blocks the room reverb stays uninitialised and passes frames through.
    if (RoomReverb_Setup(&roomReverb_) != 0) AveLog("[ERROR] CPrep -- room reverb cannot be created.\n");
    enhancer_ = std::make_unique<HarmonicEnhancer>();
    if (HarmonicEnhancer_Setup(enhancer_.get()) != 0)
        AveLog("[ERROR] CPrep -- harmonic enhancer FFT create failed\n");
}

PrepEffects::~PrepEffects()
{
    // This body runs before the members are destroyed, so the enhancer is still alive while its
    // resources are released; the unique_ptr then frees the object itself.
    HarmonicEnhancer_Teardown(enhancer_.get());
    RoomReverb_Free(&roomReverb_, &roomReverb_.blocks[0]);
    RoomReverb_Free(&roomReverb_, &roomReverb_.blocks[1]);
}

void PrepEffects::ConfigureHarmonicEnhancer(int rate, int channels)
{
    HarmonicEnhancer_Init(enhancer_.get(), rate, channels);
}

int PrepEffects::RunHarmonicEnhancer(CaptureFrame& f)
{
    const int c = f.channels;
    const PrepSettings& s = *f.settings;
    const bool active = s.routeType == kRouteSpeaker && s.harmonicOn;
    // Set up again whenever the stage comes back on or the channel count changes, so it does not
    // continue from the state of an earlier stretch. Leaving the loudspeaker route and returning
    // to it therefore starts afresh.
    if (active && (!harmonicActive_ || harmonicChannels_ != c)) {
        HarmonicEnhancer_Init(enhancer_.get(), f.rate, c);
        harmonicChannels_ = c;
    }
    if (!active && harmonicActive_) {
        AveLog("[info] engine prep -- speech enhance change to close! harmonic_enhance_on:%d\n", 0);
    }
    harmonicActive_ = active;
    // Handled even while the enhancer is inactive, so a mode chosen then is already in place when
    // it starts. It follows the set-up above, so a frame that brings both ends with the new mode.
    if (s.requests.harmonicEqMode != done_.harmonicEqMode) {
        done_.harmonicEqMode = s.requests.harmonicEqMode;
        SetHarmonicEnhanceEQMode(enhancer_.get(), s.harmonicEqMode);
    }
    // Takes f.samples, as the equaliser does, whereas the reverbs, pitch correction and voice
    // changer take f.total.
    if (active) HarmonicEnhancer_Process(enhancer_.get(), f.work, f.samples, f.work);
    return 0;
}

void PrepEffects::ConfigureEqualizer(int rate, int channels)
{
    equalizer_.Init(channels, static_cast<float>(rate));
}

int PrepEffects::RunEqualizer(CaptureFrame& f)
{
    // There is no on/off test here: the equaliser sees every frame that reaches this stage.
    equalizer_.Process(f.work, f.work, f.samples);
    return 0;
}

void PrepEffects::ConfigureRoomReverb(int rate, int /*channels*/)
{
    RoomReverb_Init(&roomReverb_, rate);
}

int PrepEffects::RunRoomReverb(CaptureFrame& f)
{
    const PrepSettings& s = *f.settings;
    // The mode is taken over before the on/off test, so one chosen while the reverb is off is not
    // lost.
    if (s.requests.roomReverbMode != done_.roomReverbMode) {
        done_.roomReverbMode = s.requests.roomReverbMode;
        roomReverb_.mode = s.roomReverbMode;
        roomReverb_.changeMark = 1;
    }
    if (!s.roomReverbOn) return 0;
    RoomReverb_Process(&roomReverb_, f.work, f.total, f.channels);
    return roomReverb_.latency;
}

void PrepEffects::ConfigureEffectReverb(int rate, int /*channels*/)
{
    effectReverb_.Init(rate);
}

int PrepEffects::RunEffectReverb(CaptureFrame& f)
{
    // No request mark is compared here, because this reverb's parameters arrive through
    // SetEffectReverbParameters under its own lock.
    if (!f.settings->effectReverbOn) return 0;
    effectReverb_.Process(f.work, f.total, f.channels, f.work);
    return effectReverb_.latency;
}

void PrepEffects::ConfigurePitchCorrection(int rate, int channels)
{
    pitch_->Init(rate, channels);
}

int PrepEffects::RunPitchCorrection(CaptureFrame& f)
{
    // Must come before the test below, which reads the flag this call updates; a switch then takes
    // effect on the very frame that brings it.
    ApplyPitchCorrection(*f.settings);
    if (!pitchEnabled_) return 0;
    // A sample count of all channels, not bytes: the effect reads count / channels per plane.
    pitch_->Process(f.work, f.total, f.channels, f.work);
    return pitch_->LatencyMs();
}

void PrepEffects::ApplyPitchCorrection(const PrepSettings& s)
{
    if (s.requests.pitch == done_.pitch) return;
    done_.pitch = s.requests.pitch;
    pitch_->SetMode(s.pitchOn, s.pitchTonal, static_cast<float>(s.pitchMode));
    pitchEnabled_ = s.pitchOn;
}

void PrepEffects::ApplyVoiceChanger(const PrepSettings& s)
{
    if (s.requests.voiceChanger == done_.voiceChanger) return;
    done_.voiceChanger = s.requests.voiceChanger;
    voiceChanger_.SetShift(s.voiceChangerOn ? 1 : 0, static_cast<unsigned>(s.voiceChangerMode),
                           s.voiceChangerShift);
}

void PrepEffects::ConfigureVoiceChanger(int rate, int channels)
{
    voiceChanger_.Init(rate, channels);
}

int PrepEffects::RunVoiceChanger(CaptureFrame& f)
{
    // Applied first, so that isEnabled answers for this frame's settings.
    ApplyVoiceChanger(*f.settings);
    if (!voiceChanger_.isEnabled()) return 0;
    voiceChanger_.Process(f.work, f.total, f.channels, f.work);
    return voiceChanger_.GetLatency();
}

void PrepEffects::ConfigureVirtualStereo(int rate, int /*channels*/)
{
    virtualStereo_.Init(rate);
}

// Mono in, stereo out: the work buffer holds a stereo frame of up to 960 samples per channel,
// and the spatial stages refuse (pass through) longer ones.
int PrepEffects::RunVirtualStereo(CaptureFrame& f)
{
    const bool on = f.settings->virtualStereoOn;
    // The effect is told only when the switch differs from its own state, not on every frame.
    if (on != virtualStereo_.Enabled()) virtualStereo_.SetEnabled(on);
    if (!on) return 0;
    // The results go to locals and reach the frame only on success, so a refused frame keeps its
    // true shape. A mono frame of 480 samples leaves as 960 samples in 2 channels.
    int32_t outSamples = f.total, outChannels = f.channels;
    if (virtualStereo_.Process(f.work, f.total, f.work, outSamples, outChannels) == 0) {
        f.total = outSamples;
        f.channels = outChannels;
    }
    return virtualStereo_.Latency();
}

void PrepEffects::ConfigureStereo3D(int rate, int /*channels*/)
{
    stereo3d_.Init(rate);
}

int PrepEffects::RunStereo3D(CaptureFrame& f)
{
    const PrepSettings& s = *f.settings;
    // The angles are set before the panner is enabled, so its first frame already uses them.
    if (s.requests.stereo3d != done_.stereo3d) {
        done_.stereo3d = s.requests.stereo3d;
        stereo3d_.SetAngles(s.stereo3dFrom, s.stereo3dTo, false);
        stereo3d_.SetEnabled(s.stereo3dOn, s.stereo3dOn);
    }
    if (!stereo3d_.Enabled()) return 0;
    int32_t outSamples = f.total, outChannels = f.channels;
    if (stereo3d_.Process(f.work, f.total, f.work, outSamples, outChannels) == 0) {
        f.total = outSamples;
        f.channels = outChannels;
    }
    return stereo3d_.Latency();
}

}  // namespace VAV
