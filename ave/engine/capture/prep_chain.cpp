// The capture chain of the pre-processing module: what each captured frame goes through on
// the delivering thread, in place on the module's output frame, and the far-end pin.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ave/dsp/speech/speech_enhance.h"
#include "ave/engine/capture/fixed_agc.h"
#include "ave/engine/capture/prep.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/pcm/pcm_helpers.h"
#include "ave/framework/ve_native_config.h"

namespace VAV {

int CPrep::OnCapBuffer(IDataBuffer* frame, intptr_t arg)
{
    if (frame == nullptr) return -1;
    if (formatCode_ != kCodecPcmS16) return out_.data(frame, arg);
    if (!workBufferOk_) return -1;

    int c = channels_;
    const int bytes = frame->planeLength[0];
    if (frame->plane[0] == nullptr || bytes <= 0 || c < 1 || c > 2) return -1;
    if (rawCapture_.IsBound()) DeliverRawCapture(frame);
    if (dump_.Enabled()) {
        dump_.Queue(AudioDump::kRawInput, reinterpret_cast<const int16_t*>(frame->plane[0]), bytes, rate_, c);
    }
    int n = bytes >> c;
    if (n <= 0) return -1;
    if (n * c > kMaxFrameSamples) {
        // Longer than one frame of the device's largest format: never overrun the buffers.
        if (!oversizeLogged_) {
            AveLog("[ERROR] prep -- capture frame too long: %d bytes, %d channels.\n", bytes, c);
            oversizeLogged_ = true;
        }
        return -1;
    }

    captureStarted_.store(true, std::memory_order_relaxed);
    static_cast<const CDataBufferImpl*>(frame)->CopyPropertiesTo(&outFrame_);

    // De-interleave into planes (channel 0, then channel 1); the caller's frame stays as it is.
    int16_t planar[kMaxFrameSamples];
    const int16_t* in = reinterpret_cast<const int16_t*>(frame->plane[0]);
    if (c == 1) {
        std::memcpy(planar, in, sizeof(int16_t) * n);
    } else {
        for (int i = 0; i < n; ++i) {
            planar[i] = in[2 * i];
            planar[n + i] = in[2 * i + 1];
        }
    }

    if (highPassOn_ && hpCoef_ != nullptr) {
        for (int ch = 0; ch < c; ++ch) HighPass(planar + ch * n, n, ch);
    }

    ApplyPendingChanges();
    int shape = 0;
    if (aecMode_.load(std::memory_order_relaxed) == 3) {
        shape = routeType_.load(std::memory_order_relaxed) == 0 ? 1 : 0;
        if (shape != echoShape_) {
            AveLog("prep -- echo_shape changed. [%d -> %d].!\n", echoShape_, shape);
            echoShape_ = shape;
        }
    }

    int16_t* work = reinterpret_cast<int16_t*>(outFrame_.plane[0]);
    int32_t outN = n, outC = c;
    int ret = 0;
    {
        const int aec = aecOn_.load(std::memory_order_relaxed) ? 1 : 0;
        const int delayEst = delayEstMode_.load(std::memory_order_relaxed) != 0 ? 1 : aec;
        std::lock_guard<std::mutex> lock(seLock_);
        if (se_ != nullptr) {
            ret = SpeechEnhance_Process(se_, planar, static_cast<int16_t>(n), c, work, &outN, &outC, aec,
                                        nsOn_.load(std::memory_order_relaxed) ? 1 : 0, 0, delayEst, shape);
        } else {
            std::memcpy(work, planar, sizeof(int16_t) * n * c);
        }
    }
    if (ret != 0) {
        // A refused frame would leave the previous frame's samples in the work buffer.
        std::memcpy(work, planar, sizeof(int16_t) * n * c);
        outN = n;
        outC = c;
    }
    n = outN;
    c = outC;
    outFrame_.planeLength[0] = n << c;
    RunHarmonicEnhancer(work, n, c);
    if (ret != 0) AveLog("[Error] prep -- speech enhance process error.\n");
    ReportDelay(0);

    ProcessAgc(work, n, c);
    // Noise-suppression modes 3 to 6 would have their own click handling; modes stop at 2 here.
    const int nsMode = nsMode_.load(std::memory_order_relaxed);
    if (tnsOn_.load(std::memory_order_relaxed) &&
        !(nsOn_.load(std::memory_order_relaxed) && nsMode >= 3 && nsMode <= 6)) {
        tns_.Process(work, n * c, c, 1.0f);
    }

    int total = n * c;
    int peak = 0;
    for (int i = 0; i < total; ++i) peak = std::max(peak, std::abs(static_cast<int>(work[i])));
    const float p = static_cast<float>(peak);
    decayedPeak_ = std::max(p, 0.94f * decayedPeak_);
    for (float& m : maxPeak_) m = std::max(m, p);
    if (p > captureLevel_.load(std::memory_order_relaxed)) captureLevel_.store(p, std::memory_order_relaxed);
    if (levelClassRequest_.exchange(false, std::memory_order_relaxed)) {
        levelClassRunning_ = true;
        levelClassCount_ = 0;
        levelClassMax_ = 0;
    }
    if (levelClassRunning_) UpdateLevelClass(peak);

    SetCaptureVolume(work, total, c, captureVolume_.load(std::memory_order_relaxed));

    const bool skip = skipEffects_.load(std::memory_order_relaxed);
    const int cleanChannels = c;  // the spatial stages may make the output stereo
    if (skip) {
        outFrame_.CopyPropertiesTo(&cleanFrame_);
        std::memcpy(cleanFrame_.plane[0], work, sizeof(int16_t) * total);
        cleanFrame_.planeLength[0] = total * 2;
        PlanarToInterleavedS16(reinterpret_cast<int16_t*>(cleanFrame_.plane[0]), n, c);
    }
    equalizer_.Process(work, work, n);
    deEsser_.Process(work, work, rate_, c, n);
    int latency = RunPlanarEffects(work, total, c);
    PlanarToInterleavedS16(work, n, c);
    if (dump_.Enabled()) dump_.Queue(AudioDump::kOutput, work, total * 2, rate_, c);
    if (voiceChangerChanged_.load(std::memory_order_acquire)) {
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
    if (voiceChanger_.isEnabled()) {
        voiceChanger_.Process(work, total, c, work);
        latency += voiceChanger_.GetLatency();
    }
    RunSpatialEffects(work, total, c, latency);
    outFrame_.planeLength[0] = total * 2;
    const int report = skip ? 0 : latency;
    if (latencyReportDelegate.IsBound() && report != lastReportedLatency_) {
        lastReportedLatency_ = report;
        latencyReportDelegate.Invoke(report);
    }
    if (vadBOn_.load(std::memory_order_relaxed)) {
        vadBResult_.store(vadB_.Process(work, total * 2, rate_, c), std::memory_order_relaxed);
    }
    return HandOff(skip, n, c, cleanChannels);
}

void CPrep::ApplyPendingChanges()
{
    if (delayReportReset_.load(std::memory_order_relaxed) &&
        delayReportReset_.exchange(false, std::memory_order_acquire)) {
        lastReportedDelay_ = -100;
    }
    if (routeType_.load(std::memory_order_relaxed) != routeTypeApplied_ ||
        seReset_.load(std::memory_order_relaxed)) {
        SpeechEnhanceReset();
        if (dump_.Enabled()) dump_.MarkReset();
    }
    if (nsModeChanged_.exchange(false, std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(seLock_);
        SpeechEnhance_SetNsMode(se_, nsMode_.load(std::memory_order_relaxed));
    }
    if (aecModeChanged_.load(std::memory_order_relaxed) &&
        aecModeChanged_.exchange(false, std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(seLock_);
        SpeechEnhance_SetAecMode(se_, aecMode_.load(std::memory_order_relaxed));
    }
    if (formatChanged_.load(std::memory_order_relaxed) &&
        formatChanged_.exchange(false, std::memory_order_acquire)) {
        ReinitEffects(rate_, effectChannelMode_.load(std::memory_order_relaxed) != 0 ? channels_ : 1);
    }
    if (renderApiChanged_.exchange(false, std::memory_order_acquire)) {
        deviceLatency_ = VENativeConfig::Instance().GetDeviceDelay(renderApi_.load(std::memory_order_relaxed),
                                                                   extCapture_);
        std::lock_guard<std::mutex> lock(seLock_);
        SpeechEnhance_SetDeviceLatency(se_, deviceLatency_);
    }
    if (applyLatencyFallback_.load(std::memory_order_relaxed) &&
        applyLatencyFallback_.exchange(false, std::memory_order_acquire)) {
        const int fallback = deviceLatencyFallback_.load(std::memory_order_relaxed);
        if (deviceLatency_ < 0 && fallback >= 0) {
            std::lock_guard<std::mutex> lock(seLock_);
            SpeechEnhance_SetDeviceLatency(se_, fallback);
        }
    }
}

void CPrep::DeliverRawCapture(const IDataBuffer* frame)
{
    const int rate = rawWantedRate_ != 0 ? rawWantedRate_ : rate_;
    const int channels = rawWantedChannels_ != 0 ? rawWantedChannels_ : channels_;
    if (rate == rate_ && channels == channels_) {
        rawCapture_(frame->plane[0], frame->planeLength[0], rate_, channels_);
        return;
    }
    int16_t converted[kWorkBytes / 2];
    int outBytes = kWorkBytes;
    if (PcmResampler::Process(&rawResampler_, reinterpret_cast<const int16_t*>(frame->plane[0]),
                              frame->planeLength[0], rate_, channels_, converted, &outBytes, rate,
                              channels) != 0 ||
        outBytes <= 0) {
        return;  // nothing is delivered for a frame that cannot be converted
    }
    rawCapture_(reinterpret_cast<const uint8_t*>(converted), outBytes, rate, channels);
}

void CPrep::RunHarmonicEnhancer(int16_t* work, int n, int c)
{
    const bool active =
        routeType_.load(std::memory_order_relaxed) == 0 && harmonicEnhanceOn_.load(std::memory_order_relaxed);
    if (active && (!harmonicActive_ || harmonicChannels_ != c)) {
        HarmonicEnhancer_Init(enhancer_.get(), rate_, c);
        harmonicChannels_ = c;
    }
    if (!active && harmonicActive_) {
        AveLog("[info] engine prep -- speech enhance change to close! harmonic_enhance_on:%d\n", 0);
    }
    harmonicActive_ = active;
    if (harmonicEqModeChanged_.exchange(false, std::memory_order_acquire)) {
        SetHarmonicEnhanceEQMode(enhancer_.get(), harmonicEqMode_.load(std::memory_order_relaxed));
    }
    if (active) HarmonicEnhancer_Process(enhancer_.get(), work, n, work);
}

int CPrep::RunPlanarEffects(int16_t* work, int total, int channels)
{
    int latency = 0;
    if (roomReverbModeChanged_.load(std::memory_order_relaxed) &&
        roomReverbModeChanged_.exchange(false, std::memory_order_acquire)) {
        roomReverb_.mode = roomReverbMode_.load(std::memory_order_relaxed);
        roomReverb_.changeMark = 1;
    }
    if (roomReverbOn_.load(std::memory_order_relaxed)) {
        RoomReverb_Process(&roomReverb_, work, total, channels);
        latency = roomReverb_.latency;
    }
    if (effectReverbOn_.load(std::memory_order_relaxed)) {
        effectReverb_.Process(work, total, channels, work);
        latency += effectReverb_.latency;
    }
    delay_.Process(work, total, work, channels);
    latency += delay_.Latency();
    if (pitchChanged_.load(std::memory_order_acquire)) {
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
    // A sample count of all channels, not bytes: the effect reads count / channels per plane.
    if (pitchEnabled_) {
        pitch_->Process(work, total, channels, work);
        latency += pitch_->LatencyMs();
    }
    return latency;
}

void CPrep::RunSpatialEffects(int16_t* work, int& total, int& channels, int& latency)
{
    const bool virtualStereo = virtualStereoOn_.load(std::memory_order_relaxed);
    if (virtualStereo != virtualStereo_.Enabled()) virtualStereo_.SetEnabled(virtualStereo);
    if (stereo3dChanged_.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(stereo3dMutex_);
        stereo3dChanged_.store(false, std::memory_order_relaxed);
        stereo3d_.SetAngles(stereo3dFrom_, stereo3dTo_, false);
        stereo3d_.SetEnabled(stereo3dOn_, stereo3dOn_);
    }
    // Mono in, stereo out: the work buffer holds a stereo frame of up to 960 samples per
    // channel, and the stages refuse (pass through) longer ones.
    int32_t outSamples = total, outChannels = channels;
    if (virtualStereo) {
        if (virtualStereo_.Process(work, total, work, outSamples, outChannels) == 0) {
            total = outSamples;
            channels = outChannels;
        }
        latency += virtualStereo_.Latency();
    }
    if (stereo3d_.Enabled()) {
        outSamples = total;
        outChannels = channels;
        if (stereo3d_.Process(work, total, work, outSamples, outChannels) == 0) {
            total = outSamples;
            channels = outChannels;
        }
        latency += stereo3d_.Latency();
    }
}

void CPrep::HighPass(int16_t* plane, int n, int channel)
{
    const float g = hpCoef_[0];
    const float a1 = hpCoef_[1];
    const float a2 = hpCoef_[2];
    float* s = hpState_[channel];
    float x1 = s[0], x2 = s[1], y1 = s[2], y2 = s[3];
    for (int i = 0; i < n; ++i) {
        const float x = static_cast<float>(plane[i]);
        const float y = g * (x - 2.0f * x1 + x2) - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        plane[i] = y >= 32767.0f ? 32767 : y <= -32768.0f ? -32768 : static_cast<int16_t>(y);
    }
    s[0] = x1;
    s[1] = x2;
    s[2] = y1;
    s[3] = y2;
}

void CPrep::SpeechEnhanceReset()
{
    const int route = routeType_.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(seLock_);
        SpeechEnhance_Reset(se_);
        SpeechEnhance_SetAecMode(se_, aecMode_.load(std::memory_order_relaxed));
        SpeechEnhance_SetNsMode(se_, nsMode_.load(std::memory_order_relaxed));
        SpeechEnhance_SetAudioRoute(se_, RouteFlag(), routeAdaptive_);
    }
    if (route != routeTypeApplied_) {
        nativeMicLevel_ = VENativeConfig::Instance().GetAgcDigitalMicLevel(captureApi_, extCapture_);
        if (agcA_.Init(rate_, analyserStartLevel_, nativeMicLevel_) != 0) {
            AveLog("[Info] prep -- SpeechEnhanceReset: AgcInit ERROR! samplerate:%d \n", rate_);
        }
        if (targetOverrideOn_.load(std::memory_order_relaxed)) {
            ApplyTargetOverride(
                "[Info] prep -- SpeechEnhanceReset: set AGC targetLevel: digital[%d->%d], analog[%d->%d]\n");
        }
        AgcConfig fixed = FixedAgc::DefaultConfig();
        const bool haveConfig = Agc_GetConfig(agcB_.m_pFixedAgc, &fixed) == 0;
        fixedAgcRate_ = rate_;
        if (FixedAgc::Init(&agcB_, rate_, haveConfig ? &fixed : nullptr) != 0) {
            AveLog("[Info] prep -- OnCapBuffer: AgcFixedInit ERROR! \n");
        }
    }
    routeTypeApplied_ = route;
    seReset_.store(false, std::memory_order_relaxed);
    AveLog("[INFO] CPrep -- speech enhance process Reset.\n");
}

void CPrep::ReportDelay(int channel)
{
    int delay = -1, second = 0;
    const float renderLevel = renderLevelDelegate.IsBound() ? renderLevelDelegate.Invoke(-2.0f) : -2.0f;
    if (renderLevelDelegate.IsBound() && renderLevel > -0.5f && renderLevel < 19.0f) {
        // The far end is (nearly) silent: the estimator has nothing to measure, so the device's
        // own latency stands for the delay.
        delay = deviceLatency_ > 0 ? deviceLatency_ : -1;
    } else {
        std::lock_guard<std::mutex> lock(seLock_);
        if (se_ != nullptr) SpeechEnhance_GetDelay(se_, &delay, &second, channel);
    }
    if (delay != lastReportedDelay_ && delayReportDelegate.IsBound()) {
        lastReportedDelay_ = delay;
        delayReportDelegate.Invoke(delay, 0);
    }
}

void CPrep::UpdateLevelClass(int peak)
{
    ++levelClassCount_;
    if (levelClassCount_ <= 200) {
        levelClassMax_ = std::max(levelClassMax_, peak);
        return;
    }
    const int levelClass = levelClassMax_ <= 2 ? 2 : levelClassMax_ <= 159 ? 1 : 0;
    levelClassDelegate(levelClass);
    levelClassRunning_ = false;
    levelClassCount_ = 0;
    levelClassMax_ = 0;
}

void CPrep::ProcessAgc(int16_t* work, int n, int channels)
{
    const bool agcOn = agcOn_.load(std::memory_order_relaxed);
    bool crossFade = false;
    int16_t before[kMaxFrameSamples];
    if (targetOverridePending_.load(std::memory_order_relaxed) &&
        targetOverridePending_.exchange(false, std::memory_order_acquire)) {
        // The old setting's result on a copy, to fade from. With gain control off the frame is
        // not processed under either setting, so there is nothing to fade.
        if (agcOn) {
            std::memcpy(before, work, sizeof(int16_t) * static_cast<size_t>(n * channels));
            agcA_.Process(before, n, channels, 0);
            crossFade = true;
        }
        nativeMicLevel_ = VENativeConfig::Instance().GetAgcDigitalMicLevel(captureApi_, extCapture_);
        if (agcA_.Init(rate_, analyserStartLevel_, nativeMicLevel_) != 0) {
            AveLog("[Info] prep -- agc config changed: AgcInit ERROR!\n");
        } else {
            AveLog("[Info] prep -- agc config changed: AgcInit Success! AgcOn:%d, init mic vol: %d,%d\n",
                   agcOn ? 1 : 0, analyserStartLevel_, nativeMicLevel_);
        }
        if (targetOverrideOn_.load(std::memory_order_relaxed)) {
            ApplyTargetOverride(
                "[Info] agc config changed -- set AGC targetLevel: digital[%d->%d], analog[%d->%d]\n");
        }
    }
    if (!agcOn) return;
    agcA_.Process(work, n, channels, 0);
    if (agcA_.micLevel != lastStoredMicLevel_) {
        lastStoredMicLevel_ = agcA_.micLevel;
        VENativeConfig::Instance().SetAgcDigitalMicLevel(captureApi_, extCapture_, lastStoredMicLevel_);
    }
    if (crossFade) RaisedCosineCrossFade(before, work, work, n * channels, channels);
}

void CPrep::SetCaptureVolume(int16_t* samples, int total, int channels, int volume)
{
    if (volume <= 8191) {
        for (int i = 0; i < total; ++i) {
            const int32_t product = static_cast<int32_t>(samples[i]) * volume;
            if (product < -(1 << 28)) {
                samples[i] = -32768;
            } else if (product >= (1 << 28)) {
                samples[i] = 32767;
            } else {
                samples[i] = static_cast<int16_t>(product >> 13);
            }
        }
        return;
    }
    AgcConfig config = FixedAgc::DefaultConfig();
    const bool haveConfig = Agc_GetConfig(agcB_.m_pFixedAgc, &config) == 0;
    if (compressionGainChanged_.load(std::memory_order_relaxed) &&
        compressionGainChanged_.exchange(false, std::memory_order_acquire)) {
        config.compressionGaindB =
            static_cast<int16_t>(pendingCompressionGain_.load(std::memory_order_relaxed));
        if (Agc_SetConfig(agcB_.m_pFixedAgc, config) < 0) {
            AveLog("[WARNING] SetCaptureVolume: prep -- SetFixedAgcConfig ERROR!\n");
            Agc_GetConfig(agcB_.m_pFixedAgc, &config);
        } else {
            AveLog("[Info] prep -- SetCaptureVolume: set agc config actually compressionGaindB [%d]\n",
                   config.compressionGaindB);
        }
    }
    // Compared with the rate last tried, not with frame size x 100: at 11025 or 22050 Hz those
    // never match, and the instance would be set up again (and logged) on every frame.
    if (fixedAgcRate_ != rate_) {
        fixedAgcRate_ = rate_;
        if (FixedAgc::Init(&agcB_, rate_, haveConfig ? &config : nullptr) != 0) {
            AveLog("[Info] prep -- SetCaptureVolume: AgcFixedInit ERROR! \n");
        }
    }
    if (volume != 8192 && channels >= 1 &&
        FixedAgc::Process(&agcB_, samples, total >> (channels - 1), channels) != 0) {
        AveLog("[Info] prep -- SetCaptureVolume: FixedProcess ERROR! \n");
    }
}

int CPrep::SendOutput(IDataBuffer* frame, int rate, int channels, int n, bool afterEffects)
{
    if (vadGateA_.load(std::memory_order_relaxed)) {
        const int16_t* pcm = reinterpret_cast<const int16_t*>(frame->plane[0]);
        int bytes = frame->planeLength[0];
        int16_t mono[kMaxFrameSamples / 2];
        if (channels == 2) {
            int monoBytes = static_cast<int>(sizeof(mono));
            if (StereoToMonoS16(pcm, bytes, mono, &monoBytes) == 0) {
                pcm = mono;
                bytes = monoBytes;
            }
        }
        int previous = 100;
        if (vadA_.Process(pcm, bytes, rate, 1, &previous) == 0) frame->voiceMark = kVoiceMarkNoVoice;
    }
    MuteFrame(frame, micMute_.load(std::memory_order_relaxed));
    if (!afterEffects) FeedLoopback(frame, rate, channels);
    // The encoder-side processor works on a copy of the record, which may take its result.
    CDataBufferImpl copy;
    static_cast<const CDataBufferImpl*>(frame)->CopyPropertiesTo(&copy);
    copy.plane[0] = frame->plane[0];
    copy.planeLength[0] = frame->planeLength[0];
    copy.externalMemory = 1;
    EncoderExternal(&copy, &rate, &channels, &n);
    {
        std::lock_guard<std::recursive_mutex> lock(preSendMutex_);
        preSend_(copy.plane[0], copy.planeLength[0], rate, channels);
    }
    return Deliver(&copy, rate, channels, n);
}

int CPrep::Deliver(IDataBuffer* frame, int rate, int channels, int n)
{
    return DeliverFormat(frame, kCodecPcmS16, rate, channels, n, nullptr, 0);
}

int CPrep::OnRenderBuffer(IDataBuffer* frame, intptr_t /*arg*/)
{
    if (frame == nullptr || !captureStarted_.load(std::memory_order_relaxed)) return 0;
    if (!aecOn_.load(std::memory_order_relaxed) && delayEstMode_.load(std::memory_order_relaxed) != 1)
        return 0;
    if (channels_ > 2) return 0;
    const int bytes = frame->planeLength[0];
    const int channels =
        (frame->flags & kFrameFlagFormat) != 0 && frame->format.channels > 0 ? frame->format.channels : 1;
    if (frame->plane[0] == nullptr || bytes <= 0 || channels > 2) return 0;
    if (dump_.Enabled()) {
        const int rate = (frame->flags & kFrameFlagFormat) != 0 && frame->format.sampleRate > 0
                             ? frame->format.sampleRate
                             : rate_;
        dump_.Queue(AudioDump::kFarEnd, reinterpret_cast<const int16_t*>(frame->plane[0]), bytes, rate,
                    channels);
    }
    // Unknown (-2) unless the render-level query answers.
    const float level = renderLevelDelegate.IsBound() ? renderLevelDelegate.Invoke(-2.0f) : -2.0f;
    std::lock_guard<std::mutex> lock(seLock_);
    if (se_ == nullptr) return 0;
    SpeechEnhance_FarEnd(se_, reinterpret_cast<const int16_t*>(frame->plane[0]),
                         static_cast<int16_t>(bytes >> channels), static_cast<int16_t>(channels), level);
    farEndFrames_.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

}  // namespace VAV
