/*
 * Encodes captured PCM on a thread of its own, so that the capture thread does no more than
 * measure the level, copy the frame into a pool queue and post a semaphore. EncodeLoop wakes on
 * the semaphore and hands each frame to ProcessFrame, which brings the encoder up to date,
 * converts the samples to its format and encodes them. Packets and formats come back through
 * delegates bound to this object and go to out0_, while out1_ gets the PCM as it enters the
 * encoder. A codec change raises generation_, and the encode thread compares that with the
 * generations it last built and last failed to build. Input that is not PCM passes straight to
 * out0_.
 */
#include "ave/engine/capture/enc_module.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "ave/engine/capture/audio_encoder_factory.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/config_store.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/event_codes.h"

namespace VAV {

namespace {

// Room in resampled_ as told to the resampler, in bytes: 3840 hold 960 stereo samples of 16 bits
// per channel.
constexpr int kResampleBytes = 3840;

}  // namespace

CEnc::CEnc() : CModuleBase("enc")
{
    if (ConfigStore::Instance().GetString("app_name", "") == "brenu") bitrate_ = 80000;
    pool_.Configure(0, 1, -1, kMaxQueuedFrames, true);
    PcmResampler::Reset(&resampler_);
    // Starts at 0, so the encode loop sleeps until the first frame or a stop posts.
    sem_init(&dataSem_, 0, 0);
}

// The order matters: the encode thread must be gone before the encoder, the pool and the semaphore
// it uses are destroyed. ActiveStream does nothing when the stream is already off, hence the
// separate Destroy of the thread.
CEnc::~CEnc()
{
    ActiveStream(false);
    thread_.Destroy();
    encoder_.reset();
    pool_.Destroy();
    sem_destroy(&dataSem_);
}

// Whatever the port, the caller gets the same three entry points.
SinkRecord CEnc::GetSink(int /*inputPort*/)
{
    SinkRecord r;
    r.data = DataDelegate::Bind(this, &CEnc::OnBuffer);
    r.format = FormatDelegate::Bind(this, &CEnc::OnFormat);
    r.event = EventDelegate::Bind(this, &CEnc::OnEvent);
    return r;
}

// An unknown port is ignored and still answers 0.
int CEnc::SetSink(int outputPort, SinkRecord record)
{
    if (outputPort == kOutPackets) out0_ = record;
    if (outputPort == kOutPcmCopy) out1_ = record;
    return 0;
}

int CEnc::StopModule()
{
    ActiveStream(false);
    encoder_.reset();
    level_ = 0.0f;
    return 0;
}

// Records the wish and touches no encoder: the encode thread finds the new generation at its next
// frame and rebuilds there, so the encoder is not replaced under a running Encode. Repeating the
// current pair keeps the running encoder.
int CEnc::SetCodecId(int codecId, int channels)
{
    const int oldCodec = codecId_.load();
    const int oldChannels = encoderChannels_.load();
    AveLog("[Info] aenc -- SetCodecId:%d--->%d  Channel:%d----%d channel index:%d\n", oldCodec, codecId,
           oldChannels, channels, channelIndex_.load());
    if (oldCodec == codecId && oldChannels == channels) return 0;
    codecId_ = codecId;
    encoderChannels_ = channels;
    // Raised after both values are stored, so a thread that sees the new generation also reads the
    // new codec and channels.
    generation_.fetch_add(1);
    return 0;
}

// Switches encoding on or off; a repeated call with the current state changes nothing. Going on
// clears what the last recording left behind before the loop starts, and going off lets the loop
// finish the queued frames before the pool is emptied.
int CEnc::ActiveStream(bool on)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const bool current = active_.load();
    AveLog("[INFO] aenc -- ActiveStream:%d--->%d channel index:%d.\n", current ? 1 : 0, on ? 1 : 0,
           channelIndex_.load());
    if (current == on) return 0;
    if (on) {
        thread_.Stop();
        thread_.Start("audio_encode");
        // Every recording hears of a codec that fails, not only the first with that codec.
        failedGeneration_ = 0;
        frameLost_ = false;
        configPending_ = true;
        PcmResampler::Reset(&resampler_);  // a new stream starts at its own position
        pool_.RecycleAll();
        lastTakenOver_ = 0;  // the pool counts again from 0
        queueFullLine_.Finish();
        // Posts left over from the last run would wake the loop for frames that are no longer
        // queued.
        while (sem_trywait(&dataSem_) == 0) {}
        // Set before the loop is posted, because EncodeLoop leaves at its first wake when it finds
        // this false.
        active_ = true;
        if (!thread_.IsRunning() || thread_.Post(Delegate<>::Bind(this, &CEnc::EncodeLoop)) != 0) {
            // Nothing would ever be encoded: the engine must hear of it.
            AveLog("[Error] aenc -- encode thread failed to start. channel index:%d\n", channelIndex_.load());
            ReportFailure(-1);
        }
    } else {
        // Cleared before the post below, so that the loop, once woken, sees the stop and turns to
        // draining. With the order reversed it could go back to sleep.
        active_ = false;
        level_ = 0.0f;
        sem_post(&dataSem_);
        // Comes before RecycleAll: the loop still encodes the queued frames on its way out, and
        // recycling them first would cut the end off the recording.
        thread_.Stop();
        queueFullLine_.Finish();
        pool_.RecycleAll();
        // A stalled encoder fills the queue to its limit: that memory is not kept when idle.
        pool_.TrimFree(kIdleFramesKept);
    }
    return 0;
}

