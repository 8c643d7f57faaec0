// In-ear monitor loopback: frame queue, latency control by dropping, pop with conversion,
// volume and saturating mix.
#include "ave/engine/device/audio_loopback.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "ave/engine/capture/fixed_agc.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "ave/framework/pcm/pcm_helpers.h"

namespace VAV {

namespace {

constexpr int kScratchBytes = 3840;
constexpr int kGainScratchSamples = 3840;  // 40 ms at 48 kHz mono, 20 ms stereo

inline int16_t Saturate(int32_t v)
{
    return static_cast<int16_t>(std::min<int32_t>(32767, std::max<int32_t>(-32768, v)));
}

int64_t FrameDurationUs(int samples, int rate)
{
    return static_cast<int64_t>(std::ceil(static_cast<double>(samples) * 1000.0 / rate * 1000.0));
}

}  // namespace

int64_t CAudioLoopback::NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

CAudioLoopback::CAudioLoopback(int maxFrames, int targetMs, int volumePercent, bool resyncOnFormatChange)
    : maxFrames_(maxFrames), targetMs_(targetMs), resyncOnFormatChange_(resyncOnFormatChange)
{
    PcmResampler::Reset(&resampler_);
    // No limit on frames made; an exhausted pool takes over the oldest queued frame.
    pool_.Configure(0, 1, -1, -1, true);
    AgcConfig config = FixedAgc::DefaultConfig();
    FixedAgc::Init(&gain_, 32000, &config);

    SetVolume(volumePercent);

    ConfigStore& store = ConfigStore::Instance();
    const int interval = store.GetInt("audio_loopback_latency_check_interval_ms", 0);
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
    maxLevelMs_ = store.GetInt("max_audio_loopback_level", -1);
    AveLog("[INFO] audio loopback -- enable apa:%d, max_level:%d ms.\n", apaEnabled_ ? 1 : 0, maxLevelMs_);
}

CAudioLoopback::~CAudioLoopback()
{
    {
        std::lock_guard<std::mutex> lock(headMutex_);
        pool_.RecycleAll();
    }
    pool_.Destroy();
    accum_.FreeMemory();
}

int CAudioLoopback::SetVolume(int percent)
{
    int volume = std::min(200, std::max(0, percent));
    scale_ = VolumeToGain(&volume);
    if (volume < 100) return 0;
    const int gaindB = static_cast<int>((volume * 0.01 - 1.0) * 12.0 + 0.5);
    AgcConfig current{};
    if (gain_.m_pFixedAgc == nullptr || Agc_GetConfig(gain_.m_pFixedAgc, &current) != 0) return 0;
    if (current.compressionGaindB != gaindB) {
        pendingCompressionGaindB_ = static_cast<int16_t>(gaindB);
        pendingGain_ = true;
        AveLog(
            "[INFO] audio loopback -- set agc config: compressionGaindB [%d], "
            "getConfig.compressionGaindB:%d, "
            "targetLevelDbfs:%d, scale_:%d \n",
            gaindB, current.compressionGaindB, current.targetLevelDbfs, scale_);
    }
    return 0;
}

void CAudioLoopback::Reset()
{
    std::lock_guard<std::mutex> lock(headMutex_);
    ResetLocked();
}

void CAudioLoopback::ResetLocked()
{
    pool_.RecycleAll();
    queuedBytes_.store(0, std::memory_order_relaxed);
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

int CAudioLoopback::Enqueue(const int16_t* pcm, int bytes, int rate, int channels)
{
    CDataBufferImpl* frame = pool_.GetFree();
    if (frame == nullptr) return -1;
    queuedBytes_.fetch_add(bytes, std::memory_order_relaxed);
    // A frame whose memory cannot be reserved is queued empty and contributes nothing.
    if (frame->ReserveMemory(bytes) == 0) {
        std::memcpy(frame->plane[0], pcm, static_cast<size_t>(bytes));
        frame->planeLength[0] = bytes;
    } else {
        frame->planeLength[0] = 0;
    }
    frame->format.sampleRate = rate;
    frame->format.channels = channels;
    pool_.Enqueue(frame);
    return 0;
}

int CAudioLoopback::PushFrame(const int16_t* pcm, int samples, int rate, int channels, bool skipControl)
{
    if (!enabled_.load(std::memory_order_relaxed)) return 0;
    if (pcm == nullptr || samples <= 0 || rate <= 0 || channels < 1 || channels > 2) return 0;
    if (apaEnabled_) {
        // No time scaler is built into this library: the frames are queued without latency
        // control, as when the time scaler cannot be made.
        skipControl = true;
    }
    const int bytes = samples * channels * 2;

    if (resyncOnFormatChange_) {
        std::unique_lock<std::mutex> lock(headMutex_);
        CDataBufferImpl* head = pool_.Peek();
        if (head != nullptr && (head->format.sampleRate != rate || head->format.channels != channels)) {
            AveLog("[INFO] audio loopback[%p] -- samplerate %d|%d -> %d|%d, resync\n",
                   static_cast<void*>(this), head->format.sampleRate, head->format.channels, rate, channels);
            ResetLocked();
            lock.unlock();
            if (targetMs_ >= 10) {
                int16_t silence[441] = {};
                for (int i = 0; i < targetMs_ / 10; ++i) PushFrame(silence, 441, 44100, 1, true);
            }
        }
    }

    if (!skipControl) {
        const int queuedBytes = queuedBytes_.load(std::memory_order_relaxed);
        const int64_t queuedUs = resyncOnFormatChange_
                                     ? static_cast<int64_t>(queuedBytes / 2 / channels) * 1000000 / rate
                                     : static_cast<int64_t>(pool_.GetQueuedCount()) * 10000;
        const int64_t frameUs = FrameDurationUs(samples, rate);
        windowMin_ = windowAcc_ == 0 ? queuedUs : std::min(windowMin_, queuedUs);
        windowAcc_ += frameUs;
        logAcc_ += frameUs;
        if (windowAcc_ > static_cast<int64_t>(checkIntervalMs_) * 1000) {
            dropBudget_ = windowMin_ - static_cast<int64_t>(targetMs_) * 1000;
            windowAcc_ = 0;
        }

        const int64_t now = NowMs();
        const int64_t sincePop = now - lastPopMs_;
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

        const int64_t excess = std::min(dropBudget_, windowMin_ - static_cast<int64_t>(targetMs_) * 1000);
        const int queuedSamples = queuedBytes / 2 / channels;
        const double queuedMs = static_cast<double>(queuedSamples) * 1000.0 / rate;
        if (excess - frameUs >= 2001) {
            dropBudget_ -= frameUs;
            if (droppedTime_.load(std::memory_order_relaxed) == 0) dropStartMs_ = now;
            droppedTime_.fetch_add(frameUs, std::memory_order_relaxed);
            droppedBytes_ += bytes;
            AveLogLevel(1,
                        "[WARNING]  audio loopback[%p] -- drop push frame %dbytes|%dsamples(%.2fms), queue "
                        "%dsamples(%.2fms) min:%.2fms size:%d, drop_us:%.2fms, duration:%.2fms, %d|%d.\n",
                        static_cast<void*>(this), bytes, samples, frameUs / 1000.0, queuedSamples, queuedMs,
                        windowMin_ / 1000.0, pool_.GetQueuedCount(), dropBudget_ / 1000.0,
                        windowAcc_ / 1000.0,
                        static_cast<int>(minPopInterval_.load(std::memory_order_relaxed)),
                        static_cast<int>(maxPopInterval_.load(std::memory_order_relaxed)));
            return 0;
        }
        if (logAcc_ > static_cast<int64_t>(logIntervalMs_) * 1000) {
            logAcc_ = 0;
            AveLogLevel(
                2,
                "[INFO] audio loopback[%p] -- push frame %dbytes|%dsamples(%.2fms), samplerate:%d|%d, queue "
                "%dsamples(%.2fms) min:%.2fms size:%d, drop_us:%.2fms, %d|%d, "
                "%d|%d/%.2f|%d/%.2f|%.2f/%d|%.2f/%d %d|%d.\n",
                static_cast<void*>(this), bytes, samples, frameUs / 1000.0, rate, channels, queuedSamples,
                queuedMs, windowMin_ / 1000.0, pool_.GetQueuedCount(), dropBudget_ / 1000.0,
                static_cast<int>(droppedBytes_), static_cast<int>(silenceBytesTotal_),
                static_cast<int>(lastPopMs_ != 0 ? sincePop : -1), static_cast<int>(minPopToPush_),
                minPopToPushDur_ / 1000.0, static_cast<int>(maxPopToPush_), maxPopToPushDur_ / 1000.0,
                minDur_ / 1000.0, static_cast<int>(minDurPopToPush_), maxDur_ / 1000.0,
                static_cast<int>(maxDurPopToPush_),
                static_cast<int>(minPopInterval_.load(std::memory_order_relaxed)),
                static_cast<int>(maxPopInterval_.load(std::memory_order_relaxed)));
        }
    }

    if (pool_.GetQueuedCount() >= maxFrames_) {
        AveLogLevel(0, "[ERROR] audio loopback[%p] -- drop push frame %dsamples queue size:%d max:%d\n",
                    static_cast<void*>(this), samples, pool_.GetQueuedCount(), maxFrames_);
        return 0;
    }
    Enqueue(pcm, bytes, rate, channels);
    return 0;
}

int CAudioLoopback::PushFrame32(const int32_t* pcm, int samples, int rate, int channels)
{
    if (!enabled_.load(std::memory_order_relaxed)) return 0;
    if (pcm == nullptr || samples <= 0 || rate <= 0 || channels < 1 || channels > 2) return 0;
    // One frame more than PushFrame accepts: owners rely on this margin.
    if (pool_.GetQueuedCount() > maxFrames_) {
        AveLogLevel(0, "[ERROR] audio loopback[%p] -- push drop queue size:%d max:%d\n",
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

int CAudioLoopback::ActualQueuedBytes()
{
    return pool_.GetQueuedBytes();
}

void CAudioLoopback::ApplyGain(int16_t* source, int bytes, int rate, int channels)
{
    AgcConfig config{};
    if (gain_.m_pFixedAgc == nullptr || Agc_GetConfig(gain_.m_pFixedAgc, &config) != 0) return;
    if (pendingGain_) {
        config.compressionGaindB = pendingCompressionGaindB_;
        if (Agc_SetConfig(gain_.m_pFixedAgc, config) == 0) {
            AveLog("[INFO] prep -- SetLoopbackVolume: set agc config actually compressionGaindB [%d]\n",
                   config.compressionGaindB);
        } else {
            AveLogLevel(1, "[WARNING]  SetLoopbackVolume -- SetFixedAgcConfig ERROR!\n");
            Agc_GetConfig(gain_.m_pFixedAgc, &config);
        }
        pendingGain_ = false;
    }
    if (!gain_.initialised || 100 * gain_.frameSize != rate) FixedAgc::Init(&gain_, rate, &config);
    if (scale_ == 8192) return;
    const int perChannel = bytes >> channels;
    if (channels == 1) {
        FixedAgc::Process(&gain_, source, perChannel, 1);
        return;
    }
    // The gain works on planes; queued frames are interleaved.
    if (perChannel * 2 > kGainScratchSamples) return;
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

int CAudioLoopback::Pop(int16_t* out, int samples, int outRate, int outChannels)
{
    if (out == nullptr || samples <= 0 || outRate <= 0 || outChannels < 1 || outChannels > 2) return -1;
    std::lock_guard<std::mutex> lock(headMutex_);
    CDataBufferImpl* head = pool_.Peek();
    if (head == nullptr) return -1;
    const int rate = head->format.sampleRate;
    const int channels = head->format.channels;
    if (rate <= 0 || channels < 1 || channels > 2) {
        queuedBytes_.fetch_sub(head->planeLength[0], std::memory_order_relaxed);
        pool_.DropHead();
        return -1;
    }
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
            if (take > 0) std::memcpy(dst + have, f->plane[0], static_cast<size_t>(take));
            have += take;
            queuedBytes_.fetch_sub(take, std::memory_order_relaxed);
            if (take < len) {
                std::memmove(f->plane[0], f->plane[0] + take, static_cast<size_t>(len - take));
                f->planeLength[0] = len - take;
            } else {
                pool_.DropHead();
            }
        }
        if (have < needed) {
            const int gap = needed - have;
            std::memset(dst + have, 0, static_cast<size_t>(gap));
            if (dropStartMs_ != 0 && autoCheckInterval_)
                checkIntervalMs_ = std::min(checkIntervalMs_ + 1000, 10000);
            silenceBytesSinceWarn_ += gap;
            ++silenceCountSinceWarn_;
            if (now - lastPopWarnMs_ >= 1001) {
                AveLogLevel(
                    1,
                    "[WARNING]  audio loopback[%p] -- pop fill %dbytes(%.2fms)/%d silence frame, %d|%d, "
                    "%dms ago begin drop frame:%.2fms, drop_us:%.2fms, new check interval:%dms.\n",
                    static_cast<void*>(this), gap, gap / 2.0 / channels * 1000.0 / rate, needed,
                    static_cast<int>(silenceBytesSinceWarn_), silenceCountSinceWarn_,
                    static_cast<int>(dropStartMs_ != 0 ? now - dropStartMs_ : 0),
                    droppedTime_.load(std::memory_order_relaxed) / 1000.0, dropBudget_ / 1000.0,
                    checkIntervalMs_);
                lastPopWarnMs_ = now;
                silenceBytesSinceWarn_ = 0;
                silenceCountSinceWarn_ = 0;
            }
            dropBudget_ = 0;
            dropStartMs_ = 0;
            droppedTime_.store(0, std::memory_order_relaxed);
            silenceBytesTotal_ += gap;
        }
        source = reinterpret_cast<int16_t*>(dst);
    }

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
    values = std::min(values, samples * outChannels);
    if (scale_ < 8192) {
        for (int i = 0; i < values; ++i) out[i] = Saturate(out[i] + ((mixFrom[i] * scale_) >> 13));
    } else {
        for (int i = 0; i < values; ++i) out[i] = Saturate(out[i] + mixFrom[i]);
    }

    if (headIsSource) {
        queuedBytes_.fetch_sub(head->planeLength[0], std::memory_order_relaxed);
        pool_.DropHead();
    }
    const int counted = queuedBytes_.load(std::memory_order_relaxed);
    if (counted < 0) {
        const int actual = ActualQueuedBytes();
        AveLogLevel(1, "[WARNING]  audio loopback[%p] -- queue_buffer_len:%d|%d error, reset\n",
                    static_cast<void*>(this), counted, actual);
        queuedBytes_.store(actual, std::memory_order_relaxed);
    }
    return 0;
}

}  // namespace VAV
