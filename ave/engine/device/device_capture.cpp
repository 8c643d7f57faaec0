// Device capture path: exact 10 ms frames from the OHAudio device are converted (above
// 32000 Hz, to the wanted channel count, or from a rate the speech processing cannot run at),
// stamped by the capture clock, equalised in
// RECORD mode and handed to output port 0 on the platform's capture thread, after the
// render reference queued since the last frame has gone out on port 1.
#include <cstring>

#include "ave/engine/device/capture_clock.h"
#include "ave/engine/device/device_impl.h"
#include "ave/engine/device/oh_audio_dev.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/config_store.h"
#include "ave/framework/wait_semaphore.h"

namespace VAV {

namespace {
// Room for 10 ms at 32000 Hz, the highest rate converted to, in 16-bit stereo: 320 * 2 * 2 bytes.
constexpr int kMaxConvertedBytes = 1280;
constexpr int kMaxReferenceBytes = 1920;

// The speech processing runs at 8000, 16000 and 32000 Hz. Captures above 32000 Hz, or with
// other channels than wanted, are converted to 32000 Hz; other rates (11025, 22050, 24000 Hz)
// to 16000 Hz, so that gain control and noise suppression always run. 0: no conversion.
int ConvertedRate(int rate, int channels, int wantedChannels)
{
    // The channel check comes before the list of native rates: 16000 Hz stereo with mono wanted
    // must give 32000, not 0, or its channels would stay unconverted.
    if (rate > 32000 || channels != wantedChannels) return 32000;
    if (rate == 8000 || rate == 16000 || rate == 32000) return 0;
    return 16000;
}
}  // namespace

// Describes the audio as it leaves, after conversion, so captureRate_ must already hold the
// converted rate when this runs.
void CDeviceImpl::SendCaptureFormat()
{
    AudioFormatRecord format;
    format.Init();
    format.SetAudio(kCodecPcmS16, captureRate_, captureChannels_, captureRate_ / 100, nullptr, 0, 1);
    outputs_[kDevicePortCapture].format(&format);
}

// Stamps, converts if needed and sends one platform frame. The captureTrace_ slots count how far
// callbacks get: 0 on entry, 1 after the state change, 2 on entering SendCaptureFrame, 3 before
// the capture sink and 4 after it, so a slot lagging behind the one before it shows where a frame
// is held up.
int CDeviceImpl::OnCapFrame(const uint8_t* data, int bytes)
{
    ++captureTrace_[0];
    lastCaptureFrameMs_.store(NowMs());
    // Only the first frame after a start finds another state here, so the trace callback fires
    // once per start.
    if (captureState_.nativeStatus != DirectionState::kNativeRunning) {
        captureState_.SetNativeState(DirectionState::kNativeRunning);
        publishTraceCallback_(0, 0, 0);
    }
    ++captureTrace_[1];
    // Stamped once per callback, before conversion, so the clock advances 10 ms even when the
    // reframer completes no frame.
    const int64_t pts = captureClock_ != nullptr ? captureClock_->Stamp(CCaptureClock::kFrame10ms) : 0;

    int rate = captureRate_;
    int channels = captureChannels_;
    if (captureUse_ != nullptr) {
        rate = captureUse_->CaptureRate();
        channels = captureUse_->CaptureChannels();
    }
    const int target = ConvertedRate(rate, channels, captureChannels_);
    // A target of 0 implies that the channels already match, so only the rate can change here.
    if (target == 0) {
        captureRate_ = rate;
        captureChannels_ = channels;
        return SendCaptureFrame(data, bytes, pts);
    }
    int outBytes = kMaxConvertedBytes;
    if (PcmResampler::Process(&captureResampler_, reinterpret_cast<const int16_t*>(data), bytes, rate,
                              channels, convertBuffer_, &outBytes, target, captureChannels_) != 0) {
        outBytes = 0;  // the frame is still sent, empty
    }
    // Set before anything is sent: the format record and the reference conversion both read
    // captureRate_.
    captureRate_ = target;
    // Rates divisible by 100 have whole 10 ms frames: 44100 Hz gives 441 samples and goes straight
    // out, while 22050 Hz would need 220.5 and takes the reframer.
    if (rate % 100 == 0) {
        return SendCaptureFrame(reinterpret_cast<const uint8_t*>(convertBuffer_), outBytes, pts);
    }
    // The platform's frames are not whole 10 ms: converted, they vary by a sample.
    const int frameSamples = target / 100 * captureChannels_;
    // StartNativeDevCap sets reframerSamples_ to 0, so the first frame of a new start always
    // resets the reframer and drops samples left from the last run.
    if (reframerSamples_ != frameSamples) {
        reframer_.Reset(frameSamples);
        reframerSamples_ = frameSamples;
    }
    reframer_.Push(convertBuffer_, outBytes / 2);
    // Push has copied the samples out of convertBuffer_, so it can be reused for the finished
    // frames, and the equaliser may work on them in place.
    while (reframer_.Pop(convertBuffer_)) {
        SendCaptureFrame(reinterpret_cast<const uint8_t*>(convertBuffer_), frameSamples * 2, pts);
    }
    return 0;
}

// Sends one frame in a fixed order: queued reference first, then the format record if one is due,
// then the PCM. The record only borrows the PCM, and its pointer is cleared as soon as the sink
// returns.
int CDeviceImpl::SendCaptureFrame(const uint8_t* pcm, int length, int64_t pts)
{
    ++captureTrace_[2];

    // The frame record: built in place, pointing at the PCM (no copy, no allocation).
    CDataBufferImpl& frame = captureFrame_;
    frame.pts = pts;
    frame.flags = kFrameFlagsCapturePcm;
    frame.voiceMark = kVoiceMarkVoice;
    frame.plane[0] = const_cast<uint8_t*>(pcm);
    frame.planeLength[0] = length;
    frame.externalMemory = 1;

    DrainReference();
    if (captureFormatPending_) {
        SendCaptureFormat();
        captureFormatPending_ = false;
        // The equaliser is made for 32000 Hz mono. Once switched off here it stays off until
        // StartCap decides again.
        if (captureRate_ != 32000 || captureChannels_ != 1) {
            presetEqOff_ = true;
        }
    }
    if (!presetEqOff_ && route_ != kRouteUsbAudio) {
        // The platform's buffer is not ours to change: equalise a private copy.
        if (pcm != reinterpret_cast<const uint8_t*>(convertBuffer_)) {
            // A frame longer than the buffer is cut to 1280 bytes, and the length sent shrinks
            // with it.
            const int n = length < kMaxConvertedBytes ? length : kMaxConvertedBytes;
            std::memcpy(convertBuffer_, pcm, static_cast<size_t>(n));
            length = n;
            frame.plane[0] = reinterpret_cast<uint8_t*>(convertBuffer_);
            frame.planeLength[0] = length;
        }
        presetEq_.Process(convertBuffer_, length / 2);
    }
    ++captureTrace_[3];
    if (captureFrameCount_ % 1000 == 0) {
        AveLogLevel(kAveLogDebug, "[DEBUG] device -- audio cap cnt:%d, framesize:%d",
                    static_cast<int>(captureFrameCount_), length);
    }
    ++captureFrameCount_;
    outputs_[kDevicePortCapture].data(&frame, 0);
    frame.plane[0] = nullptr;
    frame.planeLength[0] = 0;
    ++captureTrace_[4];
    ++captureStatCount_;
    return 0;
}

// Empties the reference queue. Blocks already mono at the capture rate go out as they are; others
// are converted to that form first, so the port gets one layout throughout.
void CDeviceImpl::DrainReference()
{
    while (CDataBufferImpl* ref = referenceQueue_.Dequeue()) {
        if (ref->format.sampleRate == captureRate_ && ref->format.channels == 1) {
            outputs_[kDevicePortRenderReference].data(ref, 0);
        } else {
            int outBytes = kMaxReferenceBytes;
            if (PcmResampler::Process(&referenceResampler_, reinterpret_cast<const int16_t*>(ref->plane[0]),
                                      ref->planeLength[0], ref->format.sampleRate, ref->format.channels,
                                      referenceBuffer_, &outBytes, captureRate_, 1) != 0) {
                // A block that fails to convert still goes out, with length 0.
                outBytes = 0;
            }
            referenceFrame_.plane[0] = reinterpret_cast<uint8_t*>(referenceBuffer_);
            referenceFrame_.planeLength[0] = outBytes;
            referenceFrame_.externalMemory = 1;
            outputs_[kDevicePortRenderReference].data(&referenceFrame_, 0);
            referenceFrame_.plane[0] = nullptr;
            referenceFrame_.planeLength[0] = 0;
        }
        // Recycled only after the sink has returned, because the port may have been given this
        // very buffer.
        referenceQueue_.Recycle(ref);
    }
}

// Prepares everything the capture thread reads, then initialises and starts the stream. Returns 0,
// or the failing step's error, or -1 without a capture stream.
int CDeviceImpl::StartNativeDevCap()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartNativeDevCap");
    captureStartTimeMs_ = NowMs();
    // Counts the start as a frame, so that the time without capture before it does not look like a
    // stall.
    lastCaptureFrameMs_.store(captureStartTimeMs_);
    stallReported_ = false;
    {
        std::lock_guard<std::mutex> lock(monitorMutex_);
        captureStatLast_ = captureStatCount_;
        captureStatTime_ = captureStartTimeMs_;
    }
    if (captureState_.nativeStatus != DirectionState::kNativeStarting) {
        captureState_.SetNativeState(DirectionState::kNativeStarting);
    }
    // Set before StartCapture, since the first callback may arrive before that call returns.
    captureFormatPending_ = true;
    int result = -1;
    if (captureUse_ == nullptr) {
        AveLogLevel(kAveLogError, "[ERROR] device -- StartNativeDevCap native_cap_dev_ is NULL");
    } else {
        AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartNativeDevCap InitRecorder[%p] ",
                    static_cast<void*>(captureUse_));
        // Filter, resampler and reframer history from the last run must not leak into the new one.
        presetEq_.Reset();
        PcmResampler::Reset(&captureResampler_);
        PcmResampler::Reset(&referenceResampler_);
        reframerSamples_ = 0;
        result = captureUse_->InitCapture(captureChannels_, captureRate_);
        if (result != 0) {
            AveLog("[ERROR] device -- init cap: error [%d]", result);
        } else {
            // Drops reference blocks queued while capture was off; the first captured frame would
            // otherwise send them all.
            referenceQueue_.RecycleAll();
            result = captureUse_->StartCapture();
            if (result != 0) {
                AveLog("[ERROR] device -- start cap: error [%d]", result);
            } else {
                AveLog("[INFO] device -- start cap: done");
                // The next failure counts as a first failure again in ReportCaptureError.
                captureErrorCount_ = 0;
            }
        }
    }
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartNativeDevCap finish[%d] ", result);
    return result;
}

