// The decode channel's runs. A decode channel's loop reads, decodes and delivers one block
// per pass on its own thread; the play channel's loop only reads ahead and the render tick
// (OnTick, under the state lock) decodes and delivers. Closing and emptying the demuxer
// always happen on the channel's thread, after any loop has let go of the file.
#include "ave/engine/playback/decode_channel.h"

#include <semaphore.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "ave/framework/audio_format_record.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/engine_timer.h"
#include "ave/framework/event_codes.h"

namespace VAV {

namespace {

int32_t MapDemuxerError(int64_t value)
{
    switch (value) {
        case -1: return kDecodeErrorOpen;
        case -2: return kDecodeErrorNoFile;
        case -3: return kDecodeErrorNoDecoder;
        case -4: return kDecodeErrorDemuxer4;
        default: return kDecodeErrorOther;
    }
}

}  // namespace

CDecodeChannel::CDecodeChannel() : CModuleBase("decoder_channel")
{
    PcmResampler::Reset(&resampler_);
    reader_.errorDelegate = CAudioReader::ErrorDelegate::Bind(this, &CDecodeChannel::OnReaderError);
    // A stop ends an open or a read in progress, however long the file would keep it busy.
    demuxer_.SetStopFlag(&stopRequested_);
}

CDecodeChannel::~CDecodeChannel()
{
    RequestStop();
    thread_.Destroy();
    demuxer_.Close();
}

int CDecodeChannel::OnCreate()
{
    demuxer_.SetSink(0, reader_.GetSink(0));
    SinkRecord port1;
    port1.event = EventDelegate::Bind(this, &CDecodeChannel::OnDemuxerEvent);
    demuxer_.SetSink(1, port1);
    SinkRecord out;
    out.data = DataDelegate::Bind(this, &CDecodeChannel::OnReaderData);
    out.format = FormatDelegate::Bind(this, &CDecodeChannel::OnReaderFormat);
    out.event = EventDelegate::Bind(this, &CDecodeChannel::OnReaderEvent);
    reader_.SetSink(0, out);
    return 0;
}

int CDecodeChannel::SetSink(int /*outputPort*/, SinkRecord record)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    output_ = record;
    return 0;
}

int CDecodeChannel::InitModule()
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    reader_.InitModule();
    return 0;
}

int CDecodeChannel::StartModule()
{
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex_);
        demuxer_.StartModule();
        reader_.StartModule();
        started_ = true;
    }
    if (thread_.GetState() == TaskQueueThread::kStopped) {
        char name[32];
        std::snprintf(name, sizeof(name), "decode_driver%d", index_);
        thread_.Start(name);
    }
    return 0;
}

int CDecodeChannel::StopModule()
{
    // The loop ends first; the file is closed on the channel's thread behind it.
    RequestStop();
    RunOnChannelThread(Delegate<>::Bind(this, &CDecodeChannel::CloseTask));
    return 0;
}

int CDecodeChannel::UninitModule()
{
    RunOnChannelThread(Delegate<>::Bind(this, &CDecodeChannel::UninitTask));
    return 0;
}

int CDecodeChannel::CloseTask()
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    demuxer_.StopModule();
    // What is still queued is thrown away, not decoded, so the end of the stream passes at
    // once and a later Start is not refused for want of a render tick.
    while (decoderActive_.load() && demuxer_.DropPacket() == CAudioDemuxer::kDelivered) {}
    if (decoderActive_.load()) demuxer_.DropPacket();
    reader_.StopModule();
    started_ = false;
    return 0;
}

int CDecodeChannel::UninitTask()
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    demuxer_.UninitModule();
    return 0;
}

void CDecodeChannel::RunOnChannelThread(Delegate<> task)
{
    if (loopThread_.load() == std::this_thread::get_id() || thread_.GetState() != TaskQueueThread::kRunning) {
        task();
        return;
    }
    sem_t done;
    sem_init(&done, 0, 0);
    int status = -1;
    thread_.PostCall(task, &done, &status);
    sem_wait(&done);
    sem_destroy(&done);
    // Refused (the thread is stopping): nothing runs there any more.
    if (status != 0) task();
}

void CDecodeChannel::SetChannelIndex(int32_t index)
{
    index_ = index;
    reader_.SetChannelIndex(index);
}

