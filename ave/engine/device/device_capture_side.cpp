// The device's capture side.
#include "ave/engine/device/device_capture_side.h"

#include <algorithm>
#include <cstring>

#include "ave/engine/device/capture_clock.h"
#include "ave/engine/device/device_format.h"
#include "ave/engine/device/device_helper.h"
#include "ave/engine/device/device_routes.h"
#include "ave/engine/device/device_status.h"
#include "ave/engine/device/native_device_uses.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/config_store.h"
#include "ave/framework/wait_semaphore.h"

namespace VAV {

namespace {
// Turns the platform's microphone blocks into frames on the capture port. OnFrame reads the
// granted format, narrows or resamples where needed and passes the result to SendFrame, which
// first drains the queued reference blocks. InitNative has to claim the device before Start can
// open the stream; a failed Start stops, releases and reports through the error callback.
// StartDummy and StopDummy are bound into the direction state and run a loop of silence on the
// side's own thread. That loop fills the same frame record as real capture, so the two must not
// overlap.
constexpr int kMaxConvertedBytes = 1280;
constexpr int kMaxReferenceBytes = 1920;

// The speech processing runs at 8000, 16000 and 32000 Hz. Captures above 32000 Hz, or with
// other channels than wanted, are converted to 32000 Hz; other rates (11025, 22050, 24000 Hz)
// to 16000 Hz, so that gain control and noise suppression always run. 0: no conversion.
int ConvertedRate(int rate, int channels, int wantedChannels)
{
    // The channel test comes first, so a 16000 Hz stereo capture with mono wanted goes to 32000 Hz
    // although its rate alone would need no conversion.
    if (rate > 32000 || channels != wantedChannels) return 32000;
    if (rate == 8000 || rate == 16000 || rate == 32000) return 0;
    return 16000;
}
}  // namespace

DeviceCaptureSide::DeviceCaptureSide(const DeviceSettings& settings, const DeviceStatus& status,
                                     const DeviceRoutes& routes, DeviceHelper& helper,
                                     NativeDeviceUses& native)
    : settings_(settings), status_(status), routes_(routes), helper_(helper), native_(native)
{
    // Starts at zero, so the dummy loop's waits run to their timeout until StopDummy posts.
    sem_init(&dummyWake_, 0, 0);
    referenceQueue_.Configure(640, 1, -1, -1, true);
    state_.startDummy = Delegate<>::Bind(this, &DeviceCaptureSide::StartDummy);
    state_.stopDummy = Delegate<>::Bind(this, &DeviceCaptureSide::StopDummy);
}

DeviceCaptureSide::~DeviceCaptureSide()
{
    // The thread goes first because DummyLoop runs on it and uses the frame record and the
    // semaphore torn down below.
    thread_.Destroy();
    frame_.FreeMemory();
    referenceFrame_.FreeMemory();
    referenceQueue_.Destroy();
    sem_destroy(&dummyWake_);
}

void DeviceCaptureSide::Init(const std::string& profile)
{
    // The index is one-based into the helper's four candidate rates: "low" considers the last two,
    // "high" all four. Another profile name leaves the index as it was, 1 after construction.
    if (profile == "low") {
        rateStartIndex_ = 3;
    } else if (profile == "medium") {
        rateStartIndex_ = 2;
    } else if (profile == "high") {
        rateStartIndex_ = 1;
    }
    referenceQueue_.Configure(640, 1, -1, -1, true);
    thread_.Start("cap_thread");
}

int DeviceCaptureSide::InitNative(int audioSource, int deviceType)
{
    const int preferred = helper_.PreferredRate(true, rateStartIndex_);
    // Zero means that no preferred rate was found; rate_ then keeps its last value, 16000 at
    // first.
    if (preferred > 0) {
        rate_ = preferred;
    }
    AveLog("[INFO] device -- preferred cap sample rate:%d", rate_.load());
    COHAudioDev* device = native_.Get(deviceType);
    if (device == nullptr) {
        AveLogLevel(kAveLogError, "[ERROR] device -- InitNativeDevCap failed");
        return -1;
    }
    // The capture use is claimed once a device is in hand; Release gives it back.
    native_.TakeCapture();
    AveLogLevel(kAveLogInfo, "[INFO] device -- InitNativeDevCap succ");
    device->SetCaptureSource(audioSource);
    return 0;
}

void DeviceCaptureSide::Release()
{
    AveLog("[INFO] device -- uninit cap");
    native_.ReleaseCapture();
}

// ---- Frames (the platform's capture thread) ---------------------------------------------------

void DeviceCaptureSide::SendFormat()
{
    AudioFormatRecord format;
    format.Init();
    // rate_ / 100 is one 10 ms frame in samples per channel, 160 at 16000 Hz. rate_ and channels_
    // must already describe the outgoing PCM, not the microphone's own format.
    format.SetAudio(kCodecPcmS16, rate_, channels_, rate_ / 100, nullptr, 0, 1);
    settings_.outputs[kDevicePortCapture].format(&format);
}

// Takes one block of interleaved 16-bit PCM and sends it unchanged, converted, or converted and
// cut again into equal frames. On the last path one block may yield no frame or several.
int DeviceCaptureSide::OnFrame(const uint8_t* data, int bytes)
{
    ++trace_[0];
    const int64_t now = status_.NowMs();
    // The first block after a start moves the state to running, so running means that audio has
    // arrived, not just that StartCapture succeeded.
    if (state_.nativeStatus != DirectionState::kNativeRunning) {
        state_.SetNativeState(DirectionState::kNativeRunning);
        settings_.publishTraceCallback(0, 0, 0);
    }
    ++trace_[1];
    CCaptureClock* clock = settings_.captureClock;
    const int64_t pts = clock != nullptr ? clock->Stamp(CCaptureClock::kFrame10ms) : 0;

    int rate = rate_;
    int channels = channels_;
    // The device may grant another format than InitCapture asked for, so the block is read by the
    // device's own figures. Without a capture use the last known ones stand in.
    if (COHAudioDev* use = native_.Capture()) {
        rate = use->CaptureRate();
        channels = use->CaptureChannels();
    }
    if (channels > 2) {
        // A wider microphone: its first two channels, as from a stereo one.
        const int frames = std::min(bytes / 2 / channels, kMaxWideFrames);
        // For example, 3840 bytes of four channels are 480 frames and shrink to 1920 bytes of
        // stereo. The frame count is capped at what wideBuffer_ holds; samples beyond that are
        // dropped.
        FirstTwoChannels(reinterpret_cast<const int16_t*>(data), frames, channels, wideBuffer_);
        data = reinterpret_cast<const uint8_t*>(wideBuffer_);
        bytes = frames * 2 * 2;
        channels = 2;
    }
    const int target = ConvertedRate(rate, channels, channels_);
    if (target == 0) {
        lastFrameMs_.store(now);
        // The channels already match on this path, so only the rate can change. It is stored
        // before SendFrame because the format record and the reference conversion read it there.
        rate_ = rate;
        channels_ = channels;
        return SendFrame(data, bytes, pts);
    }
    // Goes in as the room in convertBuffer_ and comes back as the bytes produced: 10 ms at 32000
    // Hz are 640 bytes in mono and 1280 in stereo, which just fits.
    int outBytes = kMaxConvertedBytes;
    if (PcmResampler::Process(&resampler_, reinterpret_cast<const int16_t*>(data), bytes, rate, channels,
                              convertBuffer_, &outBytes, target, channels_) != 0) {
        outBytes = 0;  // the frame is still sent, empty
    }
    if (outBytes > 0) {
        // Only audio counts as delivered: frames that convert to nothing trip the stall check.
        lastFrameMs_.store(now);
    }
    rate_ = target;
    // At 44100 Hz 10 ms are 441 samples, a whole number, and the result goes out directly. At
    // 22050 Hz they would be 220.5, so the result takes the reframer below.
    if (rate % 100 == 0) {
        return SendFrame(reinterpret_cast<const uint8_t*>(convertBuffer_), outBytes, pts);
    }
    // The platform's frames are not whole 10 ms: converted, they vary by a sample.
    const int frameSamples = target / 100 * channels_;
    // The size counts samples of all channels, 160 for 16000 Hz mono. A new size, or the zero left
    // by StartNative, resets the reframer so that no remainder of an earlier stream is mixed in.
    if (reframerSamples_ != frameSamples) {
        reframer_.Reset(frameSamples);
        reframerSamples_ = frameSamples;
    }
    reframer_.Push(convertBuffer_, outBytes / 2);
    // Each Pop overwrites convertBuffer_, whose samples have already been pushed. All frames cut
    // from one block carry the same pts.
    while (reframer_.Pop(convertBuffer_)) {
        SendFrame(reinterpret_cast<const uint8_t*>(convertBuffer_), frameSamples * 2, pts);
    }
    return 0;
}

// Sends one frame by pointer: reference blocks first, then a pending format record, then the PCM.
// The sink must be done with the data when its call returns, since the memory is reused
// afterwards.
int DeviceCaptureSide::SendFrame(const uint8_t* pcm, int length, int64_t pts)
{
    ++trace_[2];

    // The frame record: built in place, pointing at the PCM (no copy, no allocation).
    CDataBufferImpl& frame = frame_;
    frame.pts = pts;
    frame.flags = kFrameFlagsCapturePcm;
    frame.voiceMark = kVoiceMarkVoice;
    frame.plane[0] = const_cast<uint8_t*>(pcm);
    frame.planeLength[0] = length;
    frame.externalMemory = 1;

    DrainReference();
    if (formatPending_) {
        SendFormat();
        formatPending_ = false;
        // The equaliser stays on only for 32000 Hz mono. This is tested once, together with the
        // format, and a switch-off holds until the next Start decides anew.
        if (rate_ != 32000 || channels_ != 1) {
            presetEqOff_ = true;
        }
    }
    if (!presetEqOff_ && routes_.Current() != kRouteUsbAudio) {
        // The platform's buffer is not ours to change: equalise a private copy.
        if (pcm != reinterpret_cast<const uint8_t*>(convertBuffer_)) {
            // At 32000 Hz mono 10 ms are 640 bytes and fit. A longer block is cut to the buffer's
            // 1280 bytes, and the record gets the shorter length.
            const int n = length < kMaxConvertedBytes ? length : kMaxConvertedBytes;
            std::memcpy(convertBuffer_, pcm, static_cast<size_t>(n));
            length = n;
            frame.plane[0] = reinterpret_cast<uint8_t*>(convertBuffer_);
            frame.planeLength[0] = length;
        }
        // Converted frames already lie in convertBuffer_ and are equalised in place. The count is
        // in samples, hence half the byte length.
        presetEq_.Process(convertBuffer_, length / 2);
    }
    ++trace_[3];
    if (frameCount_ % 1000 == 0) {
        AveLogLevel(kAveLogDebug, "[DEBUG] device -- audio cap cnt:%d, framesize:%d",
                    static_cast<int>(frameCount_), length);
    }
    ++frameCount_;
    settings_.outputs[kDevicePortCapture].data(&frame, 0);
    // The PCM belongs to the platform or to a buffer used again for the next frame, so the record
    // drops the pointer and the destructor's FreeMemory does not meet it.
    frame.plane[0] = nullptr;
    frame.planeLength[0] = 0;
    ++trace_[4];
    ++statCount_;
    return 0;
}

void DeviceCaptureSide::DrainReference()
{
    const SinkRecord& out = settings_.outputs[kDevicePortRenderReference];
    while (CDataBufferImpl* ref = referenceQueue_.Dequeue()) {
        // Mono blocks at the capture rate go out as they are; others become mono at rate_. 1920
        // bytes of 48000 Hz stereo turn into 320 bytes at 16000 Hz. A failed conversion still
        // sends an empty record, so one goes out per queued block.
        if (ref->format.sampleRate == rate_ && ref->format.channels == 1) {
            out.data(ref, 0);
        } else {
            int outBytes = kMaxReferenceBytes;
            if (PcmResampler::Process(&referenceResampler_, reinterpret_cast<const int16_t*>(ref->plane[0]),
                                      ref->planeLength[0], ref->format.sampleRate, ref->format.channels,
                                      referenceBuffer_, &outBytes, rate_, 1) != 0) {
                outBytes = 0;
            }
            referenceFrame_.plane[0] = reinterpret_cast<uint8_t*>(referenceBuffer_);
            referenceFrame_.planeLength[0] = outBytes;
            referenceFrame_.externalMemory = 1;
            out.data(&referenceFrame_, 0);
            referenceFrame_.plane[0] = nullptr;
            referenceFrame_.planeLength[0] = 0;
        }
        // Recycled after the sink call, because until then the sink may be reading the block's
        // memory.
        referenceQueue_.Recycle(ref);
    }
}

// ---- Start and stop (proxy thread) --------------------------------------------------------------

int DeviceCaptureSide::StartNative()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartNativeDevCap");
    // A thread that could not be made at init is tried again; without it the start fails.
    if (!thread_.IsRunning() && thread_.Start("cap_thread") != 0) {
        AveLog("[ERROR] device -- cap thread cannot be started");
        return -1;
    }
    startTimeMs_ = status_.NowMs();
    // Both times begin equal, so a stall is measured from this start and not from the last frame
    // of an earlier stream.
    lastFrameMs_.store(startTimeMs_);
    onNativeStart();
    // This state and formatPending_ are set before StartCapture: the first block may arrive on the
    // platform's thread before that call returns, and a later write would undo what OnFrame did.
    if (state_.nativeStatus != DirectionState::kNativeStarting) {
        state_.SetNativeState(DirectionState::kNativeStarting);
    }
    formatPending_ = true;
    int result = -1;
    COHAudioDev* use = native_.Capture();
    if (use == nullptr) {
        AveLogLevel(kAveLogError, "[ERROR] device -- StartNativeDevCap native_cap_dev_ is NULL");
    } else {
        AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartNativeDevCap InitRecorder[%p] ",
                    static_cast<void*>(use));
        // Filter and resampler histories are cleared while no new block can arrive, so the stream
        // does not open with the tail of the previous one.
        presetEq_.Reset();
        PcmResampler::Reset(&resampler_);
        PcmResampler::Reset(&referenceResampler_);
        reframerSamples_ = 0;
        result = use->InitCapture(channels_, rate_);
        if (result != 0) {
            AveLog("[ERROR] device -- init cap: error [%d]", result);
        } else if (!UsableDeviceFormat(use->CaptureRate(), use->CaptureChannels())) {
            // Nothing could be recorded from it: the start fails instead of waiting for audio.
            AveLog("[ERROR] device -- cap format not usable. sr:%d, ch:%d", use->CaptureRate(),
                   use->CaptureChannels());
            result = -1;
        } else {
            // Reference blocks queued before this start would otherwise go out ahead of the first
            // new frame.
            referenceQueue_.RecycleAll();
            result = use->StartCapture();
            if (result != 0) {
                AveLog("[ERROR] device -- start cap: error [%d]", result);
            } else {
                AveLog("[INFO] device -- start cap: done");
                // After a successful start the next failure counts as a first one again in
                // ReportError.
                errorCount_ = 0;
            }
        }
    }
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- StartNativeDevCap finish[%d] ", result);
    return result;
}

