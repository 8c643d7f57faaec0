// The voice-effects stage of the capture chain, all off (and then skipped) in the shipped
// configuration but the graphic equaliser, which passes frames through without band gains:
// - the harmonic enhancer, right after speech enhancement, on the loudspeaker-type route only;
// - on the planar frame: equaliser, room reverb, effect reverb and pitch correction (the
//   de-esser and the multi-tap delay line, stages of their own, run between them);
// - on the interleaved frame: the voice changer, then virtual stereo and the 3D panner, which
//   may make a mono frame stereo.
// Their switches come with each frame's settings (prep_settings.h); a change reaches a stage at
// the next frame. Each run reports the stage's latency (ms).
#pragma once

#include <cstdint>
#include <memory>

#include "ave/dsp/effects/effect_reverb.h"
#include "ave/dsp/effects/equalizer.h"
#include "ave/dsp/effects/harmonic_enhancer.h"
#include "ave/dsp/effects/pitch_correct.h"
#include "ave/dsp/effects/room_reverb.h"
#include "ave/dsp/effects/stereo3d.h"
#include "ave/dsp/effects/virtual_stereo.h"
#include "ave/dsp/effects/voice_changer.h"
#include "ave/engine/capture/capture_stage.h"
#include "ave/engine/capture/prep_settings.h"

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
    void ConfigureRoomReverb(int rate, int channels);
    int RunRoomReverb(CaptureFrame& frame);
    void ConfigureEffectReverb(int rate, int channels);
    int RunEffectReverb(CaptureFrame& frame);
    void ConfigurePitchCorrection(int rate, int channels);
    int RunPitchCorrection(CaptureFrame& frame);
    void ConfigureVoiceChanger(int rate, int channels);
    int RunVoiceChanger(CaptureFrame& frame);
    void ConfigureVirtualStereo(int rate, int channels);
    int RunVirtualStereo(CaptureFrame& frame);
    void ConfigureStereo3D(int rate, int channels);
    int RunStereo3D(CaptureFrame& frame);

    // Any thread: the effect reverb's parameters, kept under its own lock; -1 when refused.
    int SetEffectReverbParameters(const EffectReverbParams& params)
    {
        return effectReverb_.SetParameters(params);
    }

    const VAV::VoiceChanger& VoiceChangerStage() const { return voiceChanger_; }
    const RoomReverb& RoomReverbStage() const { return roomReverb_; }
    const EffectReverb& EffectReverbStage() const { return effectReverb_; }
    const VirtualStereo& VirtualStereoStage() const { return virtualStereo_; }
    const Stereo3D& Stereo3DStage() const { return stereo3d_; }
    const HarmonicEnhancer& HarmonicEnhancerStage() const { return *enhancer_; }
    Equalizer& GraphicEqualizer() { return equalizer_; }

private:
    void ApplyVoiceChanger(const PrepSettings& s);
    void ApplyPitchCorrection(const PrepSettings& s);

    // The requests of the settings each stage has carried out.
    PrepSettings::Requests done_;
    VAV::VoiceChanger voiceChanger_;
    bool pitchEnabled_ = false;            // what the chain last applied
    std::unique_ptr<PitchCorrect> pitch_;  // its two Yin detectors live inside it
    RoomReverb roomReverb_{};
    EffectReverb effectReverb_;  // its parameters are kept under its own lock
    VirtualStereo virtualStereo_;
    Stereo3D stereo3d_;
    Equalizer equalizer_;
    // Harmonic enhancer: what the chain last applied.
    std::unique_ptr<HarmonicEnhancer> enhancer_;
    bool harmonicActive_ = false;
    int32_t harmonicChannels_ = 0;
};

}  // namespace VAV