// A PCM format stays here, since out0_ hears the encoder's own format through OnEncoderFormat.
// Another codec's format goes on at once, as its frames do. The stored values are what Queue
// stamps on each frame.
int CEnc::OnFormat(AudioFormatRecord* format)
{
    if (format == nullptr) return 0;
    int codec = 0, rate = 0, channels = 0, spf = 0;
    format->GetAudio(&codec, &rate, &channels, &spf);
    inCodec_ = codec;
    inRate_ = rate;
    inChannels_ = channels;
    inSamplesPerFrame_ = spf;
    if (codec == kCodecPcmS16) {
        AveLog("[Info] device -- aenc Input format SR:%d, CHNL:%d, Duration:%d channel index:%d\n", rate,
               channels, spf, channelIndex_.load());
        return 0;
    }
    return out0_.format(format);
}

// Device state events go on to out0_; other events end here.
int CEnc::OnEvent(EventRecord* event, intptr_t arg)
{
    if (event == nullptr) return 0;
    if (IsDeviceStateEvent(EventType(event))) return out0_.event(event, arg);
    return 0;
}

// Tracks a falling peak level and decides on mute from its sum over a window, with a gap between
// the two thresholds against flicker. Going mute takes 100 frames summing below 20: a steady peak
// of 60 adds 0.183 a frame, 18.3 in all, and mutes. Leaving it takes 10 frames summing above 10: a
// peak of 400 adds 1.22 a frame, 12.2 in all. A frame without samples counts as silence.
void CEnc::UpdateMute(const IDataBuffer* frame)
{
    int peak = 0;
    if (frame->plane[0] != nullptr && frame->planeLength[0] >= 2) {
        const int n = frame->planeLength[0] / 2;
        for (int i = 0; i < n; ++i) {
            int16_t s;
            std::memcpy(&s, frame->plane[0] + 2 * i, 2);
            // Widened before negating, as -32768 has no positive counterpart in 16 bits.
            const int m = s < 0 ? -static_cast<int>(s) : s;
            if (m > peak) peak = m;
        }
    }
    // The old level fades by 6 percent a frame unless this frame's peak is higher, so short pauses
    // between words do not read as silence.
    float level = level_.load(std::memory_order_relaxed) * 0.94f;
    if (static_cast<float>(peak) > level) level = static_cast<float>(peak);
    accumulator_ = accumulator_ + level * 0.00305f;
    ++levelFrames_;
    if (!muted_.load(std::memory_order_relaxed)) {
        if (levelFrames_ >= 100) {
            const bool quiet = accumulator_ < 20.0f;
            accumulator_ = 0.0f;
            levelFrames_ = 0;
            if (quiet) {
                muted_ = true;
                AveLog("[INFO] enc -- change to mute:[%d].\n", 1);
                level = 0.0f;
            }
        }
    } else {
        if (levelFrames_ >= 10) {
            const bool loud = accumulator_ > 10.0f;
            accumulator_ = 0.0f;
            levelFrames_ = 0;
            if (loud) {
                muted_ = false;
                AveLog("[INFO] enc -- change to mute:[%d].\n", 0);
            }
        }
        // While muted the level restarts from 0 each frame, so nothing fades over from earlier
        // ones and each adds just its own peak to the sum.
        if (muted_.load(std::memory_order_relaxed)) level = 0.0f;
    }
    level_.store(level, std::memory_order_relaxed);
}

