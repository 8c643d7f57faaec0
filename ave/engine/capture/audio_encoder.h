// Audio encoders: 16-bit PCM frames in, coded packets out, each stamped with its own
// presentation time. The owner binds the delegates, calls Init, then Encode for every frame
// and Flush at the end of the stream; every call and every delegate call happens on one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "ave/framework/event_codes.h"
#include "ave/framework/sink_record.h"

namespace VAV {

class IDataBuffer;

class CAudioEncoder {
public:
    CAudioEncoder() = default;
    virtual ~CAudioEncoder() = default;
    CAudioEncoder(const CAudioEncoder&) = delete;
    CAudioEncoder& operator=(const CAudioEncoder&) = delete;

    virtual void Init(int sampleRate, int channels, int bitrate) = 0;
    // Buffers the frame's plane-0 PCM and encodes every whole codec frame; returns the number
    // of packets handed on, or -1 without an open codec.
    virtual int Encode(IDataBuffer* frame);
    // Mode 0 re-emits the format record; the AAC encoder maps 1..6 to its bitrate modes.
    virtual void SetRcMode(int mode);
    virtual void SetBandwidth(int /*hz*/) {}
    virtual int BandwidthForBitrate(int /*bitrate*/) { return 0; }
    virtual void SetBitrate(int bitrate) = 0;
    // End of stream: encodes the buffered PCM and drains the codec's delay line, so the tail
    // of a message reaches the container. Returns the number of packets handed on.
    virtual int Flush();
    // Drops the buffered PCM and returns how many bytes it held.
    virtual int TakePendingBytes();
    virtual int GetCodecId() = 0;
    virtual void EmitFormat() = 0;

    int GetChannels() const { return channels_; }
    int GetSampleRate() const { return sampleRate_; }
    int GetBitrate() const { return bitrate_; }
    int GetSamplesPerFrame() const { return samplesPerFrame_; }
    int64_t GetFrameDuration() const { return frameDuration_; }
    bool IsOpen() const { return frameBytes_ > 0; }

    DataDelegate dataDelegate;
    FormatDelegate formatDelegate;
    EventDelegate eventDelegate;

protected:
    // Encodes exactly one codec frame of PCM (frameBytes_ bytes); null pcm drains the codec.
    // Returns the bytes written to out, 0 for none, -1 on failure (drain: -1 when drained).
    virtual int EncodeFrame(const int16_t* pcm, int samples, uint8_t* out, int capacity) = 0;
    virtual int OutputCapacity() const = 0;
    // Hands on what one codec call produced, as packets stamped pts, pts + one frame, ...;
    // returns how many (0 when the encoder drops it). The default keeps it whole.
    virtual int DeliverOutput(const uint8_t* data, int size, int64_t pts, IDataBuffer* source, int voiceMark);
    virtual bool ClampsTime() const { return false; }
    virtual int PacketVoiceMark(int frameMark) const { return frameMark; }

    // Called by Init once the codec is open: sizes the PCM buffer for one codec frame plus the
    // largest 10 ms input of this channel count.
    void SetFrameLayout(int samplesPerFrame);
    void CloseLayout();
    void EmitPacket(const uint8_t* data, int size, int64_t pts, IDataBuffer* source, int voiceMark);
    void EmitFormatRecord(int codec, const uint8_t* config, int configLength, int initialPadding = 0);

    int sampleRate_ = 44100;
    int channels_ = 1;
    int samplesPerFrame_ = 0;
    int bitrate_ = 48000;
    int frameBytes_ = 0;
    int64_t frameDuration_ = 0;  // 100 ns units
    int pendingBytes_ = 0;
    bool carryVoice_ = false;
    int64_t nextPts_ = 0;  // time of the next codec frame, for the drain
    int lastVoiceMark_ = 1;
    std::vector<uint8_t> pcm_;
    std::vector<uint8_t> out_;
};

}  // namespace VAV
