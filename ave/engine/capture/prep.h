// The capture pre-processing module "prep": between the device proxy and the encode module.
// Input port 0 takes the captured 10 ms frames (16-bit PCM, 1 or 2 channels interleaved),
// their format records and stream events; input port 1 takes the far-end (render) frames.
// Each capture frame runs the chain on the delivering thread, in place on the module's
// output frame. The chain is a list of stages (capture_stage.h) built in one place,
// CPrep::BuildChain in prep_stages.cpp, and run as a loop: input, 50 Hz high-pass, settings,
// speech enhancement (noise suppression), gain control, levels, capture volume, the voice
// effects, interleave, the reports and the hand-off, which sends one frame (and, before the
// first and on every change, a format record) on the output sink (port 2, or port 0).
// Setters run on other threads: what they change reaches the stages at the next frame.
// The hand-off stage (prep_handoff.h) takes the frame from there: to the output sink, and,
// all off or unbound in the shipped configuration, to the in-ear loopback, the background
// voice-changer worker, the external processors and the pre-send delegate; it also hands the
// raw capture out ahead of the chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ave/dsp/speech/tns.h"
#include "ave/engine/capture/capture_stage.h"
#include "ave/engine/capture/prep_effects.h"
#include "ave/engine/capture/prep_gain_control.h"
#include "ave/engine/capture/prep_handoff.h"
#include "ave/engine/capture/prep_high_pass.h"
#include "ave/engine/capture/prep_levels.h"
#include "ave/engine/capture/prep_settings.h"
#include "ave/engine/capture/prep_speech_enhance.h"
#include "ave/engine/capture/settings_generation.h"
#include "ave/engine/capture/vad_gate.h"
#include "ave/engine/gain/agc_holder.h"
#include "ave/framework/audio_route.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/module_base.h"

namespace VAV {

class DelayLine;

class CPrep : public CModuleBase {
public:
    // Ports: captured frames and the played reference in; processed frames out.
    static constexpr int kInCapture = 0;
    static constexpr int kInRenderReference = 1;
    static constexpr int kOutProcessed = 2;
    static constexpr int kOutProcessedAlias = 0;  // accepted as the same output

    static constexpr int kWorkBytes = PrepHandoff::kWorkBytes;
    static constexpr int kMaxFrameSamples = PrepHandoff::kMaxFrameSamples;  // all channels of one frame

    CPrep();
    ~CPrep() override;

    int OnCreate() override { return 0; }
    int SetContext(EngineContext* context) override;
    SinkRecord GetSink(int inputPort) override;
    // Either output port sets the output sink; other ports are ignored. Always 0.
    int SetSink(int outputPort, SinkRecord record) override;
    int InitModule() override;
    int StartModule() override { return 0; }
    int StopModule() override { return 0; }
    int UninitModule() override;

    // Setters (any thread): what they change reaches the chain at the next frame.
    int EnableAec(int on);
    int EnableNs(bool on);
    // 0 -10 dB, 1 -15 dB, 2 -20 dB; -1 above 2 (mode kept).
    int SetNsMode(unsigned mode);
    int EnableAgc(bool on);
    int SetAudioRoute(int routeType);
    // The engine's direct writes: skip effects at start, render API on device event 1.
    void SetSkipEffects(bool on);
    void SetRenderApi(int api);
    // Capture level x 0.00305, then cleared.
    float TakeCaptureLevel();
    // Echo-canceller mode handed to speech enhancement at the next frame (0 in the shipped
    // configuration, where nothing changes it; mode 3 shapes the echo path on the speaker route).
    void SetAecMode(int mode);
    // Effects get the capture's channel count (1, the default) or one channel (0); set up again
    // at the next frame.
    void SetEffectChannelMode(int mode);
    // A device latency (ms) for speech enhancement to use when the native configuration has
    // none; applied at the next frame.
    void SetDeviceLatencyFallback(int ms);
    // Capture volume in Q13 (8192 = unity, the shipped value, which leaves the samples alone):
    // below unity the samples are scaled; above it the fixed digital gain raises them by the
    // compression gain last set (dB, applied at the next frame).
    void SetCaptureVolumeLevel(int q13);
    void SetCaptureCompressionGain(int gainDb);
    // The next frame reports its echo delay even when it did not change.
    void ResetDelayReport();