// Copies the frame into a pool record, its planes joined end to end in plane 0, because the
// caller's memory is not held until the encode thread gets to it.
void CEnc::Queue(IDataBuffer* frame)
{
    CDataBufferImpl* copy = pool_.GetFree();
    if (copy == nullptr) {
        FrameLostForMemory();
        return;
    }
    // The cast is unchecked: frames given to this module must be CDataBufferImpl objects.
    static_cast<const CDataBufferImpl*>(frame)->CopyPropertiesTo(copy);
    int total = 0;
    for (int i = 0; i < kFramePlanes; ++i) {
        if (frame->plane[i] != nullptr && frame->planeLength[i] > 0) total += frame->planeLength[i];
    }
    const int takenOver = pool_.GetTakenOverCount();
    // The pool's count keeps growing during a recording, so the difference from the last one seen
    // is what this call displaced.
    const int lastTakenOver = lastTakenOver_.exchange(takenOver);
    if (takenOver > lastTakenOver) {
        // The frame taken over was captured audio still waiting to be encoded. The recording
        // goes on to its full length with what comes next, so what the file lacks is not
        // time but this audio: the message jumps over it.
        droppedFrames_.fetch_add(static_cast<uint64_t>(takenOver - lastTakenOver), std::memory_order_relaxed);
        // The lost time is reckoned from the size of the new frame: 960 bytes at 48000 Hz mono are
        // 960 * 1000 / 96000 = 10 ms. A format not yet known gives 0 rather than a division by
        // zero.
        const int64_t bytesPerSecond = int64_t{inRate_.load()} * inChannels_.load() * 2;
        queueFullLine_.Log(
            kAveLogDebug,
            "[Warning] aenc -- encode queue full, oldest frame dropped: the recording skips %d ms "
            "of captured audio. channel index:%d\n",
            bytesPerSecond > 0 ? static_cast<int>(int64_t{total} * 1000 / bytesPerSecond) : 0,
            channelIndex_.load());
    }
    if (copy->ReserveMemory(total) == 0 && total > 0) {
        int at = 0;
        for (int i = 0; i < kFramePlanes; ++i) {
            if (frame->plane[i] == nullptr || frame->planeLength[i] <= 0) continue;
            std::memcpy(copy->plane[0] + at, frame->plane[i], static_cast<size_t>(frame->planeLength[i]));
            at += frame->planeLength[i];
        }
        copy->planeLength[0] = at;
    } else {
        copy->planeLength[0] = 0;  // queued without samples
        if (total > 0) FrameLostForMemory();
    }
    // Stamped per frame, so that a frame still waiting when the input format changes is converted
    // from the format it was captured in.
    copy->format.sampleRate = inRate_.load();
    copy->format.channels = inChannels_.load();
    pool_.Enqueue(copy);
}

int CEnc::OnBuffer(IDataBuffer* frame, intptr_t arg)
{
    if (frame == nullptr) return 0;
    if (inCodec_.load() != kCodecPcmS16) {
        return active_.load() ? out0_.data(frame, arg) : 0;
    }
    // Runs before the active check, so the mute state already follows the input when a recording
    // starts.
    UpdateMute(frame);
    if (!active_.load()) return 0;
    Queue(frame);
    // Posted after the frame is queued, so the woken loop can find it. A post whose frame was lost
    // or displaced leads to an empty Dequeue, which the loop skips.
    sem_post(&dataSem_);
    return 0;
}