void CDecodeChannel::SetPeriod(int32_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    periodMs_ = ms > 0 ? ms : 10;
    samplesPerPeriod_ =
        std::max<int32_t>(1, static_cast<int32_t>(static_cast<int64_t>(outRate_) * periodMs_ / 1000));
}

void CDecodeChannel::SetBeginPosition(int64_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    beginMs_ = ms > 0 ? ms : 0;
}

bool CDecodeChannel::IsRunning()
{
    return running_.load();
}

int CDecodeChannel::Start(const char* path, bool isPlay, int32_t sampleRate, int32_t channels)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (running_.load() || decoderActive_.load()) return -1;
    isPlay_ = isPlay;
    requestedPath_ = path != nullptr ? path : "";
    requestedRate_ = sampleRate;
    requestedChannels_ = channels;
    running_.store(true);
    stopRequested_.store(false);
    // The run's state is reset on the channel's thread (BeginRun), once any earlier loop has
    // finished with it.
    const Delegate<> loop = isPlay ? Delegate<>::Bind(this, &CDecodeChannel::PlayLoop)
                                   : Delegate<>::Bind(this, &CDecodeChannel::DecodeLoop);
    try {
        if (started_ && thread_.GetState() == TaskQueueThread::kStopped) {
            // Its thread could not be made at the start: it may be had now.
            char name[32];
            std::snprintf(name, sizeof(name), "decode_driver%d", index_);
            thread_.Start(name);
        }
        if (thread_.PostTask(loop) == 0) return 0;
    } catch (const std::bad_alloc&) {
        // Out of memory: refused like a run that cannot be handed over, never left running.
    }
    running_.store(false);
    return -1;
}

void CDecodeChannel::BeginRun()
{
    loopThread_.store(std::this_thread::get_id());
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    bufferBytes_ = 0;
    pending_ = 0;
    // A converter that carried the last run's history would start this one with it.
    PcmResampler::Reset(&resampler_);
    reader_.SetOutputChannels(requestedChannels_);
    reader_.SetOutputSampleRate(requestedRate_);
    reader_.SetWholeBlockMs(isPlay_ ? periodMs_ : 0);
    path_ = requestedPath_;
    demuxerActive_.store(false);
    decoderActive_.store(false);
    runBegan_ = false;
    formatPending_ = true;
    samplesDelivered_ = 0;
    reportedTotalMs_.store(0);
    errorCode_.store(kNoFailure);
    blockCount_ = 0;
    blocksPerSecond_ = 0.f;
    lastQueryCount_ = 0;
    statsTimeMs_ = 0;
    spread_ = 0.f;
    statsValid_ = false;
}

void CDecodeChannel::WakeReadAhead()
{
    std::lock_guard<std::recursive_mutex> wait(waitMutex_);
    wake_.notify_all();
}

bool CDecodeChannel::RequestStop()
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    const bool wasRunning = running_.load();
    if (wasRunning) {
        running_.store(false);
        stopRequested_.store(true);
    }
    {
        std::lock_guard<std::recursive_mutex> wait(waitMutex_);
        wake_.notify_all();
    }
    return wasRunning;
}

void CDecodeChannel::CountBlock()
{
    if (statsTimeMs_ == 0) statsTimeMs_ = MonotonicMs();
    ++blockCount_;
}

void CDecodeChannel::PaceAndWait(int64_t* nextTickMs)
{
    *nextTickMs += periodMs_;
    const int64_t wait = *nextTickMs - MonotonicMs();
    if (wait >= 4) {
        std::unique_lock<std::recursive_mutex> lock(waitMutex_);
        if (!stopRequested_.load())
            wake_.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(wait, 10)));
    }
}

void CDecodeChannel::OpenFile()
{
    if (!stopRequested_.load()) demuxer_.Open(path_.c_str());
}

void CDecodeChannel::EndRunStoppedEarly()
{
    // Stopped before the file began (the open was cut short or never made): no end of the
    // stream will come, so the run's end is reported here, once, unless it failed already.
    if (!runBegan_ && stopRequested_.load() && errorCode_.load() == kNoFailure) {
        if (IStreamNotify* notify = Notify()) notify->OnEnd(index_);
    }
}

