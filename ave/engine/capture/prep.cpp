// Capture pre-processing module: construction, ports, set-up, format changes and the setters.
// The per-frame chain is in prep_chain.cpp.
#include "ave/engine/capture/prep.h"

#include "ave/dsp/speech/speech_enhance.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/config_store.h"
#include "ave/framework/ve_native_config.h"

namespace VAV {

// Construction finishes even when a buffer can't be reserved: the failure is logged and
// workBufferOk_ stays false. The chain is then built from the settings' initial values, so a
// dormant stage that starts switched off joins only once a setter turns it on.
CPrep::CPrep() : CModuleBase("prep")
{
    // The test stops at the first failure, so the hand-off's memory isn't requested once outFrame_
    // has failed. workBufferOk_ therefore means that both succeeded.
    if (outFrame_.ReserveMemory(kWorkBytes) != 0 || handoff_.ReserveMemory() != 0) {
        AveLog("[ERROR] data-buffer: cannot reallocate memory. size:%d\n", kWorkBytes);
    } else {
        workBufferOk_ = true;
    }
    highPass_.SetEnabled(ConfigStore::Instance().GetBool("prep_high_pass_filter", true));
    AveLog("[INFO] CPrep -- config high pass filter: %d\n", highPass_.Enabled() ? 1 : 0);
    routeTypeApplied_ = kRouteSpeaker;
    formatCode_ = kCodecPcmS16;
    vadB_.SetMode(3);
    vadC_.SetMode(3);
    BuildChain(settings_.Pending());
}

CPrep::~CPrep()
{
    outFrame_.FreeMemory();
}

int CPrep::SetContext(EngineContext* context)
{
    context_ = context;
    return 0;
}

// A port other than these two gets a record with no delegate bound by this module. The render
// port's format and event go to handlers that do nothing, because only its frames are used.
SinkRecord CPrep::GetSink(int inputPort)
{
    SinkRecord r;
    if (inputPort == kInCapture) {
        r.data = DataDelegate::Bind(this, &CPrep::OnCapBuffer);
        r.format = FormatDelegate::Bind(this, &CPrep::OnCapFormat);
        r.event = EventDelegate::Bind(this, &CPrep::OnCapEvent);
    } else if (inputPort == kInRenderReference) {
        r.data = DataDelegate::Bind(this, &CPrep::OnRenderBuffer);
        r.format = FormatDelegate::Bind(this, &CPrep::OnIgnoredFormat);
        r.event = EventDelegate::Bind(this, &CPrep::OnIgnoredEvent);
    }
    return r;
}

int CPrep::SetSink(int outputPort, SinkRecord record)
{
    if (outputPort == kOutProcessedAlias || outputPort == kOutProcessed) handoff_.SetSink(record);
    return 0;
}

int CPrep::OnIgnoredFormat(AudioFormatRecord* /*format*/)
{
    return 0;
}

int CPrep::OnIgnoredEvent(EventRecord* /*event*/, intptr_t /*arg*/)
{
    return 0;
}

// Stream events skip the chain and go straight to the output sink. The sink's result is dropped
// and the caller gets 0.
int CPrep::OnCapEvent(EventRecord* event, intptr_t arg)
{
    handoff_.Sink().event(event, arg);
    return 0;
}

// Computed from the pending settings, so it shows a new route as soon as SetAudioRoute returns,
// possibly before the chain has handled a frame with it.
int CPrep::RouteFlag() const
{
    return IsNearEarRoute(settings_.Pending().routeType) ? 0 : 1;
}

// Run by InitModule ahead of the chain set-up, because the device latency read here is part of the
// speech enhancement settings. The render API comes from the pending settings, so a SetRenderApi
// call made before InitModule counts.
void CPrep::ReadNativeConfig()
{
    routeAdaptive_ = 0;
    mdMode_ = 0;
    VENativeConfig& native = VENativeConfig::Instance();
    gain_.SetNativeKey(captureApi_, extCapture_);
    gain_.ReadNativeMicLevel();
    const int renderApi = settings_.Pending().renderApi;
    deviceLatency_ = native.GetDeviceDelay(renderApi, extCapture_);
    ConfigStore& store = ConfigStore::Instance();
    // Stored as the opposite of the configured value: with the key absent the store gives false
    // and the member becomes true. The log line below prints the inverted member, not the key.
    auxSkipCompensation_ = !store.GetBool("aux_callback_skip_compensation", false);
    auxSkipMuteMic_ = store.GetBool("aux_callback_skip_mute_mic", false);
    const int delayEstMode = store.GetInt("delay_est_mode", 0);
    settings_.Change([delayEstMode](PrepSettings& s) { s.delayEstMode = delayEstMode; });
    AveLog("[INFO] CPrep -- init native config delay:%d, api:%d aux:%d-%d es:%d\xEF\xBC\x8C md_mode:%d\n",
           deviceLatency_, renderApi, auxSkipCompensation_ ? 1 : 0, auxSkipMuteMic_ ? 1 : 0, routeAdaptive_,
           mdMode_);
}

// Combines the module's own format and latency members with the settings passed in. The caller
// thus decides which copy of the settings is used.
PrepSpeechEnhance::Settings CPrep::SpeechEnhanceSettings(const PrepSettings& s) const
{
    PrepSpeechEnhance::Settings settings;
    settings.deviceLatency = deviceLatency_;
    settings.rate = rate_;
    settings.channels = channels_;
    settings.aecMode = s.aecMode;
    settings.nsMode = s.nsMode;
    settings.routeFlag = IsNearEarRoute(s.routeType) ? 0 : 1;
    settings.routeAdaptive = routeAdaptive_;
    return settings;
}

void CPrep::ConfigureSpeechEnhance()
{
    speechEnhance_.Configure(SpeechEnhanceSettings(settings_.Pending()));
}

// Until a format record arrives, the chain is set up with the member defaults of 16000 Hz and one
// channel. After a capture has run, it uses the last PCM format received.
int CPrep::InitModule()
{
    ReadNativeConfig();
    captureStarted_ = false;
    ConfigureChain(CaptureFormat::kModuleInit);
    return 0;
}

// outFrame_ keeps its memory here and gives it up in the destructor. The constructor is what
// reserves it, so InitModule can follow without reserving again.
int CPrep::UninitModule()
{
    handoff_.Uninit();
    speechEnhance_.Destroy();
    return 0;
}

int CPrep::OnCapFormat(AudioFormatRecord* format)
{
    if (format == nullptr) return 0;
    int code = 0, rate = 0, channels = 0, spf = 0, api = 0;
    format->GetAudio(&code, &rate, &channels, &spf, nullptr, nullptr, &api);
    captureApi_ = api;
    gain_.SetNativeKey(captureApi_, extCapture_);
    formatCode_ = code;
    // Anything but 16-bit PCM passes its record on unchanged. rate_, channels_ and
    // samplesPerFrame_ keep the last PCM values, and the chain isn't set up again.
    if (code != kCodecPcmS16) {
        handoff_.Sink().format(format);
        return 0;
    }
    rate_ = rate;
    channels_ = channels;
    samplesPerFrame_ = spf;
    // A PCM record isn't forwarded from here. The hand-off sends its own with the processed
    // frames, whose channel count can differ from the capture's, for example with a stereo effect
    // on.
    ConfigureChain(CaptureFormat::kCaptureFormat);
    return 0;
}

// Settings that need work from a stage also raise a count in requests, while done_ holds the
// counts already carried out. A count, unlike a flag, needs no clearing by the capture thread, so
// a request made meanwhile isn't lost. Two calls before one frame move it from 3 to 5, and the
// later mode is the one that frame sees.
void CPrep::SetAecMode(int mode)
{
    settings_.Change([mode](PrepSettings& s) {
        s.aecMode = mode;
        ++s.requests.aecMode;
    });
}

void CPrep::SetEffectChannelMode(int mode)
{
    settings_.Change([mode](PrepSettings& s) {
        s.effectChannelMode = mode;
        ++s.requests.effectsReinit;
    });
}

void CPrep::SetDeviceLatencyFallback(int ms)
{
    settings_.Change([ms](PrepSettings& s) {
        s.deviceLatencyFallback = ms;
        ++s.requests.latencyFallback;
    });
}

// No request is counted, since the level is just a value in each frame's settings. In Q13, 4096 is
// 4096 / 8192 = 0.5 of the original amplitude.
void CPrep::SetCaptureVolumeLevel(int q13)
{
    settings_.Change([q13](PrepSettings& s) { s.captureVolume = q13; });
}

void CPrep::SetCaptureCompressionGain(int gainDb)
{
    settings_.Change([gainDb](PrepSettings& s) {
        s.compressionGain = gainDb;
        ++s.requests.compressionGain;
    });
}

void CPrep::ResetDelayReport()
{
    settings_.Change([](PrepSettings& s) { ++s.requests.delayReportReset; });
}

int CPrep::EnableAec(int on)
{
    settings_.Change([on](PrepSettings& s) {
        // Must come before aecOn is overwritten, as it compares with the old state. Only a change
        // from off to on asks for a reset; repeating 1, or switching off, does not.
        if (on != 0 && !s.aecOn) ++s.requests.speechEnhanceReset;
        s.aecOn = on != 0;
    });
    return 0;
}

int CPrep::EnableNs(bool on)
{
    settings_.Change([on](PrepSettings& s) { s.nsOn = on; });
    return 0;
}

int CPrep::SetNsMode(unsigned mode)
{
    mdMode_ = 0;
    // The parameter is unsigned, so a negative value converted by the caller becomes very large
    // and is refused here too.
    if (mode > 2) return -1;
    const int m = static_cast<int>(mode);
    settings_.Change([m](PrepSettings& s) {
        // Choosing the pending mode again counts no request, which spares speech enhancement a
        // needless mode change.
        if (m == s.nsMode) return;
        s.nsMode = m;
        ++s.requests.nsMode;
    });
    return 0;
}

int CPrep::EnableAgc(bool on)
{
    settings_.Change([on](PrepSettings& s) { s.agcOn = on; });
    return 0;
}

int CPrep::SetAudioRoute(int routeType)
{
    settings_.Change([routeType](PrepSettings& s) { s.routeType = routeType; });
    return 0;
}

void CPrep::SetRenderApi(int api)
{
    settings_.Change([api](PrepSettings& s) {
        if (api == s.renderApi) return;
        s.renderApi = api;
        ++s.requests.renderApi;
    });
}

// The switch, both targets and the count change in one call, so they reach the chain together.
// Every call counts, even with unchanged values.
void CPrep::SetAgcTargetOverride(bool on, int digitalTarget, int analogTarget)
{
    settings_.Change([=](PrepSettings& s) {
        s.targetOverrideOn = on;
        s.digitalTargetOverride = digitalTarget;
        s.analogTargetOverride = analogTarget;
        ++s.requests.targetOverride;
    });
}

void CPrep::RequestLevelClass()
{
    settings_.Change([](PrepSettings& s) { ++s.requests.levelClass; });
}

void CPrep::EnableVoiceGate(bool on)
{
    settings_.Change([on](PrepSettings& s) { s.voiceGateOn = on; });
}

// The flag alone is enough, because the suppressor is set up for every capture format even while
// it is off.
void CPrep::EnableTransientSuppression(bool on)
{
    settings_.Change([on](PrepSettings& s) { s.tnsOn = on; });
}

void CPrep::SetVoiceChanger(bool enable, float shift, int mode)
{
    settings_.Change([=](PrepSettings& s) {
        s.voiceChangerOn = enable;
        s.voiceChangerShift = shift;
        s.voiceChangerMode = mode;
        ++s.requests.voiceChanger;
    });
}

void CPrep::SetRoomReverb(bool enable, int mode)
{
    settings_.Change([=](PrepSettings& s) {
        s.roomReverbOn = enable;
        s.roomReverbMode = mode;
        ++s.requests.roomReverbMode;
    });
}

// The parameters go to the reverb directly on the calling thread, and only the switch travels with
// the settings. Refused parameters leave the switch as it was, so even a call meant to turn the
// reverb off must pass acceptable ones.
int CPrep::SetEffectReverb(bool enable, const EffectReverbParams& params)
{
    if (effects_.SetEffectReverbParameters(params) != 0) return -1;
    settings_.Change([enable](PrepSettings& s) { s.effectReverbOn = enable; });
    return 0;
}

void CPrep::SetPitchCorrection(bool enable, int tonal, int mode)
{
    settings_.Change([=](PrepSettings& s) {
        s.pitchOn = enable;
        s.pitchTonal = tonal;
        s.pitchMode = mode;
        ++s.requests.pitch;
    });
}

void CPrep::EnableVirtualStereo(bool on)
{
    settings_.Change([on](PrepSettings& s) { s.virtualStereoOn = on; });
}

int CPrep::SetStereo3D(bool enable, int angleFrom, int angleTo)
{
    // Both ends are included: 0 and 180 pass, 181 fails. The angles are checked even when enable
    // is false, and from may be larger than to, such as 120 to 30.
    if (angleFrom < 0 || angleFrom > 180 || angleTo < 0 || angleTo > 180) return -1;
    settings_.Change([=](PrepSettings& s) {
        s.stereo3dOn = enable;
        s.stereo3dFrom = angleFrom;
        s.stereo3dTo = angleTo;
        ++s.requests.stereo3d;
    });
    return 0;
}

void CPrep::SetSkipEffects(bool on)
{
    settings_.Change([on](PrepSettings& s) { s.skipEffects = on; });
}

void CPrep::SetOutputVadGate(bool on)
{
    settings_.Change([on](PrepSettings& s) { s.outputVadGate = on; });
}

void CPrep::RequestEncoderExternal(bool on)
{
    settings_.Change([on](PrepSettings& s) { s.encoderExternalRequested = on; });
}

void CPrep::SetMicMute(bool on)
{
    settings_.Change([on](PrepSettings& s) { s.micMute = on; });
}

void CPrep::SetHarmonicEnhance(bool on, int eqMode)
{
    settings_.Change([=](PrepSettings& s) {
        s.harmonicOn = on;
        s.harmonicEqMode = eqMode;
        ++s.requests.harmonicEqMode;
    });
}

// Reads the level stage directly instead of going through the settings. Taking the level clears
// it, so two independent callers would take readings from each other.
float CPrep::TakeCaptureLevel()
{
    return levels_.TakeCaptureLevel();
}

}  // namespace VAV