    // Input port 0.
    int OnCapBuffer(IDataBuffer* frame, intptr_t arg);
    int OnCapFormat(AudioFormatRecord* format);
    int OnCapEvent(EventRecord* event, intptr_t arg);
    // Input port 1.
    int OnRenderBuffer(IDataBuffer* frame, intptr_t arg);

    // State for tests and statistics (capture thread values, read after the frames).
    bool AgcOn() const { return settings_.Pending().agcOn; }
    bool NsOn() const { return settings_.Pending().nsOn; }
    int NsMode() const { return settings_.Pending().nsMode; }
    bool HighPassOn() const { return highPass_.Enabled(); }
    int RouteFlag() const;
    int CaptureRate() const { return rate_; }
    int CaptureChannels() const { return channels_; }
    int MicLevel() const { return gain_.Adaptive().micLevel; }
    float DecayedPeak() const { return levels_.DecayedPeak(); }
    const AgcHolder& GainControl() const { return gain_.Adaptive(); }
    // The names of the chain's stages in the order each frame runs through them.
    std::vector<std::string> StageNames() const;
    int FarEndFrames() const { return speechEnhance_.FarEndFrames(); }
    // Report delegates, bound by nothing in the shipped configuration: the echo delay when it
    // changes (delay ms, 0), and the level class of the 200 frames after a request (0 loud
    // enough, 1 quiet, 2 digital silence).
    using DelayReportDelegate = Delegate<int, int>;
    using LevelClassDelegate = Delegate<int>;
    DelayReportDelegate delayReportDelegate;
    LevelClassDelegate levelClassDelegate;
    // Total latency of the voice effects (ms), delivered when it changes; 0 with skip effects.
    using LatencyReportDelegate = Delegate<int>;
    LatencyReportDelegate latencyReportDelegate;
    // The render level query (argument -2.0): its answer goes to speech enhancement with each
    // far-end frame, and an answer inside (-0.5, 19) makes the delay report the device latency.
    using RenderLevelDelegate = ValueDelegate<float, float>;
    RenderLevelDelegate renderLevelDelegate;
    // The unprocessed capture (payload, bytes, rate, channels) before the chain runs, converted
    // to the wanted rate and channels (0: the capture's). Bind before capture starts.
    using RawCaptureDelegate = PrepHandoff::RawCaptureDelegate;
    void SetRawCaptureDelegate(RawCaptureDelegate d, int wantedRate, int wantedChannels)
    {
        handoff_.SetRawCaptureDelegate(d, wantedRate, wantedChannels);
    }
    // The audio dump (off in the shipped configuration): raw capture, far end and output as WAV
    // files in `directory` until StopAudioDump or UninitModule. 0, or -1 when it cannot start.
    int StartAudioDump(const char* directory) { return handoff_.StartDump(directory); }
    void StopAudioDump() { handoff_.StopDump(); }
    // The dump itself: made by the first start or reach for it.
    AudioDumpHook& Dump() { return handoff_.Dump(); }
    // Gain-control target override (off in the shipped configuration): while on, the digital
    // instance runs with these targets (digital: dB below full scale; analog: the virtual
    // microphone's target level) instead of the configured ones, also after every later set-up of
    // gain control (format or route change, InitModule). A change reaches the chain at the next
    // frame, which fades from the old setting's result to the new one's; switching it off goes
    // back to the configured targets the same way.
    void SetAgcTargetOverride(bool on, int digitalTarget, int analogTarget);
    void RequestLevelClass();
    // Speech-presence gate on the processed frames (off in the shipped configuration).
    void EnableVoiceGate(bool on);
    int VoiceGateResult() const { return vadBResult_.load(std::memory_order_relaxed); }
    // The multi-tap delay (off in the shipped configuration, and then not in the chain): the
    // first call makes it, and it joins the chain at the next frame, copying through until its
    // taps and enable are set.
    DelayLine& Delay();
    // Detector A on the output frames (off in the shipped configuration): silence marks the
    // frame's voice flag 0.
    void SetOutputVadGate(bool on);
    // Key-click suppression after gain control (off in the shipped configuration; off means
    // the step is skipped). Set up for every capture format whether on or not.
    void EnableTransientSuppression(bool on);
    const Tns& TransientSuppression() const { return tns_; }

