// A decode channel turns one audio file into a paced stream of 16-bit PCM blocks of `period`
// milliseconds. It owns a demuxer, a reader (decoder plus rate/channel conversion) and a task
// thread named "decode_driver%d" with its index.
//
// Two kinds:
//  - Decode channels (index 0..11) do everything on their own thread: read, decode, deliver
//    one block per period through IStreamNotify::OnProgress.
//  - The play channel (index -1) only reads packets ahead on its thread (at most 16 queued);
//    the engine context's tick, run by the device's render thread, calls OnTick, which decodes
//    and hands exactly one block (PCM, or silence when nothing is ready) to output port 0.
//
// Engine side: SetChannelIndex, SetNotify, SetPeriod (and SetBeginPosition for the play
// channel) before Start; RequestStop to end a run (any thread); StopModule closes the file
// only after the loop has let go of it, so an engine stop never closes under a running read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ave/engine/playback/audio_demuxer.h"
#include "ave/engine/playback/audio_reader.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/module_base.h"
#include "ave/framework/pcm/pcm_resampler.h"
#include "ave/framework/task_queue_thread.h"

namespace VAV {

// Error codes a channel reports with OnError.
enum DecodeChannelError : int32_t {
    kDecodeErrorOther = 0,           // the demuxer ended with another nonzero value
    kDecodeErrorOpen = 1,            // open/read failure, no audio stream, no bitstream filter
    kDecodeErrorNoFile = 2,          // the file does not exist
    kDecodeErrorNoDecoder = 3,       // no codec parameters, or no decoder for the stream
    kDecodeErrorBeginBeyondEnd = 4,  // begin position beyond the file's duration
    kDecodeErrorDemuxer4 = 5,        // the demuxer ended with -4
};

struct DecodeRenderStats {
    int32_t blockCount = 0;
    float blocksPerSecond = 0.f;
    float spread = 0.f;
};

class CDecodeChannel : public CModuleBase {
public:
    // Events to the engine. OnBegin and OnError from open/read run on the channel's thread;
    // OnProgress, OnEnd and OnError from the decoder run where decoding runs (the channel's
    // thread, or the render thread for the play channel). The PCM pointer of OnProgress is
    // valid only during the call.
    class IStreamNotify {
    public:
        virtual ~IStreamNotify() = default;
        virtual int OnBegin(int32_t channel, int64_t durationMs) = 0;
        virtual int OnEnd(int32_t channel) = 0;
        virtual int OnError(int32_t channel, int32_t code) = 0;
        // positionMs: the end of this block, from the start of the run (or of the file for
        // decode channels).
        virtual int OnProgress(int32_t channel, int64_t positionMs, const int16_t* pcm, int32_t bytes) = 0;
    };

    CDecodeChannel();
    ~CDecodeChannel() override;

    // Port: decoded PCM out (any port number sets it).
    static constexpr int kOutPcm = 0;

    int OnCreate() override;
    int SetSink(int outputPort, SinkRecord record) override;
    int InitModule() override;
    int StartModule() override;
    int StopModule() override;
    int UninitModule() override;

    // 0 started (the run is posted to the channel's thread), -1 busy (still running or its
    // decoder still active). sampleRate/channels: format of the delivered PCM, 0 keeps the
    // file's own (the play channel passes 0, 0).
    int Start(const char* path, bool isPlay, int32_t sampleRate, int32_t channels);
    // Under the state lock: when running, clear running, request the stop and wake the
    // thread. Returns true when the channel was running. Any thread.
    bool RequestStop();

    // Play channel: the engine context's tick sink (bind with Delegate<>::Bind(ch,
    // &CDecodeChannel::OnTick)). Delivers exactly one block to output port 0. Returns 0.
    int OnTick();

    // -1 when called less than 500 ms after the previous query, else 0.
    int GetRenderStats(DecodeRenderStats* out);

    void SetNotify(IStreamNotify* notify) { notify_.store(notify); }
    // Also gives the reader the index (used in its error reports).
    void SetChannelIndex(int32_t index);
    int32_t ChannelIndex() const { return index_; }
    void SetPeriod(int32_t ms);
    void SetBeginPosition(int64_t ms);
    bool IsRunning();
    std::recursive_mutex& StateLock() { return stateMutex_; }

