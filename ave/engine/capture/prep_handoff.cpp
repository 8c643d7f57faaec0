// The hand-off stage of the capture chain (see prep_handoff.h).
#include "ave/engine/capture/prep_handoff.h"

#include <cstring>

#include "ave/engine/device/audio_loopback.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/config_store.h"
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

// Both references are kept, so the frame and the settings must outlive this object.
PrepHandoff::PrepHandoff(CDataBufferImpl& processed, SettingsGeneration<PrepSettings>& settings)
    : processed_(processed), settings_(settings)
{}

PrepHandoff::~PrepHandoff()
{
    cleanFrame_.FreeMemory();
}

// Has to succeed before KeepCleanFrame is used, which writes to this memory without testing for
// it.
int PrepHandoff::ReserveMemory()
{
    return cleanFrame_.ReserveMemory(kWorkBytes);
}

// Readies the stage for a new run. The capture-side processor is built from the delegate stored by
// SetCaptureExternal, so one set afterwards waits for the next Init.
void PrepHandoff::Init()
{
    loopbackAfterPrep_ = ConfigStore::Instance().GetBool("audio_loopback_after_prep", false);
    if (prepExternalDelegate_.IsBound()) {
        // The tracker is made once and survives Uninit. The processor gets a bare pointer to it,
        // so it must not go away while the processor lives.
        if (ntp_ == nullptr) ntp_ = MakeNtpTracker("prep", 0);
        prepExternal_ = MakeExternalProcessor(
            prepExternalDelegate_, prepExternalConfig_, "CPrepExternal",
            ExternalResultDelegate::Bind(this, &PrepHandoff::OnExternalFrame), ntp_.get());
    }
    feedLoopback_ = false;
    // Forgetting the formats sent makes the first frame announce its format again, both to the
    // output and to the external processor.
    sentFormat_ = FrameFormatBlock{};
    prepExternalRate_ = prepExternalChannels_ = 0;
}

void PrepHandoff::Uninit()
{
    StopDump();
    prepExternal_.reset();
}

NtpOffsetTracker& PrepHandoff::NtpTracker()
{
    if (ntp_ == nullptr) ntp_ = MakeNtpTracker("prep", 0);
    return *ntp_;
}

// A wanted rate or channel count of 0 means the captured one. The resampler is reset because its
// state belongs to the format wanted before.
void PrepHandoff::SetRawCaptureDelegate(RawCaptureDelegate d, int wantedRate, int wantedChannels)
{
    rawWantedRate_ = wantedRate;
    rawWantedChannels_ = wantedChannels;
    PcmResampler::Reset(&rawResampler_);
    rawCapture_ = d;
}

void PrepHandoff::TapRaw(const IDataBuffer* frame, int rate, int channels)
{
    if (rawCapture_.IsBound()) DeliverRawCapture(frame, rate, channels);
    if (AudioDumpHook* dump = RunningDump()) {
        dump->Queue(AudioDumpHook::kRawInput, reinterpret_cast<const int16_t*>(frame->plane[0]),
                    frame->planeLength[0], rate, channels);
    }
}

void PrepHandoff::DeliverRawCapture(const IDataBuffer* frame, int captureRate, int captureChannels)
{
    const int rate = rawWantedRate_ != 0 ? rawWantedRate_ : captureRate;
    const int channels = rawWantedChannels_ != 0 ? rawWantedChannels_ : captureChannels;
    if (rate == captureRate && channels == captureChannels) {
        rawCapture_(frame->plane[0], frame->planeLength[0], captureRate, captureChannels);
        return;
    }
    // Holds kWorkBytes bytes, the capacity passed in through outBytes; the resampler replaces that
    // with the bytes it wrote.
    int16_t converted[kWorkBytes / 2];
    int outBytes = kWorkBytes;
    if (PcmResampler::Process(&rawResampler_, reinterpret_cast<const int16_t*>(frame->plane[0]),
                              frame->planeLength[0], captureRate, captureChannels, converted, &outBytes, rate,
                              channels) != 0 ||
        outBytes <= 0) {
        return;  // nothing is delivered for a frame that cannot be converted
    }
    rawCapture_(reinterpret_cast<const uint8_t*>(converted), outBytes, rate, channels);
}

