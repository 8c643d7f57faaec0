// Decoders of one coded packet into 16-bit interleaved PCM: AAC access units through fdk-aac
// and MP3 frames through LAME's hip decoder. A decoder belongs to one reader and is used on
// that reader's thread only.
#pragma once

#include <memory>
#include <cstdint>
#include <vector>

#include "ave/engine/playback/aac_block_reader.h"

struct AAC_DECODER_INSTANCE;
struct hip_global_struct;

namespace VAV {

// Largest frame a decoder delivers, in samples per channel: HE-AAC 2048, MP3 1152.
constexpr int kAacMaxFrameSamples = 2048;
constexpr int kAacMaxChannels = 8;
constexpr int kMp3MaxFrameSamples = 1152;
// The longest MP3 frame: layer III at 320 kbit/s and 32 kHz, or 160 kbit/s and 8 kHz.
constexpr int kMp3MaxFrameBytes = 1441;

// Output information, in this order.
struct DecodeInfo {
    int32_t bytes = 0;       // decoded bytes of the last call
    int32_t sampleRate = 0;  // of the stream
    int32_t channels = 0;    // of the delivered PCM
    int32_t delayMs = 0;     // decoder output delay (0 for MP3)
    // Samples of the packet just given that are not to play: its frame was decoded only for
    // the frames after it (FFmpeg's decoder drops it).
    int32_t droppedSamples = 0;
};

class CAudioDecoder {
public:
    virtual ~CAudioDecoder() = default;
    virtual int Reset() = 0;
    // A new stream: the decoder's state is as if it had just been made (its configuration
    // stays until the stream brings its own), so nothing of the last stream comes out with
    // the next one. 0 or -1.
    virtual int Restart() = 0;
    // *bytes: capacity of out on entry, decoded bytes on return. 0 or an error (then *bytes
    // is 0).
    virtual int Decode(const uint8_t* data, int32_t length, int16_t* out, int32_t* bytes,
                       DecodeInfo* info) = 0;
    // A replacement for a lost packet.
    virtual int Conceal(int16_t* out, int32_t* bytes, DecodeInfo* info) = 0;
    virtual int SetConfig(const uint8_t* config, int32_t length) = 0;
    // After the last packet: a frame the decoder still holds, if any (0), else -1.
    virtual int Drain(int16_t* /*out*/, int32_t* bytes, DecodeInfo* /*info*/)
    {
        if (bytes != nullptr) *bytes = 0;
        return -1;
    }
    virtual int GetInfo(DecodeInfo* info) = 0;
    virtual int GetCodecKind() const = 0;
    virtual int GetSampleRate() const = 0;
    virtual int GetChannels() const = 0;
    // The most frames the output can lag the input, as far as the packets given so far tell
    // (0: none; hip delivers each frame with a later packet, how much later depending on the
    // frames' size).
    virtual int LagFrames() const { return 0; }
    // Samples per channel `data` decodes to, read from the packet itself (0: known only once
    // decoded). A lagging decoder's output is matched to its packets by them.
    virtual int32_t PacketSamples(const uint8_t* /*data*/, int32_t /*length*/) const { return 0; }
    // Bytes of the largest frame this decoder can deliver.
    virtual int32_t MaxFrameBytes() const = 0;
};

class CAacDecoder : public CAudioDecoder {
public:
    CAacDecoder(int32_t sampleRate, int32_t channels);
    ~CAacDecoder() override;

    int Reset() override;
    int Restart() override;
    int Decode(const uint8_t* data, int32_t length, int16_t* out, int32_t* bytes, DecodeInfo* info) override;
    int Conceal(int16_t* out, int32_t* bytes, DecodeInfo* info) override;
    int SetConfig(const uint8_t* config, int32_t length) override;
    int GetInfo(DecodeInfo* info) override;
    int GetCodecKind() const override { return 1; }
    int GetSampleRate() const override { return sampleRate_; }
    int GetChannels() const override { return channels_; }
    int32_t MaxFrameBytes() const override { return kAacMaxFrameSamples * kAacMaxChannels * 2; }
    // Flags of the next decode (12 after Reset, else 0), for tests.
    int32_t NextFlags() const { return flags_; }
    // Frames fdk-aac was asked to decode so far, for tests.
    int64_t Decodes() const { return decodes_; }
    // The same by every AAC decoder of the process, for benchmarks.
    static int64_t DecodesInProcess();

private:
    int DecodeFrame(int16_t* out, int32_t* bytes, DecodeInfo* info, int32_t extraFlags);
    int Fill(const uint8_t* data, int32_t length);
    void Open();
    // The block alone (read into block_), on the stream's decoder.
    int DecodeBlock(const uint8_t* data, int32_t length, int16_t* out, int32_t* bytes, DecodeInfo* info);
    void NoteBytesBehind(const uint8_t* data, int32_t end, int32_t length);
    // One access unit, as given, on the stream's decoder.
    int DecodeUnit(const uint8_t* data, int32_t length, int16_t* out, int32_t* bytes, DecodeInfo* info);
    void CountDecode();

