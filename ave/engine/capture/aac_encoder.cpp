/*
 * Drives fdk-aac as the codec behind the common encoder base. Init opens and configures the
 * library, then sets the frame layout and sends out the format record; from then on the base cuts
 * PCM into codec frames and calls back into EncodeFrame and DeliverOutput. The handle is set only
 * after a complete set-up, and the other methods treat a null handle as closed. The setters for
 * mode, bandwidth and bitrate act on the open handle.
 */
#include "ave/engine/capture/aac_encoder.h"

#include "ave/engine/capture/aac_bandwidth.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"

namespace VAV {

namespace {

// Limits a bitrate to 10000..192000 and logs when it had to: 8000 becomes 10000, 256000 becomes
// 192000. The limit is for the whole stream, not per channel.
int ClampAacBitrate(int bitrate)
{
    if (bitrate < 10000 || bitrate > 192000) {
        AveLog("[Warning] enc -- CAACEncoder support bitrate[10k---192k]\n");
        return bitrate < 10000 ? 10000 : 192000;
    }
    return bitrate;
}

}  // namespace

CAACEncoder::CAACEncoder(int audioObjectType) : aot_(audioObjectType) {}

CAACEncoder::~CAACEncoder()
{
    CloseHandle();
}

// Also clears the base's layout, so that IsOpen turns false together with the handle. Can be
// called repeatedly, as Init and the destructor both do.
void CAACEncoder::CloseHandle()
{
    if (handle_ != nullptr) aacEncClose(&handle_);
    handle_ = nullptr;
    CloseLayout();
}

// Can be called again to reopen with other settings. There is no return value: on failure the
// handle stays null and the layout stays cleared, so a caller finds out through IsOpen.
void CAACEncoder::Init(int sampleRate, int channels, int bitrate)
{
    CloseHandle();
    bitrate = ClampAacBitrate(bitrate);
    if (sampleRate == 8000) sampleRate = 44100;
    sampleRate_ = sampleRate;
    channels_ = channels;
    bitrate_ = bitrate;
    if (channels < 1 || channels > 6) {
        AveLog("Unsupported WAV channels %d\n", channels);
        return;
    }
    HANDLE_AACENCODER h = nullptr;
    if (aacEncOpen(&h, 0, static_cast<UINT>(channels)) != AACENC_OK) return;
    struct Step {
        AACENC_PARAM param;
        UINT value;
        const char* failure;
    };
    // The channel count doubles as the channel mode, since fdk-aac numbers its modes 1 to 6 by
    // channel count. Channel order 1 is the WAV order of the input. Transmux 0 means raw access
    // units without ADTS headers, so a decoder depends on the configuration sent by EmitFormat. A
    // null failure text makes that step fail without a log line.
    const Step steps[] = {
        {AACENC_AOT, static_cast<UINT>(aot_), "Unable to set the AOT\n"},
        {AACENC_SAMPLERATE, static_cast<UINT>(sampleRate), nullptr},
        {AACENC_CHANNELMODE, static_cast<UINT>(channels), "Unable to set the channel mode\n"},
        {AACENC_CHANNELORDER, 1, "Unable to set the channel order\n"},
        {AACENC_BITRATE, static_cast<UINT>(bitrate), "Unable to set the bitrate\n"},
        {AACENC_TRANSMUX, 0, "Unable to set the ADTS transmux\n"},
        {AACENC_AFTERBURNER, 1, "Unable to set the afterburner mode\n"},
    };
    for (const Step& s : steps) {
        if (aacEncoder_SetParam(h, s.param, s.value) != AACENC_OK) {
            if (s.failure != nullptr) AveLog("%s", s.failure);
            aacEncClose(&h);
            return;
        }
    }
    // A call with null arguments makes the library apply the parameters set above. It has to come
    // before aacEncInfo, whose frame length, delay and configuration depend on them.
    if (aacEncEncode(h, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) {
        AveLog("Unable to initialize the encoder\n");
        aacEncClose(&h);
        return;
    }
    AACENC_InfoStruct info = {};
    if (aacEncInfo(h, &info) != AACENC_OK || info.frameLength == 0) {
        aacEncClose(&h);
        return;
    }
    // Taken over only now: each earlier exit closes the local handle itself, and EmitFormat below
    // needs the member set.
    handle_ = h;
    // AAC-LC's delay is two frames, and its first access unit codes nothing but the
    // look-ahead: decoders render it as silence, so dropping it loses no audio. Later ones
    // overlap the signal and stay. Kept, every message would start with 23 ms of silence
    // and run that much longer than what was captured. Only AAC-LC drops; HE-AAC keeps
    // every unit.
    const int delayFrames = static_cast<int>(info.nDelay / info.frameLength);
    // With a delay of 2048 samples and frames of 1024, delayFrames is 2 and one packet is dropped.
    leadingDrops_ = aot_ == 2 && delayFrames > 1 ? delayFrames - 1 : 0;
    // Must precede EmitFormat, because the format record carries the samples per frame set here.
    SetFrameLayout(static_cast<int>(info.frameLength));
    EmitFormat();
}

// Sends the codec configuration to the format delegate. It also discards PCM that is still
// buffered, so a call in mid-stream, as through SetRcMode(0), loses up to a partial frame.
void CAACEncoder::EmitFormat()
{
    if (handle_ == nullptr) return;
    pendingBytes_ = 0;
    AACENC_InfoStruct info = {};
    if (aacEncInfo(handle_, &info) != AACENC_OK) return;
    int length = static_cast<int>(info.confSize);
    if (length > 64) length = 64;
    EmitFormatRecord(kCodecAac, info.confBuf, length);
}

// Wraps the caller's buffers in fdk-aac's descriptors for one call; nothing is copied here.
// `samples` counts all channels together, so stereo frames of 1024 pass 2048 samples and 4096
// bytes.
int CAACEncoder::EncodeFrame(const int16_t* pcm, int samples, uint8_t* out, int capacity)
{
    if (handle_ == nullptr) return -1;
    void* inPtr = const_cast<int16_t*>(pcm);
    INT inId = IN_AUDIO_DATA;
    INT inSize = samples * 2;
    INT inElSize = 2;
    void* outPtr = out;
    INT outId = OUT_BITSTREAM_DATA;
    INT outSize = capacity;
    INT outElSize = 1;
    AACENC_BufDesc inDesc = {};
    AACENC_BufDesc outDesc = {};
    if (pcm != nullptr) {
        inDesc.numBufs = 1;
        inDesc.bufs = &inPtr;
        inDesc.bufferIdentifiers = &inId;
        inDesc.bufSizes = &inSize;
        inDesc.bufElSizes = &inElSize;
    }
    outDesc.numBufs = 1;
    outDesc.bufs = &outPtr;
    outDesc.bufferIdentifiers = &outId;
    outDesc.bufSizes = &outSize;
    outDesc.bufElSizes = &outElSize;
    AACENC_InArgs inArgs = {};
    // An input count of -1 tells the library to flush its delay line; it then reports the end
    // through AACENC_ENCODE_EOF.
    inArgs.numInSamples = pcm != nullptr ? samples : -1;
    inArgs.numAncBytes = 0;
    AACENC_OutArgs outArgs = {};
    AACENC_ERROR err = aacEncEncode(handle_, &inDesc, &outDesc, &inArgs, &outArgs);
    if (err == AACENC_ENCODE_EOF) return -1;
    if (err != AACENC_OK) {
        AveLog("[Error] enc -- encorder error: 0x%x.\n", static_cast<unsigned>(err));
        // With PCM, an error costs just this frame and encoding goes on. While draining it must
        // return -1, since that is what ends the loop in Flush.
        return pcm != nullptr ? 0 : -1;
    }
    return outArgs.numOutBytes;
}

// Returning 0 keeps a dropped packet out of the count. Encode and Flush still move the time on by
// one frame, so the first packet kept has its proper timestamp.
int CAACEncoder::DeliverOutput(const uint8_t* data, int size, int64_t pts, IDataBuffer* source, int voiceMark)
{
    if (leadingDrops_ > 0) {
        --leadingDrops_;
        return 0;
    }
    return CAudioEncoder::DeliverOutput(data, size, pts, source, voiceMark);
}

// Mode 1 selects constant bitrate and modes 2..6 map to the library's variable modes 1..5, so mode
// 4 sets 3. Other values are ignored.
void CAACEncoder::SetRcMode(int mode)
{
    if (handle_ == nullptr) return;
    if (mode == 0) {
        EmitFormat();
    } else if (mode == 1) {
        if (aacEncoder_SetParam(handle_, AACENC_BITRATEMODE, 0) != AACENC_OK)
            AveLog("Unable to set the cbr mode\n");
    } else if (mode >= 2 && mode <= 6) {
        if (aacEncoder_SetParam(handle_, AACENC_BITRATEMODE, static_cast<UINT>(mode - 1)) != AACENC_OK) {
            AveLog("Unable to set the vbr mode\n");
        }
    }
}

void CAACEncoder::SetBandwidth(int hz)
{
    if (handle_ == nullptr) return;
    if (aacEncoder_SetParam(handle_, AACENC_BANDWIDTH, static_cast<UINT>(hz)) != AACENC_OK) {
        AveLog("Unable to set aac bandwidth:%d.\n", hz);
    }
}

int CAACEncoder::BandwidthForBitrate(int bitrate)
{
    return handle_ != nullptr ? aacEncoder_BandwidthForBitrate(handle_, bitrate) : 0;
}

// The clamped value is stored before the codec is asked, so GetBitrate reports it even without an
// open handle.
void CAACEncoder::SetBitrate(int bitrate)
{
    bitrate = ClampAacBitrate(bitrate);
    AveLog("[Info] enc -- CAACEncoder set bitrate:%d---%d\n", bitrate_, bitrate);
    bitrate_ = bitrate;
    if (handle_ != nullptr &&
        aacEncoder_SetParam(handle_, AACENC_BITRATE, static_cast<UINT>(bitrate)) != AACENC_OK) {
        AveLog("Unable to set aac bitrate:%d.\n", bitrate);
    }
}

}  // namespace VAV