// Body of the encode thread: one wake per post, until a wake finds the stream inactive.
int CEnc::EncodeLoop()
{
    const int index = channelIndex_.load();
    AveLog("[Info] aenc -- audio encoding ...channel index:%d\n", index);
    for (;;) {
        // A signal can interrupt the wait without a post, so it is taken up again.
        while (sem_wait(&dataSem_) != 0 && errno == EINTR) {}
        if (!active_.load()) break;
        CDataBufferImpl* frame = pool_.Dequeue();
        if (frame != nullptr) EncodeFrame(frame);
    }
    // Stopping: what was captured before the stop is still encoded, and the codec's delay line
    // is drained, so the message keeps its last words.
    while (CDataBufferImpl* frame = pool_.Dequeue()) EncodeFrame(frame);
    try {
        // The encoder is null here when no frame arrived, or when creating it or encoding ran out
        // of luck earlier; then there is nothing to drain.
        if (encoder_ != nullptr) encoder_->Flush();
    } catch (const std::bad_alloc&) {
        EncoderOutOfMemory();
    }
    // Released at the end of each recording, so the next one builds a fresh encoder at its first
    // frame.
    encoder_.reset();
    AveLog("[Info] aenc -- audio encode finished, channel index:%d.\n", index);
    return 0;
}

void CEnc::ReportFailure(int code)
{
    encodeFailedDelegate(0, codecId_.load(), code, 0, channelIndex_.load());
}

// Keeps an allocation failure inside this frame: the loop goes on, and later frames are recycled
// unencoded until a new codec or recording.
void CEnc::EncodeFrame(CDataBufferImpl* frame)
{
    try {
        ProcessFrame(frame);
    } catch (const std::bad_alloc&) {
        // ProcessFrame gives the frame back last of all: a throw means it still holds it.
        pool_.Recycle(frame);
        EncoderOutOfMemory();
    }
}

void CEnc::FrameLostForMemory()
{
    // A frame or packet lost for want of memory leaves a hole in the message, and memory may
    // stay short for good: the recording ends with the encoder's failure (once), keeping what
    // was written.
    if (frameLost_.exchange(true)) return;
    AveLog("[Error] aenc -- no memory for a frame. channel index:%d\n", channelIndex_.load());
    try {
        ReportFailure(-1);
    } catch (const std::bad_alloc&) {
        AveLog("[Error] aenc -- encode failure could not be reported.\n");
    }
}

void CEnc::EncoderOutOfMemory()
{
    // The codec's state is unknown after a throw: it goes, and the recording ends with the
    // encoder's failure; a new recording makes a new one.
    encoder_.reset();
    // Marks the current generation as failed, which makes CreateEncoder return early instead of
    // building and failing again on each frame.
    failedGeneration_ = generation_.load();
    builtGeneration_ = failedGeneration_;
    AveLog("[Error] aenc -- out of memory. channel index:%d\n", channelIndex_.load());
    try {
        ReportFailure(-1);
    } catch (const std::bad_alloc&) {
        AveLog("[Error] aenc -- encode failure could not be reported.\n");
    }
}