int CDecodeChannel::DecodeLoop()
{
    try {
        DecodeRun();
    } catch (const std::bad_alloc&) {
        AbortRun();
    }
    EndRunStoppedEarly();
    // A failed decode is reported once its run is over, as an end is: the channel then takes
    // the next file at once, and no end of this run follows the report.
    const int32_t failure = errorCode_.load();
    if (failure != kNoFailure) {
        if (IStreamNotify* notify = Notify()) notify->OnError(index_, failure);
    }
    loopThread_.store(std::thread::id());
    return 0;
}

void CDecodeChannel::AbortRun()
{
    // Out of memory part way: the run ends as a failure (reported once, by the loop), with
    // its file let go and nothing left queued for the decoder.
    int32_t none = kNoFailure;
    errorCode_.compare_exchange_strong(none, kDecodeErrorNoDecoder);
    try {
        demuxer_.Close();
    } catch (const std::bad_alloc&) {}
    decoderActive_.store(false);
    demuxerActive_.store(false);
}

void CDecodeChannel::DecodeRun()
{
    BeginRun();
    AveLog("[INFO] decode -- chn:%d, start decode\n", index_);
    OpenFile();
    int64_t nextTick = MonotonicMs();
    // A failure ends the run: what follows the damage is not delivered.
    while ((demuxerActive_.load() || decoderActive_.load()) && !stopRequested_.load() &&
           errorCode_.load() == kNoFailure) {
        if (pending_ != 0 && pending_ >= samplesPerPeriod_) {
            Emit(samplesPerPeriod_);
        } else if (demuxerActive_.load() || demuxer_.QueuedCount() > 0) {
            demuxer_.ReadPacket();
            if (demuxer_.QueuedCount() > 0) demuxer_.DeliverPacket();
        } else {
            // Reading has ended and every packet is decoded: deliver the tail before the
            // end of the stream goes out, so no block follows the end.
            break;
        }
        CountBlock();
        PaceAndWait(&nextTick);
    }
    demuxer_.Close();
    if (!stopRequested_.load() && errorCode_.load() == kNoFailure) reader_.Flush();
    while (pending_ > 0 && !stopRequested_.load() && errorCode_.load() == kNoFailure) {
        Emit(std::min(pending_, samplesPerPeriod_));
        if (pending_ == 0) break;
        CountBlock();
        PaceAndWait(&nextTick);
    }
    const int64_t total = outRate_ > 0 ? samplesDelivered_ * 1000 / outRate_ : 0;
    // Run to its end, nothing is left queued; stopped or failed, what is queued goes
    // undecoded: nothing of it would be delivered.
    while (decoderActive_.load()) {
        if (demuxer_.DropPacket() != CAudioDemuxer::kDelivered && decoderActive_.load()) {
            // Nothing queued and the end already sent or never due: nothing more will come.
            decoderActive_.store(false);
        }
    }
    AveLog("[INFO] decode -- There has fetched all data, total duration:%d\n", static_cast<int>(total));
}

int CDecodeChannel::PlayLoop()
{
    try {
        BeginRun();
        OpenFile();
        while (demuxerActive_.load() && !stopRequested_.load()) {
            if (demuxer_.ReadPacket() == CAudioDemuxer::kReadQueueFull) {
                std::unique_lock<std::recursive_mutex> lock(waitMutex_);
                if (!stopRequested_.load()) wake_.wait_for(lock, std::chrono::milliseconds(500));
            }
        }
        demuxer_.Close();
    } catch (const std::bad_alloc&) {
        // Out of memory part way: the playback fails, once, instead of never ending.
        const bool reported = errorCode_.load() != kNoFailure;
        AbortRun();
        if (!reported) {
            if (IStreamNotify* notify = Notify()) notify->OnError(index_, kDecodeErrorNoDecoder);
        }
    }
    EndRunStoppedEarly();
    loopThread_.store(std::thread::id());
    return 0;
}

void CDecodeChannel::SendSilenceFormat()
{
    AudioFormatRecord record;
    record.Init();
    record.SetAudio(kCodecPcmS16, outRate_, outChannels_, samplesPerPeriod_, nullptr, 0, 0);
    output_.format(&record);
    AveLog("[INFO] decode -- on format chn:%d, sr:%d, peroid:%d\n", index_, outRate_, periodMs_);
}

void CDecodeChannel::HandBufferOn(int32_t bytes, bool last, int32_t paddingSamples)
{
    if (!output_.data.IsBound()) return;
    CDataBufferImpl frame;
    frame.plane[0] = buffer_.data();
    frame.planeLength[0] = bytes;
    frame.externalMemory = 1;
    if (last) frame.flags = kFrameFlagStreamLast;
    if (last && paddingSamples > 0) {
        frame.flags |= kFrameFlagEndPadding;
        frame.format.endPadding = paddingSamples;
    }
    output_.data(&frame, 0);
    frame.plane[0] = nullptr;
}