int CDeviceImpl::StartCap()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- start cap");
    presetEqOff_ = workMode_ != kWorkModeRecord ||
                   ConfigStore::Instance().GetBool("bypass_audio_capture_preset_eq", false);
    // Zeroed before StartNativeDevCap, which copies it as the base of the frame rate count.
    captureStatCount_ = 0;
    const int result = StartNativeDevCap();
    if (result == 0) {
        micPermission_ = true;
        AveLog("[DEBUG] device -- start cap finish[%d]", result);
        return 0;
    }
    AveLogLevel(kAveLogError, "[ERROR] device -- StartCap StartNativeDevCap failed");
    StopCaptureSide();
    AveLog("[INFO] device -- uninit cap");
    ReleaseUse(&captureUse_);
    AveLogLevel(kAveLogError, "[ERROR] device -- start cap failed[%d]", result);
    captureState_.SetNativeState(DirectionState::kNativeError);
    // Permission is looked up only after a failed start. A lookup that itself fails counts as
    // refused, so it is reported as code -3.
    if (helper_.initialised) {
        bool granted = false;
        const int err = InternalCallMethodBool(&helper_.helper, "CheckPermission", "()Z", &granted);
        if (err != 0) {
            AveLog("[ERROR] device -- failed to call %s function, err:%d", "CheckPermission", err);
            micPermission_ = false;
        } else {
            micPermission_ = granted;
        }
    }
    // Without a helper nobody can tell whether permission is missing: the failure is reported
    // as a capture failure with the permission as last known, not as a refused permission.
    ReportCaptureError();
    AveLog("[DEBUG] device -- start cap finish[%d]", result);
    return result;
}