    DecodeInfo info_;
    int32_t sampleRate_ = 0;
    int32_t channels_ = 0;
    AAC_DECODER_INSTANCE* handle_ = nullptr;
    int32_t flags_ = 0;
    std::vector<uint8_t> config_;  // the last configuration fdk-aac took
    // Whether the stream's access units end with the raw data block's terminator (not so in
    // the error-resilient object types), so that bytes behind it can be found.
    bool blockSyntax_ = false;
    // Whether the blocks' syntax can be read here (an LC core of 1024-sample frames), and the
    // sampling frequency index of its bands.
    bool lcBlocks_ = false;
    int rateIndex_ = -1;
    // Bytes after a raw data block were logged for this stream.
    bool behindLogged_ = false;
    AacBlockExtent block_;         // the last block read
    std::vector<uint8_t> marked_;  // a block whose fill data were made plain fill
    int64_t decodes_ = 0;
};

class CMp3Decoder : public CAudioDecoder {
public:
    CMp3Decoder(int32_t sampleRate, int32_t channels);
    ~CMp3Decoder() override;

    int Reset() override { return 0; }
    // hip keeps the frames it holds back and the stream's header across calls and has no
    // reset of its own: a fresh hip decoder starts the next stream.
    int Restart() override;
    int Decode(const uint8_t* data, int32_t length, int16_t* out, int32_t* bytes, DecodeInfo* info) override;
    int Conceal(int16_t* out, int32_t* bytes, DecodeInfo* info) override;
    int SetConfig(const uint8_t*, int32_t) override { return -1; }
    int Drain(int16_t* out, int32_t* bytes, DecodeInfo* info) override;
    int GetInfo(DecodeInfo* info) override;
    int GetCodecKind() const override { return 9; }
    int GetSampleRate() const override { return sampleRate_; }
    int GetChannels() const override { return channels_; }
    int32_t MaxFrameBytes() const override { return kMp3MaxFrameSamples * 2 * 2; }
    // hip decodes at most one frame a call, and on finding a header waits for a Xing tag's
    // worth of bytes (194) behind it, else for the frame's bytes: it holds less than that
    // wait and the packet just given, in frames at most that over the smallest frame.
    int LagFrames() const override;
    int32_t PacketSamples(const uint8_t* data, int32_t length) const override;

private:
    int Run(const uint8_t* data, int32_t length, int16_t* out, int32_t* bytes, DecodeInfo* info);

    DecodeInfo info_;
    int32_t sampleRate_ = 0;
    int32_t channels_ = 0;
    hip_global_struct* handle_ = nullptr;
    std::vector<uint8_t> kept_;  // copy of the last packet, for concealment
    bool keptValid_ = false;
    bool drained_ = false;  // the stream's end was given to hip
    // hip read its first header; frames given to it and not yet decoded.
    bool headerRead_ = false;
    int32_t held_ = 0;
    // Bytes of the smallest and largest frame given to hip.
    int32_t smallestFrame_ = 0;
    int32_t largestFrame_ = 0;
};

// Kind 1 (AAC) or 9 (MP3); null for any other kind.
std::unique_ptr<CAudioDecoder> CreateAudioDecoder(int32_t kind, int32_t sampleRate, int32_t channels);

// Thin wrappers over LAME's hip decoder.
hip_global_struct* mp3dec_open();
void mp3dec_close(hip_global_struct* handle);
// What the header hip read last tells: none was read yet (`read` false), or the stream's
// channels, rate and samples a frame.
struct Mp3Header {
    bool read = false;
    int channels = 0;
    int sampleRate = 0;
    int frameSamples = 0;
};
// Samples per channel (0: hip needs more data, or the frame it decoded gave none; -1 error).
int mp3dec_decode(hip_global_struct* handle, const uint8_t* data, int32_t length, int16_t* left,
                  int16_t* right, Mp3Header* header);

}  // namespace VAV