// The total reported at the start is the audio's within a codec frame: the position never
// passes it.
int64_t CDecodeChannel::ProgressMs() const
{
    const int64_t ms = outRate_ > 0 ? samplesDelivered_ * 1000 / outRate_ : 0;
    const int64_t total = reportedTotalMs_.load();
    return total > 0 && ms > total ? total : ms;
}

void CDecodeChannel::EmitPadded()
{
    const int32_t periodBytes = samplesPerPeriod_ * outChannels_ * 2;
    const int32_t have = std::min(bufferBytes_, periodBytes);
    if (static_cast<int32_t>(buffer_.size()) < periodBytes) buffer_.resize(static_cast<size_t>(periodBytes));
    std::memset(buffer_.data() + have, 0, static_cast<size_t>(periodBytes - have));
    samplesDelivered_ += pending_;
    if (IStreamNotify* notify = Notify()) {
        notify->OnProgress(index_, ProgressMs(), reinterpret_cast<const int16_t*>(buffer_.data()), have);
    }
    CountBlock();
    // Padded only at the end of the stream.
    HandBufferOn(periodBytes, true, samplesPerPeriod_ - have / (outChannels_ * 2));
    bufferBytes_ = 0;
    pending_ = 0;
}

int CDecodeChannel::OnTick()
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    const int32_t periodBytes = samplesPerPeriod_ * outChannels_ * 2;
    if (demuxerActive_.load() || decoderActive_.load()) {
        formatPending_ = true;
        if (stopRequested_.load()) {
            // A stop throws away the read-ahead: decoding it would only delay the end of the
            // stream, the answer to the stop, by as many decodes as packets were queued.
            while (decoderActive_.load() && demuxer_.DropPacket() == CAudioDemuxer::kDelivered) {}
        } else {
            // Read once: reading may end on the read-ahead thread meanwhile, and the end of the
            // stream must not go out before the flush below has taken what the decoder holds.
            const bool readingEnded = !demuxer_.IsOpen();
            if (pending_ == 0) bufferBytes_ = 0;
            // What a packet or the flush decodes only fills the buffer: this tick hands on at
            // most one block, and knows whether it is the stream's last.
            bool delivered = false;
            if (pending_ < samplesPerPeriod_ && demuxer_.QueuedCount() > 0) {
                holdEmits_ = true;
                delivered = demuxer_.DeliverPacket() == CAudioDemuxer::kDelivered;
                holdEmits_ = false;
                WakeReadAhead();
            }
            const bool allRead = readingEnded && demuxer_.QueuedCount() == 0;
            // Every packet is decoded: what the decoder still holds and the last partial block
            // (padded with silence, never dropped) are played before the end of the stream goes
            // out, and the block that empties the buffer is the stream's last.
            const bool drained = allRead && errorCode_.load() == kNoFailure;
            if (drained) {
                holdEmits_ = true;
                reader_.Flush();
                holdEmits_ = false;
            }
            if (pending_ > 0 && pending_ >= samplesPerPeriod_) {
                Emit(samplesPerPeriod_, drained && pending_ == samplesPerPeriod_);
                return 0;
            }
            if (drained && pending_ > 0) {
                EmitPadded();
                return 0;
            }
            // A packet too short for a block: the stream goes on at the next tick, no silence
            // in between.
            if (delivered) return 0;
            if (allRead) demuxer_.DeliverPacket();  // the end of the stream
        }
    }
    if (formatPending_) {
        formatPending_ = false;
        SendSilenceFormat();
    }
    // Idle, stopping, or the read-ahead is late: a period of silence. A partial block pending
    // from a late read-ahead stays for the next tick, so an underrun inserts silence but
    // drops no audio.
    if (static_cast<int32_t>(silence_.size()) < periodBytes)
        silence_.assign(static_cast<size_t>(periodBytes), 0);
    CountBlock();
    if (output_.data.IsBound()) {
        CDataBufferImpl frame;
        frame.plane[0] = silence_.data();
        frame.planeLength[0] = periodBytes;
        frame.externalMemory = 1;
        output_.data(&frame, 0);
        frame.plane[0] = nullptr;
    }
    return 0;
}