// With permission, the first failure sends 0 and later ones -1 until a start succeeds. A missing
// permission sends -3 and leaves the count alone.
void CDeviceImpl::ReportCaptureError()
{
    if (!errorCallback_.IsBound()) {
        return;
    }
    if (micPermission_) {
        if (captureErrorCount_ < 1) {
            ++captureErrorCount_;
            errorCallback_(kDeviceErrorMicrophone, kMicErrorFirstFailure, 0);
        } else {
            errorCallback_(kDeviceErrorMicrophone, kMicErrorRepeatedFailure, 0);
        }
    } else {
        errorCallback_(kDeviceErrorMicrophone, kMicErrorNoPermission, 0);
    }
}

int CDeviceImpl::StartDummyCap()
{
    AveLog("[Info] device -- start dummy cap.");
    // Set before the post, because the loop ends at once when it finds the flag false.
    dummyCapRunning_.store(true);
    if (capThread_.IsRunning()) {
        capThread_.Post(Delegate<>::Bind(this, &CDeviceImpl::DummyCapLoop));
    }
    return 0;
}

int CDeviceImpl::StopDummyCap()
{
    if (!dummyCapRunning_.load()) {
        return 0;
    }
    AveLog("[Info] device -- stop dummy cap.");
    // The flag drops before the semaphore is posted, so a loop woken early sees it and ends
    // instead of sending another frame.
    dummyCapRunning_.store(false);
    sem_post(&dummyCapWake_);
    RunOnRing(&capThread_, this, &CDeviceImpl::NoOp);
    return 0;
}

