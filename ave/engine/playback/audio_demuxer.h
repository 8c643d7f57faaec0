// Opens an audio file with libavformat, picks its best audio stream, describes it in a format
// record and reads its packets into a ring of 16 from which they are handed, one at a time,
// to the reader. Reading (ReadPacket) and handing on (DeliverPacket) may run on different
// threads: the ring has one producer and one consumer and an atomic count.
//
// Output port 0 (to the reader): format records, packets (the first one of a stream prefixed
// with the codec configuration, flags 33), begin/end of the stream events. Output port 1 (to
// the channel): only its event delegate, with opened (value: the path) and ended (value: 0 at
// the end of the file or a close, else the negative error).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ave/engine/playback/demux_file_input.h"
#include "ave/engine/playback/mp3_duration.h"
#include "ave/engine/playback/packet_input.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/module_base.h"

struct AVFormatContext;
struct AVInputFormat;
struct AVBSFContext;
struct AVPacket;

namespace VAV {

// Event record on both ports.
struct DemuxerEvent {
    int32_t type = 0;
    int64_t value = 0;
    int32_t reserved = 0;
};
constexpr int32_t kDemuxerEventBegin = 1;  // port 1: opened; port 0: begin of the stream
constexpr int32_t kDemuxerEventEnd = 2;    // port 1: ended;  port 0: end of the stream

// Packet frames also carry FFmpeg's gapless trim: reservedProp32a = decoded samples to skip at
// the start (encoder priming), reservedProp32b = samples to discard at the end (padding of the
// last frame). reservedProp64 is the unit of both, in counts per second: an MP4 track counts in
// its own time scale, which for HE-AAC is often the core rate, half the decoded rate; 0 means
// samples per channel at the decoded rate.
// Packet frame flags.
constexpr uint32_t kPacketFlagPlain = 1;
constexpr uint32_t kPacketFlagWithConfig = 33;  // bit 5: the configuration comes first
// Bit 6: the container's edit list starts after this packet: it is decoded (the next frame
// needs its history) and its output dropped.
constexpr uint32_t kPacketFlagDiscard = 0x40;

class CAudioDemuxer : public CModuleBase {
public:
    static constexpr int kQueueSlots = 16;

    // Open results besides FFmpeg's negative errors.
    static constexpr int kOpenFailed = -1;
    static constexpr int kNoSuchFile = -2;
    static constexpr int kNoCodecParameters = -3;
    static constexpr int kNoMemory = -12;

    // ReadPacket results.
    static constexpr int kReadQueued = 0;
    static constexpr int kReadQueueFull = 2;
    static constexpr int kReadAtEnd = 3;
    static constexpr int kReadNotOpen = -1;

    // DeliverPacket results.
    static constexpr int kDelivered = 0;
    static constexpr int kNothingQueued = 1;

    CAudioDemuxer();
    ~CAudioDemuxer() override;

    int SetSink(int outputPort, SinkRecord record) override;
    int StartModule() override;
    int StopModule() override;
    int UninitModule() override;

    // 0, or -1, -2, -3, -12 or a negative FFmpeg error; every failure also sends the ended
    // event on port 1 (except -1 for an already open demuxer).
    int Open(const char* path);
    // Producer side: 0 a packet was queued or skipped; 2 queue full; 3 end of file already
    // reached; -1 not open; a negative error (reading has ended).
    int ReadPacket();
    // Consumer side: 0 one packet handed on; 1 nothing queued. Sends the end of the stream on
    // port 0 once the queue is empty and the file is no longer open.
    int DeliverPacket();
    // Consumer side, for a run that was stopped: throws the oldest queued packet away, neither
    // handed on nor decoded. Results and the end of the stream as DeliverPacket's.
    int DropPacket();
    int Close();
    // Requests a seek before the next read.
    int Seek(int64_t ms);
    // The audio that plays, priming and padding removed as the decode removes them (within a
    // codec frame); FFmpeg's estimate where the file declares nothing better; 0 when FFmpeg
    // cannot tell.
    int64_t GetDuration() const { return durationMs_; }
    // The flag whose setting ends an open or a read at once (with an error, as a failed read).
    void SetStopFlag(const std::atomic<bool>* stop)
    {
        stop_ = stop;
        input_.SetStopFlag(stop);
    }

    int QueuedCount() const { return queued_.load(); }
    // Frame headers an ADTS stream's reading has parsed since the open (0 for other streams):
    // what reading a damaged or crafted stream costs.
    int64_t FrameHeadersRead() const { return packets_ != nullptr ? packets_->HeadersRead() : 0; }
    bool IsOpen() const { return opened_.load(); }
    const AudioFormatRecord& Format() const { return format_; }

private:
    struct Slot {
        uint8_t kind = 0;  // 1: first packet of the stream
        bool hasFormat = false;
        AudioFormatRecord format;
        AVPacket* packet = nullptr;
        int64_t timestamp = -1;
        uint32_t skipStart = 0;
        uint32_t discardEnd = 0;
        bool discard = false;
        uint8_t config[kAudioFormatConfigBytes] = {};
        int32_t configLength = 0;
    };