void CDecodeChannel::Emit(int32_t samples, bool last)
{
    if (samples <= 0) return;
    const int32_t bytes = samples * outChannels_ * 2;
    samplesDelivered_ += samples;
    if (IStreamNotify* notify = Notify()) {
        notify->OnProgress(index_, ProgressMs(), reinterpret_cast<const int16_t*>(buffer_.data()), bytes);
    }
    CountBlock();
    HandBufferOn(bytes, last);
    const int32_t rest = bufferBytes_ - bytes;
    if (rest > 0) std::memmove(buffer_.data(), buffer_.data() + bytes, static_cast<size_t>(rest));
    bufferBytes_ = rest > 0 ? rest : 0;
    pending_ -= samples;
    if (pending_ < 0) pending_ = 0;
}

int CDecodeChannel::AppendPcm(const uint8_t* data, int32_t bytes)
{
    const size_t need = static_cast<size_t>(bufferBytes_) + static_cast<size_t>(bytes);
    if (buffer_.size() < need) {
        try {
            buffer_.resize(need);
        } catch (const std::bad_alloc&) {
            AveLog("[ERROR] data-buffer: cannot reallocate memory. size:%d\n", static_cast<int>(need));
            return -1;
        }
    }
    std::memcpy(buffer_.data() + bufferBytes_, data, static_cast<size_t>(bytes));
    bufferBytes_ += bytes;
    return 0;
}

void CDecodeChannel::ReportError(int32_t code)
{
    errorCode_.store(code);
    // A decode run reports its failure when the run is over (DecodeLoop).
    if (!isPlay_) return;
    if (IStreamNotify* notify = Notify()) notify->OnError(index_, code);
}

int CDecodeChannel::OnDemuxerEvent(EventRecord* event, intptr_t /*arg*/)
{
    if (event == nullptr) return -1;
    DemuxerEvent ev;
    std::memcpy(&ev, static_cast<const void*>(event), sizeof(ev));
    if (ev.type == kDemuxerEventEnd) {
        AveLog("[INFO] decode -- chn:%d, demuxer end\n", index_);
        demuxerActive_.store(false);
        // A read that a stop cut short is no failure of the file.
        if (ev.value != 0 && !stopRequested_.load()) {
            ReportError(MapDemuxerError(ev.value));
            AveLog("[INFO] decode -- chn:%d, demuxer failed with %d\n", index_, static_cast<int>(ev.value));
        }
    } else if (ev.type == kDemuxerEventBegin) {
        const int64_t duration = demuxer_.GetDuration();
        AveLog("[INFO] decode -- chn:%d, demuxer began. total duration:%d, seek:%d\n", index_,
               static_cast<int>(duration), static_cast<int>(beginMs_));
        // A duration FFmpeg cannot tell (0) plays from the start.
        const int64_t begin = isPlay_ && duration > 0 ? beginMs_ : 0;
        if (duration > 0 && duration < begin) {
            ReportError(kDecodeErrorBeginBeyondEnd);
            return 0;
        }
        if (begin > 0) demuxer_.Seek(begin);
        runBegan_ = true;
        reportedTotalMs_.store(duration);
        if (IStreamNotify* notify = Notify()) notify->OnBegin(index_, duration);
        output_.event(event, 0);
        demuxerActive_.store(true);
        decoderActive_.store(true);
    }
    return 0;
}

int CDecodeChannel::OnReaderData(IDataBuffer* frame, intptr_t /*arg*/)
{
    if (frame == nullptr || stopRequested_.load() || errorCode_.load() != kNoFailure) return 0;
    const int32_t bytes = frame->planeLength[0];
    if (bytes <= 0 || frame->plane[0] == nullptr) return 0;  // an empty block delivers nothing
    if (AppendPcm(frame->plane[0], bytes) != 0) return -1;
    pending_ += bytes / outChannels_ / 2;
    if (pending_ >= samplesPerPeriod_ && !holdEmits_) Emit(samplesPerPeriod_);
    return 0;
}