// Keeps the frame as it is before the effects. Run sends this copy to the encoder when effects are
// to be skipped there, while the work buffer goes on through them. The planar samples are copied
// first and then interleaved in place.
void PrepHandoff::KeepCleanFrame(const int16_t* work, int n, int c)
{
    processed_.CopyPropertiesTo(&cleanFrame_);
    std::memcpy(cleanFrame_.plane[0], work, sizeof(int16_t) * static_cast<size_t>(n * c));
    // Two bytes per sample: 480 samples in 2 channels make 1920 bytes.
    cleanFrame_.planeLength[0] = n * c * 2;
    PlanarToInterleavedS16(reinterpret_cast<int16_t*>(cleanFrame_.plane[0]), n, c);
}

// Only stores the delegate and its configuration; Init builds the processor from them.
void PrepHandoff::SetCaptureExternal(ExternalProcessDelegate process, const ExternalProcessorConfig& config)
{
    prepExternalDelegate_ = process;
    prepExternalConfig_ = config;
}

// The processor itself is made in EncoderExternal, at the first frame that asks for it. Passing an
// unbound delegate clears the ready flag, and the next output frame then destroys a processor that
// is still active.
void PrepHandoff::SetEncoderExternal(ExternalProcessDelegate process, const ExternalProcessorConfig& config)
{
    encExternalDelegate_ = process;
    encExternalConfig_ = config;
    encExternalReady_.store(process.IsBound(), std::memory_order_relaxed);
}

void PrepHandoff::SetPreSendDelegate(PreSendDelegate d)
{
    // SendOutput holds this lock while it calls the delegate, so once this returns to another
    // thread the old delegate is no longer running. The mutex is recursive, so the delegate's own
    // thread can take it again.
    std::lock_guard<std::recursive_mutex> lock(preSendMutex_);
    preSend_ = d;
}

namespace {

// An inert dump for a reach that finds none could be had: never enabled, never starts.
class NoDump final : public AudioDumpHook {
public:
    // The -1 makes StartDump fail, so the settings never show a dump as on.
    int Start(const char* /*directory*/) override { return -1; }
    void Stop() override {}
    bool Enabled() const override { return false; }
    void Queue(Stream /*stream*/, const int16_t* /*pcm*/, int /*bytes*/, int /*rate*/,
               int /*channels*/) override
    {}
    void MarkReset() override {}
};

}  // namespace

// Makes the dump on first use under the lock and publishes it through dumpView_, which other
// methods read without locking. The release store pairs with their acquire load, so they see a
// finished object. If none can be made, dump_ stays null and the next call tries again.
AudioDumpHook& PrepHandoff::Dump()
{
    std::lock_guard<std::mutex> lock(partsMutex_);
    if (dump_ == nullptr) {
        dump_ = MakeAudioDump();
        dumpView_.store(dump_.get(), std::memory_order_release);
    }
    if (dump_ == nullptr) {
        // One shared object is enough, since it holds no state.
        static NoDump none;
        return none;
    }
    return *dump_;
}

int PrepHandoff::StartDump(const char* directory)
{
    const int result = Dump().Start(directory);
    // The switch follows the result: a failed start leaves the settings as they were.
    if (result == 0) settings_.Change([](PrepSettings& s) { s.dumpOn = true; });
    return result;
}

void PrepHandoff::StopDump()
{
    // Reads the published pointer rather than calling Dump(), so stopping does not create a dump
    // that was never started.
    AudioDumpHook* dump = dumpView_.load(std::memory_order_acquire);
    if (dump == nullptr) return;
    dump->Stop();
    settings_.Change([](PrepSettings& s) { s.dumpOn = false; });
}

bool PrepHandoff::Dumping() const
{
    return RunningDump() != nullptr;
}

void PrepHandoff::MarkDumpReset()
{
    if (AudioDumpHook* dump = RunningDump()) dump->MarkReset();
}

void PrepHandoff::DumpFarEnd(const int16_t* pcm, int bytes, int rate, int channels)
{
    if (AudioDumpHook* dump = RunningDump()) dump->Queue(AudioDumpHook::kFarEnd, pcm, bytes, rate, channels);
}

// Follows the same pattern as Dump(), but may return null when no worker can be made, which
// EnableVoiceChangerWorker tests.
VoiceChangerWorkerHook* PrepHandoff::MakeWorker()
{
    std::lock_guard<std::mutex> lock(partsMutex_);
    if (worker_ == nullptr) {
        worker_ = MakeVoiceChangerWorker();
        workerView_.store(worker_.get(), std::memory_order_release);
    }
    return worker_.get();
}

