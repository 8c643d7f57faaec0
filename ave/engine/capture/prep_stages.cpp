// The capture chain's stages that are the module's own steps, the adapter that runs one voice
// effect as a stage, and the list they make (BuildChain), with the dormant stages, which join
// it only while switched on. Each stage reads and writes the module's state on the capture
// thread only.
#include <cstring>
#include <mutex>

#include "ave/engine/capture/dormant/de_esser.h"
#include "ave/engine/capture/dormant/delay_line.h"
#include "ave/engine/capture/prep.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/pcm/pcm_helpers.h"

namespace VAV {

// Passes frames of a coded capture format on untouched, drops frames the chain cannot take,
// hands the raw capture out and makes the planar copy the chain starts from.
class CPrep::InputStage : public CaptureStage {
public:
    explicit InputStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "input"; }
    bool Process(CaptureFrame& f) override
    {
        if (p_.formatCode_ != kCodecPcmS16) {
            f.result = p_.handoff_.Sink().data(f.input, f.arg);
            return false;
        }
        const int n = p_.AcceptFrame(f.input);
        if (n <= 0) {
            f.result = -1;
            return false;
        }
        f.rate = p_.rate_;
        f.samples = n;
        f.channels = p_.channels_;
        p_.captureStarted_.store(true, std::memory_order_relaxed);
        static_cast<const CDataBufferImpl*>(f.input)->CopyPropertiesTo(&p_.outFrame_);
        // Planar from here to the effects; the caller's frame stays as it is.
        p_.Deinterleave(f.input, f.planar, n, f.channels);
        f.work = reinterpret_cast<int16_t*>(p_.outFrame_.plane[0]);
        return true;
    }

private:
    CPrep& p_;
};

// What the setters changed since the last frame reaches the stages here, before speech
// enhancement runs.
class CPrep::SettingsStage : public CaptureStage {
public:
    explicit SettingsStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "settings"; }
    bool Process(CaptureFrame& f) override
    {
        f.settings = &p_.settings_.Latest();
        p_.ApplyPendingChanges(*f.settings);
        return true;
    }

private:
    CPrep& p_;
};

class CPrep::SpeechEnhanceStage : public CaptureStage {
public:
    explicit SpeechEnhanceStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "speech-enhance"; }
    void Configure(const CaptureFormat& format) override
    {
        if (format.scope == CaptureFormat::kModuleInit) {
            int32_t error = 0;
            if (!p_.speechEnhance_.Create(p_.delayEstimatorType_, &error)) {
                AveLog("[INFO] CPrep -- Create SpeechEnhance error: %d.\n", error);
            } else {
                p_.ConfigureSpeechEnhance();
            }
        } else if (format.scope == CaptureFormat::kCaptureFormat && p_.speechEnhance_.Exists()) {
            p_.ConfigureSpeechEnhance();
        }
    }
    bool Process(CaptureFrame& f) override
    {
        int n = f.samples, c = f.channels;
        f.enhanceError = p_.RunSpeechEnhance(*f.settings, f.planar, f.work, &n, &c);
        f.samples = n;
        f.channels = c;
        p_.outFrame_.planeLength[0] = PcmBytes(n, c);
        return true;
    }

private:
    CPrep& p_;
};

class CPrep::HarmonicStage : public CaptureStage {
public:
    explicit HarmonicStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "harmonic-enhancer"; }
    void Configure(const CaptureFormat& format) override
    {
        p_.effects_.ConfigureHarmonicEnhancer(format.rate, format.effectChannels);
    }
    bool Process(CaptureFrame& f) override
    {
        p_.effects_.RunHarmonicEnhancer(f);
        return true;
    }

private:
    CPrep& p_;
};

// The speech enhancement's error, logged after the harmonic enhancer, and the echo delay report.
class CPrep::DelayReportStage : public CaptureStage {
public:
    explicit DelayReportStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "delay-report"; }
    bool Process(CaptureFrame& f) override
    {
        if (f.enhanceError != 0) AveLog("[Error] prep -- speech enhance process error.\n");
        p_.ReportDelay(0);
        return true;
    }

private:
    CPrep& p_;
};

