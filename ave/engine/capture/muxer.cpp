// Caller side of the muxer: start and stop commands, the format record and the packet queue.
#include "ave/engine/capture/muxer.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "ave/engine/capture/dormant_hooks.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/data_buffer.h"

namespace VAV {

CMuxer::CMuxer()
{
    blockPool_.Init(0);
    DataBufferAllocator::Create(
        &pool_, DataBufferAllocator::NodeDelegate::Bind(&blockPool_, &DataBlockPoolHolder::AttachAllocator));
}

CMuxer::~CMuxer()
{
    StopMuxer();
    thread_.Destroy();
    // Nobody settled the last recording: it never replaces a file that is there.
    SettleRecordedFile(FileDisposition::kKeepIfFree);
    if (pool_ != nullptr) ClearRef(pool_);
}

void CMuxer::SetId(int id)
{
    id_ = id;
    output_.SetId(id);
}

int CMuxer::Reset()
{
    // Only while no recording runs: the muxer thread is stopped, so its state is ours.
    if (thread_.GetState() == TaskQueueThread::kStopped) {
        muxStream_ = 0;
        formatPending_ = true;
        firstTimePending_ = true;
        timeOffset_ = 0;
        timeSamples_ = 0;
        timeRate_ = 0;
        streamConfigLength_ = 0;
        configChanged_ = false;
    }
    acceptStream_ = 0;
    return 0;
}

void CMuxer::SetOutType(int type)
{
    AveLog("[INFO] Muxer -- muxer out type:%d.\n", type);
    outType_ = type == 2 ? 2 : 1;
}

void CMuxer::SetMediaSideInfo(bool on)
{
    AveLog("[INFO] Muxer -- media side:%d.\n", on ? 1 : 0);
    mediaSideInfo_ = on;
}

CRefDataBuffer* CMuxer::GetBuffer()
{
    return pool_ != nullptr ? pool_->Acquire() : nullptr;
}

int CMuxer::StartMuxer(int muxStream, int muxType, const char* path, int fragmentSeconds, const char* config,
                       int tsAudioFormat)
{
    const int id = id_;
    // Whatever happens to this start, the previous recording's file is settled (by how it
    // ended, if its owner did not) and no longer the one a cancel may delete.
    SettleRecordedFile(FileDisposition::kAuto);
    {
        std::lock_guard<std::mutex> lock(recordedMutex_);
        recorded_.Forget();
    }
    if (path == nullptr) {
        // Treated as empty text: the open fails and reports it.
        AveLog("[ERROR] Muxer -- %d null path.\n", id);
        path = "";
    }
    const size_t pathLength = strnlen(path, kMaxPathLength);
    if (pathLength >= static_cast<size_t>(kMaxPathLength)) {
        AveLog("[ERROR] Muxer -- %d path too long or not end charater(\\0).\n", id);
        eventDelegate(id, kMuxEventPathTooLong);
        return -1;
    }
    if (muxStream < 1 || muxStream > 3) {
        AveLog("[WARNING] Muxer -- %d nMuxStream invalid, so alert to MUX_STREAM_BOTH.\n", id);
        muxStream = MUX_STREAM_BOTH;
    }
    if (muxType < 1 || muxType > 8) {
        AveLog("[WARNING] Muxer -- %d nMuxType invalid, so alert to MUX_TYPE_FLV.\n", id);
        muxType = MUX_TYPE_FLV;
    } else if ((muxType == MUX_TYPE_MP3 || muxType == MUX_TYPE_AAC) && muxStream != MUX_STREAM_AUDIO) {
        AveLog("[WARNING] Muxer -- %d audio file, nMuxStream must be MUX_STREAM_AUDIO.\n", id);
        muxStream = MUX_STREAM_AUDIO;
    }
    fragmentSeconds = ClampFragmentSeconds(muxType, fragmentSeconds);
    tsAudioFormat = ClampTsAudioFormat(tsAudioFormat);

    CRefDataBuffer* command = GetBuffer();
    if (command == nullptr || command->Reserve(static_cast<int>(pathLength) + 6) != 0) {
        AveLog("[ERROR] Muxer -- %d get buf frome pool failed!.\n", id);
        if (command != nullptr) command->Release();
        return -1;
    }
    uint8_t* p = command->plane[0];
    p[0] = static_cast<uint8_t>(muxStream);
    p[1] = static_cast<uint8_t>(muxType);
    p[2] = 0;
    p[3] = static_cast<uint8_t>(fragmentSeconds);
    p[4] = static_cast<uint8_t>(tsAudioFormat);
    std::memcpy(p + 5, path, pathLength);
    p[5 + pathLength] = 0;
    command->planeLength[0] = static_cast<int32_t>(pathLength + 6);

    audioDropCount_ = 0;
    videoDropCount_ = 0;
    if (config != nullptr) AveLog("[INFO] Muxer -- %d config %s\n", id, config);
    config_ = config != nullptr ? config : "";
    queuedBytes_ = 0;

    if (thread_.GetState() == TaskQueueThread::kStopped) thread_.Start("muxer_thread");
    if (thread_.GetState() != TaskQueueThread::kRunning) {
        // Nothing would ever end this recording: report it instead of losing the start.
        AveLog("[ERROR] Muxer -- %d muxer thread failed to start.\n", id);
        command->Release();
        eventDelegate(id, kMuxEventOutputFailed);
        return -1;
    }
    acceptStream_ = muxStream;
    if (!PostMuxTask(&CMuxer::RunStartCommand, command)) {
        eventDelegate(id, kMuxEventOutputFailed);
        return -1;
    }
    return 0;
}

int CMuxer::StopMuxer()
{
    acceptStream_ = 0;
    if (thread_.IsCurrentThread()) {
        // From an event or progress callback: waiting for the stop task would wait for this very
        // call. Stop here; the thread is joined by the next stop or start from another thread.
        AveLog("[Info] Muxer -- %d stop on the muxer thread.\n", static_cast<int>(id_));
        DoStopMuxer();
        return 0;
    }
    if (thread_.GetState() == TaskQueueThread::kRunning) {
        sem_t done;
        sem_init(&done, 0, 0);
        if (PostMuxTask(&CMuxer::RunStopTask, nullptr, &done)) {
            while (sem_wait(&done) != 0 && errno == EINTR) {}
        }
        sem_destroy(&done);
        thread_.Stop();
    }
    DropQueuedTasks();
    // Every packet is back in the pools now. A slow file can queue thousands of packets: what
    // that cost is given back here, not kept for the life of the engine.
    TrimPools();
    audioDropCount_ = 0;
    videoDropCount_ = 0;
    queuedBytes_ = 0;
    return 0;
}

void CMuxer::TrimPools()
{
    if (pool_ != nullptr) pool_->TrimIdle(kIdleBuffersKept);
    if (blockPool_.Allocator() != nullptr) blockPool_.Allocator()->TrimIdle(kIdleBuffersKept);
}

int CMuxer::SetAudioFormat(AudioFormatRecord* format)
{
    if (format == nullptr) return 0;
    const uint8_t* config = nullptr;
    int configLength = 0;
    format->GetAudio(&incoming_.codec, &incoming_.sampleRate, &incoming_.channels, &incoming_.samplesPerFrame,
                     &config, &configLength);
    if (configLength < 0) configLength = 0;
    if (configLength > 64) configLength = 64;
    if (config != nullptr && configLength > 0)
        std::memcpy(incoming_.config, config, static_cast<size_t>(configLength));
    incoming_.configLength = configLength;
    incoming_.initialPadding = format->initialPadding > 0 ? format->initialPadding : 0;
    AveLog("[INFO] Muxer -- %d audio stream(%d) samplerate %d ch %d\n", static_cast<int>(id_),
           incoming_.codec, incoming_.sampleRate, incoming_.channels);
    if (incoming_.codec == kCodecAac && configLength >= 2) {
        const uint8_t a = incoming_.config[0], b = incoming_.config[1];
        auto is = [&](uint8_t x, uint8_t y) { return a == x && b == y; };
        if (is(0x12, 0x08) || is(0x12, 0x10) || is(0x11, 0x88) || is(0x11, 0x90)) {
            audioKind_ = kAudioCodecAacLc;
        } else if (is(0x13, 0x08) || is(0x13, 0x10) || is(0x13, 0x88) || is(0x13, 0x90)) {
            audioKind_ = kAudioCodecHeAac;
        }
    } else if (incoming_.codec == kCodecMp3) {
        audioKind_ = kAudioCodecMp3;
    } else if (incoming_.codec == kCodecOpus) {
        audioKind_ = kAudioCodecOpus;
    }
    incoming_.pending = true;
    return 0;
}

int CMuxer::InputAudio(IDataBuffer* packet)
{
    // Packets are accepted from the moment StartMuxer queued its start command, not from when
    // the muxer thread has run it: they queue behind the start and are written. Filtering on
    // the thread's own stream mask would throw away the first packets of every recording that
    // arrive while the thread is still opening the file.
    if (packet == nullptr || (acceptStream_.load() & MUX_STREAM_AUDIO) == 0) return 0;
    const int id = id_;
    if (PendingTasks() > kMaxPendingTasks || queuedBytes_.load() > kMaxQueuedBytes) {
        if (audioDropCount_++ == 0) AveLog("[Warning] Muxer -- %d dropping audio ...\n", id);
        return 0;
    }
    if (audioDropCount_ > 0) {
        AveLog("[Warning] Muxer -- %d drop audio frame count: %d\n", id, audioDropCount_);
        audioDropCount_ = 0;
    }
    // A packet there is no memory for: -1, so that the recording ends rather than go on with
    // a hole in it.
    CRefDataBuffer* copy = GetBuffer();
    if (copy == nullptr) return -1;
    if (copy->CopyFrom(packet) != 0) {
        copy->Release();
        return -1;
    }
    FrameFormatBlock& f = copy->format;
    f.codecId = incoming_.codec;
    f.sampleRate = incoming_.sampleRate;
    f.channels = incoming_.channels;
    f.samplesPerFrame = incoming_.samplesPerFrame;
    std::memcpy(f.config, incoming_.config, sizeof(f.config));
    f.configLength = incoming_.configLength;
    f.initialPadding = incoming_.initialPadding;
    f.endPadding = (packet->flags & kFrameFlagEndPadding) != 0 ? packet->format.endPadding : 0;
    if (incoming_.pending) {
        copy->flags |= kFrameFlagFormat;
        incoming_.pending = false;
    } else {
        copy->flags &= ~kFrameFlagFormat;
    }
    const int length = copy->planeLength[0];
    queuedBytes_.fetch_add(length);
    if (!PostMuxTask(&CMuxer::RunPacketTask, copy)) queuedBytes_.fetch_sub(length);
    return 0;
}

bool CMuxer::PostMuxTask(int (CMuxer::*fn)(CRefDataBuffer*), CRefDataBuffer* buffer, sem_t* done)
{
    return tasks_.Post(MuxTask{fn, buffer, done});
}

void CMuxer::RunMuxTask(MuxTask& task)
{
    try {
        (this->*task.fn)(task.buffer);
    } catch (const std::bad_alloc&) {
        // Out of memory in the task: it fails, and whoever waits for it (a stop) still goes on
        // (not logged: the line needs memory too).
    }
    if (task.buffer != nullptr) task.buffer->Release();
    if (task.done != nullptr) sem_post(task.done);
}

void CMuxer::DropMuxTask(MuxTask& task)
{
    if (task.buffer != nullptr) task.buffer->Release();
    if (task.done != nullptr) sem_post(task.done);
}

std::string CMuxer::OpenedPath()
{
    std::lock_guard<std::mutex> lock(recordedMutex_);
    return recorded_.Pending() || recorded_.Kept() ? recorded_.Path() : std::string();
}

int CMuxer::SettleRecordedFile(FileDisposition disposition)
{
    std::lock_guard<std::mutex> lock(recordedMutex_);
    if (!recorded_.Pending()) return 0;
    const int id = id_;
    const std::string path = recorded_.Path();
    if (!recordedHasAudio_) {
        // No player opens an empty file: it is not a recording, so it is neither kept nor
        // reported as one.
        disposition = FileDisposition::kDiscard;
    } else if (disposition == FileDisposition::kAuto) {
        disposition = recordedFailed_ ? FileDisposition::kKeepIfFree : FileDisposition::kKeep;
    }
    if (disposition == FileDisposition::kDiscard) {
        const int err = recorded_.Discard();
        if (err == 0 && !recordedHasAudio_)
            AveLog("[ERROR] Muxer -- %d empty file removed:%s\n", id, path.c_str());
        if (err != 0)
            AveLog("[ERROR] Muxer -- %d could not remove the file of:%s, reason:%d\n", id, path.c_str(), err);
        return err;
    }
    const bool replace = disposition == FileDisposition::kKeep;
    const int err = recorded_.Keep(replace);
    if (err == EEXIST && !replace) {
        AveLog("[Info] Muxer -- %d unfinished recording dropped, a file is at:%s\n", id, path.c_str());
        return 0;
    }
    if (err != 0) AveLog("[ERROR] Muxer -- %d could not keep file:%s, reason:%d\n", id, path.c_str(), err);
    return err;
}

int CMuxer::DeleteRecordedFile()
{
    std::lock_guard<std::mutex> lock(recordedMutex_);
    if (!recorded_.Pending() && !recorded_.Kept()) return -1;
    return recorded_.Discard() == 0 ? 0 : -1;
}

int CMuxer::InputVideo(IDataBuffer* /*packet*/)
{
    return 0;
}

bool CMuxer::ThreadRunning()
{
    return thread_.GetState() == TaskQueueThread::kRunning;
}

}  // namespace VAV