    int FailOpen(int result);
    int EndReading(int result);
    void SendPort1(int32_t type, int64_t value);
    void SendPort0(int32_t type);
    void ClearSlot(Slot* slot);
    // With the queue empty: sends the end of the stream once reading has ended. kNothingQueued.
    int EndOfQueue();
    int DescribeStream(int streamIndex);
    int SetUpFilter();
    // An AAC stream in a container that lost its decoder configuration: AAC LC at the rate and
    // channel count the container gives, as FFmpeg's decoder assumes. 0, or -1 when they make
    // no configuration.
    int UseDefaultConfig();
    // The next packet from the input into `packet`: 0, AVERROR_EOF at the end, or a negative
    // error.
    int ReadStreamPacket(AVPacket* packet);
    int QueuePacket(AVPacket* packet);
    void NoteFrameHeader(const AVPacket* packet);
    // FFmpeg's ADTS reader for a ".aac" file whose first frame (after an ID3v2 tag) lands on the
    // next frame header or the end of the file; null to leave the format to FFmpeg's probe,
    // which takes a stream of one or two frames for another format or for none. The file's
    // read position is left at its start.
    const AVInputFormat* NamedAdtsFormat();
    // FFmpeg's MP3 reader for a ".mp3" file whose first frame (after an ID3v2 tag) lands on a
    // frame of its format or the end of the file: the library's own shortest recordings, a few
    // frames behind a tag, FFmpeg's probe scores alike as MP3 and as another format, and takes
    // for none. Null to leave the format to the probe; the read position is left at the start.
    const AVInputFormat* NamedMp3Format();
    // Whether an MP3 packet goes to the decoder: false for one whose frame behind other bytes
    // is a sync in damaged bytes or of the stream's own format (FFmpeg's decoder drops such a
    // packet whole). May read the next packet ahead (held).
    bool TakesMp3Packet(const AVPacket* packet);
    // Reads the stream's first packet ahead: 0 (held, or not within 64 packets of other
    // streams), or the read's error.
    int HoldFirstPacket();
    // FFmpeg's probe describes a stream from what its own decoder made of the first frames: ADTS
    // frames it cannot read (several blocks behind a CRC field) leave the rate missing or the
    // channels wrong, and the stream unplayable. The first frame's header then says what it is.
    void DescribeAdtsFromItsHeader();
    int64_t PlayedDurationMs();
    bool IsMp4() const;
    int64_t IndexBoundMs();

    bool started_ = false;
    SinkRecord port0_;
    SinkRecord port1_;
    std::string path_;
    std::atomic<bool> opened_{false};
    CDemuxFileInput input_;  // the open file; FFmpeg reads it through our own I/O context
    AVFormatContext* context_ = nullptr;
    AVBSFContext* filter_ = nullptr;
    AVPacket* readPacket_ = nullptr;
    // The stream's first packet, read at the open for its trim and handed on by the first read.
    AVPacket* heldPacket_ = nullptr;
    bool held_ = false;
    AudioFormatRecord format_;
    uint8_t config_[kAudioFormatConfigBytes] = {};
    int32_t configLength_ = 0;
    bool endOfFile_ = false;
    bool firstPacketPending_ = true;
    // What the frame headers of an ADTS or MP3 stream say (rate, channels, profile), to see a
    // change part way (files joined); -1 before the first frame. A change goes to the reader
    // with the first frame of the new format.
    int32_t frameHeaderKey_ = -1;
    bool formatChanged_ = false;
    // An MP3 stream's frames, counted at the open.
    Mp3Length mp3Length_;
    bool mp3Walked_ = false;
    const std::atomic<bool>* stop_ = nullptr;  // ends the frame walks as it ends reads
    // Where the packets come from: an ADTS stream's frames by our own reader, else FFmpeg's.
    std::unique_ptr<CPacketInput> packets_;
    int32_t streamIndex_ = -1;
    CDataBufferImpl directFrame_;
    CDataBufferImpl copyFrame_;
    std::atomic<int32_t> queued_{0};
    int64_t durationMs_ = 0;
    int64_t trimScale_ = 0;  // unit of the gapless trim, counts per second; 0: decoded samples
    int32_t seekPending_ = 0;
    int64_t seekTargetMs_ = 0;
    Slot ring_[kQueueSlots];
    int32_t readIndex_ = 0;
    int32_t writeIndex_ = 0;
    bool began_ = false;
    // A stream was opened and its end has not been sent yet: an open file that yields no
    // packet still ends with an end of the stream.
    std::atomic<bool> streamOpen_{false};
};

}  // namespace VAV