    // Voice changer stage (off in the shipped configuration, and then skipped): the settings
    // reach the changer at the next frame.
    void SetVoiceChanger(bool enable, float shift, int mode);
    const VAV::VoiceChanger& VoiceChangerStage() const { return effects_.VoiceChangerStage(); }
    // Effects on the planar frame before the voice changer (off in the shipped configuration, and
    // then skipped), in chain order: room reverb with its preset (mode 1..3; another value is
    // the default room), the parametric effect reverb, then pitch correction to the notes of a
    // scale (mode 0 major, 1 minor, 2 chromatic; tonal 0 = C .. 11 = B). Settings reach the
    // stages at the next frame; their latencies join the latency report.
    void SetRoomReverb(bool enable, int mode);
    // -1 when the reverb refuses the parameters (nothing changes then).
    int SetEffectReverb(bool enable, const EffectReverbParams& params);
    void SetPitchCorrection(bool enable, int tonal, int mode);
    const RoomReverb& RoomReverbStage() const { return effects_.RoomReverbStage(); }
    const EffectReverb& EffectReverbStage() const { return effects_.EffectReverbStage(); }

    // Spatial stages after the voice changer (off in the shipped configuration, and then
    // skipped): virtual stereo widening, then the 3D panner with a fixed (from == to) or
    // sweeping source, angles 0..180 (-1 for others, nothing changes). Applied at the next
    // frame; while either runs, the module's output is stereo.
    void EnableVirtualStereo(bool on);
    int SetStereo3D(bool enable, int angleFrom, int angleTo);
    const VirtualStereo& VirtualStereoStage() const { return effects_.VirtualStereoStage(); }
    const Stereo3D& Stereo3DStage() const { return effects_.Stereo3DStage(); }

    // Harmonic enhancer (off in the shipped configuration, and then skipped): it runs on the
    // loudspeaker-type route only; a new EQ mode reaches it at the next frame.
    void SetHarmonicEnhance(bool on, int eqMode);
    const HarmonicEnhancer& HarmonicEnhancerStage() const { return effects_.HarmonicEnhancerStage(); }
    // Graphic equaliser, run on every frame; without band gains it passes the frame through.
    Equalizer& GraphicEqualizer() { return effects_.GraphicEqualizer(); }

    // Hand-offs (bind before capture starts; nothing binds them in the shipped configuration).
    // Capture side: a bound delegate makes InitModule create the "CPrepExternal" processor,
    // which then takes every processed frame; its results come back to OnExternalFrame.
    void SetCaptureExternal(ExternalProcessDelegate process, const ExternalProcessorConfig& config)
    {
        handoff_.SetCaptureExternal(process, config);
    }
    bool HasCaptureExternal() const { return handoff_.HasCaptureExternal(); }
    NtpOffsetTracker& NtpTracker() { return handoff_.NtpTracker(); }
    int OnExternalFrame(const uint8_t* payload, int bytes, int64_t timestamp, const AudioFormatRecord* format)
    {
        return handoff_.OnExternalFrame(payload, bytes, timestamp, format);
    }
    // Encoder side: with a bound delegate ("ready") and the request on, each outgoing frame is
    // replaced by the "CEncpExternal" processor's result; the request off tears it down.
    void SetEncoderExternal(ExternalProcessDelegate process, const ExternalProcessorConfig& config)
    {
        handoff_.SetEncoderExternal(process, config);
    }
    void RequestEncoderExternal(bool on);
    bool EncoderExternalActive() const { return handoff_.EncoderExternalActive(); }
    // The in-ear loopback fed with the processed frames when "audio_loopback_after_prep" is set
    // (read by InitModule) and the loopback is enabled.
    void SetLoopback(CAudioLoopback* loopback) { handoff_.SetLoopback(loopback); }
    // (payload, bytes, rate, channels) of each outgoing frame, under its own lock.
    using PreSendDelegate = PrepHandoff::PreSendDelegate;
    void SetPreSendDelegate(PreSendDelegate d) { handoff_.SetPreSendDelegate(d); }
    // Microphone mute: outgoing frames are zeroed and marked muted.
    void SetMicMute(bool on);
    // The background voice-changer worker: while active it takes each processed frame.
    // EnableVoiceChangerWorker binds its processor and events, binds its output back to the
    // output stage (OnWorkerFrame), starts its thread and activates it; Disable switches it off
    // (it stays active until its held frames are out).
    VoiceChangerExternal& VoiceChangerWorker() { return handoff_.VoiceChangerWorker(); }
    int EnableVoiceChangerWorker(VoiceChangerProcessDelegate process, VoiceChangerEventDelegate events)
    {
        return handoff_.EnableVoiceChangerWorker(process, events);
    }
    void DisableVoiceChangerWorker() { handoff_.DisableVoiceChangerWorker(); }
    int OnWorkerFrame(const uint8_t* payload, int bytes, int64_t timestamp, int rate, int channels)
    {
        return handoff_.OnWorkerFrame(payload, bytes, timestamp, rate, channels);
    }

private:
    int OnIgnoredFormat(AudioFormatRecord* format);
    int OnIgnoredEvent(EventRecord* event, intptr_t arg);

