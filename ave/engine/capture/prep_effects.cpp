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
    const bool active = loudspeaker_ && harmonicEnhanceOn_.load(std::memory_order_relaxed);
    if (active && (!harmonicActive_ || harmonicChannels_ != c)) {
        HarmonicEnhancer_Init(enhancer_.get(), f.rate, c);
        harmonicChannels_ = c;
    }
    if (!active && harmonicActive_) {
        AveLog("[info] engine prep -- speech enhance change to close! harmonic_enhance_on:%d\n", 0);
    }
    harmonicActive_ = active;
    if (harmonicEqModeChanged_.exchange(false, std::memory_order_acquire)) {
        SetHarmonicEnhanceEQMode(enhancer_.get(), harmonicEqMode_.load(std::memory_order_relaxed));
    }
    if (active) HarmonicEnhancer_Process(enhancer_.get(), f.work, f.samples, f.work);
    return 0;
}

void PrepEffects::ConfigureEqualizer(int rate, int channels)
{
    equalizer_.Init(channels, static_cast<float>(rate));
}

int PrepEffects::RunEqualizer(CaptureFrame& f)
{
    equalizer_.Process(f.work, f.work, f.samples);
    return 0;
}

void PrepEffects::ConfigureDeEsser(int /*rate*/, int /*channels*/)
{
    deEsser_.Init();
}

int PrepEffects::RunDeEsser(CaptureFrame& f)
{
    deEsser_.Process(f.work, f.work, f.rate, f.channels, f.samples);
    return 0;
}

void PrepEffects::ConfigureRoomReverb(int rate, int /*channels*/)
{
    RoomReverb_Init(&roomReverb_, rate);
}

int PrepEffects::RunRoomReverb(CaptureFrame& f)
{
    if (roomReverbModeChanged_.load(std::memory_order_relaxed) &&
        roomReverbModeChanged_.exchange(false, std::memory_order_acquire)) {
        roomReverb_.mode = roomReverbMode_.load(std::memory_order_relaxed);
        roomReverb_.changeMark = 1;
    }
    if (!roomReverbOn_.load(std::memory_order_relaxed)) return 0;
    RoomReverb_Process(&roomReverb_, f.work, f.total, f.channels);
    return roomReverb_.latency;
}

void PrepEffects::ConfigureEffectReverb(int rate, int /*channels*/)
{
    effectReverb_.Init(rate);
}

int PrepEffects::RunEffectReverb(CaptureFrame& f)
{
    if (!effectReverbOn_.load(std::memory_order_relaxed)) return 0;
    effectReverb_.Process(f.work, f.total, f.channels, f.work);
    return effectReverb_.latency;
}

void PrepEffects::ConfigureDelay(int rate, int /*channels*/)
{
    delay_.Reinit(rate);
}

int PrepEffects::RunDelay(CaptureFrame& f)
{
    delay_.Process(f.work, f.total, f.work, f.channels);
    return delay_.Latency();
}

void PrepEffects::ConfigurePitchCorrection(int rate, int channels)
{
    pitch_->Init(rate, channels);
}

int PrepEffects::RunPitchCorrection(CaptureFrame& f)
{
    ApplyPitchCorrection();
    if (!pitchEnabled_) return 0;
    // A sample count of all channels, not bytes: the effect reads count / channels per plane.
    pitch_->Process(f.work, f.total, f.channels, f.work);
    return pitch_->LatencyMs();
}

void PrepEffects::ApplyPitchCorrection()
{
    if (!pitchChanged_.load(std::memory_order_acquire)) return;
    bool on;
    int tonal, mode;
    {
        std::lock_guard<std::mutex> lock(pitchMutex_);
        pitchChanged_.store(false, std::memory_order_relaxed);
        on = pitchOn_;
        tonal = pitchTonal_;
        mode = pitchMode_;
    }
    pitch_->SetMode(on, tonal, static_cast<float>(mode));
    pitchEnabled_ = on;
}

void PrepEffects::ApplyVoiceChanger()
{
    if (!voiceChangerChanged_.load(std::memory_order_acquire)) return;
    bool on;
    float shift;
    int mode;
    {
        std::lock_guard<std::mutex> lock(voiceChangerMutex_);
        voiceChangerChanged_.store(false, std::memory_order_relaxed);
        on = voiceChangerOn_;
        shift = voiceChangerShift_;
        mode = voiceChangerMode_;
    }
    voiceChanger_.SetShift(on ? 1 : 0, static_cast<unsigned>(mode), shift);
}

void PrepEffects::ConfigureVoiceChanger(int rate, int channels)
{
    voiceChanger_.Init(rate, channels);
}

int PrepEffects::RunVoiceChanger(CaptureFrame& f)
{
    ApplyVoiceChanger();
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
    const bool on = virtualStereoOn_.load(std::memory_order_relaxed);
    if (on != virtualStereo_.Enabled()) virtualStereo_.SetEnabled(on);
    if (!on) return 0;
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
    if (stereo3dChanged_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(stereo3dMutex_);
        stereo3dChanged_.store(false, std::memory_order_relaxed);
        stereo3d_.SetAngles(stereo3dFrom_, stereo3dTo_, false);
        stereo3d_.SetEnabled(stereo3dOn_, stereo3dOn_);
    }
    if (!stereo3d_.Enabled()) return 0;
    int32_t outSamples = f.total, outChannels = f.channels;
    if (stereo3d_.Process(f.work, f.total, f.work, outSamples, outChannels) == 0) {
        f.total = outSamples;
        f.channels = outChannels;
    }
    return stereo3d_.Latency();
}

void PrepEffects::SetHarmonicEnhance(bool on, int eqMode)
{
    harmonicEqMode_.store(eqMode, std::memory_order_relaxed);
    harmonicEqModeChanged_.store(true, std::memory_order_release);
    harmonicEnhanceOn_.store(on, std::memory_order_relaxed);
}

void PrepEffects::SetVoiceChanger(bool enable, float shift, int mode)
{
    std::lock_guard<std::mutex> lock(voiceChangerMutex_);
    voiceChangerOn_ = enable;
    voiceChangerShift_ = shift;
    voiceChangerMode_ = mode;
    voiceChangerChanged_.store(true, std::memory_order_release);
}

void PrepEffects::SetRoomReverb(bool enable, int mode)
{
    roomReverbMode_.store(mode, std::memory_order_relaxed);
    roomReverbModeChanged_.store(true, std::memory_order_release);
    roomReverbOn_.store(enable, std::memory_order_relaxed);
}

int PrepEffects::SetEffectReverb(bool enable, const EffectReverbParams& params)
{
    if (effectReverb_.SetParameters(params) != 0) return -1;
    effectReverbOn_.store(enable, std::memory_order_relaxed);
    return 0;
}

void PrepEffects::SetPitchCorrection(bool enable, int tonal, int mode)
{
    std::lock_guard<std::mutex> lock(pitchMutex_);
    pitchOn_ = enable;
    pitchTonal_ = tonal;
    pitchMode_ = mode;
    pitchChanged_.store(true, std::memory_order_release);
}

int PrepEffects::SetStereo3D(bool enable, int angleFrom, int angleTo)
{
    if (angleFrom < 0 || angleFrom > 180 || angleTo < 0 || angleTo > 180) return -1;
    std::lock_guard<std::mutex> lock(stereo3dMutex_);
    stereo3dOn_ = enable;
    stereo3dFrom_ = angleFrom;
    stereo3dTo_ = angleTo;
    stereo3dChanged_.store(true, std::memory_order_release);
    return 0;
}

}  // namespace VAV