int DeviceCaptureSide::Start()
{
    AveLogLevel(kAveLogDebug, "[DEBUG] device -- start cap");
    presetEqOff_ = status_.workMode != kWorkModeRecord ||
                   ConfigStore::Instance().GetBool("bypass_audio_capture_preset_eq", false);
    statCount_ = 0;
    const int result = StartNative();
    if (result == 0) {
        micPermission_ = true;
        AveLog("[DEBUG] device -- start cap finish[%d]", result);
        return 0;
    }
    AveLogLevel(kAveLogError, "[ERROR] device -- StartCap StartNativeDevCap failed");
    // Stop needs the capture use to close the stream, so it comes before Release. The error state
    // is set after both, since Stop leaves the state at stopped.
    Stop();
    Release();
    AveLogLevel(kAveLogError, "[ERROR] device -- start cap failed[%d]", result);
    state_.SetNativeState(DirectionState::kNativeError);
    if (helper_.Initialised()) {
        bool granted = false;
        const int err = helper_.CheckPermission(&granted);
        // A check that cannot be made counts as a refusal, so ReportError then sends the
        // no-permission code.
        if (err != 0) {
            AveLog("[ERROR] device -- failed to call %s function, err:%d", "CheckPermission", err);
            micPermission_ = false;
        } else {
            micPermission_ = granted;
        }
    }
    // Without a helper nobody can tell whether permission is missing: the failure is reported
    // as a capture failure with the permission as last known, not as a refused permission.
    ReportError();
    AveLog("[DEBUG] device -- start cap finish[%d]", result);
    return result;
}

