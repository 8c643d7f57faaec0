#include "ave/engine/capture/mp3_encoder.h"

#include <lame/lame.h>

#include <string>

#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/config_store.h"

namespace VAV {

namespace {

// An MPEG audio Layer III decoder's own delay, in samples.
constexpr int kDecoderDelay = 528 + 1;

int ClampMp3Bitrate(int bitrate)
{
    if (bitrate < 32000 || bitrate > 192000) {
        AveLog("[Warning] enc -- CMP3Encoder support bitrate[32k---192k]\n");
        return bitrate < 32000 ? 32000 : 192000;
    }
    return bitrate;
}

int ProfileRate(int requested)
{
    std::string profile = ConfigStore::Instance().GetString("audio_profile", "high");
    if (profile == "low") return 8000;
    if (profile == "medium") return 16000;
    if (profile == "high") return 44100;
    return requested;
}

}  // namespace

int Mp3FrameLength(const uint8_t* p, int available)
{
    static const int kKbpsV1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const int kKbpsV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const int kRates[3] = {44100, 48000, 32000};
    if (available < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
    const int version = (p[1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int layer = (p[1] >> 1) & 3;    // 1 Layer III
    const int bitrateIndex = p[2] >> 4;
    const int rateIndex = (p[2] >> 2) & 3;
    const int padding = (p[2] >> 1) & 1;
    if (version == 1 || layer != 1 || rateIndex == 3) return 0;
    const bool v1 = version == 3;
    const int kbps = v1 ? kKbpsV1[bitrateIndex] : kKbpsV2[bitrateIndex];
    if (kbps == 0) return 0;
    int rate = kRates[rateIndex];
    if (version == 2) rate /= 2;
    if (version == 0) rate /= 4;
    return (v1 ? 144 : 72) * kbps * 1000 / rate + padding;
}

CMp3Encoder::~CMp3Encoder()
{
    CloseLame();
}

void CMp3Encoder::CloseLame()
{
    if (lame_ != nullptr) lame_close(lame_);
    lame_ = nullptr;
    CloseLayout();
}

void CMp3Encoder::Init(int sampleRate, int channels, int bitrate)
{
    bitrate = ClampMp3Bitrate(bitrate);
    sampleRate = ProfileRate(sampleRate);
    sampleRate_ = sampleRate;
    channels_ = channels;
    bitrate_ = bitrate;
    CloseLame();
    drained_ = false;
    if (channels < 1 || channels > 2 || sampleRate <= 0) return;
    lame_global_flags* gf = lame_init();
    if (gf == nullptr) return;
    lame_set_in_samplerate(gf, sampleRate);
    lame_set_out_samplerate(gf, sampleRate);
    lame_set_num_channels(gf, channels == 2 ? 2 : 1);
    lame_set_mode(gf, channels == 2 ? STEREO : MONO);
    lame_set_brate(gf, bitrate / 1000);
    lame_set_quality(gf, 5);
    lame_set_write_id3tag_automatic(gf, 0);
    // No Xing/Info frame of LAME's own: we never fill it in, and a blank one decodes as a frame
    // of silence. The container writes the stream's Info frame.
    lame_set_bWriteVbrTag(gf, 0);
    lame_set_disable_reservoir(gf, 1);
    if (lame_init_params(gf) < 0 || lame_get_framesize(gf) <= 0) {
        lame_close(gf);
        return;
    }
    lame_ = gf;
    initialPadding_ = lame_get_encoder_delay(gf) + kDecoderDelay;
    SetFrameLayout(lame_get_framesize(gf));
    EmitFormat();
}

void CMp3Encoder::SetBitrate(int bitrate)
{
    bitrate = ClampMp3Bitrate(bitrate);
    if (bitrate == bitrate_) return;
    Init(sampleRate_, channels_, bitrate);
}

void CMp3Encoder::EmitFormat()
{
    // The container records the delay, so players skip LAME's priming and the decoder's delay:
    // the muxer passes it on as skip samples and the Info frame declares it (gapless), and the
    // file lasts what was captured. Dropping the priming frames here instead would cut the
    // first words, as they overlap the signal.
    EmitFormatRecord(kCodecMp3, nullptr, 0, initialPadding_);
}

int CMp3Encoder::EncodeFrame(const int16_t* pcm, int samples, uint8_t* out, int capacity)
{
    if (lame_ == nullptr) return -1;
    if (pcm == nullptr) {
        if (drained_) return -1;
        drained_ = true;
        int r = lame_encode_flush(lame_, out, capacity);
        return r > 0 ? r : 0;
    }
    int perChannel = samples / channels_;
    int r = channels_ == 2
                ? lame_encode_buffer_interleaved(lame_, const_cast<short*>(pcm), perChannel, out, capacity)
                : lame_encode_buffer(lame_, pcm, nullptr, perChannel, out, capacity);
    return r > 0 ? r : 0;
}

// One packet per MPEG frame. LAME hands out what its bit reservoir lets go, which may be no
// frame, one or several per call; the muxer stamps, counts and times packets, so a packet that
// held two frames would make the file's duration and progress wrong.
int CMp3Encoder::DeliverOutput(const uint8_t* data, int size, int64_t pts, IDataBuffer* source, int voiceMark)
{
    int packets = 0;
    while (size > 0) {
        int length = Mp3FrameLength(data, size);
        if (length <= 0 || length > size) length = size;
        EmitPacket(data, length, pts, source, voiceMark);
        ++packets;
        pts += frameDuration_;
        data += length;
        size -= length;
    }
    return packets;
}

}  // namespace VAV
