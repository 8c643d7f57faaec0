// The capture chain of the pre-processing module: what each captured frame goes through on
// the delivering thread, in place on the module's output frame, and the far-end pin.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "ave/engine/capture/prep.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/pcm/pcm_helpers.h"
#include "ave/framework/ve_native_config.h"

namespace VAV {

// The stages run in the order BuildChain (prep_stages.cpp) lists them.
int CPrep::OnCapBuffer(IDataBuffer* frame, intptr_t arg)
{
    // A missing frame is refused with -1 before the chain starts, so the stages can rely on
    // f.input.
    if (frame == nullptr) return -1;
    // The channel-split copy lives on this stack, so f.planar is valid until Run returns and no
    // stage may keep the pointer.
    int16_t planar[kMaxFrameSamples];
    CaptureFrame f;
    f.input = frame;
    f.arg = arg;
    f.planar = planar;
    return chain_.Run(f);
}

// Returns the samples per channel of a usable frame, or 0 for one that must be dropped. Later
// steps rely on what is checked here: one or two channels, a payload, and a total over both
// channels that fits the frame buffers.
int CPrep::AcceptFrame(const IDataBuffer* frame)
{
    if (!workBufferOk_) return 0;
    const int c = channels_;
    const int bytes = frame->planeLength[0];
    if (frame->plane[0] == nullptr || bytes <= 0 || c < 1 || c > 2) return 0;
    // The tap comes before the length check, so a frame refused below as too long still reaches
    // the raw-capture delegate and a running dump.
    handoff_.TapRaw(frame, rate_, c);
    const int n = PcmFrames(bytes, c);
    if (n <= 0) return 0;
    if (n * c > kMaxFrameSamples) {
        // Longer than one frame of the device's largest format: never overrun the buffers.
        if (!oversizeLogged_) {
            AveLog("[ERROR] prep -- capture frame too long: %d bytes, %d channels.\n", bytes, c);
            oversizeLogged_ = true;
        }
        return 0;
    }
    return n;
}

// Puts the channels one after the other: with n = 3, L0 R0 L1 R1 L2 R2 becomes L0 L1 L2 R0 R1 R2,
// so the second channel starts at planar + n. A count other than 1 is read as stereo, which
// AcceptFrame guarantees.
void CPrep::Deinterleave(const IDataBuffer* frame, int16_t* planar, int n, int c)
{
    const int16_t* in = reinterpret_cast<const int16_t*>(frame->plane[0]);
    if (c == 1) {
        std::memcpy(planar, in, sizeof(int16_t) * static_cast<size_t>(n));
        return;
    }
    for (int i = 0; i < n; ++i) {
        planar[i] = in[2 * i];
        planar[n + i] = in[2 * i + 1];
    }
}

int CPrep::RunSpeechEnhance(const PrepSettings& s, const int16_t* planar, int16_t* work, int* n, int* c)
{
    PrepSpeechEnhance::Switches switches;
    // The echo shape is chosen in mode 3 alone. In the other modes the switch keeps its default,
    // and echoShape_ still holds the last mode 3 choice for the change log.
    if (s.aecMode == 3) {
        switches.echoShape = s.routeType == kRouteSpeaker ? 1 : 0;
        if (switches.echoShape != echoShape_) {
            AveLog("prep -- echo_shape changed. [%d -> %d].!\n", echoShape_, switches.echoShape);
            echoShape_ = switches.echoShape;
        }
    }
    switches.aec = s.aecOn ? 1 : 0;
    // A non-zero estimation mode turns the estimator on by itself; with mode 0 it follows echo
    // cancellation, so aecOn alone gives 1.
    switches.delayEstimation = s.delayEstMode != 0 ? 1 : switches.aec;
    switches.ns = s.nsOn ? 1 : 0;
    // Seeded with the input shape, so n and c keep their values if the call leaves these two
    // alone.
    int32_t outN = *n, outC = *c;
    const int ret = speechEnhance_.Process(planar, *n, *c, work, &outN, &outC, switches);
    *n = outN;
    *c = outC;
    return ret;
}

// The exclusion needs both conditions: nsMode 4 with nsOn set skips the stage, while nsMode 4 with
// nsOn clear still runs it. The count passed covers all channels.
void CPrep::RunTransientSuppression(const PrepSettings& s, int16_t* work, int n, int c)
{
    // Noise-suppression modes 3 to 6 would have their own click handling; modes stop at 2 here.
    if (s.tnsOn && !(s.nsOn && s.nsMode >= 3 && s.nsMode <= 6)) tns_.Process(work, n * c, c, 1.0f);
}

void CPrep::ReportLatency(int latency)
{
    // The value is remembered only when it is really delivered, so a delegate bound later still
    // gets the current latency.
    if (latencyReportDelegate.IsBound() && latency != lastReportedLatency_) {
        lastReportedLatency_ = latency;
        latencyReportDelegate.Invoke(latency);
    }
}

// Carries out setting changes between frames. Each request mark in the settings is compared with
// the one last done; a difference runs the step once, with the newest values, however many changes
// were made since the last frame.
void CPrep::ApplyPendingChanges(const PrepSettings& s)
{
    UpdateDormantStages(s);
    const PrepSettings::Requests& asked = s.requests;
    if (asked.delayReportReset != done_.delayReportReset) {
        done_.delayReportReset = asked.delayReportReset;
        // Makes the next ReportDelay see a change, so a delay that still stands at, say, 40 is
        // sent again.
        lastReportedDelay_ = -100;
    }
    // A route change forces the reset even without a request. SpeechEnhanceReset brings both the
    // route and the request mark up to date, so one pass settles both, and the mode changes below
    // then act on the reset instance.
    if (s.routeType != routeTypeApplied_ || asked.speechEnhanceReset != done_.speechEnhanceReset) {
        SpeechEnhanceReset(s);
        handoff_.MarkDumpReset();
    }
    if (asked.nsMode != done_.nsMode) {
        done_.nsMode = asked.nsMode;
        speechEnhance_.SetNsMode(s.nsMode);
    }
    if (asked.aecMode != done_.aecMode) {
        done_.aecMode = asked.aecMode;
        speechEnhance_.SetAecMode(s.aecMode);
    }
    if (asked.effectsReinit != done_.effectsReinit) {
        done_.effectsReinit = asked.effectsReinit;
        ConfigureChain(CaptureFormat::kEffects);
    }
    if (asked.renderApi != done_.renderApi) {
        done_.renderApi = asked.renderApi;
        deviceLatency_ = VENativeConfig::Instance().GetDeviceDelay(s.renderApi, extCapture_);
        speechEnhance_.SetDeviceLatency(deviceLatency_);
    }
    if (asked.latencyFallback != done_.latencyFallback) {
        done_.latencyFallback = asked.latencyFallback;
        // The fallback counts only when the device lookup gave a negative latency: with -1 and a
        // fallback of 60, 60 is set; with 45 it is ignored. The lookup runs first so that this
        // test sees its result when both requests arrive together.
        if (deviceLatency_ < 0 && s.deviceLatencyFallback >= 0)
            speechEnhance_.SetDeviceLatency(s.deviceLatencyFallback);
    }
}

void CPrep::SpeechEnhanceReset(const PrepSettings& s)
{
    const int route = s.routeType;
    speechEnhance_.Reset(SpeechEnhanceSettings(s));
    // A plain reset request leaves the gain control and its adaptation alone; a new route sets up
    // both holders again. The level must be read first, because InitAdaptive starts from it.
    if (route != routeTypeApplied_) {
        gain_.ReadNativeMicLevel();
        gain_.InitAdaptive(
            rate_, s, "[Info] prep -- SpeechEnhanceReset: AgcInit ERROR! samplerate:%d \n",
            "[Info] prep -- SpeechEnhanceReset: set AGC targetLevel: digital[%d->%d], analog[%d->%d]\n");
        gain_.InitFixed(rate_, true, "[Info] prep -- OnCapBuffer: AgcFixedInit ERROR! \n");
    }
    // Updated last, since the route test above needs the old value.
    routeTypeApplied_ = route;
    done_.speechEnhanceReset = s.requests.speechEnhanceReset;
    AveLog("[INFO] CPrep -- speech enhance process Reset.\n");
}

void CPrep::ReportDelay(int channel)
{
    int delay = -1;
    // An unanswered query gives -2, which lies outside the silent range below and so leads to the
    // estimator. A level of 5 with a device latency of 40 reports 40.
    const float renderLevel = renderLevelDelegate.IsBound() ? renderLevelDelegate.Invoke(-2.0f) : -2.0f;
    if (renderLevelDelegate.IsBound() && renderLevel > -0.5f && renderLevel < 19.0f) {
        // The far end is (nearly) silent: the estimator has nothing to measure, so the device's
        // own latency stands for the delay.
        delay = deviceLatency_ > 0 ? deviceLatency_ : -1;
    } else {
        delay = speechEnhance_.Delay(channel);
    }
    if (delay != lastReportedDelay_ && delayReportDelegate.IsBound()) {
        lastReportedDelay_ = delay;
        delayReportDelegate.Invoke(delay, 0);
    }
}

int CPrep::OnRenderBuffer(IDataBuffer* frame, intptr_t /*arg*/)
{
    if (frame == nullptr || !captureStarted_.load(std::memory_order_relaxed)) return 0;
    // The settings as the next capture frame will see them; their steps are that frame's.
    const PrepSettings& s = settings_.Latest();
    // The far end is needed for echo cancellation or for estimation mode 1; otherwise the frame is
    // ignored.
    if (!s.aecOn && s.delayEstMode != 1) return 0;
    if (channels_ > 2) return 0;
    const int bytes = frame->planeLength[0];
    // A frame without a format record, or with a channel count that is not positive, is taken as
    // mono.
    const int channels =
        (frame->flags & kFrameFlagFormat) != 0 && frame->format.channels > 0 ? frame->format.channels : 1;
    if (frame->plane[0] == nullptr || bytes <= 0 || channels > 2) return 0;
    // The rate is worked out for the dump alone, with the capture rate standing in when the frame
    // names none.
    if (handoff_.Dumping()) {
        const int rate = (frame->flags & kFrameFlagFormat) != 0 && frame->format.sampleRate > 0
                             ? frame->format.sampleRate
                             : rate_;
        handoff_.DumpFarEnd(reinterpret_cast<const int16_t*>(frame->plane[0]), bytes, rate, channels);
    }
    // Unknown (-2) unless the render-level query answers.
    const float level = renderLevelDelegate.IsBound() ? renderLevelDelegate.Invoke(-2.0f) : -2.0f;
    speechEnhance_.FarEnd(reinterpret_cast<const int16_t*>(frame->plane[0]), PcmFrames(bytes, channels),
                          channels, level);
    return 0;
}

}  // namespace VAV
