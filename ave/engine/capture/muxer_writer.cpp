// Thread side of the muxer: everything here runs on "muxer_thread", one task at a time.
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "ave/engine/capture/dormant_hooks.h"
#include "ave/engine/capture/muxer.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/engine_timer.h"
#include "ave/framework/mp3_length_ms.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/data_buffer.h"

namespace VAV {

void CMuxer::RaiseEvent(int code)
{
    eventDelegate(static_cast<int>(id_), code);
}

int CMuxer::RunStartCommand(CRefDataBuffer* command)
{
    errorReason_ = -1;
    errorFlag_ = false;
    if (command == nullptr || command->plane[0] == nullptr || command->planeLength[0] < 6) return -1;
    const uint8_t* p = command->plane[0];
    const int stream = p[0];
    const int type = p[1];
    const int fragment = CarriesFragmentSeconds(type) ? ((p[2] << 8) | p[3]) : 0;
    const int tsAudioFormat = p[4];
    std::string path(
        reinterpret_cast<const char*>(p + 5),
        strnlen(reinterpret_cast<const char*>(p + 5), static_cast<size_t>(command->planeLength[0] - 5)));
    fragmentSeconds_ = fragment;
    limitMs_ = durationLimitMs_.load();
    limitReported_ = false;
    InnerStartMuxer(stream, type, tsAudioFormat, path.c_str());
    return 0;
}

void CMuxer::InnerStartMuxer(int muxStream, int muxType, int tsAudioFormat, const char* path)
{
    DoStopMuxer();  // silent: the reason is -1
    const int id = id_;
    int err = 0;
    const bool toFile = outType_ != 2;
    output_.SetOutType(outType_, writeDelegate, seekDelegate);
    if (toFile) {
        // Written under a temporary name beside the path; settled once the recording stops.
        std::lock_guard<std::mutex> lock(recordedMutex_);
        int fd = -1;
        err = recorded_.Create(path, &fd);
        if (err == 0) err = output_.AttachFile(fd);
        if (err != 0) recorded_.Discard();
        recordedHasAudio_ = false;
        recordedFailed_ = false;
    }
    if (err != 0) {
        AveLog("[ERROR] Muxer -- %d open file failed:%s, reason:%d\n", id, path, err);
        errorFlag_ = true;
        errorReason_ = kMuxEventOpenFailed;
        finalEventSent_ = false;
        DoStopMuxer();
        return;
    }
    path_ = path;
    muxStream_ = muxStream;
    muxType_ = muxType;
    tsAudioFormat_ = tsAudioFormat;
    AveLog("[Info] Muxer -- %d InnerStartMuxer, Stream:%d type:%d afmt:%d mp4Fragment:%d\n", id, muxStream,
           muxType, tsAudioFormat, fragmentSeconds_);
    expectedCodec_ = muxType == MUX_TYPE_MP3 ? kCodecMp3 : kCodecAac;
    errorReason_ = 0;
    finalEventSent_ = false;
    RaiseEvent(kMuxEventStarted);
}

int CMuxer::RunPacketTask(CRefDataBuffer* packet)
{
    if (packet == nullptr) return 0;
    queuedBytes_.fetch_sub(packet->planeLength[0]);
    if ((muxStream_ & MUX_STREAM_AUDIO) == 0) return 0;
    // The encoder always produces the container's codec; anything else is not written.
    if (packet->format.codecId != expectedCodec_) return 0;
    return WriteAudioPacket(packet);
}

int CMuxer::RunStopTask(CRefDataBuffer* /*unused*/)
{
    DoStopMuxer();
    return 0;
}

MuxAudioParams CMuxer::StreamParams() const
{
    MuxAudioParams p;
    p.codec = codec_;
    p.audioKind = audioKind_.load();
    p.channels = channels_;
    p.sampleRate = sampleRate_;
    p.samplesPerFrame = samplesPerFrame_;
    p.timeBaseDen = timeBaseDen_;
    p.bitrate = declaredBitrate_.load();
    p.initialPadding = initialPadding_;
    return p;
}

int CMuxer::WriteAudioPacket(IDataBuffer* packet)
{
    if ((muxStream_ & MUX_STREAM_AUDIO) == 0) return 0;
    const FrameFormatBlock& f = packet->format;
    if (f.codecId != kCodecAac && f.codecId != kCodecOpus && f.codecId != kCodecMp3) return 0;
    LogStatus();
    const int id = id_;
    if (formatPending_ || (packet->flags & kFrameFlagFormat) != 0) {
        codec_ = f.codecId;
        sampleRate_ = f.sampleRate;
        channels_ = f.channels;
        samplesPerFrame_ = f.samplesPerFrame;
        initialPadding_ = f.initialPadding;
        int length = f.configLength < 0 ? 0 : (f.configLength > 64 ? 64 : f.configLength);
        if (length != streamConfigLength_ ||
            std::memcmp(streamConfig_, f.config, static_cast<size_t>(length)) != 0) {
            std::memcpy(streamConfig_, f.config, static_cast<size_t>(length));
            streamConfigLength_ = length;
            configChanged_ = true;
        }
    }
    formatPending_ = false;

    if (!output_.HeaderWritten()) {
        timeBaseDen_ = MuxTimeBaseDen(muxType_, sampleRate_);
        if (OpenOutput() != 0) {
            errorFlag_ = true;
            errorReason_ = kMuxEventOutputFailed;
            DoStopMuxer();
            return -1;
        }
        if (WriteHeader() != 0) return -1;
    }
    const uint8_t* sideData = nullptr;
    int sideDataLength = 0;
    if (configChanged_) {
        output_.UpdateStream(StreamParams(), streamConfig_, streamConfigLength_, muxType_ == MUX_TYPE_MP4);
        AveLog("[Info] Muxer -- %d audio config update.\n", id);
        sideData = streamConfig_;
        sideDataLength = streamConfigLength_;
    }

    // The stream's last packet declares how many of its decoded samples are not audio.
    int endPadding = (packet->flags & kFrameFlagEndPadding) != 0 ? (f.endPadding > 0 ? f.endPadding : 0) : -1;
    const int64_t target = TrimTarget();
    if (target >= 0) {
        // An MP3 file says where its audio ends (the Info frame's padding), so it ends at the
        // maximum itself, and holds at least one frame of audio: the encoder's priming fills
        // its first frames, and a file cut at whole frames would hold a few milliseconds of a
        // short maximum, or none at all.
        if (packetCount_ > 0 && PlayedSamples(0) >= target) {
            ReportLimit();
            return 0;
        }
        const int64_t through = writtenSamples_ + samplesPerFrame_ - initialPadding_;
        if (through - (endPadding > 0 ? endPadding : 0) > target)
            endPadding = static_cast<int>(through - target);
    } else if (packetCount_ >= LeastPackets() && !Fits(samplesPerFrame_)) {
        // Past the maximum duration: the recording ends without it (the stop follows). The
        // first packets are always written: no file is shorter than what players can open.
        ReportLimit();
        return 0;
    }
    const AVRational tb{output_.TimeBaseNum(), output_.TimeBaseDen()};
    if (firstTimePending_) {
        timeOrigin_ = packet->pts;
        firstTimePending_ = false;
    }
    // The file's timeline is the audio it holds: each packet follows the last. The capture
    // clock jumps over wall-clock gaps (a capture restarted or starved for a while), which the
    // file would otherwise declare as duration it does not hold (no format here fills them).
    int64_t t = sampleRate_ > 0 ? NextAudioTime(tb.num, tb.den)
                                : av_rescale_rnd(packet->pts - timeOrigin_, tb.den, 10000000LL * tb.num,
                                                 AV_ROUND_NEAR_INF);
    if (t < 0) t = 0;
    if (packetCount_ == 0) firstWrittenTime_ = t;
    lastWrittenTime_ = t;
    ++packetCount_;
    ++statusPackets_;
    byteCount_ += packet->planeLength[0];
    // FFmpeg no longer reports the duration back: it is one codec frame per packet.
    const int64_t duration =
        sampleRate_ > 0 ? av_rescale_q(samplesPerFrame_, AVRational{1, sampleRate_}, tb) : 0;
    int r = output_.WritePacket(packet->plane[0], packet->planeLength[0], t, duration, sideData,
                                sideDataLength, endPadding);
    if (r == 0) configChanged_ = false;
    // Progress counts samples, so a millisecond time base does not round each packet down. It
    // counts the audio that plays: the priming the file declares for players to skip (MP3) and
    // the padding after the last frame's audio are not part of the message.
    writtenSamples_ += samplesPerFrame_;
    if (endPadding >= 0) endPaddingWritten_ = endPadding;
    // Nothing is reported while only the encoder's priming was written: the first report is
    // the first audio that plays.
    const int64_t playedMs = PlayedMs();
    if (playedMs > 0) progressDelegate(id, static_cast<int>(playedMs));
    // A recording that reached its maximum stops now rather than one packet later.
    if (target >= 0 ? PlayedSamples(0) >= target : !Fits(samplesPerFrame_)) ReportLimit();
    if (output_.HasError()) {
        errorFlag_ = true;
        errorReason_ = output_.ErrorReason();
        DoStopMuxer();
    }
    return r;
}

int64_t CMuxer::NextAudioTime(int tbNum, int tbDen)
{
    const AVRational tb{tbNum, tbDen};
    // Counted in samples at the running rate, so a millisecond time base does not round each
    // packet; a new rate (a configuration change) continues from where the last one ended.
    if (timeRate_ != sampleRate_) {
        if (timeRate_ > 0) timeOffset_ += av_rescale_q(timeSamples_, AVRational{1, timeRate_}, tb);
        timeSamples_ = 0;
        timeRate_ = sampleRate_;
    }
    const int64_t t = timeOffset_ + av_rescale_q(timeSamples_, AVRational{1, timeRate_}, tb);
    timeSamples_ += samplesPerFrame_;
    return t;
}

int64_t CMuxer::PlayedSamples(int64_t extra) const
{
    const int64_t played = writtenSamples_ + extra - initialPadding_ - endPaddingWritten_;
    return played > 0 ? played : 0;
}

int64_t CMuxer::PlayedMs() const
{
    if (sampleRate_ <= 0) return 0;
    if (muxType_ == MUX_TYPE_MP3) return Mp3LengthMs(PlayedSamples(0), sampleRate_);
    return PlayedSamples(0) * 1000 / sampleRate_;
}

bool CMuxer::Fits(int samples) const
{
    if (limitMs_ <= 0 || sampleRate_ <= 0) return true;
    return PlayedSamples(samples) * 1000 <= limitMs_ * sampleRate_;
}

int CMuxer::LeastPackets() const
{
    // FFmpeg's probe trusts a raw ADTS stream of three frames or more: one or two frames it
    // takes for another format or for none, so other people's players would refuse the file.
    // The encoder's drain gives at least three once the first packet exists.
    return muxType_ == MUX_TYPE_AAC ? 3 : 1;
}

int64_t CMuxer::TrimTarget() const
{
    if (muxType_ != MUX_TYPE_MP3 || limitMs_ <= 0 || sampleRate_ <= 0) return -1;
    const int64_t samples = limitMs_ * sampleRate_ / 1000;
    return samples > samplesPerFrame_ ? samples : samplesPerFrame_;
}

void CMuxer::ReportLimit()
{
    if (limitReported_) return;
    limitReported_ = true;
    AveLog("[Info] Muxer -- %d reached the maximum duration: %d ms.\n", static_cast<int>(id_),
           static_cast<int>(PlayedMs()));
    limitDelegate(static_cast<int>(id_), static_cast<int>(PlayedMs()));
}

int CMuxer::OpenOutput()
{
    output_.SetHeaderOptions(fragmentSeconds_, config_);
    return output_.OpenOutput(muxType_, StreamParams());
}

int CMuxer::WriteHeader()
{
    if (!beginSent_) {
        beginSent_ = true;
        RaiseEvent(kMuxEventBegin);
        if (muxStream_ == 0) return -1;  // the begin callback stopped the recording
    }
    int r = output_.WriteHeader(streamConfig_, streamConfigLength_, muxType_ == MUX_TYPE_MP4);
    configChanged_ = false;
    if (r != 0) {
        errorFlag_ = true;
        errorReason_ = output_.HasError() ? output_.ErrorReason() : kMuxEventHeaderFailed;
        DoStopMuxer();
        return -1;
    }
    return 0;
}

void CMuxer::RestoreRecordingState()
{
    formatPending_ = true;
    firstTimePending_ = true;
    timeOrigin_ = INT64_MAX;
    timeOffset_ = 0;
    timeSamples_ = 0;
    timeRate_ = 0;
    streamConfigLength_ = 0;
    configChanged_ = false;
    muxType_ = MUX_TYPE_FLV;
    beginSent_ = false;
    packetCount_ = 0;
    byteCount_ = 0;
    firstWrittenTime_ = 0;
    lastWrittenTime_ = 0;
    writtenSamples_ = 0;
    endPaddingWritten_ = 0;
    statusPackets_ = 0;
    lastStatusMs_ = 0;
    timeBaseDen_ = 1000;
}

void CMuxer::DoStopMuxer()
{
    muxStream_ = 0;
    AveLog("[Info] Muxer -- %d DoStopMuxer.\n", static_cast<int>(id_));
    // Packets that hold only the encoder's priming (an MP3 stopped after its first frame) make
    // a file that no player decodes: no audio was written.
    const bool wrotePackets = packetCount_ > 0 && PlayedSamples(0) > 0;
    // An MP4 file is played from its index, written last: without it nothing of it plays.
    const bool needsIndex = muxType_ == MUX_TYPE_MP4;
    RestoreRecordingState();
    const bool hadFile = output_.HasFile();
    output_.Close();
    const bool unplayable = hadFile && needsIndex && !output_.ClosedWhole();
    if (output_.HasError()) {
        if (!errorFlag_ || errorReason_ <= 0) errorReason_ = output_.ErrorReason();
        errorFlag_ = true;
    }
    output_.ClearError();
    const bool empty = hadFile && (output_.ClosedEmpty() || !wrotePackets);
    if (empty && !wrotePackets && (!errorFlag_ || errorReason_ <= 0)) {
        // No player opens an empty file: it is not a recording, so it is not reported as one
        // (and it is removed when settled).
        errorFlag_ = true;
        errorReason_ = kMuxEventHeaderFailed;
    }
    if (unplayable && !empty)
        AveLog("[ERROR] Muxer -- %d file left without its index, removed.\n", static_cast<int>(id_));
    if (hadFile) {
        std::lock_guard<std::mutex> lock(recordedMutex_);
        recordedHasAudio_ = !empty && !unplayable;
        recordedFailed_ = errorFlag_ && errorReason_ > 0;
    }
    path_.clear();
    if (errorReason_ == -1 || finalEventSent_) return;
    // One final event per recording: a later stop of an already ended recording stays quiet.
    // The recorder turns every final event into an end of recording for the engine, so a
    // second one (an error, then the stop that follows it) would report the end twice.
    finalEventSent_ = true;
    RaiseEvent(errorFlag_ ? errorReason_ : kMuxEventEnd);
}

void CMuxer::LogStatus()
{
    const int64_t now = MonotonicMs();
    if (lastStatusMs_ != 0 && now - lastStatusMs_ < 10000) return;
    const double seconds = lastStatusMs_ != 0 ? static_cast<double>(now - lastStatusMs_) / 1000.0 : 0.0;
    const double afps = seconds > 0 ? statusPackets_ / seconds : 0.0;
    const int aduration =
        timeBaseDen_ > 0
            ? static_cast<int>((lastWrittenTime_ - firstWrittenTime_) * 1000 / output_.TimeBaseDen())
            : 0;
    AveLog(
        "[INFO] muxer -- status instance %d vframe %d, aframe %d, vduration %d, aduration %d, vfps %.2f, "
        "afps %.2f\n",
        static_cast<int>(id_), 0, packetCount_, 0, aduration, 0.0, afps);
    lastStatusMs_ = now;
    statusPackets_ = 0;
}

}  // namespace VAV
