// Between a channel's demuxer and the channel: keeps a decoder that matches the stream,
// decodes each packet into 16-bit PCM, converts it to the rate and channel count the channel
// asked for, and hands it on. Begin and end of the stream pass through unchanged. Runs on
// whichever thread hands it the packets; takes no lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "ave/engine/playback/audio_decoder.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/module_base.h"
#include "ave/framework/pcm/pcm_resampler.h"

namespace VAV {

// Decoder kinds by input codec.
constexpr int kDecoderKindAac = 1;
constexpr int kDecoderKindOther3 = 3;
constexpr int kDecoderKindOpus = 8;
constexpr int kDecoderKindMp3 = 9;

class CAudioReader : public CModuleBase {
public:
    using ErrorDelegate = Delegate<int, int>;  // (channel index, kind); kind 1: no decoder
    static constexpr int kErrorNoDecoder = 1;

    CAudioReader();
    ~CAudioReader() override;

    SinkRecord GetSink(int inputPort) override;
    int SetSink(int outputPort, SinkRecord record) override;
    int InitModule() override;
    int StartModule() override;
    int StopModule() override;

    // A request that differs from the last one is announced with the next packet.
    void SetOutputChannels(int32_t channels);
    void SetOutputSampleRate(int32_t rate);
    // Without a requested rate the file's own is kept, unless a block of `ms` is not a whole
    // number of samples there (22050 and 11025 Hz in 10 ms): then the output runs at the
    // smallest multiple of it where the block is whole. Blocks paced as `ms` each would
    // otherwise play the file slow. 0: the file's rate as it is.
    void SetWholeBlockMs(int32_t ms);
    void SetChannelIndex(int32_t index) { index_ = index; }

    // Input side (the sink record GetSink returns).
    int OnPacket(IDataBuffer* packet, intptr_t arg);
    int OnInputFormat(AudioFormatRecord* format);
    int OnInputEvent(EventRecord* event, intptr_t arg);
    // Hands on what the decoder still holds after the last packet (MP3 lags a frame or more);
    // once per stream.
    int Flush();

    ErrorDelegate errorDelegate;

    // For tests.
    const CAudioDecoder* Decoder() const { return decoder_.get(); }
    int32_t DecoderKind() const { return kind_; }

private:
    // Cuts the end trims of the packets that `frames` decoded samples (the decoder's next
    // output) belong to; the rest closes up. The samples kept.
    int64_t CutTrims(int16_t* pcm, int64_t frames, int32_t channels);
    int HandOn(int32_t bytes, const DecodeInfo& info);
    // Converts `frames` decoded at `decRate` to the output format and hands them on.
    int Deliver(int16_t* pcm, int64_t frames, int decRate, int decChannels);

    SinkRecord output_;
    std::unique_ptr<CAudioDecoder> decoder_;
    PcmResampler resampler_;
    int32_t index_ = 0;
    int32_t started_ = 0;
    int32_t formatVersion_ = 0;
    int32_t decoderVersion_ = 0;
    int32_t kind_ = kDecoderKindAac;
    int32_t inRate_ = 16000;
    int32_t inChannels_ = 1;
    int32_t inCodec_ = kCodecAac;
    int32_t inFrameSamples_ = 1024;
    int32_t outRate_ = 0;
    int32_t wholeBlockMs_ = 0;
    int OutputRate() const;
    // Without a request, the stream's own channels, two at most: a message plays in stereo.
    int OutputChannels() const;
    int32_t outChannels_ = 0;
    // The format of the PCM handed on, as last announced. A stream keeps the one its first
    // packet set: a change of rate or channels inside it is converted to it.
    int32_t currentOutRate_ = 0;
    int32_t currentOutChannels_ = 0;
    bool streamFormatSet_ = false;
    uint8_t config_[kAudioFormatConfigBytes] = {};
    int32_t configLength_ = 0;
    bool formatPending_ = true;
    bool flushed_ = false;
    // Gapless trim: the priming still to skip, in decoded samples per channel.
    int64_t skipPending_ = 0;
    // Each packet's end trim (its padding) is cut from the output that packet decodes to. A
    // lagging decoder gives that output with a later packet: the packets it may still hold
    // wait here with the decoded samples they end at, oldest first, no more than it can lag.
    struct FedPacket {
        int64_t start = 0;  // where the packet's output begins, counted as fedSamples_
        int64_t end = 0;
        int64_t trim = 0;  // samples cut before the end
    };
    std::deque<FedPacket> fed_;
    int64_t fedSamples_ = 0;      // decoded samples the packets so far make
    int64_t decodedSamples_ = 0;  // decoded samples the decoder has given
    int64_t skippedTo_ = 0;       // where the priming skip ended
    // FFmpeg's MP3 decoder takes a frame's rate only once the frame is out: the first frame
    // after a change of rate plays at the rate before it. These samples still do so.
    int32_t lateRate_ = 0;
    int64_t lateRateSamples_ = 0;
    CDataBufferImpl pcm_;        // decoder output, sized for the largest frame
    CDataBufferImpl converted_;  // resampler output
};

}  // namespace VAV