class CPrep::GainControlStage : public CaptureStage {
public:
    explicit GainControlStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "gain-control"; }
    void Configure(const CaptureFormat& format) override
    {
        PrepGainControl& gain = p_.gain_;
        const PrepSettings s = p_.settings_.Pending();
        if (format.scope == CaptureFormat::kModuleInit) {
            gain.InitAdaptive(format.rate, s, "[Info] prep -- InitMudule: AgcInit ERROR!\n",
                              "[Info] agc Init -- set AGC targetLevel: digital[%d->%d], analog[%d->%d]\n");
            gain.InitFixed(format.rate, false, "[Info] prep -- InitMudule: AgcFixedInit ERROR!\n");
        } else if (format.scope == CaptureFormat::kCaptureFormat) {
            gain.ReadNativeMicLevel();
            gain.InitAdaptive(
                format.rate, s, "[Info] prep -- OnCapFormat: AgcInit ERROR! samplerate:%d \n",
                "[Info] prep -- OnCapFormat: set AGC targetLevel: digital[%d->%d], analog[%d->%d]\n");
            gain.InitFixed(format.rate, true, "[Info] prep -- OnCapFormat: AgcFixedInit ERROR! \n");
        }
    }
    bool Process(CaptureFrame& f) override
    {
        p_.gain_.Process(f.work, f.samples, f.channels, *f.settings, f.rate);
        return true;
    }

private:
    CPrep& p_;
};

class CPrep::TransientStage : public CaptureStage {
public:
    explicit TransientStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "transient-suppression"; }
    // Set up for every capture format whether on or not.
    void Configure(const CaptureFormat& format) override { p_.tns_.Init(format.rate, format.effectChannels); }
    bool Process(CaptureFrame& f) override
    {
        p_.RunTransientSuppression(*f.settings, f.work, f.samples, f.channels);
        return true;
    }

private:
    CPrep& p_;
};

class CPrep::LevelStage : public CaptureStage {
public:
    explicit LevelStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "levels"; }
    void Configure(const CaptureFormat& format) override
    {
        if (format.scope == CaptureFormat::kModuleInit) p_.levels_.Reset();
    }
    bool Process(CaptureFrame& f) override
    {
        f.total = f.samples * f.channels;
        p_.levels_.Measure(f.work, f.total, f.settings->requests.levelClass, p_.levelClassDelegate);
        return true;
    }

private:
    CPrep& p_;
};

class CPrep::CaptureVolumeStage : public CaptureStage {
public:
    explicit CaptureVolumeStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "capture-volume"; }
    bool Process(CaptureFrame& f) override
    {
        p_.gain_.ApplyCaptureVolume(f.work, f.total, f.channels, *f.settings, f.rate);
        return true;
    }

private:
    CPrep& p_;
};

// With skip effects the encoder gets the frame as it is here, before the effects.
class CPrep::CleanFrameStage : public CaptureStage {
public:
    explicit CleanFrameStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "clean-frame"; }
    bool Process(CaptureFrame& f) override
    {
        f.skipEffects = f.settings->skipEffects;
        f.cleanChannels = f.channels;  // the spatial stages may make the output stereo
        if (f.skipEffects) p_.handoff_.KeepCleanFrame(f.work, f.samples, f.channels);
        return true;
    }

private:
    CPrep& p_;
};

// One voice effect of PrepEffects run as a stage.
class CPrep::EffectStage : public CaptureStage {
public:
    using ConfigureFn = void (PrepEffects::*)(int, int);
    using RunFn = int (PrepEffects::*)(CaptureFrame&);
    EffectStage(PrepEffects& effects, const char* name, ConfigureFn configure, RunFn run)
        : effects_(effects), name_(name), configure_(configure), run_(run)
    {}
    const char* Name() const override { return name_; }
    void Configure(const CaptureFormat& format) override
    {
        (effects_.*configure_)(format.rate, format.effectChannels);
    }
    bool Process(CaptureFrame& f) override
    {
        latency_ = (effects_.*run_)(f);
        return true;
    }
    int LatencyMs() const override { return latency_; }

private:
    PrepEffects& effects_;
    const char* name_;
    ConfigureFn configure_;
    RunFn run_;
    int latency_ = 0;
};

// Planar to interleaved, in place; the interleaved stages and the hand-off follow.
class CPrep::InterleaveStage : public CaptureStage {
public:
    const char* Name() const override { return "interleave"; }
    bool Process(CaptureFrame& f) override
    {
        PlanarToInterleavedS16(f.work, f.samples, f.channels);
        return true;
    }
};

