// Writes a recording's coded audio into a container file on its own thread "muxer_thread".
// The caller side (start, stop, format, packets) copies each packet into a pooled buffer and
// queues it, so the encode thread never waits for the file; everything else runs on the
// muxer thread, one task at a time.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "ave/engine/capture/mux_output.h"
#include "ave/engine/capture/recorded_file.h"
#include "ave/framework/delegate.h"
#include "ave/framework/ref_data_buffer.h"
#include "ave/framework/data_block_pool_holder.h"
#include "ave/framework/posted_task_list.h"
#include "ave/framework/task_queue_thread.h"

namespace VAV {

struct AudioFormatRecord;
class IDataBuffer;

// What becomes of a recording's file once its muxer has stopped (see CRecordedFile).
enum class FileDisposition {
    kAuto,        // by how the muxer ended: kept at a normal end, kept where the path is free
                  // after a failure, removed when it holds no audio
    kKeep,        // put at the path, replacing what is there
    kKeepIfFree,  // put at the path only when nothing is there; removed otherwise
    kDiscard,     // removed
};

class CMuxer {
public:
    using EventDelegate = Delegate<int, int>;     // (muxer id, event code)
    using ProgressDelegate = Delegate<int, int>;  // (muxer id, milliseconds written)
    using LimitDelegate = Delegate<int, int>;     // (muxer id, milliseconds written)

    // Queue limits of the packet tasks: beyond them packets are dropped, never waited for.
    static constexpr int kMaxPendingTasks = 10000;
    static constexpr int kMaxQueuedBytes = 10485760;
    static constexpr int kMaxPathLength = 1018;
    // Idle packet buffers (and their blocks) kept from one recording to the next.
    static constexpr int kIdleBuffersKept = 16;

    CMuxer();
    virtual ~CMuxer();
    CMuxer(const CMuxer&) = delete;
    CMuxer& operator=(const CMuxer&) = delete;

    void SetId(int id);
    int Id() const { return id_; }
    int Reset();
    void SetOutType(int type);
    void SetMediaSideInfo(bool on);
    void SetDeclaredBitrate(int bitrate) { declaredBitrate_ = bitrate; }
    // The most audio the next recording's file may hold, in ms (0: no limit). A packet that would
    // take the file past it is not written; the limit delegate says once that it was reached.
    void SetDurationLimit(uint32_t ms) { durationLimitMs_ = ms; }

    // 0, or -1 for a refused path (event 1), no free buffer, or a thread that cannot start
    // (event 2).
    int StartMuxer(int muxStream, int muxType, const char* path, int fragmentSeconds, const char* config,
                   int tsAudioFormat);
    // Writes the trailer, closes the file and joins the thread before it returns. Called from an
    // event or progress callback (on the muxer thread) it stops the recording at once and leaves
    // the join to the next start or stop.
    int StopMuxer();
    int SetAudioFormat(AudioFormatRecord* format);
    int InputAudio(IDataBuffer* packet);
    // No video source exists in this system: video is accepted and dropped.
    int InputVideo(IDataBuffer* packet);

    EventDelegate eventDelegate;
    // Milliseconds of audio that play: the packets written, less the encoder's priming and the
    // end padding the last packet declared.
    ProgressDelegate progressDelegate;
    LimitDelegate limitDelegate;
    // Out type 2: the container's bytes go to the write delegate instead of a file, and its
    // seeks to the seek delegate. Set before the start; without a write delegate the recording
    // ends with an I/O error (9).
    CMuxOutput::WriteDelegate writeDelegate;
    CMuxOutput::SeekDelegate seekDelegate;

    // The path of the last recording's file, empty when its open failed.
    std::string OpenedPath();
    // Once the muxer has stopped: settles the last recording's file. 0, or the errno of a keep
    // or removal that failed (a kept file that was in the way of kKeepIfFree is no failure).
    int SettleRecordedFile(FileDisposition disposition);
    // Removes the last recording's file, pending or kept, by its identity: 0, or -1 when there
    // was none (its open failed, or it was removed already) or it could not be removed.
    int DeleteRecordedFile();

