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

CPrep::CPrep() : CModuleBase("prep")
{
    if (outFrame_.ReserveMemory(kWorkBytes) != 0 || handoff_.ReserveMemory() != 0) {
        AveLog("[ERROR] data-buffer: cannot reallocate memory. size:%d\n", kWorkBytes);
    } else {
        workBufferOk_ = true;
    }
    highPass_.SetEnabled(ConfigStore::Instance().GetBool("prep_high_pass_filter", true));
    AveLog("[INFO] CPrep -- config high pass filter: %d\n", highPass_.Enabled() ? 1 : 0);
    aecOn_ = true;
    nsOn_ = true;
    routeType_ = kRouteSpeaker;
    routeTypeApplied_ = kRouteSpeaker;
    formatCode_ = kCodecPcmS16;
    effectChannelMode_ = 1;
    vadB_.SetMode(3);
    vadC_.SetMode(3);
    BuildChain();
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

int CPrep::OnCapEvent(EventRecord* event, intptr_t arg)
{
    handoff_.Sink().event(event, arg);
    return 0;
}

int CPrep::RouteFlag() const
{
    const int route = routeType_.load(std::memory_order_relaxed);
    return IsNearEarRoute(route) ? 0 : 1;
}

void CPrep::ReadNativeConfig()
{
    routeAdaptive_ = 0;
    mdMode_ = 0;
    VENativeConfig& native = VENativeConfig::Instance();
    gain_.SetNativeKey(captureApi_, extCapture_);
    gain_.ReadNativeMicLevel();
    deviceLatency_ = native.GetDeviceDelay(renderApi_.load(std::memory_order_relaxed), extCapture_);
    ConfigStore& store = ConfigStore::Instance();
    auxSkipCompensation_ = !store.GetBool("aux_callback_skip_compensation", false);
    auxSkipMuteMic_ = store.GetBool("aux_callback_skip_mute_mic", false);
    delayEstMode_.store(store.GetInt("delay_est_mode", 0), std::memory_order_relaxed);
    AveLog("[INFO] CPrep -- init native config delay:%d, api:%d aux:%d-%d es:%d\xEF\xBC\x8C md_mode:%d\n",
           deviceLatency_, renderApi_.load(std::memory_order_relaxed), auxSkipCompensation_ ? 1 : 0,
           auxSkipMuteMic_ ? 1 : 0, routeAdaptive_, mdMode_);
}

PrepSpeechEnhance::Settings CPrep::SpeechEnhanceSettings() const
{
    PrepSpeechEnhance::Settings settings;
    settings.deviceLatency = deviceLatency_;
    settings.rate = rate_;
    settings.channels = channels_;
    settings.aecMode = aecMode_.load(std::memory_order_relaxed);
    settings.nsMode = nsMode_.load(std::memory_order_relaxed);
    settings.routeFlag = RouteFlag();
    settings.routeAdaptive = routeAdaptive_;
    return settings;
}

void CPrep::ConfigureSpeechEnhance()
{
    speechEnhance_.Configure(SpeechEnhanceSettings());
}

int CPrep::InitModule()
{
    ReadNativeConfig();
    captureStarted_ = false;
    ConfigureChain(CaptureFormat::kModuleInit);
    return 0;
}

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
    if (code != kCodecPcmS16) {
        handoff_.Sink().format(format);
        return 0;
    }
    rate_ = rate;
    channels_ = channels;
    samplesPerFrame_ = spf;
    ConfigureChain(CaptureFormat::kCaptureFormat);
    return 0;
}

void CPrep::SetAecMode(int mode)
{
    aecMode_.store(mode, std::memory_order_relaxed);
    aecModeChanged_.store(true, std::memory_order_release);
}

void CPrep::SetEffectChannelMode(int mode)
{
    effectChannelMode_.store(mode, std::memory_order_relaxed);
    formatChanged_.store(true, std::memory_order_release);
}

void CPrep::SetDeviceLatencyFallback(int ms)
{
    deviceLatencyFallback_.store(ms, std::memory_order_relaxed);
    applyLatencyFallback_.store(true, std::memory_order_release);
}

int CPrep::EnableAec(int on)
{
    const bool was = aecOn_.load(std::memory_order_relaxed);
    if (on != 0 && !was) seReset_.store(true, std::memory_order_relaxed);
    aecOn_.store(on != 0, std::memory_order_relaxed);
    return 0;
}

int CPrep::EnableNs(bool on)
{
    nsOn_.store(on, std::memory_order_relaxed);
    return 0;
}

int CPrep::SetNsMode(unsigned mode)
{
    mdMode_ = 0;
    if (mode > 2) return -1;
    const int m = static_cast<int>(mode);
    if (m != nsModeRequested_.load(std::memory_order_relaxed)) {
        nsModeRequested_.store(m, std::memory_order_relaxed);
        nsMode_.store(m, std::memory_order_relaxed);
        nsModeChanged_.store(true, std::memory_order_release);
    }
    return 0;
}

int CPrep::EnableAgc(bool on)
{
    agcOn_.store(on, std::memory_order_relaxed);
    return 0;
}

int CPrep::SetAudioRoute(int routeType)
{
    routeType_.store(routeType, std::memory_order_relaxed);
    return 0;
}

void CPrep::SetRenderApi(int api)
{
    if (api != renderApi_.load(std::memory_order_relaxed)) {
        renderApi_.store(api, std::memory_order_relaxed);
        renderApiChanged_.store(true, std::memory_order_release);
    }
}

float CPrep::TakeCaptureLevel()
{
    return levels_.TakeCaptureLevel();
}

}  // namespace VAV