VoiceChangerExternal& PrepHandoff::VoiceChangerWorker()
{
    return MakeWorker()->Worker();
}

void PrepHandoff::DisableVoiceChangerWorker()
{
    // A worker that was never made needs no disengaging, and none is created for it.
    if (VoiceChangerWorkerHook* worker = workerView_.load(std::memory_order_acquire)) worker->Disengage();
}

int PrepHandoff::EnableVoiceChangerWorker(VoiceChangerProcessDelegate process,
                                          VoiceChangerEventDelegate events)
{
    // Refused before a worker is created. Once engaged, the worker returns its frames through
    // OnWorkerFrame, which sends them on from there.
    if (!process.IsBound()) return -1;
    VoiceChangerWorkerHook* worker = MakeWorker();
    if (worker == nullptr) return -1;
    return worker->Engage(process, events,
                          VoiceChangerOutputDelegate::Bind(this, &PrepHandoff::OnWorkerFrame));
}

// Second half of the worker path: Run gives the processed frame away and ends, and the result
// enters the output here. A payload that is empty, too large for the buffer or not mono or stereo
// is dropped.
int PrepHandoff::OnWorkerFrame(const uint8_t* payload, int bytes, int64_t timestamp, int rate, int channels)
{
    if (payload == nullptr || bytes <= 0 || bytes > kWorkBytes || channels < 1 || channels > 2) return 0;
    // The output stage may mute the payload in place: work on a copy of the worker's frame.
    std::memcpy(handBackBuffer_, payload, static_cast<size_t>(bytes));
    CDataBufferImpl frame;
    // The other properties come from the chain's frame, but the time must be the one that belongs
    // to this payload.
    processed_.CopyPropertiesTo(&frame);
    frame.pts = timestamp;
    Borrow(&frame, handBackBuffer_, bytes);
    // The frame arrives outside a chain run and brings no settings of its own, so the pending ones
    // are used.
    return SendOutput(&frame, rate, channels, PcmFrames(bytes, channels), false, settings_.Pending());
}

// Silences the payload in place and marks the frame, even when it has no payload. Without mute
// nothing is touched, so a mark set earlier stays.
void PrepHandoff::MuteFrame(IDataBuffer* frame, bool mute)
{
    if (!mute) return;
    if (frame->plane[0] != nullptr && frame->planeLength[0] > 0)
        std::memset(frame->plane[0], 0, static_cast<size_t>(frame->planeLength[0]));
    frame->voiceMark = kVoiceMarkMuted;
}

void PrepHandoff::FeedLoopback(IDataBuffer* frame, int rate, int channels)
{
    CAudioLoopback* loopback = loopback_.load(std::memory_order_acquire);
    if (!loopbackAfterPrep_ || loopback == nullptr || !loopback->Enabled()) return;
    if (channels < 1 || channels > 2 || frame->plane[0] == nullptr) return;
    // The count is per channel: 1920 bytes of stereo are 480 samples.
    loopback->PushFrame(reinterpret_cast<const int16_t*>(frame->plane[0]),
                        frame->planeLength[0] / (2 * channels), rate, channels, false);
}

// Hands the finished frame on by one of three ways: to an active voice-changer worker, to the
// capture-side processor, or straight to the output. The first two return their results through
// OnWorkerFrame and OnExternalFrame. With skipEffects the encoder gets the clean frame beforehand,
// whichever way the processed one goes.
int PrepHandoff::Run(const Frame& f)
{
    const PrepSettings& s = *f.settings;
    const bool mute = s.micMute;
    const int bytes = processed_.planeLength[0];
    // Set when the processor last returned coded data, which the loopback cannot play. Muting
    // works on the frame itself, so the processor below then receives silence too.
    if (prepExternal_ != nullptr && feedLoopback_) {
        MuteFrame(&processed_, mute);
        FeedLoopback(&processed_, f.rate, f.channels);
    }
    // The true keeps this frame out of the loopback, which is fed from the processed one instead.
    if (f.skipEffects) SendOutput(&cleanFrame_, f.rate, f.cleanChannels, f.samples, true, s);
    VoiceChangerWorkerHook* worker = workerView_.load(std::memory_order_acquire);
    if (worker != nullptr && worker->Active())
        return worker->OnFrame(processed_.plane[0], bytes, f.rate, f.channels, processed_.pts);
    if (prepExternal_ != nullptr) {
        // The format is sent only when it changes. Init zeroes the remembered values, so the first
        // frame always sends it.
        if (f.rate != prepExternalRate_ || f.channels != prepExternalChannels_) {
            AudioFormatRecord format;
            format.Init();
            format.SetAudio(kCodecPcmS16, f.rate, f.channels, f.samplesPerFrame, nullptr, 0, 0);
            prepExternal_->SetFormat(format);
            prepExternalRate_ = f.rate;
            prepExternalChannels_ = f.channels;
        }
        return prepExternal_->Push(processed_.plane[0], bytes, processed_.pts);
    }
    if (f.skipEffects) {
        // The encoder has the clean frame; the processed one only feeds the loopback.
        MuteFrame(&processed_, mute);
        FeedLoopback(&processed_, f.rate, f.channels);
        return 0;
    }
    SendOutput(&processed_, f.rate, f.channels, f.samples, false, s);
    return 0;
}