// With uninitNative false the native stream is left alone and only the dummy loop, the clock and
// the state are dealt with.
void DeviceCaptureSide::Stop(bool uninitNative)
{
    COHAudioDev* use = native_.Capture();
    if (uninitNative && native_.Device() != nullptr && use != nullptr) {
        use->StopCapture();
        use->UninitCapture();
    }
    if (state_.nativeStatus != DirectionState::kNativeStopped) {
        state_.StopRunningDummy();
        // The empty task queues behind DummyLoop, so once it has run the loop has ended. The clock
        // is reset after that because the loop stamps its frames from it.
        RunOnRing(&thread_, this, &DeviceCaptureSide::NoOp);
        if (settings_.captureClock != nullptr) {
            settings_.captureClock->Reset();
        }
    }
    state_.SetNativeState(DirectionState::kNativeStopped);
}

void DeviceCaptureSide::ReportError()
{
    const DeviceErrorDelegate& report = settings_.errorCallback;
    if (!report.IsBound()) {
        return;
    }
    // A missing permission takes precedence over the count. Otherwise the first failure since the
    // last good start has its own code and later ones share another; CountError also uses up that
    // first one.
    if (micPermission_) {
        if (errorCount_ < 1) {
            ++errorCount_;
            report(kDeviceErrorMicrophone, kMicErrorFirstFailure, 0);
        } else {
            report(kDeviceErrorMicrophone, kMicErrorRepeatedFailure, 0);
        }
    } else {
        report(kDeviceErrorMicrophone, kMicErrorNoPermission, 0);
    }
}