// Sends silent 10 ms frames in place of captured ones until the flag drops. It fills the same
// captureFrame_ as the real path without a lock, so the two must not run together.
int CDeviceImpl::DummyCapLoop()
{
    captureFormatPending_ = true;
    AveLog("[Info] device -- DummyCapLoop.");
    int64_t deadline = MonotonicMs() + 10;
    while (dummyCapRunning_.load()) {
        const int64_t pts = captureClock_ != nullptr ? captureClock_->Stamp(CCaptureClock::kFrame10ms) : 0;
        if (captureFormatPending_) {
            SendCaptureFormat();
            captureFormatPending_ = false;
        }
        ++captureTrace_[0];
        // At 16000 Hz mono this is 16000 * 10 / 1000 * 2 = 320 bytes; the silence buffer's size is
        // the upper limit.
        int bytes = captureRate_ * captureChannels_ * 10 / 1000 * 2;
        if (bytes > static_cast<int>(sizeof(silence_))) {
            bytes = static_cast<int>(sizeof(silence_));
        }
        CDataBufferImpl& frame = captureFrame_;
        frame.pts = pts;
        frame.flags = kFrameFlagsCapturePcm;
        frame.voiceMark = kVoiceMarkVoice;
        frame.plane[0] = silence_;
        frame.planeLength[0] = bytes;
        frame.externalMemory = 1;
        outputs_[kDevicePortCapture].data(&frame, 0);
        frame.plane[0] = nullptr;
        frame.planeLength[0] = 0;
        ++captureStatCount_;
        // The deadline moves by exactly 10 ms a pass, so delays do not add up. With a deadline of
        // 1010, a pass done at 1002 waits 8 ms; one done at 1008 goes on at once, and the next
        // deadline is still 1020.
        const int64_t remaining = deadline - MonotonicMs();
        if (remaining > 3) {
            WaitSemaphoreMs(&dummyCapWake_, static_cast<int>(remaining));
        }
        deadline += 10;
    }
    return 0;
}

}  // namespace VAV