// Called for every frame. It builds an encoder when the generation moved or none exists, then
// adjusts the bitrate to the signal. On failure encoder_ stays null and the generation is marked,
// so the failure is reported once.
void CEnc::CreateEncoder()
{
    const int generation = generation_.load();
    if (generation != builtGeneration_ || encoder_ == nullptr) {
        if (generation == failedGeneration_) return;  // reported once; wait for a new codec
        builtGeneration_ = generation;
        missingLogged_ = false;
        const int codec = codecId_.load();
        encoder_.reset();  // the old encoder goes before the new one is made
        encoder_ = CreateAudioEncoder(codec);
        if (encoder_ == nullptr) {
            failedGeneration_ = generation;
            ReportFailure(-1);
            return;
        }
        // Bound before Init, so whatever the encoder reports while opening already has a receiver.
        encoder_->dataDelegate = DataDelegate::Bind(this, &CEnc::OnEncodedPacket);
        encoder_->formatDelegate = FormatDelegate::Bind(this, &CEnc::OnEncoderFormat);
        encoder_->eventDelegate = EventDelegate::Bind(this, &CEnc::OnEncoderEvent);
        const int wanted = ConfigStore::Instance().GetInt("audio_encoder_samplerate", 0);
        // A configured rate outside this list is ignored and encoderRate_ keeps its value.
        if (wanted == 8000 || wanted == 16000 || wanted == 32000 || wanted == 44100 || wanted == 48000) {
            encoderRate_ = wanted;
        }
        encoder_->Init(encoderRate_, encoderChannels_.load(), bitrate_);
        if (!encoder_->IsOpen()) {
            // An encoder that cannot start would never produce a packet: same as none at all.
            encoder_.reset();
            failedGeneration_ = generation;
            ReportFailure(-1);
            return;
        }
        rcSetting_ = ConfigStore::Instance().GetInt("audio_encoder_rc_mode", 0);
        const bool saveStream = ConfigStore::Instance().GetBool("save_stream", false);
        pseudoStereoHandling_ = saveStream && rcSetting_ == 0;
        // What was learnt about the signal belonged to the old encoder's settings, so detection
        // starts over at full bitrate.
        compact_ = false;
        pseudoStereo_ = false;
        stereoCounter_ = pseudoCounter_ = 0;
        if (pseudoStereoHandling_ && codec == kAudioCodecAacLc) {
            // Kept from the full bitrate, so that CheckEncoder can hold this bandwidth when it
            // lowers the bitrate.
            bandwidth_ = encoder_->BandwidthForBitrate(bitrate_);
            AveLog("[Info] enc -- [AACLC:CreateEncoder]The pseudo_stereo Get bandwidth:%d\n", bandwidth_);
        }
        // The setting counts from 0 and the encoder's mode from 1, so 2 becomes 3. Out of range,
        // HE-AAC falls back to mode 1, while AAC-LC keeps the encoder's own mode, as do other
        // codecs.
        int mode = -1;
        if (codec == kAudioCodecHeAac) mode = (rcSetting_ >= 0 && rcSetting_ <= 3) ? rcSetting_ + 1 : 1;
        if (codec == kAudioCodecAacLc && rcSetting_ >= 0 && rcSetting_ <= 5) mode = rcSetting_ + 1;
        if (mode >= 0) {
            currentRcMode_ = mode;
            encoder_->SetRcMode(mode);
        }
        AveLog("[INFO] aenc -- create encoder [%d|%d|%d], working_bitrate:%d.\n", codec,
               encoder_->GetSampleRate(), encoder_->GetChannels(), encoder_->GetBitrate());
    }
    // Outside the build branch because the verdict on the signal can change at any frame;
    // SetBitrate is called just when the target differs.
    if (pseudoStereoHandling_) {
        const int target = CheckEncoder();
        if (target != encoder_->GetBitrate()) {
            encoder_->SetBitrate(target);
            AveLog("[Info] enc -- [AAC:checkEncoder]The pseudo_stereo compact bitrate from:%d to:%d\n",
                   bitrate_, target);
        }
    }
}

// Gives the bitrate to use now. Two nearly equal channels need fewer bits: at 80000, AAC-LC drops
// to 64000 and HE-AAC to 48000, while a bitrate already at or below that limit stays. compact_
// remembers the state, so the AAC-LC bandwidth is set on the change and not on each frame.
int CEnc::CheckEncoder()
{
    const bool lc = codecId_.load() == kAudioCodecAacLc;
    const int compactBitrate = lc ? 64000 : 48000;
    if (pseudoStereo_ && bitrate_ > compactBitrate) {
        if (lc && !compact_) {
            encoder_->SetBandwidth(bandwidth_);
            AveLog("[Info] enc -- [AACLC:checkEncoder]The pseudo_stereo compact bitrate with bandwidth:%d\n",
                   bandwidth_);
        }
        compact_ = true;
        return compactBitrate;
    }
    if (lc && compact_) {
        encoder_->SetBandwidth(0);
        AveLog("[Info] enc -- [AACLC:checkEncoder]The pseudo_stereo change to uncompact, RESET bandwidth\n");
    }
    compact_ = false;
    return bitrate_;
}