// Dormant: in the list while the audio dump runs, it copies what the chain gives out.
class CPrep::DumpOutputStage : public CaptureStage {
public:
    explicit DumpOutputStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "audio-dump"; }
    bool Process(CaptureFrame& f) override
    {
        // Stopped since the list was built: the next frame's list leaves this stage out.
        if (AudioDumpHook* dump = p_.handoff_.RunningDump())
            dump->Queue(AudioDumpHook::kOutput, f.work, f.total * 2, f.rate, f.channels);
        return true;
    }

private:
    CPrep& p_;
};

class CPrep::LatencyReportStage : public CaptureStage {
public:
    explicit LatencyReportStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "latency-report"; }
    bool Process(CaptureFrame& f) override
    {
        p_.outFrame_.planeLength[0] = f.total * 2;
        p_.ReportLatency(f.skipEffects ? 0 : f.latency);
        return true;
    }

private:
    CPrep& p_;
};

class CPrep::VoiceGateStage : public CaptureStage {
public:
    explicit VoiceGateStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "voice-gate"; }
    void Configure(const CaptureFormat& format) override
    {
        if (format.scope != CaptureFormat::kModuleInit) return;
        p_.vadBResult_ = 0;
        p_.vadB_.Reset();
        p_.vadC_.Reset();
    }
    bool Process(CaptureFrame& f) override
    {
        if (f.settings->voiceGateOn) {
            // A muted microphone sends no voice, whatever it picks up.
            const int result =
                f.settings->micMute ? 0 : p_.vadB_.Process(f.work, f.total * 2, f.rate, f.channels);
            p_.vadBResult_.store(result, std::memory_order_relaxed);
        }
        return true;
    }

private:
    CPrep& p_;
};

// The end of the chain: the frame goes on to the output sink, the worker or a processor.
class CPrep::OutputStage : public CaptureStage {
public:
    explicit OutputStage(CPrep& prep) : p_(prep) {}
    const char* Name() const override { return "hand-off"; }
    void Configure(const CaptureFormat& format) override
    {
        if (format.scope == CaptureFormat::kModuleInit) p_.handoff_.Init();
    }
    bool Process(CaptureFrame& f) override
    {
        PrepHandoff::Frame out;
        out.skipEffects = f.skipEffects;
        out.cleanChannels = f.cleanChannels;
        out.rate = f.rate;
        out.channels = f.channels;
        out.samples = f.samples;
        out.samplesPerFrame = p_.samplesPerFrame_;
        out.settings = f.settings;
        f.result = p_.handoff_.Run(out);
        return false;
    }

private:
    CPrep& p_;
};

struct CPrep::Stages {
    explicit Stages(CPrep& p)
        : input(p),
          settings(p),
          speechEnhance(p),
          harmonic(p),
          delayReport(p),
          gainControl(p),
          transient(p),
          level(p),
          captureVolume(p),
          cleanFrame(p),
          dumpOutput(p),
          latencyReport(p),
          voiceGate(p),
          output(p)
    {}
    using E = PrepEffects;
    InputStage input;
    SettingsStage settings;
    SpeechEnhanceStage speechEnhance;
    HarmonicStage harmonic;
    DelayReportStage delayReport;
    GainControlStage gainControl;
    TransientStage transient;
    LevelStage level;
    CaptureVolumeStage captureVolume;
    CleanFrameStage cleanFrame;
    InterleaveStage interleave;
    DumpOutputStage dumpOutput;
    LatencyReportStage latencyReport;
    VoiceGateStage voiceGate;
    OutputStage output;
    // The effects are told apart by name and the PrepEffects calls they run.
    std::unique_ptr<EffectStage> equalizer, roomReverb, effectReverb, pitchCorrection, voiceChanger,
        virtualStereo, stereo3d;
    // The de-esser, disabled, still runs on every frame: it keeps itself set up for the stream.
    DeEsser deEsser;
    // Dormant: made by the thread that first reaches for it, under the lock, and in the list
    // from the next frame on.
    std::mutex delayLock;
    std::unique_ptr<DelayLine> delayLine;
    bool delayLineBuilt = false;
    bool dumpBuilt = false;
};

