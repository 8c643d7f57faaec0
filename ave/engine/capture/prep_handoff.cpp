// The hand-offs at the end of the capture chain: the in-ear loopback, the background
// voice-changer worker, the capture-side and encoder-side external processors, the pre-send
// delegate, muting, and the output stage's format cache. All run on the capture thread; the
// binders run before capture starts. Nothing binds or switches them on in the shipped
// configuration, so the chain ends in the output stage.
#include <cstring>

#include "ave/engine/capture/prep.h"
#include "ave/engine/device/audio_loopback.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/pcm/pcm_helpers.h"

namespace VAV {

namespace {

// A frame record over a payload it does not own, for one synchronous delivery.
void Borrow(CDataBufferImpl* frame, uint8_t* payload, int bytes)
{
    frame->plane[0] = payload;
    frame->planeLength[0] = bytes;
    frame->externalMemory = 1;
}

}  // namespace

void CPrep::SetCaptureExternal(CExternalProcessor::ProcessDelegate process,
                               const ExternalProcessorConfig& config)
{
    prepExternalDelegate_ = process;
    prepExternalConfig_ = config;
}

void CPrep::SetEncoderExternal(CExternalProcessor::ProcessDelegate process,
                               const ExternalProcessorConfig& config)
{
    encExternalDelegate_ = process;
    encExternalConfig_ = config;
    encExternalReady_.store(process.IsBound(), std::memory_order_relaxed);
}

void CPrep::SetPreSendDelegate(PreSendDelegate d)
{
    std::lock_guard<std::recursive_mutex> lock(preSendMutex_);
    preSend_ = d;
}

int CPrep::EnableVoiceChangerWorker(VoiceChangerExternal::ProcessDelegate process,
                                    VoiceChangerExternal::EventDelegate events)
{
    if (!process.IsBound()) return -1;
    worker_.SetProcessDelegate(process);
    worker_.SetEventDelegate(events);
    worker_.SetOutputDelegate(VoiceChangerExternal::OutputDelegate::Bind(this, &CPrep::OnWorkerFrame));
    if (worker_.Start(true) != 0) return -1;
    worker_.SetEnabled(true);
    worker_.SetActive(true);
    return 0;
}

int CPrep::OnWorkerFrame(const uint8_t* payload, int bytes, int64_t timestamp, int rate, int channels)
{
    if (payload == nullptr || bytes <= 0 || bytes > kWorkBytes || channels < 1 || channels > 2) return 0;
    // The output stage may mute the payload in place: work on a copy of the worker's frame.
    std::memcpy(handBackBuffer_, payload, static_cast<size_t>(bytes));
    CDataBufferImpl frame;
    outFrame_.CopyPropertiesTo(&frame);
    frame.pts = timestamp;
    Borrow(&frame, handBackBuffer_, bytes);
    return SendOutput(&frame, rate, channels, PcmFrames(bytes, channels), false);
}

void CPrep::MuteFrame(IDataBuffer* frame, bool mute)
{
    if (!mute) return;
    if (frame->plane[0] != nullptr && frame->planeLength[0] > 0)
        std::memset(frame->plane[0], 0, static_cast<size_t>(frame->planeLength[0]));
    frame->voiceMark = kVoiceMarkMuted;
}

void CPrep::FeedLoopback(IDataBuffer* frame, int rate, int channels)
{
    CAudioLoopback* loopback = loopback_.load(std::memory_order_acquire);
    if (!loopbackAfterPrep_ || loopback == nullptr || !loopback->Enabled()) return;
    if (channels < 1 || channels > 2 || frame->plane[0] == nullptr) return;
    loopback->PushFrame(reinterpret_cast<const int16_t*>(frame->plane[0]),
                        frame->planeLength[0] / (2 * channels), rate, channels, false);
}

int CPrep::HandOff(bool skip, int n, int c, int cleanChannels)
{
    const bool mute = micMute_.load(std::memory_order_relaxed);
    const int bytes = outFrame_.planeLength[0];
    if (prepExternal_ != nullptr && feedLoopback_) {
        MuteFrame(&outFrame_, mute);
        FeedLoopback(&outFrame_, rate_, c);
    }
    if (skip) SendOutput(&cleanFrame_, rate_, cleanChannels, n, true);
    if (worker_.Active()) return worker_.OnFrame(outFrame_.plane[0], bytes, rate_, c, outFrame_.pts);
    if (prepExternal_ != nullptr) {
        if (rate_ != prepExternalRate_ || c != prepExternalChannels_) {
            AudioFormatRecord format;
            format.Init();
            format.SetAudio(kCodecPcmS16, rate_, c, samplesPerFrame_, nullptr, 0, 0);
            prepExternal_->SetFormat(format);
            prepExternalRate_ = rate_;
            prepExternalChannels_ = c;
        }
        return prepExternal_->Push(outFrame_.plane[0], bytes, outFrame_.pts);
    }
    if (skip) {
        // The encoder has the clean frame; the processed one only feeds the loopback.
        MuteFrame(&outFrame_, mute);
        FeedLoopback(&outFrame_, rate_, c);
        return 0;
    }
    SendOutput(&outFrame_, rate_, c, n, false);
    return 0;
}

int CPrep::OnExternalFrame(const uint8_t* payload, int bytes, int64_t timestamp,
                           const AudioFormatRecord* format)
{
    if (payload == nullptr || format == nullptr) return 0;
    int code = 0, rate = 0, channels = 0, samples = 0, configLength = 0;
    const uint8_t* config = nullptr;
    format->GetAudio(&code, &rate, &channels, &samples, &config, &configLength);
    if (bytes <= 0 || bytes > kWorkBytes) return 0;
    // The result belongs to the processor, and the output stage may mute it in place.
    std::memcpy(handBackBuffer_, payload, static_cast<size_t>(bytes));
    CDataBufferImpl frame;
    frame.pts = timestamp;
    frame.flags = kFrameFlagsCapturePcm;
    frame.voiceMark = kVoiceMarkVoice;
    Borrow(&frame, handBackBuffer_, bytes);
    const bool skip = skipEffects_.load(std::memory_order_relaxed);
    if (code == kCodecPcmS16) {
        feedLoopback_ = false;
        if (channels < 1 || channels > 2) return 0;
        const bool mute = micMute_.load(std::memory_order_relaxed);
        if (skip) {
            MuteFrame(&frame, mute);
            FeedLoopback(&frame, rate, channels);
            return 0;
        }
        return SendOutput(&frame, rate, channels, PcmFrames(bytes, channels), false);
    }
    if (!skip) {
        DeliverFormat(&frame, code, rate, channels, samples, config, configLength);
    }
    // Coded results cannot feed the loopback: the chain feeds it with its own frame instead.
    if (loopbackAfterPrep_) feedLoopback_ = true;
    return 0;
}

void CPrep::EncoderExternal(IDataBuffer* copy, int* rate, int* channels, int* n)
{
    if (encExternalRequested_.load(std::memory_order_relaxed) &&
        encExternalReady_.load(std::memory_order_relaxed)) {
        if (encExternal_ == nullptr) {
            encExternal_ = std::make_unique<CExternalProcessor>(0, encExternalDelegate_, encExternalConfig_,
                                                                "CEncpExternal");
            encExternalActive_ = true;
        }
        if (*rate != encExternalRate_ || *channels != encExternalChannels_) {
            AudioFormatRecord format;
            format.Init();
            format.SetAudio(kCodecPcmS16, *rate, *channels, *n, nullptr, 0, 0);
            encExternal_->SetFormat(format);
            encExternalRate_ = *rate;
            encExternalChannels_ = *channels;
        }
        int outLength = kWorkBytes;
        int64_t outTimestamp = copy->pts;
        AudioFormatRecord outFormat;
        outFormat.Init();
        encExternal_->Process(copy->plane[0], copy->planeLength[0], copy->pts, encExternalBuffer_, &outLength,
                              &outTimestamp, &outFormat);
        copy->plane[0] = encExternalBuffer_;
        copy->planeLength[0] = outLength;
        int outRate = 0, outChannels = 0;
        outFormat.GetAudio(nullptr, &outRate, &outChannels, nullptr);
        if (outChannels >= 1 && outChannels <= 2 && outRate > 0) {
            *rate = outRate;
            *channels = outChannels;
            *n = PcmFrames(outLength, outChannels);
        }
        return;
    }
    if (encExternalActive_) DestroyEncoderExternal();
}

void CPrep::DestroyEncoderExternal()
{
    encExternal_.reset();
    encExternalRate_ = 0;
    encExternalChannels_ = 0;
    encExternalActive_ = false;
}

int CPrep::DeliverFormat(IDataBuffer* frame, int code, int rate, int channels, int samples,
                         const uint8_t* config, int configLength)
{
    if (config == nullptr || configLength < 0) configLength = 0;
    if (configLength > kFormatConfigBytes) configLength = kFormatConfigBytes;
    if (outCode_ != code || outRate_ != rate || outChannels_ != channels || outSamples_ != samples ||
        outConfigLength_ != configLength ||
        (configLength > 0 && std::memcmp(outConfig_, config, static_cast<size_t>(configLength)) != 0)) {
        outCode_ = code;
        outRate_ = rate;
        outChannels_ = channels;
        outSamples_ = samples;
        outConfigLength_ = configLength;
        if (configLength > 0) std::memcpy(outConfig_, config, static_cast<size_t>(configLength));
        AudioFormatRecord format;
        format.Init();
        format.SetAudio(code, rate, channels, samples, configLength > 0 ? outConfig_ : nullptr, configLength,
                        1);
        out_.format(&format);
    }
    out_.data(frame, 0);
    return 0;
}

}  // namespace VAV