int CDecodeChannel::OnReaderFormat(AudioFormatRecord* format)
{
    if (format == nullptr) return 0;
    int codec = 0;
    int rate = 0;
    int channels = 0;
    int frameSamples = 0;
    format->GetAudio(&codec, &rate, &channels, &frameSamples);
    if (rate <= 0 || channels < 1 || channels > 2) return 0;
    // Downstream receives PCM: describe it as such.
    AudioFormatRecord pcm;
    pcm.Init();
    pcm.SetAudio(kCodecPcmS16, rate, channels,
                 static_cast<int>(static_cast<int64_t>(rate) * periodMs_ / 1000), nullptr, 0, 0);
    output_.format(&pcm);
    if ((rate != outRate_ || channels != outChannels_) && pending_ > 0) {
        const int32_t capacity =
            static_cast<int32_t>((static_cast<int64_t>(pending_) * rate / outRate_ * 2 + 2) * channels);
        std::vector<uint8_t> converted;
        try {
            converted.resize(static_cast<size_t>(capacity));
        } catch (const std::bad_alloc&) {
            AveLog("[ERROR] data-buffer: cannot reallocate memory. size:%d\n", capacity);
            converted.clear();
        }
        int produced = capacity;
        if (!converted.empty() &&
            PcmResampler::Process(&resampler_, reinterpret_cast<const int16_t*>(buffer_.data()), bufferBytes_,
                                  outRate_, outChannels_, reinterpret_cast<int16_t*>(converted.data()),
                                  &produced, rate, channels) == 0) {
            bufferBytes_ = 0;
            AppendPcm(converted.data(), produced);
            pending_ = produced / channels / 2;
        } else {
            bufferBytes_ = 0;
            pending_ = 0;
        }
    }
    outChannels_ = channels;
    outRate_ = rate;
    samplesPerPeriod_ =
        std::max<int32_t>(1, static_cast<int32_t>(static_cast<int64_t>(rate) * periodMs_ / 1000));
    return 0;
}

int CDecodeChannel::OnReaderEvent(EventRecord* event, intptr_t /*arg*/)
{
    if (event == nullptr) return -1;
    const int32_t type = EventType(event);
    if (type == kDemuxerEventEnd) {
        decoderActive_.store(false);
        AveLog("[INFO] decode -- chn:%d, decoder end\n", index_);
        // Read to its end without one sample decoded (packets that are not what the index
        // says, or do not decode): the file holds no audio, which is a failure to open it.
        if (!stopRequested_.load() && errorCode_.load() == kNoFailure && samplesDelivered_ == 0 &&
            pending_ == 0) {
            AveLog("[ERROR] decode -- chn:%d, no audio decoded\n", index_);
            ReportError(kDecodeErrorOpen);
        }
        if (isPlay_ && !stopRequested_.load() && output_.event.IsBound()) {
            // Before the engine hears of the end: every block of the stream is with the device
            // now. A last block that went out before the end was known came without its flag.
            PlayStreamEndEvent end;
            output_.event(end.AsRecord(), 0);
        }
        // A decode run that failed has had its terminal report; a playback's failure is
        // reported with its end.
        if (isPlay_ || errorCode_.load() == kNoFailure) {
            if (IStreamNotify* notify = Notify()) notify->OnEnd(index_);
        }
    } else if (type == kDemuxerEventBegin) {
        AveLog("[INFO] decode -- chn:%d, decoder began\n", index_);
    }
    return 0;
}

int CDecodeChannel::OnReaderError(int /*channel*/, int kind)
{
    if (kind == CAudioReader::kErrorNoDecoder) {
        // Reported once per run: the reader calls for every packet.
        if (errorCode_.load() != kDecodeErrorNoDecoder) ReportError(kDecodeErrorNoDecoder);
    } else {
        errorCode_.store(kNoFailure);
    }
    return 0;
}

int CDecodeChannel::GetRenderStats(DecodeRenderStats* out)
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    const int64_t now = MonotonicMs();
    if (now - statsTimeMs_ < 500) return -1;
    const int32_t diff = blockCount_ - lastQueryCount_;
    const int64_t elapsed = now - statsTimeMs_;
    blocksPerSecond_ =
        diff < 0 || elapsed <= 0 ? 0.f : static_cast<float>(diff) / (static_cast<float>(elapsed) / 1000.f);
    lastQueryCount_ = blockCount_;
    statsTimeMs_ = now;
    statsValid_ = true;
    if (out != nullptr) {
        out->blockCount = blockCount_;
        out->blocksPerSecond = blocksPerSecond_;
        out->spread = spread_;
    }
    return 0;
}

}  // namespace VAV
