// The voice-effects stage of the capture chain, all off (and then skipped) in the shipped
// configuration but the graphic equaliser, which passes frames through without band gains:
// - the harmonic enhancer, right after speech enhancement, on the loudspeaker-type route only;
// - on the planar frame: equaliser, de-esser, room reverb, effect reverb, the multi-tap delay
//   line and pitch correction;
// - on the interleaved frame: the voice changer, then virtual stereo and the 3D panner, which
//   may make a mono frame stereo.
// Setters run on other threads: they record the setting and a changed mark that the capture
// thread applies at the next frame. Each run reports the stages' latency (ms).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ave/dsp/effects/effect_reverb.h"
#include "ave/dsp/effects/equalizer.h"
#include "ave/dsp/effects/harmonic_enhancer.h"
#include "ave/dsp/effects/pitch_correct.h"
#include "ave/dsp/effects/room_reverb.h"
#include "ave/dsp/effects/stereo3d.h"
#include "ave/dsp/effects/virtual_stereo.h"
#include "ave/dsp/effects/voice_changer.h"
#include "ave/engine/capture/capture_stage.h"
#include "ave/engine/capture/dormant/de_esser.h"
#include "ave/engine/capture/dormant/delay_line.h"

namespace VAV {

class PrepEffects {
public:
    PrepEffects();
    ~PrepEffects();
    PrepEffects(const PrepEffects&) = delete;
    PrepEffects& operator=(const PrepEffects&) = delete;

    // Capture thread, one pair per stage in chain order: set up for a rate and channel count,
    // and run on the frame, returning the latency it added (ms). The planar stages run on
    // `frame.total` samples of all channels; the interleaved ones may make a mono frame stereo.
    void ConfigureHarmonicEnhancer(int rate, int channels);
    int RunHarmonicEnhancer(CaptureFrame& frame);  // on the loudspeaker-type route only
    void ConfigureEqualizer(int rate, int channels);
    int RunEqualizer(CaptureFrame& frame);
    void ConfigureDeEsser(int rate, int channels);
    int RunDeEsser(CaptureFrame& frame);
    void ConfigureRoomReverb(int rate, int channels);
    int RunRoomReverb(CaptureFrame& frame);
    void ConfigureEffectReverb(int rate, int channels);
    int RunEffectReverb(CaptureFrame& frame);
    void ConfigureDelay(int rate, int channels);
    int RunDelay(CaptureFrame& frame);
    void ConfigurePitchCorrection(int rate, int channels);
    int RunPitchCorrection(CaptureFrame& frame);
    void ConfigureVoiceChanger(int rate, int channels);
    int RunVoiceChanger(CaptureFrame& frame);
    void ConfigureVirtualStereo(int rate, int channels);
    int RunVirtualStereo(CaptureFrame& frame);
    void ConfigureStereo3D(int rate, int channels);
    int RunStereo3D(CaptureFrame& frame);

    // The loudspeaker-type route, read by the harmonic enhancer (capture thread).
    void SetLoudspeakerRoute(bool on) { loudspeaker_ = on; }

    // Setters (any thread); see CPrep.
    void SetVoiceChanger(bool enable, float shift, int mode);
    void SetRoomReverb(bool enable, int mode);
    int SetEffectReverb(bool enable, const EffectReverbParams& params);
    void SetPitchCorrection(bool enable, int tonal, int mode);
    void EnableVirtualStereo(bool on) { virtualStereoOn_.store(on, std::memory_order_relaxed); }
    int SetStereo3D(bool enable, int angleFrom, int angleTo);
    void SetHarmonicEnhance(bool on, int eqMode);

    const VAV::VoiceChanger& VoiceChangerStage() const { return voiceChanger_; }
    const RoomReverb& RoomReverbStage() const { return roomReverb_; }
    const EffectReverb& EffectReverbStage() const { return effectReverb_; }
    const VirtualStereo& VirtualStereoStage() const { return virtualStereo_; }
    const Stereo3D& Stereo3DStage() const { return stereo3d_; }
    const HarmonicEnhancer& HarmonicEnhancerStage() const { return *enhancer_; }
    Equalizer& GraphicEqualizer() { return equalizer_; }
    DelayLine& Delay() { return delay_; }

private:
    void ApplyVoiceChanger();
    void ApplyPitchCorrection();

    // Voice changer stage: enable, shift (semitones), mode, changed mark.
    std::mutex voiceChangerMutex_;
    bool voiceChangerOn_ = false;
    float voiceChangerShift_ = 0.0f;
    int32_t voiceChangerMode_ = 1;
    std::atomic<bool> voiceChangerChanged_{false};
    VAV::VoiceChanger voiceChanger_;
    // Pitch correction stage: enable, key, scale mode and changed mark; its two Yin detectors
    // live inside it.
    std::mutex pitchMutex_;
    bool pitchOn_ = false;
    int32_t pitchTonal_ = 0;
    int32_t pitchMode_ = 0;
    std::atomic<bool> pitchChanged_{false};
    bool pitchEnabled_ = false;  // what the chain last applied (capture thread)
    std::unique_ptr<PitchCorrect> pitch_;
    // Room reverb stage: enable and the preset asked for (applied on the capture thread).
    std::atomic<bool> roomReverbOn_{false};
    std::atomic<int> roomReverbMode_{0};
    std::atomic<bool> roomReverbModeChanged_{false};
    RoomReverb roomReverb_{};
    // Effect reverb stage: enable; its parameters are recorded under its own lock.
    std::atomic<bool> effectReverbOn_{false};
    EffectReverb effectReverb_;
    std::atomic<bool> virtualStereoOn_{false};
    VirtualStereo virtualStereo_;
    // Stereo 3D stage: enable and angles, changed mark.
    std::mutex stereo3dMutex_;
    bool stereo3dOn_ = false;
    int32_t stereo3dFrom_ = 90;
    int32_t stereo3dTo_ = 90;
    std::atomic<bool> stereo3dChanged_{false};
    Stereo3D stereo3d_;
    Equalizer equalizer_;
    DeEsser deEsser_;
    DelayLine delay_;
    // Harmonic enhancer: switch, EQ mode and its changed mark, and what the chain last applied.
    std::unique_ptr<HarmonicEnhancer> enhancer_;
    std::atomic<bool> harmonicEnhanceOn_{false};
    std::atomic<int> harmonicEqMode_{0};
    std::atomic<bool> harmonicEqModeChanged_{false};
    bool harmonicActive_ = false;
    bool loudspeaker_ = true;
    int32_t harmonicChannels_ = 0;
};

}  // namespace VAV