// Takes the capture-side processor's results. PCM goes through SendOutput like any other frame;
// coded data goes directly to DeliverFormat, past the voice gate, the pre-send delegate and the
// encoder-side processor.
int PrepHandoff::OnExternalFrame(const uint8_t* payload, int bytes, int64_t timestamp,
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
    // Copied once, so the skip and mute decisions for this result come from the same settings.
    const PrepSettings s = settings_.Pending();
    const bool skip = s.skipEffects;
    if (code == kCodecPcmS16) {
        // PCM results reach the loopback from here, so Run has to stop feeding its own frame or
        // the loopback would get the audio twice.
        feedLoopback_ = false;
        if (channels < 1 || channels > 2) return 0;
        const bool mute = s.micMute;
        // The encoder already has the clean frame from Run, so this result serves the loopback
        // alone.
        if (skip) {
            MuteFrame(&frame, mute);
            FeedLoopback(&frame, rate, channels);
            return 0;
        }
        return SendOutput(&frame, rate, channels, PcmFrames(bytes, channels), false, s);
    }
    if (!skip) {
        DeliverFormat(&frame, code, rate, channels, samples, config, configLength);
    }
    // Coded results cannot feed the loopback: the chain feeds it with its own frame instead.
    if (loopbackAfterPrep_) feedLoopback_ = true;
    return 0;
}

// Runs the encoder-side processor on the outgoing record and updates rate, channels and n to match
// the result. The processor is created at the first frame that requests it and destroyed at the
// first that does not.
void PrepHandoff::EncoderExternal(IDataBuffer* copy, int* rate, int* channels, int* n, bool requested)
{
    if (requested && encExternalReady_.load(std::memory_order_relaxed)) {
        if (encExternal_ == nullptr) {
            encExternal_ = MakeExternalProcessor(encExternalDelegate_, encExternalConfig_, "CEncpExternal",
                                                 ExternalResultDelegate(), nullptr);
            if (encExternal_ == nullptr) return;  // the frame goes out as it is
            encExternalActive_ = true;
        }
        // A new processor has zeros remembered here, so it learns the format before its first
        // frame.
        if (*rate != encExternalRate_ || *channels != encExternalChannels_) {
            AudioFormatRecord format;
            format.Init();
            format.SetAudio(kCodecPcmS16, *rate, *channels, *n, nullptr, 0, 0);
            encExternal_->SetFormat(format);
            encExternalRate_ = *rate;
            encExternalChannels_ = *channels;
        }
        // Goes in as the capacity of the buffer and is then used as the length of the result.
        int outLength = kWorkBytes;
        int64_t outTimestamp = copy->pts;
        AudioFormatRecord outFormat;
        outFormat.Init();
        encExternal_->Process(copy->plane[0], copy->planeLength[0], copy->pts, encExternalBuffer_, &outLength,
                              &outTimestamp, &outFormat);
        // Only the record is redirected; the caller's frame still points at its own samples. The
        // result stays in the member buffer until the next frame overwrites it.
        copy->plane[0] = encExternalBuffer_;
        copy->planeLength[0] = outLength;
        int outRate = 0, outChannels = 0;
        outFormat.GetAudio(nullptr, &outRate, &outChannels, nullptr);
        // A result without a usable format is taken to have the input's, so rate, channels and n
        // stay as they were.
        if (outChannels >= 1 && outChannels <= 2 && outRate > 0) {
            *rate = outRate;
            *channels = outChannels;
            *n = PcmFrames(outLength, outChannels);
        }
        return;
    }
    if (encExternalActive_) DestroyEncoderExternal();
}