    // For tests and statistics.
    int PendingTasks() const { return tasks_.Size(); }
    int QueuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
    bool ThreadRunning();

private:
    // Thread side.
    int RunStartCommand(CRefDataBuffer* command);
    int RunPacketTask(CRefDataBuffer* packet);
    void InnerStartMuxer(int muxStream, int muxType, int tsAudioFormat, const char* path);
    int WriteAudioPacket(IDataBuffer* packet);
    // The time of the audio packet written now, in the output's time base: right after the
    // last one.
    int64_t NextAudioTime(int tbNum, int tbDen);
    // Samples that play once `extra` more are written, and their milliseconds.
    int64_t PlayedSamples(int64_t extra) const;
    int64_t PlayedMs() const;
    // Whether `samples` more keep the file within the maximum duration.
    bool Fits(int samples) const;
    // Packets written whatever the maximum duration.
    int LeastPackets() const;
    // Samples of audio an MP3 file with a maximum duration ends at (-1: none, or whole frames).
    int64_t TrimTarget() const;
    void ReportLimit();
    int OpenOutput();
    int WriteHeader();
    void DoStopMuxer();
    void LogStatus();
    void RaiseEvent(int code);
    void RestoreRecordingState();
    MuxAudioParams StreamParams() const;

    // Caller side. Packet tasks wait in the muxer's own FIFO, which the thread drains in
    // order: posting never blocks, and the limits above bound it instead.
    struct MuxTask {
        int (CMuxer::*fn)(CRefDataBuffer*);
        CRefDataBuffer* buffer;
        sem_t* done;
    };
    CRefDataBuffer* GetBuffer();
    bool PostMuxTask(int (CMuxer::*fn)(CRefDataBuffer*), CRefDataBuffer* buffer, sem_t* done = nullptr);
    void RunMuxTask(MuxTask& task);
    // A task that never runs still gives its buffer back and wakes its waiter.
    void DropMuxTask(MuxTask& task);
    void DropQueuedTasks() { tasks_.DropAll(); }
    void TrimPools();
    int RunStopTask(CRefDataBuffer* unused);

    std::atomic<int> id_{-2};
    TaskQueueThread thread_;
    PostedTaskList<CMuxer, MuxTask> tasks_{&thread_, this, &CMuxer::RunMuxTask, &CMuxer::DropMuxTask,
                                           PostedTaskList<CMuxer, MuxTask>::Admission::kWhileRunning};
    std::mutex recordedMutex_;
    CRecordedFile recorded_;         // the last recording's file
    bool recordedHasAudio_ = false;  // how its muxer ended, for kAuto
    bool recordedFailed_ = false;
    DataBlockPoolHolder blockPool_;
    DataBufferAllocator* pool_ = nullptr;

    // Owned by the muxer thread.
    CMuxOutput output_;
    int muxStream_ = 0;
    int muxType_ = MUX_TYPE_FLV;
    int tsAudioFormat_ = 0;
    int fragmentSeconds_ = 0;
    std::string path_;
    std::string config_;
    int codec_ = kCodecAac;
    int audioKindStream_ = kAudioCodecAacLc;
    int channels_ = 1;
    int sampleRate_ = 44100;
    int samplesPerFrame_ = 2048;
    int timeBaseDen_ = 1000;
    uint8_t streamConfig_[64] = {};
    int streamConfigLength_ = 0;
    int initialPadding_ = 0;
    bool configChanged_ = false;
    bool formatPending_ = true;
    bool firstTimePending_ = true;
    int64_t timeOrigin_ = INT64_MAX;
    // The next audio packet's time: the samples written at timeRate_ after timeOffset_.
    int64_t timeOffset_ = 0;
    int64_t timeSamples_ = 0;
    int timeRate_ = 0;
    int64_t firstWrittenTime_ = 0;
    int64_t lastWrittenTime_ = 0;
    int packetCount_ = 0;
    int64_t byteCount_ = 0;
    int64_t writtenSamples_ = 0;
    int64_t endPaddingWritten_ = 0;
    int64_t limitMs_ = 0;  // of the running recording (0: none)
    bool limitReported_ = false;
    bool beginSent_ = false;
    bool finalEventSent_ = false;
    bool errorFlag_ = false;
    int errorReason_ = 0;
    int expectedCodec_ = kCodecAac;
    int64_t lastStatusMs_ = 0;
    int statusPackets_ = 0;

    // Caller side ("audio_encode" and the engine's command context).
    std::atomic<int> outType_{1};
    std::atomic<int> declaredBitrate_{0};
    std::atomic<uint32_t> durationLimitMs_{0};
    std::atomic<bool> mediaSideInfo_{false};
    std::atomic<int> acceptStream_{0};  // the stream of the last start, so early packets queue behind it
    std::atomic<int> queuedBytes_{0};
    std::atomic<int> audioKind_{kAudioCodecAacLc};
    int audioDropCount_ = 0;
    int videoDropCount_ = 0;
    struct IncomingFormat {
        int codec = kCodecAac;
        int sampleRate = 44100;
        int channels = 1;
        int samplesPerFrame = 1024;
        uint8_t config[64] = {};
        int configLength = 0;
        int initialPadding = 0;
        bool pending = false;
    } incoming_;
};

}  // namespace VAV
