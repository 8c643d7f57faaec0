// Engine commands: record, play and decode requests and the processing switches. All run on
// the caller's thread; refusals log a warning and change nothing.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "ave/engine/audio_tool_box_impl.h"
#include "ave/framework/ave_log.h"

namespace VAV {

namespace {

struct FileType {
    const char* extension;
    int codecId;
    uint8_t muxType;
};

// Compared byte for byte: ".MP3" is not ".mp3".
constexpr FileType kFileTypes[] = {
    {".mp3", 5, MUX_TYPE_MP3},
    {".m4a", 1, MUX_TYPE_MP4},
    {".aac", 1, MUX_TYPE_AAC},
};

// A period must give blocks of at least one sample whose byte length fits the 32-bit length
// a block is delivered with; a rate of 0 (the file's own) counts as the highest a file has.
bool DecodePeriodAllowed(const DecodeFormat& format)
{
    constexpr int64_t kHighestFileRate = 192000;
    const int64_t rate = format.sampleRate > 0 ? format.sampleRate : kHighestFileRate;
    const int64_t channels = format.channels > 0 ? format.channels : 2;
    if (format.periodMs <= 0) return false;
    const int64_t samples = rate * format.periodMs / 1000;
    return samples >= 1 && samples * channels * 2 <= INT32_MAX;
}

}  // namespace

int32_t CAudioToolBoxImpl::StartRecord(const char* path, const RecordFormat* format, uint32_t maxDurationMs,
                                       uint32_t progressIntervalMs)
{
    AveLog("[INFO] engine -- start record. max duration:%u, callback interval:%u\n", maxDurationMs,
           progressIntervalMs);
    if (!initialised_.load()) {
        AveLog("[WARNING] engine -- not initialized\n");
        return kEngineNotInitialised;
    }
    if (!started_.load()) {
        AveLog("[WARNING] engine -- not started\n");
        return kEngineNotStarted;
    }
    if (channelStates_[0].load() != kPlayIdle) {
        AveLog("[WARNING] engine -- is playing.\n");
        return kEnginePlaying;
    }
    if (recordState_.load() != kRecordIdle) {
        AveLog("[WARNING] engine -- is starting or already started record\n");
        return kEngineAlready;
    }
    if (path == nullptr) {
        AveLog("[WARNING] engine -- path is null\n");
        return kEngineBadArgument;
    }
    if (format == nullptr || (format->channels != 1 && format->channels != 2)) {
        AveLog("[WARNING] engine -- record channels only allow 1 or 2\n");
        return kEngineBadArgument;
    }
    if (maxDurationMs == 0) {
        AveLog("[WARNING] engine -- max recording duration is 0\n");
        return kEngineBadArgument;
    }
    const char* name = std::strrchr(path, '\\');
    if (name == nullptr) name = std::strrchr(path, '/');
    name = name != nullptr ? name + 1 : path;
    if (*name == '\0') {
        AveLog("[WARNING] engine -- not file name\n");
        return kEngineBadArgument;
    }
    const char* extension = std::strrchr(name, '.');
    if (extension == nullptr) {
        AveLog("[WARNING] engine -- not file type\n");
        return kEngineBadArgument;
    }
    AveLog("[INFO] engine -- file type is: %s", extension);
    const FileType* type = nullptr;
    for (const FileType& t : kFileTypes) {
        if (std::strcmp(t.extension, extension) == 0) type = &t;
    }
    if (type == nullptr) {
        AveLog("[WARNING] engine -- invalid file type");
        return kEngineNotStarted;
    }

    // A stop handed over from an event of this recording waits until the start is complete.
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    if (recordState_.load() != kRecordIdle) {
        AveLog("[WARNING] engine -- is starting or already started record\n");
        return kEngineAlready;
    }
    recordSerial_.fetch_add(1);
    isCancel_ = false;
    currentDurationMs_ = 0;
    maxDurationMs_ = maxDurationMs;
    progressIntervalMs_ = progressIntervalMs;
    lastProgressMs_ = 0;
    maxStopPosted_ = false;
    endReason_ = -1;
    encodeFailPosted_ = false;
    recordState_ = kRecordStarting;

    try {
        const std::string pathCopy(path);
        // The muxer keeps the file within the maximum: packets past it are not written.
        recorder_.Muxer().SetDurationLimit(maxDurationMs);
        recorder_.StartRecord(pathCopy.c_str(), MUX_STREAM_AUDIO, type->muxType, 0, 0, 1,
                              static_cast<int32_t>(format->declaredBitrate));
        enc_.SetCodecId(type->codecId, static_cast<int>(format->channels));
        enc_.ActiveStream(true);
        proxy_.SetMode(kDeviceModeRecord);
        proxy_.ResumeModule();
    } catch (const std::bad_alloc&) {
        // Out of memory half way: the caller has its refusal, so nothing of this recording may
        // stay to report an end of its own later (at the engine's stop, say).
        AbandonRecordStart();
        return kEngineNotStarted;
    }
    return kEngineOk;
}

void CAudioToolBoxImpl::AbandonRecordStart()
{
    try {
        proxy_.Pause();
        proxy_.DeactivateCapture();
        enc_.ActiveStream(false);
        recorder_.StopRecord(FileDisposition::kDiscard);
    } catch (const std::bad_alloc&) {}
    recordState_ = kRecordIdle;
}

int32_t CAudioToolBoxImpl::StopRecord(bool isCancel)
{
    AveLog("[INFO] engine -- stop record. is cancel:%d\n", isCancel ? 1 : 0);
    if (recordState_.load() == kRecordStopping) {
        AveLog("[WARNING] engine -- is stopping recording\n");
        return kEngineAlready;
    }
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    int32_t state = recordState_.load();
    if (state == kRecordStopping) {
        AveLog("[WARNING] engine -- is stopping recording\n");
        return kEngineAlready;
    }
    // A cancel also takes a recording that has not begun: it keeps nothing. (The muxer's begin
    // moves the state without the lock; one that comes first is stopped below as begun.)
    if (isCancel && state == kRecordStarting &&
        recordState_.compare_exchange_strong(state, kRecordStopping)) {
        StopRecording(true, 0, false);
        return kEngineOk;
    }
    if (state != kRecordRecording) {
        AveLog("[WARNING] engine -- not started recording\n");
        return kEngineNotRecording;
    }
    recordState_ = kRecordStopping;
    StopRecording(isCancel, 0, true);
    return kEngineOk;
}

void CAudioToolBoxImpl::StopRecordTask(uint32_t serial)
{
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    if (serial != recordSerial_.load()) return;  // that recording is over
    if (recordState_.load() != kRecordRecording) return;
    AveLog("[INFO] engine -- stop record. is cancel:%d\n", 0);
    recordState_ = kRecordStopping;
    StopRecording(false, 0, true);
}

void CAudioToolBoxImpl::UnbegunPauseTask(uint32_t serial)
{
    // The serial is read under the lock that a recording's end and the next start take: a
    // notice of a recording that ended meanwhile never reaches the next one. (The begin moves
    // the state without the lock: one that comes just after the check reaches the listener after
    // the notice.)
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    if (serial != recordSerial_.load() || recordState_.load() != kRecordStarting) return;
    AveLog("[INFO] engine -- record paused by the system before its begin\n");
    Listener()->OnRecordPaused();
}

int CAudioToolBoxImpl::ErrorStopTask(uint32_t serial, bool isCancel, int error)
{
    // The serial is read under the lock, as for the pause notice: a failure of a recording
    // that ended meanwhile does not end the next one.
    std::lock_guard<std::recursive_mutex> lock(recordMutex_);
    const int32_t state = recordState_.load();
    if (serial != recordSerial_.load() || state == kRecordIdle) return 0;
    recordState_ = kRecordStopping;
    // A recording that had not begun keeps nothing, even if packets reach the file while the
    // stop drains the encoder.
    StopRecording(isCancel, error, state == kRecordRecording);
    return 0;
}

void CAudioToolBoxImpl::StopRecording(bool isCancel, int error, bool began)
{
    isCancel_ = isCancel;
    proxy_.Pause();  // waits for the device
    proxy_.DeactivateCapture();
    enc_.ActiveStream(false);
    // The file was written under a temporary name: a cancel, or a recording that had not begun
    // (packets may reach the file while the stop drains the encoder), removes exactly it; an
    // error keeps what was written only where no file is; a normal end puts it at its path.
    const std::string path = recorder_.Muxer().OpenedPath();
    const FileDisposition disposition = (isCancel || !began) ? FileDisposition::kDiscard
                                        : error != 0         ? FileDisposition::kKeepIfFree
                                                             : FileDisposition::kAuto;
    if (isCancel) AveLog("[INFO] engine -- cancel recording and delete file:%s", path.c_str());
    const int settled = recorder_.StopRecord(disposition);  // the muxer thread is joined before

    // The muxer's own failure wins over a normal end; an error handed in wins over both.
    const int reason = endReason_.load();
    // A recording cancelled before it began keeps nothing: the muxer's complaint about the file
    // it never wrote (an empty file) is no failure of the recording.
    if (error == 0 && reason > 0 && !(isCancel && !began)) error = MuxerReasonToError(reason);
    if (settled != 0 && (isCancel || (began && error == 0))) {
        // A cancel whose file stays, or a message that did not reach its path: not a success.
        AveLog("[WARNING] engine -- could not %s file:%s\n", isCancel ? "delete" : "keep", path.c_str());
        if (error == 0) error = kEventErrorIo;
    }
    IStreamNotify* listener = Listener();
    const uint32_t total = currentDurationMs_.load();
    recordState_ = kRecordIdle;
    if (error != 0) {
        listener->OnRecordError(error);
    } else if (isCancel) {
        listener->OnRecordEnd(true, 0);
    } else if (!began) {
        // Nothing was captured: never a success with an empty file.
        listener->OnRecordError(kEventErrorMicrophoneStall);
    } else {
        listener->OnRecordEnd(false, total);
    }
}

int32_t CAudioToolBoxImpl::StartPlay(const char* path, int32_t beginMs, uint32_t progressIntervalMs)
{
    AveLog("[INFO] engine -- start play. begin:%d\n", beginMs);
    if (!initialised_.load()) {
        AveLog("[WARNING] engine -- not initialized\n");
        return kEngineNotInitialised;
    }
    if (!started_.load()) {
        AveLog("[WARNING] engine -- not started\n");
        return kEngineNotStarted;
    }
    if (recordState_.load() != kRecordIdle) {
        AveLog("[WARNING] engine -- is recording\n");
        return kEngineRecording;
    }
    if (channelStates_[0].load() != kPlayIdle) {
        AveLog("[WARNING] engine -- already played.\n");
        return kEnginePlaying;
    }
    if (path == nullptr || *path == '\0') {
        AveLog("[WARNING] engine -- path is null or empty\n");
        return kEngineBadArgument;
    }
    // A failure the device reports while the playback starts waits until the channel runs, so
    // its stop reaches the channel.
    std::lock_guard<std::mutex> lock(playMutex_);
    playSerial_.fetch_add(1);
    playBegan_ = false;
    {
        std::lock_guard<std::mutex> endLock(playEndMutex_);
        playEnd_ = PlayEnd::kOpen;
        playEndError_ = 0;
        playTail_ = false;
        channelStates_[0] = kPlayStarting;
    }
    playProgressIntervalMs_ = progressIntervalMs;
    lastPlayProgressMs_ = 0;
    int started = -1;
    try {
        proxy_.SetMode(kDeviceModePlay);
        proxy_.ResumeModule();
        playChannel_.SetBeginPosition(beginMs);
        playChannel_.SetPeriod(10);
        started = playChannel_.Start(path, true, 0, 0);
    } catch (const std::bad_alloc&) {
        // Out of memory half way: refused like a busy channel, so that no end follows.
        started = -1;
    }
    if (started != 0) {
        // The channel is still busy with an earlier file: refused, never left "starting".
        AveLog("[WARNING] engine -- play channel is busy\n");
        proxy_.Pause();
        channelStates_[0] = kPlayIdle;
        return kEnginePlaying;
    }
    return kEngineOk;
}

int32_t CAudioToolBoxImpl::StopPlay()
{
    AveLog("[INFO] engine -- stop play\n");
    const int32_t state = channelStates_[0].load();
    if (state == kPlayStopping) {
        AveLog("[WARNING] engine -- is stopping playing\n");
        return kEngineAlready;
    }
    // A playback still starting is stopped too: its channel ends without a begin.
    if (state != kPlayPlaying && state != kPlayStarting) {
        AveLog("[WARNING] engine -- not started play\n");
        return kEngineNotPlaying;
    }
    {
        std::lock_guard<std::mutex> lock(playEndMutex_);
        if (!ClaimPlayEnd(PlayEnd::kStopped, 0)) {
            // Its end came first (by itself or by a failure), and is raised as it came.
            AveLog("[WARNING] engine -- is stopping playing\n");
            return channelStates_[0].load() == kPlayIdle ? kEngineNotPlaying : kEngineAlready;
        }
    }
    HaltPlayer();
    return kEngineOk;
}

int32_t CAudioToolBoxImpl::EnableNS(int32_t on)
{
    AveLog("[Info] engine -- enable ns: %d\n", on);
    if (on >= 0) prep_.EnableNs(on != 0);
    return kEngineOk;
}

int32_t CAudioToolBoxImpl::SetNSMode(uint32_t mode)
{
    AveLog("[Info] engine -- set ns mode: %d\n", static_cast<int>(mode));
    if (mode > 4) return kEngineBadMode;
    if (prep_.SetNsMode(mode) != 0) return kEngineBadArgument;
    return kEngineOk;
}

int32_t CAudioToolBoxImpl::EnableAGC(int32_t on)
{
    AveLog("[Info] engine -- enable agc: %d\n", on);
    agcRequest_ = on;
    if (on >= 0) prep_.EnableAgc(on != 0);
    return kEngineOk;
}

int32_t CAudioToolBoxImpl::SetSpeakerphoneOn(bool on)
{
    proxy_.SetSpeakerphoneOn(on);
    return kEngineOk;
}

int32_t CAudioToolBoxImpl::StartDecode(const char* path, const DecodeFormat* format, uint32_t channelIndex)
{
    AveLog("[INFO] engine -- start decode. chn%d, sr:%d, dr:%d\n", format != nullptr ? format->channels : 0,
           format != nullptr ? format->sampleRate : 0, format != nullptr ? format->periodMs : 0);
    if (!initialised_.load()) {
        AveLog("[WARNING] engine -- not initialized\n");
        return kEngineNotInitialised;
    }
    if (!started_.load()) {
        AveLog("[WARNING] engine -- not started\n");
        return kEngineNotStarted;
    }
    if (channelIndex >= maxChannels_) {
        AveLog("[WARNING] engine -- channel index[%d] is over max[%d]\n", static_cast<int>(channelIndex),
               static_cast<int>(maxChannels_));
        return kEngineBadArgument;
    }
    if (channelStates_[channelIndex + 1].load() != kDecodeIdle) {
        AveLog("[WARNING] engine -- chn[%d] is decoding\n", static_cast<int>(channelIndex));
        return kEngineAlready;
    }
    if (path == nullptr || format == nullptr) {
        AveLog("[WARNING] engine -- path or format is null\n");
        return kEngineBadArgument;
    }
    if (!DecodePeriodAllowed(*format)) {
        AveLog("[WARNING] engine -- decode period %d ms not allowed\n", format->periodMs);
        return kEngineBadArgument;
    }
    stoppedByUser_[channelIndex + 1] = false;
    // Starting until the channel reports its begin, so that an open failure is reported.
    channelStates_[channelIndex + 1] = kDecodeStarting;
    CDecodeChannel& channel = decodeChannels_[channelIndex];
    channel.SetPeriod(format->periodMs);
    int started = -1;
    try {
        started = channel.Start(path, false, format->sampleRate, format->channels);
    } catch (const std::bad_alloc&) {
        started = -1;  // out of memory before the run was handed over: refused the same way
    }
    if (started != 0) {
        // The channel's thread could not take the run: nothing would ever answer it.
        AveLog("[ERROR] engine -- chn[%d] could not start decoding\n", static_cast<int>(channelIndex));
        channelStates_[channelIndex + 1] = kDecodeIdle;
        return kEngineAlready;
    }
    return kEngineOk;
}

int32_t CAudioToolBoxImpl::StopDecode(int32_t channelIndex)
{
    AveLog("[INFO] engine -- stop decode\n");
    if (static_cast<uint32_t>(channelIndex) >= maxChannels_) {
        AveLog("[WARNING] engine -- channel index[%d] is over max[%d]\n", channelIndex,
               static_cast<int>(maxChannels_));
        return kEngineBadArgument;
    }
    const int32_t state = channelStates_[channelIndex + 1].load();
    if (state != kDecodeDecoding && state != kDecodeStarting) {
        AveLog("[WARNING] engine -- is not decoding\n");
        return kEngineNotDecoding;
    }
    // A channel still opening its file is stopped too: it ends without a begin. The channel is
    // told first: a begin refused for the state below then finds the stop requested and hands
    // out no block, which would come without its begin.
    stoppedByUser_[channelIndex + 1] = true;
    decodeChannels_[channelIndex].RequestStop();
    int32_t starting = kDecodeStarting;
    channelStates_[channelIndex + 1].compare_exchange_strong(starting, kDecodeStopping);
    return kEngineOk;
}

int32_t CAudioToolBoxImpl::SetNotify(IStreamNotify* listener)
{
    if (listener == nullptr) return kEngineBadArgument;
    listener_.store(listener, std::memory_order_release);
    return kEngineOk;
}

int32_t CAudioToolBoxImpl::LogCaptureState()
{
    FpsStats fps;
    proxy_.CheckCaptureFps(&fps);
    AveLog("[INFO] engine -- cap state, fps:|%.2f|\n", fps.rate);
    return kEngineOk;
}

int32_t CAudioToolBoxImpl::LogRenderState()
{
    FpsStats fps;
    proxy_.CheckRenderFps(&fps);
    DecodeRenderStats stats;
    playChannel_.GetRenderStats(&stats);
    AveLog("[INFO] engine -- rnd state, fps:|%.2f|%.2f|, variance:|%.2f|\n", fps.rate,
           static_cast<double>(stats.blocksPerSecond), static_cast<double>(stats.spread));
    return kEngineOk;
}

}  // namespace VAV