void PrepHandoff::DestroyEncoderExternal()
{
    encExternal_.reset();
    // Cleared so that the next processor is sent its format even if nothing has changed.
    encExternalRate_ = 0;
    encExternalChannels_ = 0;
    encExternalActive_ = false;
}

// Common way out for PCM frames. The order matters: the voice gate has to hear the samples before
// mute zeroes them, the loopback gets the muted frame before the encoder-side processor changes
// anything, and the pre-send delegate sees exactly the payload that is delivered.
int PrepHandoff::SendOutput(IDataBuffer* frame, int rate, int channels, int n, bool afterEffects,
                            const PrepSettings& s)
{
    if (s.outputVadGate) {
        const int16_t* pcm = reinterpret_cast<const int16_t*>(frame->plane[0]);
        int bytes = frame->planeLength[0];
        int16_t mono[kMaxFrameSamples / 2];
        // The detector is run on one channel, so stereo is mixed down into a local buffer and the
        // frame itself stays stereo.
        if (channels == 2) {
            int monoBytes = static_cast<int>(sizeof(mono));
            if (StereoToMonoS16(pcm, bytes, mono, &monoBytes) == 0) {
                pcm = mono;
                bytes = monoBytes;
            }
        }
        int previous = 100;
        // The gate only marks the frame, it does not drop it. Any other answer leaves the mark as
        // it was, and a mute below replaces it.
        if (vadA_.Process(pcm, bytes, rate, 1, &previous) == 0) frame->voiceMark = kVoiceMarkNoVoice;
    }
    MuteFrame(frame, s.micMute);
    if (!afterEffects) FeedLoopback(frame, rate, channels);
    // The encoder-side processor works on a copy of the record, which may take its result.
    CDataBufferImpl copy;
    // The cast is unchecked, so whoever calls this must pass a CDataBufferImpl.
    static_cast<const CDataBufferImpl*>(frame)->CopyPropertiesTo(&copy);
    copy.plane[0] = frame->plane[0];
    copy.planeLength[0] = frame->planeLength[0];
    copy.externalMemory = 1;
    EncoderExternal(&copy, &rate, &channels, &n, s.encoderExternalRequested);
    {
        std::lock_guard<std::recursive_mutex> lock(preSendMutex_);
        preSend_(copy.plane[0], copy.planeLength[0], rate, channels);
    }
    return DeliverFormat(&copy, kCodecPcmS16, rate, channels, n, nullptr, 0);
}

// Announces a format when it differs from the last one sent, then delivers the data, so the
// receiver knows the format before the first frame in it. Equal frames that follow cost only the
// comparison.
int PrepHandoff::DeliverFormat(IDataBuffer* frame, int code, int rate, int channels, int samples,
                               const uint8_t* config, int configLength)
{
    // A null pointer or a negative length counts as no configuration.
    if (config == nullptr || configLength < 0) configLength = 0;
    // Cut before the comparison, so a configuration that is too long is compared with its stored
    // part and does not look new on every frame.
    if (configLength > kFormatConfigBytes) configLength = kFormatConfigBytes;
    FrameFormatBlock& sent = sentFormat_;
    if (sent.codecId != code || sent.sampleRate != rate || sent.channels != channels ||
        sent.samplesPerFrame != samples || sent.configLength != configLength ||
        (configLength > 0 && std::memcmp(sent.config, config, static_cast<size_t>(configLength)) != 0)) {
        sent.codecId = code;
        sent.sampleRate = rate;
        sent.channels = channels;
        sent.samplesPerFrame = samples;
        sent.configLength = configLength;
        if (configLength > 0) std::memcpy(sent.config, config, static_cast<size_t>(configLength));
        AudioFormatRecord format;
        format.Init();
        // The record is given the stored copy of the configuration, not the caller's memory, and
        // null when there is none.
        format.SetAudio(code, rate, channels, samples, configLength > 0 ? sent.config : nullptr, configLength,
                        1);
        out_.format(&format);
    }
    out_.data(frame, 0);
    return 0;
}

}  // namespace VAV