// Looks for stereo whose channels carry the same signal. One pair more than 10 apart makes the
// whole frame true stereo. Each kind of frame clears the other's counter, and the verdict flips at
// the 11th in a row, not counting quiet frames. CheckEncoder acts on it from the next frame.
void CEnc::DetectPseudoStereo(const int16_t* samples, int bytes)
{
    const int codec = codecId_.load();
    if (encoder_ == nullptr || encoder_->GetChannels() != 2 ||
        (codec != kAudioCodecHeAac && codec != kAudioCodecAacLc)) {
        pseudoStereo_ = false;
        return;
    }
    const int n = bytes / 4 > 1 ? bytes / 4 : 1;
    if (bytes < 4) return;
    for (int i = 0; i < n; ++i) {
        const int d = static_cast<int>(samples[2 * i]) - samples[2 * i + 1];
        if (d > 10 || d < -10) {
            const int before = stereoCounter_++;
            // The value before the increment is tested, so 10 earlier frames must have been
            // counted.
            if (pseudoStereo_ && before >= 10) {
                pseudoStereo_ = false;
                AveLog("[Info] enc -- Change to stereo channel.\n");
            }
            pseudoCounter_ = 0;
            return;
        }
    }
    int64_t left = 0, right = 0;
    for (int i = 0; i < n; ++i) {
        left += std::abs(static_cast<int>(samples[2 * i]));
        right += std::abs(static_cast<int>(samples[2 * i + 1]));
    }
    // There are bytes / 4 pairs, so this asks for a mean magnitude above 4 in both channels: with
    // 1920 bytes, 480 pairs must sum to more than 1920. Near silence the channels match whatever
    // the source.
    if (left <= bytes || right <= bytes) return;  // quiet: neither counts nor resets
    const int before = pseudoCounter_++;
    if (!pseudoStereo_ && before >= 10) {
        pseudoStereo_ = true;
        AveLog("[Info] enc -- Change to Pseudo_stereo\n");
    }
    stereoCounter_ = 0;
}

// Clears the buffer while it is disabled, before switching on and after switching off, so old
// audio does not enter a new loopback. A call that changes nothing leaves the buffered audio
// alone.
void CEnc::EnableLoopback(bool on)
{
    if (on == loopback_.Enabled()) return;
    if (on) {
        loopback_.Reset();
        loopback_.SetEnabled(true);
    } else {
        loopback_.SetEnabled(false);
        loopback_.Reset();
    }
    AveLogLevel(kAveLogInfo, "[INFO] audio loopback -- enable:%d.", on ? 1 : 0);
}