    // The stages that are the module's own steps (prep_stages.cpp), and an effect run as a stage.
    class InputStage;
    class SettingsStage;
    class SpeechEnhanceStage;
    class HarmonicStage;
    class DelayReportStage;
    class GainControlStage;
    class TransientStage;
    class LevelStage;
    class CaptureVolumeStage;
    class CleanFrameStage;
    class EffectStage;
    class InterleaveStage;
    class DumpOutputStage;
    class LatencyReportStage;
    class VoiceGateStage;
    class OutputStage;

    // The stage objects (prep_stages.cpp), made once with the module.
    struct Stages;
    struct StagesDeleter {
        void operator()(Stages* stages) const;
    };
    // The chain's stages in the order every frame goes through them, the dormant ones that are
    // on included: the one place a stage is added.
    void BuildChain(const PrepSettings& s);
    // Capture thread: a dormant stage switched on or off since the list was built rebuilds it.
    void UpdateDormantStages(const PrepSettings& s);
    // Every stage set up for the capture format.
    void ConfigureChain(CaptureFormat::Scope scope);

    void ReadNativeConfig();
    // Checks a captured frame and hands its raw form out; its sample count per channel, or 0.
    int AcceptFrame(const IDataBuffer* frame);
    // Planar copy of the captured (interleaved) frame.
    void Deinterleave(const IDataBuffer* frame, int16_t* planar, int n, int c);
    // Speech enhancement from `planar` into `work`; n and c become the result's.
    int RunSpeechEnhance(const PrepSettings& s, const int16_t* planar, int16_t* work, int* n, int* c);
    void RunTransientSuppression(const PrepSettings& s, int16_t* work, int n, int c);
    void ReportLatency(int latency);

    PrepSpeechEnhance::Settings SpeechEnhanceSettings(const PrepSettings& s) const;
    void SpeechEnhanceReset(const PrepSettings& s);
    void ReportDelay(int channel);
    // What the setters asked for since the last frame, applied before speech enhancement runs.
    void ApplyPendingChanges(const PrepSettings& s);
    void ConfigureSpeechEnhance();

    // The stages; the hand-off stage, which takes outFrame_, follows it below.
    PrepHighPass highPass_;
    PrepSpeechEnhance speechEnhance_;
    PrepLevels levels_;
    PrepGainControl gain_;  // holders A and B
    PrepEffects effects_;

    // What the setters change; the settings stage hands each frame the newest copy.
    SettingsGeneration<PrepSettings> settings_;
    PrepSettings::Requests done_;  // the requests the settings stage has carried out
    int32_t echoShape_ = 1;
    int32_t delayEstimatorType_ = 3;
    int32_t routeTypeApplied_ = kRouteSpeaker;

    CDataBufferImpl outFrame_;
    bool workBufferOk_ = false;
    bool oversizeLogged_ = false;
    EngineContext* context_ = nullptr;

    VadGate vadB_;
    VadGate vadC_;
    std::atomic<int> vadBResult_{0};
    int32_t lastReportedLatency_ = 0;
    int32_t lastReportedDelay_ = -100;
    Tns tns_;

    // Capture format.
    std::atomic<bool> captureStarted_{false};
    int32_t rate_ = 16000;
    int32_t channels_ = 1;
    int32_t samplesPerFrame_ = 320;
    int32_t formatCode_ = kCodecPcmS16;

    // Native configuration.
    int32_t deviceLatency_ = -1;
    int32_t extCapture_ = 0;
    int32_t captureApi_ = 1;
    bool auxSkipCompensation_ = true;  // stored inverted
    bool auxSkipMuteMic_ = false;
    int32_t routeAdaptive_ = 0;
    int32_t mdMode_ = 0;

    PrepHandoff handoff_{outFrame_, settings_};
    std::unique_ptr<Stages, StagesDeleter> stages_;
    CaptureChain chain_;
};

}  // namespace VAV