    // Handlers bound to the demuxer and reader (public for the delegates and the tests).
    int OnDemuxerEvent(EventRecord* event, intptr_t arg);
    int OnReaderData(IDataBuffer* frame, intptr_t arg);
    int OnReaderFormat(AudioFormatRecord* format);
    int OnReaderEvent(EventRecord* event, intptr_t arg);
    int OnReaderError(int channel, int kind);

    CAudioDemuxer& Demuxer() { return demuxer_; }
    CAudioReader& Reader() { return reader_; }
    // The run's failure (DecodeChannelError), or kNoFailure.
    int32_t ErrorCode() const { return errorCode_.load(); }
    static constexpr int32_t kNoFailure = -1;  // kDecodeErrorOther (0) is a failure too

private:
    int DecodeLoop();
    // The decode run up to its report.
    void DecodeRun();
    void AbortRun();
    int PlayLoop();
    void OpenFile();
    void EndRunStoppedEarly();
    int CloseTask();
    int UninitTask();
    // Runs `task` on the channel's thread and waits for it (directly when already there or
    // when the thread is not running), so it never overlaps a loop.
    void RunOnChannelThread(Delegate<> task);
    void BeginRun();
    // `last`: the block is the stream's last, and is flagged so on its way to the device.
    void Emit(int32_t samples, bool last = false);
    void EmitPadded();
    int64_t ProgressMs() const;
    void CountBlock();
    void PaceAndWait(int64_t* nextTickMs);
    // The play channel's read-ahead waits for room in the queue: a packet was taken.
    void WakeReadAhead();
    void ReportError(int32_t code);
    void SendSilenceFormat();
    // The stream's last block is flagged so, and the silence it was padded with is told.
    void HandBufferOn(int32_t bytes, bool last, int32_t paddingSamples = 0);
    int AppendPcm(const uint8_t* data, int32_t bytes);
    IStreamNotify* Notify() const { return notify_.load(); }

    TaskQueueThread thread_;
    std::atomic<IStreamNotify*> notify_{nullptr};
    SinkRecord output_;
    CAudioDemuxer demuxer_;
    CAudioReader reader_;
    PcmResampler resampler_;
    std::vector<uint8_t> buffer_;  // PCM waiting to be delivered, interleaved 16-bit
    int32_t bufferBytes_ = 0;
    std::vector<uint8_t> silence_;  // one period of zeros for the render path
    int32_t pending_ = 0;           // samples per channel in buffer_
    int32_t outChannels_ = 1;
    int32_t outRate_ = 16000;
    int32_t index_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> demuxerActive_{false};
    std::atomic<bool> decoderActive_{false};
    bool runBegan_ = false;  // this run's file opened (channel thread)
    // The play channel's tick: what it decodes fills the buffer, and the tick hands on the block.
    bool holdEmits_ = false;
    bool started_ = false;
    bool formatPending_ = true;
    int32_t periodMs_ = 10;
    int32_t samplesPerPeriod_ = 160;
    int64_t samplesDelivered_ = 0;
    std::atomic<int64_t> reportedTotalMs_{0};  // the total this run's begin reported; 0 unknown
    std::atomic<int32_t> errorCode_{kNoFailure};
    int64_t beginMs_ = 0;
    std::recursive_mutex stateMutex_;
    std::recursive_mutex waitMutex_;
    std::condition_variable_any wake_;
    std::atomic<bool> isPlay_{false};  // read on the loop and render threads
    std::string path_;
    // What Start asked for; the run takes it over on the channel's thread.
    std::string requestedPath_;
    int32_t requestedRate_ = 0;
    int32_t requestedChannels_ = 0;
    std::atomic<std::thread::id> loopThread_{};
    // Block statistics.
    int32_t blockCount_ = 0;
    float blocksPerSecond_ = 0.f;
    int32_t lastQueryCount_ = 0;
    int64_t statsTimeMs_ = 0;
    float spread_ = 0.f;
    bool statsValid_ = false;
};

}  // namespace VAV