// ---- The dummy capture ("cap_thread") -----------------------------------------------------------

int DeviceCaptureSide::StartDummy()
{
    AveLog("[Info] device -- start dummy cap.");
    // Set before the loop is posted; otherwise the loop could find the flag false and end at once.
    dummyRunning_.store(true);
    if (thread_.IsRunning()) {
        thread_.Post(Delegate<>::Bind(this, &DeviceCaptureSide::DummyLoop));
    }
    return 0;
}

int DeviceCaptureSide::StopDummy()
{
    if (!dummyRunning_.load()) {
        return 0;
    }
    AveLog("[Info] device -- stop dummy cap.");
    // The flag falls before the post, so a loop woken from its wait sees it and leaves. In the
    // other order it could wake, still read true and send on.
    dummyRunning_.store(false);
    sem_post(&dummyWake_);
    RunOnRing(&thread_, this, &DeviceCaptureSide::NoOp);
    return 0;
}

int DeviceCaptureSide::DummyLoop()
{
    formatPending_ = true;
    AveLog("[Info] device -- DummyCapLoop.");
    // Deadlines advance in fixed 10 ms steps instead of counting from each wake-up, so the time
    // spent in sinks does not add up as drift.
    int64_t deadline = MonotonicMs() + 10;
    while (dummyRunning_.load()) {
        CCaptureClock* clock = settings_.captureClock;
        const int64_t pts = clock != nullptr ? clock->Stamp(CCaptureClock::kFrame10ms) : 0;
        if (formatPending_) {
            SendFormat();
            formatPending_ = false;
        }
        ++trace_[0];
        // 16000 Hz mono gives 320 bytes and 48000 Hz stereo 1920, the full size of silence_;
        // larger formats are cut to that size.
        int bytes = rate_ * channels_ * 10 / 1000 * 2;
        if (bytes > static_cast<int>(sizeof(silence_))) {
            bytes = static_cast<int>(sizeof(silence_));
        }
        CDataBufferImpl& frame = frame_;
        frame.pts = pts;
        frame.flags = kFrameFlagsCapturePcm;
        frame.voiceMark = kVoiceMarkVoice;
        frame.plane[0] = silence_;
        frame.planeLength[0] = bytes;
        frame.externalMemory = 1;
        settings_.outputs[kDevicePortCapture].data(&frame, 0);
        frame.plane[0] = nullptr;
        frame.planeLength[0] = 0;
        ++statCount_;
        const int64_t remaining = deadline - MonotonicMs();
        // If sending took 4 ms, about 6 remain and are waited out. With 3 ms or less, or when
        // already late, the next frame follows at once, which lets the loop catch up.
        if (remaining > 3) {
            WaitSemaphoreMs(&dummyWake_, static_cast<int>(remaining));
        }
        deadline += 10;
    }
    return 0;
}

}  // namespace VAV