void CPrep::StagesDeleter::operator()(Stages* stages) const
{
    delete stages;
}

void CPrep::BuildChain(const PrepSettings& s)
{
    if (stages_ == nullptr) {
        stages_.reset(new Stages(*this));
        Stages& st = *stages_;
        auto effect = [this](const char* name, EffectStage::ConfigureFn configure, EffectStage::RunFn run) {
            return std::make_unique<EffectStage>(effects_, name, configure, run);
        };
        st.equalizer = effect("equalizer", &Stages::E::ConfigureEqualizer, &Stages::E::RunEqualizer);
        st.roomReverb = effect("room-reverb", &Stages::E::ConfigureRoomReverb, &Stages::E::RunRoomReverb);
        st.effectReverb =
            effect("effect-reverb", &Stages::E::ConfigureEffectReverb, &Stages::E::RunEffectReverb);
        st.pitchCorrection =
            effect("pitch-correction", &Stages::E::ConfigurePitchCorrection, &Stages::E::RunPitchCorrection);
        st.voiceChanger =
            effect("voice-changer", &Stages::E::ConfigureVoiceChanger, &Stages::E::RunVoiceChanger);
        st.virtualStereo =
            effect("virtual-stereo", &Stages::E::ConfigureVirtualStereo, &Stages::E::RunVirtualStereo);
        st.stereo3d = effect("stereo-3d", &Stages::E::ConfigureStereo3D, &Stages::E::RunStereo3D);
    }
    Stages& st = *stages_;
    st.delayLineBuilt = s.delayLineOn && st.delayLine != nullptr;
    st.dumpBuilt = s.dumpOn;
    // The settings stage may rebuild the list while the chain runs: nothing dormant goes ahead
    // of it.
    std::vector<CaptureStage*> list = {
        &st.input,       &highPass_,    &st.settings, &st.speechEnhance, &st.harmonic,   &st.delayReport,
        &st.gainControl, &st.transient, &st.level,    &st.captureVolume, &st.cleanFrame, st.equalizer.get(),
    };
    list.push_back(&st.deEsser);
    list.push_back(st.roomReverb.get());
    list.push_back(st.effectReverb.get());
    if (st.delayLineBuilt) list.push_back(st.delayLine.get());
    list.push_back(st.pitchCorrection.get());
    list.push_back(&st.interleave);
    if (st.dumpBuilt) list.push_back(&st.dumpOutput);
    list.push_back(st.voiceChanger.get());
    list.push_back(st.virtualStereo.get());
    list.push_back(st.stereo3d.get());
    list.push_back(&st.latencyReport);
    list.push_back(&st.voiceGate);
    list.push_back(&st.output);
    chain_.Assign(std::move(list));
}

void CPrep::UpdateDormantStages(const PrepSettings& s)
{
    Stages& st = *stages_;
    if (s.delayLineOn == st.delayLineBuilt && s.dumpOn == st.dumpBuilt) return;
    CaptureFormat format;
    format.scope = CaptureFormat::kCaptureFormat;
    format.rate = rate_;
    format.channels = channels_;
    format.effectChannels = s.effectChannelMode != 0 ? channels_ : 1;
    if (s.delayLineOn && !st.delayLineBuilt) {
        std::lock_guard<std::mutex> lock(st.delayLock);
        st.delayLine->Configure(format);
    }
    BuildChain(s);
}

DelayLine& CPrep::Delay()
{
    Stages& st = *stages_;
    std::lock_guard<std::mutex> lock(st.delayLock);
    if (st.delayLine == nullptr) {
        st.delayLine = std::make_unique<DelayLine>();
        settings_.Change([](PrepSettings& s) { s.delayLineOn = true; });
    }
    return *st.delayLine;
}

std::vector<std::string> CPrep::StageNames() const
{
    std::vector<std::string> names;
    for (const CaptureStage* stage : chain_.Stages()) names.emplace_back(stage->Name());
    return names;
}

void CPrep::ConfigureChain(CaptureFormat::Scope scope)
{
    CaptureFormat format;
    format.scope = scope;
    format.rate = rate_;
    format.channels = channels_;
    format.effectChannels = settings_.Pending().effectChannelMode != 0 ? channels_ : 1;
    chain_.Configure(format);
}

}  // namespace VAV
