// In-ear monitor loopback: frame queue, latency control by dropping or by the time scaler, pop
// with conversion, volume and saturating mix.
#include "ave/engine/device/audio_loopback.h"

#include <new>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "ave/dsp/effects/time_scaler.h"
#include "ave/engine/gain/fixed_agc.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "ave/framework/pcm/pcm_helpers.h"

namespace VAV {

namespace {

// Byte capacity of the conversion output in Pop: 1920 values, which is 20 ms of 48 kHz stereo or
// 40 ms of mono.
constexpr int kScratchBytes = 3840;
constexpr int kGainScratchSamples = 3840;  // 40 ms at 48 kHz mono, 20 ms stereo
// Size of each of the two time scaler buffers. 10 ms of 48 kHz stereo takes 1920 bytes, so four
// such frames fit with some room over.
constexpr int kApaBufferBytes = 8192;

// Clamps a 32-bit sum to the 16-bit range so that a loud mix clips instead of wrapping round:
// 30000 + 10000 gives 32767, not a negative sample.
inline int16_t Saturate(int32_t v)
{
    return static_cast<int16_t>(std::min<int32_t>(32767, std::max<int32_t>(-32768, v)));
}

// Takes samples per channel and rounds up to a whole microsecond: 441 at 44100 gives 10000, 480 at
// 44100 gives 10885.
int64_t FrameDurationUs(int samples, int rate)
{
    return static_cast<int64_t>(std::ceil(static_cast<double>(samples) * 1000.0 / rate * 1000.0));
}

// Microsecond counters are logged as milliseconds.
double UsToMs(int64_t us)
{
    return static_cast<double>(us) / 1000.0;
}

}  // namespace

// A steady clock, so setting the wall time cannot distort the intervals. Its epoch is arbitrary:
// use the value for differences only. The time fields use 0 to mean "not yet".
int64_t CAudioLoopback::NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The fixed gain has to be initialised, and its applied values recorded, before SetVolume runs:
// SetVolume leaves early without a gain instance and compares the new gain with the applied one.
CAudioLoopback::CAudioLoopback(int maxFrames, int targetMs, int volumePercent, bool resyncOnFormatChange)
    : maxFrames_(maxFrames), targetMs_(targetMs), resyncOnFormatChange_(resyncOnFormatChange)
{
    PcmResampler::Reset(&resampler_);
    // No limit on frames made; an exhausted pool takes over the oldest queued frame.
    pool_.Configure(0, 1, -1, -1, true);
    AgcConfig config = FixedAgc::DefaultConfig();
    FixedAgc::Init(&gain_, 32000, &config);
    appliedCompressionGaindB_ = config.compressionGaindB;
    appliedTargetLevelDbfs_ = config.targetLevelDbfs;

    SetVolume(volumePercent);

    ConfigStore& store = ConfigStore::Instance();
    const int interval = store.GetInt("audio_loopback_latency_check_interval_ms", 0);
    // Zero selects the automatic interval: it starts at 1 s and Pop lengthens it when dropping has
    // led to an underrun. Another value is fixed, but raised to at least 1000 ms, so 500 becomes
    // 1000.
    if (interval == 0) {
        checkIntervalMs_ = 1000;
        autoCheckInterval_ = true;
    } else {
        checkIntervalMs_ = std::max(interval, 1000);
        autoCheckInterval_ = false;
    }
    const int logInterval = store.GetInt("audio_loopback_latency_log_interval_ms", 3000);
    logIntervalMs_ = logInterval < 1001 ? 1000 : logInterval;
    apaEnabled_ = store.GetBool("enable_audio_loopback_apa", false);
    // A value above zero makes the time scaler path measure its surplus against this level; zero
    // or less makes it use the target latency.
    maxLevelMs_ = store.GetInt("max_audio_loopback_level", -1);
    AveLog("[INFO] audio loopback -- enable apa:%d, max_level:%d ms.\n", apaEnabled_ ? 1 : 0, maxLevelMs_);
}

// The lock covers just the return of the queued frames, not the frees that follow, so pushing and
// popping must have ended before destruction.
CAudioLoopback::~CAudioLoopback()
{
    {
        std::lock_guard<std::mutex> lock(headMutex_);
        pool_.RecycleAll();
    }
    pool_.Destroy();
    accum_.FreeMemory();
    TimeScaler_Free(&scaler_);
}

// Clamps to 0-200 percent and splits the work: below 100 the linear factor scale_ does it all
// while Pop mixes; from 100 up the fixed gain amplifies, by up to 12 dB. 150 percent gives 0.5 *
// 12 + 0.5 = 6.5, cut to 6 dB; 200 percent gives 12 dB.
int CAudioLoopback::SetVolume(int percent)
{
    int volume = std::min(200, std::max(0, percent));
    scale_ = VolumeToGain(&volume);
    if (volume < 100) return 0;
    const int gaindB = static_cast<int>((volume * 0.01 - 1.0) * 12.0 + 0.5);
    if (gain_.m_pFixedAgc == nullptr) return 0;
    // The pop side owns the fixed gain: compare with what it last applied, and leave the new
    // value pending for the next pop.
    const int current = appliedCompressionGaindB_;
    if (current != gaindB) {
        // The value is stored before the flag is released, so the pop that takes the flag with
        // acquire order reads this value or a later one.
        pendingCompressionGaindB_ = gaindB;
        pendingGain_.store(true, std::memory_order_release);
        AveLog(
            "[INFO] audio loopback -- set agc config: compressionGaindB [%d], "
            "getConfig.compressionGaindB:%d, "
            "targetLevelDbfs:%d, scale_:%d \n",
            gaindB, current, appliedTargetLevelDbfs_.load(), scale_.load());
    }
    return 0;
}

// Takes the lock and leaves the work to ResetLocked, which PushFrame calls with the lock already
// held; std::mutex cannot be locked twice by one thread.
void CAudioLoopback::Reset()
{
    std::lock_guard<std::mutex> lock(headMutex_);
    ResetLocked();
}

// The caller holds headMutex_. The byte count is cleared together with the queue so that the two
// agree. Zero stands for "no time yet" and -1 for "no extreme yet". The volume, the check interval
// and the time scaler's buffers keep their state.
void CAudioLoopback::ResetLocked()
{
    pool_.RecycleAll();
    queuedBytes_.store(0, std::memory_order_relaxed);
    // A zero windowAcc_ makes the next push start a new window, taking its own queue level as the
    // first minimum.
    windowMin_ = dropBudget_ = windowAcc_ = logAcc_ = 0;
    droppedBytes_ = silenceBytesTotal_ = silenceBytesSinceWarn_ = 0;
    silenceCountSinceWarn_ = 0;
    droppedTime_.store(0, std::memory_order_relaxed);
    lastPopWarnMs_ = dropStartMs_ = statsWindowStartMs_ = lastPushMs_ = lastPopMs_ = 0;
    minPopToPush_ = minPopToPushDur_ = maxPopToPush_ = maxPopToPushDur_ = -1;
    minDur_ = minDurPopToPush_ = maxDur_ = maxDurPopToPush_ = -1;
    minPopInterval_.store(-1, std::memory_order_relaxed);
    maxPopInterval_.store(-1, std::memory_order_relaxed);
}

// Copies the block into a pool frame, so the caller keeps its buffer. Returns -1 when the pool
// gives no frame; the level control and the frame limit are the callers' task.
int CAudioLoopback::Enqueue(const int16_t* pcm, int bytes, int rate, int channels)
{
    CDataBufferImpl* frame = pool_.GetFree();
    if (frame == nullptr) return -1;
    // Counted before the frame is queued: a Pop coming in between would otherwise subtract bytes
    // not yet added and find the count negative.
    queuedBytes_.fetch_add(bytes, std::memory_order_relaxed);
    // A frame whose memory cannot be reserved is queued empty and contributes nothing.
    if (frame->ReserveMemory(bytes) == 0) {
        std::memcpy(frame->plane[0], pcm, static_cast<size_t>(bytes));
        frame->planeLength[0] = bytes;
    } else {
        frame->planeLength[0] = 0;
    }
    // The format is set before the frame enters the queue because Pop reads it from the head to
    // work out how many bytes it needs.
    frame->format.sampleRate = rate;
    frame->format.channels = channels;
    pool_.Enqueue(frame);
    return 0;
}

// Samples are counted per channel. The result is 0 in every case, including bad arguments and
// dropped frames, so a caller cannot tell from it whether the audio was queued. skipControl
// bypasses the time scaler and the latency control, but not the limit on queued frames.
int CAudioLoopback::PushFrame(const int16_t* pcm, int samples, int rate, int channels, bool skipControl)
{
    if (!enabled_.load(std::memory_order_relaxed)) return 0;
    if (pcm == nullptr || samples <= 0 || rate <= 0 || channels < 1 || channels > 2) return 0;
    // Without a time scaler (it could not be made) the frames are queued without control.
    if (apaEnabled_ && !skipControl) {
        // True means the time scaler path has dealt with the frame, even if it dropped it. On
        // false the frame goes on to the plain queue below.
        if (ApaPush(pcm, samples, rate, channels)) return 0;
        skipControl = true;
    }
    const int bytes = samples * channels * 2;

    if (resyncOnFormatChange_) {
        // The lock keeps a concurrent Pop from dropping the head while its format is being
        // compared.
        std::unique_lock<std::mutex> lock(headMutex_);
        CDataBufferImpl* head = pool_.Peek();
        if (head != nullptr && (head->format.sampleRate != rate || head->format.channels != channels)) {
            AveLog("[INFO] audio loopback[%p] -- samplerate %d|%d -> %d|%d, resync\n",
                   static_cast<void*>(this), head->format.sampleRate, head->format.channels, rate, channels);
            ResetLocked();
            // Released before the silence is pushed, because each nested call takes the same lock.
            // The silence causes no further resync: it finds an empty queue first, then frames of
            // its own format.
            lock.unlock();
            if (targetMs_ >= 10) {
                // Refills the emptied queue to the target latency in 10 ms frames, 441 samples at
                // 44100 Hz: a target of 40 ms gives four. A target under 10 ms gives none.
                int16_t silence[441] = {};
                for (int i = 0; i < targetMs_ / 10; ++i) PushFrame(silence, 441, 44100, 1, true);
            }
        }
    }

    if (!skipControl) {
        const int queuedBytes = queuedBytes_.load(std::memory_order_relaxed);
        // With resync the level comes from the bytes, read in the incoming format: 7680 bytes of
        // 48 kHz stereo are 1920 samples per channel, 40 ms. Otherwise each queued frame counts as
        // 10 ms, whatever its format.
        const int64_t queuedUs = resyncOnFormatChange_
                                     ? static_cast<int64_t>(queuedBytes / 2 / channels) * 1000000 / rate
                                     : static_cast<int64_t>(pool_.GetQueuedCount()) * 10000;
        const int64_t frameUs = FrameDurationUs(samples, rate);
        // The minimum matters, not the current level: audio that stayed queued through a whole
        // window is surplus latency, while a short peak is just jitter.
        windowMin_ = windowAcc_ == 0 ? queuedUs : std::min<int64_t>(windowMin_, queuedUs);
        windowAcc_ += frameUs;
        logAcc_ += frameUs;
        // The window is measured in pushed audio, not clock time. With 10 ms frames and a 1000 ms
        // interval the 101st push closes it. The budget is negative when the minimum was below the
        // target, and then nothing is dropped.
        if (windowAcc_ > static_cast<int64_t>(checkIntervalMs_) * 1000) {
            dropBudget_ = windowMin_ - static_cast<int64_t>(targetMs_) * 1000;
            windowAcc_ = 0;
        }

        const int64_t now = NowMs();
        const int64_t sincePop = now - lastPopMs_;
        // These extremes feed the log lines and have no part in the drop decision. They cover
        // about five seconds; the push that finds the period over just clears them and starts the
        // next one.
        if (lastPushMs_ != 0) {
            if (now - statsWindowStartMs_ < 5001) {
                if (minPopToPush_ < 0 || sincePop < minPopToPush_)
                    minPopToPush_ = sincePop, minPopToPushDur_ = frameUs;
                if (maxPopToPush_ < 0 || sincePop > maxPopToPush_)
                    maxPopToPush_ = sincePop, maxPopToPushDur_ = frameUs;
                if (minDur_ < 0 || frameUs < minDur_) minDur_ = frameUs, minDurPopToPush_ = sincePop;
                if (maxDur_ < 0 || frameUs > maxDur_) maxDur_ = frameUs, maxDurPopToPush_ = sincePop;
            } else {
                minPopToPush_ = minPopToPushDur_ = maxPopToPush_ = maxPopToPushDur_ = -1;
                minDur_ = minDurPopToPush_ = maxDur_ = maxDurPopToPush_ = -1;
                minPopInterval_.store(-1, std::memory_order_relaxed);
                maxPopInterval_.store(-1, std::memory_order_relaxed);
                statsWindowStartMs_ = now;
            }
        }
        lastPushMs_ = now;

        // The running minimum also bounds the excess, so dropping stops as soon as the queue has
        // drained, even if the budget set by the last window is not used up.
        const int64_t excess =
            std::min<int64_t>(dropBudget_, windowMin_ - static_cast<int64_t>(targetMs_) * 1000);
        const int queuedSamples = queuedBytes / 2 / channels;
        const double queuedMs = static_cast<double>(queuedSamples) * 1000.0 / rate;
        // A frame is dropped only if more than 2 ms of surplus remains afterwards. With a 20 ms
        // target, a 60 ms minimum and 10 ms frames, the budget of 40 ms falls to 30, 20 and 10 ms
        // over three drops, then dropping stops with the queue near 30 ms.
        if (excess - frameUs >= 2001) {
            dropBudget_ -= frameUs;
            // Marks the first drop since the last underrun. Pop reads this mark to tell whether
            // dropping came before the underrun, and clears it.
            if (droppedTime_.load(std::memory_order_relaxed) == 0) dropStartMs_ = now;
            droppedTime_.fetch_add(frameUs, std::memory_order_relaxed);
            droppedBytes_ += bytes;
            AveLogLevel(kAveLogWarning,
                        "[WARNING]  audio loopback[%p] -- drop push frame %dbytes|%dsamples(%.2fms), queue "
                        "%dsamples(%.2fms) min:%.2fms size:%d, drop_us:%.2fms, duration:%.2fms, %d|%d.\n",
                        static_cast<void*>(this), bytes, samples, UsToMs(frameUs), queuedSamples, queuedMs,
                        UsToMs(windowMin_), pool_.GetQueuedCount(), UsToMs(dropBudget_), UsToMs(windowAcc_),
                        static_cast<int>(minPopInterval_.load(std::memory_order_relaxed)),
                        static_cast<int>(maxPopInterval_.load(std::memory_order_relaxed)));
            return 0;
        }
        if (logAcc_ > static_cast<int64_t>(logIntervalMs_) * 1000) {
            logAcc_ = 0;
            AveLogLevel(
                kAveLogInfo,
                "[INFO] audio loopback[%p] -- push frame %dbytes|%dsamples(%.2fms), samplerate:%d|%d, queue "
                "%dsamples(%.2fms) min:%.2fms size:%d, drop_us:%.2fms, %d|%d, "
                "%d|%d/%.2f|%d/%.2f|%.2f/%d|%.2f/%d %d|%d.\n",
                static_cast<void*>(this), bytes, samples, UsToMs(frameUs), rate, channels, queuedSamples,
                queuedMs, UsToMs(windowMin_), pool_.GetQueuedCount(), UsToMs(dropBudget_),
                static_cast<int>(droppedBytes_), static_cast<int>(silenceBytesTotal_),
                static_cast<int>(lastPopMs_ != 0 ? sincePop : -1), static_cast<int>(minPopToPush_),
                UsToMs(minPopToPushDur_), static_cast<int>(maxPopToPush_), UsToMs(maxPopToPushDur_),
                UsToMs(minDur_), static_cast<int>(minDurPopToPush_), UsToMs(maxDur_),
                static_cast<int>(maxDurPopToPush_),
                static_cast<int>(minPopInterval_.load(std::memory_order_relaxed)),
                static_cast<int>(maxPopInterval_.load(std::memory_order_relaxed)));
        }
    }

    // The hard limit holds for controlled and uncontrolled pushes alike: the new frame is lost and
    // the queued ones stay.
    if (pool_.GetQueuedCount() >= maxFrames_) {
        AveLogLevel(kAveLogError,
                    "[ERROR] audio loopback[%p] -- drop push frame %dsamples queue size:%d max:%d\n",
                    static_cast<void*>(this), samples, pool_.GetQueuedCount(), maxFrames_);
        return 0;
    }
    Enqueue(pcm, bytes, rate, channels);
    return 0;
}

// Prepares the time scaler for the given format, at once when it is already set up for it. False
// sends the frame to the plain queue.
bool CAudioLoopback::ApaSetUp(int rate, int channels)
{
    if (firstUse_) {
        // Creation is tried once: if the scaler or a buffer could not be made, apaReady_ stays
        // false and later calls return false without another attempt.
        firstUse_ = false;
        if (TimeScaler_Create(&scaler_) == 0) TimeScaler_Reset(scaler_);
        apaIn_.reset(new (std::nothrow) uint8_t[kApaBufferBytes]);
        apaOut_.reset(new (std::nothrow) uint8_t[kApaBufferBytes]);
        apaRate_ = 0;
        apaReady_ = scaler_ != nullptr && apaIn_ != nullptr && apaOut_ != nullptr;
    }
    if (!apaReady_) return false;
    if (rate == apaRate_ && channels == apaChannels_) return true;
    TimeScaler_Reset(scaler_);
    // Zero matches no valid rate, so if the initialisation below fails the next push tries again.
    // Samples still buffered in the old format are discarded, as they cannot be joined to the new
    // ones.
    apaRate_ = 0;
    apaInFill_ = 0;
    apaOutFill_ = 0;
    // Outside the time scaler's rates the frames are queued without control.
    if (TimeScaler_Init(scaler_, rate, channels) != 0) return false;
    TimeScaler_SetSpeed(scaler_, 100);
    apaSpeed_ = 100;
    // The coarse factor brings the rate to about 8 kHz: 16000 / 2, 32000 / 4 and 48000 / 6 give
    // 8000, 44100 / 6 gives 7350. Other rates keep both factors at 1.
    int coarse = 1, fine = 1;
    if (rate == 16000) {
        coarse = 2;
    } else if (rate == 32000) {
        coarse = 4;
        fine = 2;
    } else if (rate == 44100 || rate == 48000) {
        coarse = 6;
        fine = 2;
    }
    TimeScaler_SetDecimation(scaler_, coarse, fine);
    TimeScaler_SetSearchParams(scaler_, 10, 4, 0.5f);
    apaRate_ = rate;
    apaChannels_ = channels;
    return true;
}

// Cuts the scaled output into 10 ms frames, 1920 bytes for 48 kHz stereo, which is what lets
// ApaPush take the number of queued frames times 10 ms as the level.
void CAudioLoopback::ApaQueueOutput(int rate, int channels)
{
    const int frameBytes = rate / 100 * channels * 2;
    // A rate under 100 would give a frame of zero bytes, and the loop below would never end.
    if (frameBytes <= 0) return;
    int read = 0;
    while (apaOutFill_ - read >= frameBytes) {
        // A full queue discards the 10 ms without a log line.
        if (pool_.GetQueuedCount() < maxFrames_)
            Enqueue(reinterpret_cast<const int16_t*>(apaOut_.get() + read), frameBytes, rate, channels);
        read += frameBytes;
    }
    if (read > 0) {
        // The remainder, shorter than one frame, moves to the front, where the next output is
        // appended to it. The ranges may overlap, hence memmove.
        std::memmove(apaOut_.get(), apaOut_.get() + read, static_cast<size_t>(apaOutFill_ - read));
        apaOutFill_ -= read;
    }
}

// Lowers the latency by playing the audio faster instead of leaving out frames. Input gathers in
// apaIn_, passes the scaler block by block into apaOut_, and leaves as 10 ms frames. False is
// returned only when the scaler cannot be set up, before the frame is touched.
bool CAudioLoopback::ApaPush(const int16_t* pcm, int samples, int rate, int channels)
{
    if (!ApaSetUp(rate, channels)) return false;

    // Level control: the queue level (10 ms a frame) at the end of each window sets the budget.
    const int64_t level = static_cast<int64_t>(pool_.GetQueuedCount()) * 10000;
    windowMin_ = windowAcc_ == 0 ? level : std::min<int64_t>(windowMin_, level);
    windowAcc_ += FrameDurationUs(samples, rate);
    if (windowAcc_ > static_cast<int64_t>(checkIntervalMs_) * 1000) {
        // With a maximum level the current level counts: 100 ms queued against a maximum of 60
        // gives 40 ms to remove. Without one it is the window's minimum above the target.
        dropBudget_ = maxLevelMs_ > 0 ? level - static_cast<int64_t>(maxLevelMs_) * 1000
                                      : windowMin_ - static_cast<int64_t>(targetMs_) * 1000;
        windowAcc_ = 0;
        AveLog("[INFO] audio loopback -- level:%d ms, drop:%d ms, min:%d ms, max_level:%d ms.\n",
               static_cast<int>(level / 1000), static_cast<int>(dropBudget_ / 1000),
               static_cast<int>(windowMin_ / 1000), maxLevelMs_);
    }
    // The shortening speed stays on while there is budget left; each block processed below pays
    // part of it off. The speed is chosen once per push.
    const int speed = dropBudget_ > 0 ? 80 : 100;
    if (speed != apaSpeed_) {
        TimeScaler_SetSpeed(scaler_, speed);
        apaSpeed_ = speed;
    }

    const int bytes = samples * channels * 2;
    if (bytes > kApaBufferBytes - apaInFill_) {
        // Only frames far longer than 10 ms can overflow the input; they are dropped.
        if (!apaOverflowLogged_) {
            apaOverflowLogged_ = true;
            AveLogLevel(kAveLogWarning, "[WARNING]  audio loopback[%p] -- apa input full, drop %dbytes.\n",
                        static_cast<void*>(this), bytes);
        }
        return true;
    }
    std::memcpy(apaIn_.get() + apaInFill_, pcm, static_cast<size_t>(bytes));
    apaInFill_ += bytes;

    uint16_t inBlock = 0, outBlock = 0;
    TimeScaler_GetBlockSizes(scaler_, &inBlock, &outBlock);
    const int inBytes = inBlock * 2;
    const int outBytes = outBlock * 2;
    int read = 0;
    // A block size of zero would make no progress, hence the first test. Input shorter than a
    // block waits for the next push.
    while (inBytes > 0 && apaInFill_ - read >= inBytes) {
        const int take = apaInFill_ - read >= outBytes ? outBytes : inBytes;
        // Speeds here never lengthen: one block of room is enough, and the queued output
        // always leaves it (less than 10 ms stays behind).
        if (kApaBufferBytes - apaOutFill_ < take) break;
        uint16_t produced = 0;
        const uint16_t n = static_cast<uint16_t>(take / 2);
        if (TimeScaler_Process(scaler_, reinterpret_cast<const int16_t*>(apaIn_.get() + read), n, n,
                               reinterpret_cast<int16_t*>(apaOut_.get() + apaOutFill_), &produced) != 0)
            break;
        if (produced < n) {
            // The values saved are turned into time; n and produced count all channels together.
            // For 48 kHz stereo, 960 values in and 768 out save 192 * 1000000 / 96000 = 2000 us.
            dropBudget_ -=
                static_cast<int64_t>(n - produced) * 1000000 / (static_cast<int64_t>(channels) * rate);
        }
        apaOutFill_ += produced * 2;
        read += take;
        ApaQueueOutput(rate, channels);
    }
    if (read > 0) {
        std::memmove(apaIn_.get(), apaIn_.get() + read, static_cast<size_t>(apaInFill_ - read));
        apaInFill_ -= read;
    }
    return true;
}

// Queues 32-bit samples that carry 16-bit levels: they are clamped, not shifted, so 40000 becomes
// 32767. No latency control, format resync or time scaling takes place here. Like PushFrame it
// returns 0 even when the frame is dropped.
int CAudioLoopback::PushFrame32(const int32_t* pcm, int samples, int rate, int channels)
{
    if (!enabled_.load(std::memory_order_relaxed)) return 0;
    if (pcm == nullptr || samples <= 0 || rate <= 0 || channels < 1 || channels > 2) return 0;
    // One frame more than PushFrame accepts: owners rely on this margin.
    if (pool_.GetQueuedCount() > maxFrames_) {
        AveLogLevel(kAveLogError, "[ERROR] audio loopback[%p] -- push drop queue size:%d max:%d\n",
                    static_cast<void*>(this), pool_.GetQueuedCount(), maxFrames_);
        return 0;
    }
    const int total = samples * channels;
    CDataBufferImpl* frame = pool_.GetFree();
    if (frame == nullptr) return 0;
    queuedBytes_.fetch_add(total * 2, std::memory_order_relaxed);
    if (frame->ReserveMemory(total * 2) == 0) {
        int16_t* dst = reinterpret_cast<int16_t*>(frame->plane[0]);
        for (int i = 0; i < total; ++i)
            dst[i] = static_cast<int16_t>(std::min<int32_t>(32767, std::max<int32_t>(-32768, pcm[i])));
        frame->planeLength[0] = total * 2;
    } else {
        frame->planeLength[0] = 0;
    }
    frame->format.sampleRate = rate;
    frame->format.channels = channels;
    pool_.Enqueue(frame);
    return 0;
}

// Asks the pool for the bytes queued, independent of the running count; Pop uses it to repair that
// count.
int CAudioLoopback::ActualQueuedBytes()
{
    return pool_.GetQueuedBytes();
}

// Amplifies interleaved samples in place. Pop calls it with headMutex_ held, so the gain's state
// is used by one thread at a time.
void CAudioLoopback::ApplyGain(int16_t* source, int bytes, int rate, int channels)
{
    AgcConfig config{};
    if (gain_.m_pFixedAgc == nullptr || Agc_GetConfig(gain_.m_pFixedAgc, &config) != 0) return;
    // The exchange takes the request, so each change is applied once. The other settings keep the
    // values just read from the gain.
    if (pendingGain_.exchange(false, std::memory_order_acquire)) {
        config.compressionGaindB = static_cast<int16_t>(pendingCompressionGaindB_.load());
        if (Agc_SetConfig(gain_.m_pFixedAgc, config) == 0) {
            AveLog("[INFO] prep -- SetLoopbackVolume: set agc config actually compressionGaindB [%d]\n",
                   config.compressionGaindB);
        } else {
            AveLogLevel(kAveLogWarning, "[WARNING]  SetLoopbackVolume -- SetFixedAgcConfig ERROR!\n");
            // After a refusal the real settings are read back, so that the applied values
            // SetVolume compares with stay true.
            Agc_GetConfig(gain_.m_pFixedAgc, &config);
        }
        appliedCompressionGaindB_ = config.compressionGaindB;
        appliedTargetLevelDbfs_ = config.targetLevelDbfs;
    }
    // frameSize is 10 ms of samples, 480 at 48000 Hz. A new source rate needs a fresh
    // initialisation, which carries the current settings over.
    if (!gain_.initialised || 100 * gain_.frameSize != rate) FixedAgc::Init(&gain_, rate, &config);
    if (scale_ == 8192) return;
    const int perChannel = PcmFrames(bytes, channels);
    if (channels == 1) {
        FixedAgc::Process(&gain_, source, perChannel, 1);
        return;
    }
    // The gain works on planes; queued frames are interleaved.
    if (perChannel * 2 > kGainScratchSamples) return;
    // Left goes to the first half and right to the second, directly after it: with 480 samples per
    // channel, right starts at index 480. Blocks of more than 1920 samples per channel have
    // already left above, unamplified.
    int16_t planar[kGainScratchSamples];
    for (int i = 0; i < perChannel; ++i) {
        planar[i] = source[2 * i];
        planar[perChannel + i] = source[2 * i + 1];
    }
    FixedAgc::Process(&gain_, planar, perChannel, 2);
    for (int i = 0; i < perChannel; ++i) {
        source[2 * i] = planar[i];
        source[2 * i + 1] = planar[perChannel + i];
    }
}

// Adds the monitor audio to what out already holds, so the caller must have filled or zeroed it.
// Returns -1 with out unchanged when nothing is queued, the head's format is unusable or memory
// runs out; an underrun is padded with silence and returns 0.
int CAudioLoopback::Pop(int16_t* out, int samples, int outRate, int outChannels)
{
    if (out == nullptr || samples <= 0 || outRate <= 0 || outChannels < 1 || outChannels > 2) return -1;
    std::lock_guard<std::mutex> lock(headMutex_);
    CDataBufferImpl* head = pool_.Peek();
    if (head == nullptr) return -1;
    const int rate = head->format.sampleRate;
    const int channels = head->format.channels;
    if (rate <= 0 || channels < 1 || channels > 2) {
        // An unusable head is removed, as otherwise it would block each later pop.
        queuedBytes_.fetch_sub(head->planeLength[0], std::memory_order_relaxed);
        pool_.DropHead();
        return -1;
    }
    // Bytes needed in the head's format to cover the requested time: 480 samples at 48000 Hz from
    // 44100 Hz stereo need 441 per channel, 1764 bytes. Fractions are cut off.
    const int needed = static_cast<int>(2.0 * channels * (static_cast<double>(rate) * samples / outRate));

    const int64_t now = NowMs();
    if (lastPopMs_ != 0) {
        const int64_t interval = now - lastPopMs_;
        const int64_t lo = minPopInterval_.load(std::memory_order_relaxed);
        const int64_t hi = maxPopInterval_.load(std::memory_order_relaxed);
        if (lo < 0 || interval < lo) minPopInterval_.store(interval, std::memory_order_relaxed);
        if (hi < 0 || interval > hi) maxPopInterval_.store(interval, std::memory_order_relaxed);
    }
    lastPopMs_ = now;

    int16_t* source = nullptr;
    bool headIsSource = false;
    // A head of exactly the right size is used in place without a copy. Gain may overwrite it,
    // since it is dropped at the end of this call.
    if (head->planeLength[0] == needed) {
        source = reinterpret_cast<int16_t*>(head->plane[0]);
        headIsSource = true;
    } else {
        if (accum_.capacity < needed && accum_.ReserveMemory(needed) != 0) return -1;
        uint8_t* dst = accum_.plane[0];
        int have = 0;
        while (have < needed) {
            CDataBufferImpl* f = pool_.Peek();
            if (f == nullptr) break;
            const int len = f->planeLength[0];
            const int take = std::min(len, needed - have);
            // A frame queued empty adds nothing here and is dropped below, so the loop moves on to
            // the next one.
            if (take > 0) std::memcpy(dst + have, f->plane[0], static_cast<size_t>(take));
            have += take;
            queuedBytes_.fetch_sub(take, std::memory_order_relaxed);
            if (take < len) {
                // The unused rest moves to the front of the frame for the next pop: taking 1764 of
                // 1920 bytes leaves 156.
                std::memmove(f->plane[0], f->plane[0] + take, static_cast<size_t>(len - take));
                f->planeLength[0] = len - take;
            } else {
                pool_.DropHead();
            }
        }
        if (have < needed) {
            const int gap = needed - have;
            std::memset(dst + have, 0, static_cast<size_t>(gap));
            // An underrun after dropping shows that too much was removed. The automatic interval
            // grows by 1 s, up to 10 s, so that a longer window has to confirm a surplus before
            // the next drop.
            if (dropStartMs_ != 0 && autoCheckInterval_)
                checkIntervalMs_ = std::min(checkIntervalMs_ + 1000, 10000);
            silenceBytesSinceWarn_ += gap;
            silenceCountSinceWarn_ += 1;
            // Logs at most about once a second; the silence counters gather what happened in
            // between.
            if (now - lastPopWarnMs_ >= 1001) {
                AveLogLevel(
                    kAveLogWarning,
                    "[WARNING]  audio loopback[%p] -- pop fill %dbytes(%.2fms)/%d silence frame, %d|%d, "
                    "%dms ago begin drop frame:%.2fms, drop_us:%.2fms, new check interval:%dms.\n",
                    static_cast<void*>(this), gap, gap / 2.0 / channels * 1000.0 / rate, needed,
                    static_cast<int>(silenceBytesSinceWarn_), silenceCountSinceWarn_.load(),
                    static_cast<int>(dropStartMs_ != 0 ? now - dropStartMs_ : 0),
                    UsToMs(droppedTime_.load(std::memory_order_relaxed)), UsToMs(dropBudget_),
                    checkIntervalMs_.load());
                lastPopWarnMs_ = now;
                silenceBytesSinceWarn_ = 0;
                silenceCountSinceWarn_ = 0;
            }
            // The queue has run dry, so no surplus is left: the remaining budget is cancelled and
            // the drop period ends.
            dropBudget_ = 0;
            dropStartMs_ = 0;
            droppedTime_.store(0, std::memory_order_relaxed);
            silenceBytesTotal_ += gap;
        }
        source = reinterpret_cast<int16_t*>(dst);
    }

    // Runs before the conversion, on the source rate and channels, which is the format the gain is
    // initialised for.
    if (scale_ >= 8192) ApplyGain(source, needed, rate, channels);

    const int16_t* mixFrom = source;
    int values = needed / 2;
    int16_t scratch[kScratchBytes / 2];
    if (rate != outRate || channels != outChannels) {
        int outBytes = kScratchBytes;
        if (PcmResampler::Process(&resampler_, source, needed, rate, channels, scratch, &outBytes, outRate,
                                  outChannels) != 0)
            outBytes = 0;
        mixFrom = scratch;
        values = outBytes / 2;
    }
    // Keeps the mix inside the caller's buffer if the conversion yields more than was asked for.
    // If it yields less, the end of out stays as it was.
    values = std::min(values, samples * outChannels);
    if (scale_ < 8192) {
        // The factor has 13 fraction bits, 8192 being 1.0: a sample of 10000 at 4096 adds 5000.
        // The product stays below 2^28 in size and cannot overflow.
        for (int i = 0; i < values; ++i) out[i] = Saturate(out[i] + ((mixFrom[i] * scale_) >> 13));
    } else {
        for (int i = 0; i < values; ++i) out[i] = Saturate(out[i] + mixFrom[i]);
    }

    // Dropped only now because source pointed into this frame's memory. The collecting path has
    // already removed its frames and adjusted the count.
    if (headIsSource) {
        queuedBytes_.fetch_sub(head->planeLength[0], std::memory_order_relaxed);
        pool_.DropHead();
    }
    const int counted = queuedBytes_.load(std::memory_order_relaxed);
    // A negative count would distort the level PushFrame computes, so it is replaced by the bytes
    // really queued.
    if (counted < 0) {
        const int actual = ActualQueuedBytes();
        AveLogLevel(kAveLogWarning, "[WARNING]  audio loopback[%p] -- queue_buffer_len:%d|%d error, reset\n",
                    static_cast<void*>(this), counted, actual);
        queuedBytes_.store(actual, std::memory_order_relaxed);
    }
    return 0;
}

}  // namespace VAV