// Takes one queued frame through to the encoder and owns it until the final Recycle; an early
// return must recycle it too.
void CEnc::ProcessFrame(CDataBufferImpl* frame)
{
    const int index = channelIndex_.load();
    CreateEncoder();
    if (encoder_ == nullptr) {
        if (!missingLogged_) {  // once per failed codec, not every 10 ms
            AveLog("[Error] aenc -- missing encoder. channel index:%d\n", index);
            missingLogged_ = true;
        }
        pool_.Recycle(frame);
        return;
    }
    // Once per recording, at the first frame that has an encoder; while none can be made it stays
    // pending.
    if (configPending_) {
        encoder_->TakePendingBytes();
        encoder_->SetRcMode(0);
        AveLog("[Info] aenc -- push audio config done. channel index:%d\n", index);
        configPending_ = false;
    }
    const int encRate = encoder_->GetSampleRate();
    const int encChannels = encoder_->GetChannels();
    int16_t* samples = reinterpret_cast<int16_t*>(frame->plane[0]);
    int bytes = frame->plane[0] != nullptr ? frame->planeLength[0] : 0;
    if (bytes > 0 && (frame->format.sampleRate != encRate || frame->format.channels != encChannels)) {
        int outBytes = kResampleBytes;
        if (PcmResampler::Process(&resampler_, samples, bytes, frame->format.sampleRate,
                                  frame->format.channels, resampled_, &outBytes, encRate, encChannels) != 0) {
            // A failed conversion leaves an empty frame, which still goes to out1_ and the
            // encoder.
            outBytes = 0;
        }
        samples = resampled_;
        bytes = outBytes;
    }
    if (bytes > 0 && loopback_.Enabled())
        loopback_.Pop(samples, bytes / 2 / encChannels, encRate, encChannels);
    CDataBufferImpl pcm;
    frame->CopyPropertiesTo(&pcm);
    pcm.plane[0] = reinterpret_cast<uint8_t*>(samples);
    pcm.planeLength[0] = bytes;
    // pcm borrows the samples from the frame or from resampled_; the flag marks them as not its
    // own, so FreeMemory below must not release them.
    pcm.externalMemory = 1;
    // Comes after conversion and loopback, so the copy matches what is encoded.
    if (out1_.data.IsBound()) out1_.data(&pcm, 0);
    if (rcSetting_ == 0) {
        const bool muted = muted_.load();
        // With the setting at 0 the mode follows the mute state: 2 while muted and pseudo-stereo
        // handling is on, otherwise 1. The encoder is told on a change alone.
        const int wanted = pseudoStereoHandling_ && muted ? 2 : 1;
        if (wanted != currentRcMode_) {
            AveLog("[Info] aenc -- StreamMute[%d] or EncMute[%d,%d]: enc_rc_mode changed[%d->%d].\n", 0,
                   muted ? 1 : 0, muted ? 1 : 0, currentRcMode_, wanted);
            encoder_->SetRcMode(wanted);
            currentRcMode_ = wanted;
        }
    }
    if (pseudoStereoHandling_ && bytes > 0) DetectPseudoStereo(samples, bytes);
    encoder_->Encode(&pcm);
    pcm.FreeMemory();
    pool_.Recycle(frame);
}

// Hands the packet on and returns the receiver's answer to the encoder. A negative answer counts
// as lost audio and ends in the same single report as a failed copy in Queue.
int CEnc::OnEncodedPacket(IDataBuffer* packet, intptr_t arg)
{
    const int result = out0_.data(packet, arg);
    if (result < 0) FrameLostForMemory();  // the recorder had no memory for it
    return result;
}

// Announces the encoded format to out0_ and, when out1_ listens, a matching PCM format for the
// copy.
int CEnc::OnEncoderFormat(AudioFormatRecord* format)
{
    int codec = 0, rate = 0, channels = 0, spf = 0;
    format->GetAudio(&codec, &rate, &channels, &spf);
    AveLog(
        "[INFO] device -- aenc Output format SR:%d, CHNL:%d, Duration:%d CodeId:%d Bitrate:%d channel "
        "index:%d\n",
        rate, channels, spf, codec, encoder_ != nullptr ? encoder_->GetBitrate() : bitrate_,
        channelIndex_.load());
    out0_.format(format);
    if (out1_.format.IsBound()) {
        AudioFormatRecord pcm;
        pcm.Init();
        // Taken from the encoder, because ProcessFrame converts the PCM to these values. Dividing
        // the rate by 100 gives 10 ms frames, 480 samples at 48000 Hz.
        const int encRate = encoder_ != nullptr ? encoder_->GetSampleRate() : rate;
        const int encChannels = encoder_ != nullptr ? encoder_->GetChannels() : channels;
        pcm.SetAudio(kCodecPcmS16, encRate, encChannels, encRate / 100, nullptr, 0, 1);
        out1_.format(&pcm);
    }
    return 0;
}

// Unlike OnEvent, this passes every event on unfiltered.
int CEnc::OnEncoderEvent(EventRecord* event, intptr_t arg)
{
    return out0_.event(event, arg);
}

}  // namespace VAV
