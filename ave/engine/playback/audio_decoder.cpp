// AAC through fdk-aac (raw access units, configuration from the container) and MP3 through
// LAME's hip decoder. Every failure is a nonzero result with zero decoded bytes; output is
// bounds-checked against the caller's capacity.
#include "ave/engine/playback/audio_decoder.h"

#include <fdk-aac/aacdecoder_lib.h>
#include <lame/lame.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "ave/engine/playback/aac_block_reader.h"
#include "ave/engine/playback/channel_downmix.h"
#include "ave/engine/playback/frame_headers.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/engine_timer.h"
#include "ave/framework/pcm/pcm_helpers.h"

namespace VAV {

namespace {

// fdk-aac's interruption and clear-history flags: the next frame starts afresh.
constexpr int32_t kAacResetFlags = AACDEC_INTR | AACDEC_CLRHIST;

bool HasBlockSyntax(int aot)
{
    return aot == AOT_AAC_MAIN || aot == AOT_AAC_LC || aot == AOT_AAC_SSR || aot == AOT_AAC_LTP ||
           aot == AOT_SBR || aot == AOT_PS;
}

// Whether each block's end can be read from its syntax: an LC core (with SBR and parametric
// stereo riding in its fill elements) of 1024-sample frames.
bool HasLcBlocks(const CStreamInfo& si)
{
    return (si.aot == AOT_AAC_LC || si.aot == AOT_SBR || si.aot == AOT_PS) && si.aacSamplesPerFrame == 1024 &&
           si.aacSampleRate > 0;
}

// Where each output channel of fdk-aac plays. Within one kind the indices run pairwise, left
// first, from the front backwards; an odd number of front channels starts with the centre and
// an odd number of back channels ends with one. Heights count as their level's position.
bool SpeakerPositions(const CStreamInfo& si, SpeakerPosition* out)
{
    if (si.pChannelType == nullptr || si.pChannelIndices == nullptr) return false;
    int counts[16] = {};
    for (int c = 0; c < si.numChannels; ++c) ++counts[si.pChannelType[c] & 0x0F];
    for (int c = 0; c < si.numChannels; ++c) {
        const int kind = si.pChannelType[c] & 0x0F;
        const int index = si.pChannelIndices[c];
        const int count = counts[kind];
        switch (kind) {
            case ACT_FRONT:
                if (count % 2 == 1 && index == 0) {
                    out[c] = SpeakerPosition::kFrontCentre;
                } else {
                    out[c] = (index - count % 2) % 2 == 0 ? SpeakerPosition::kFrontLeft
                                                          : SpeakerPosition::kFrontRight;
                }
                break;
            case ACT_SIDE:
            case ACT_BACK:
                if (count % 2 == 1 && index == count - 1) {
                    out[c] = SpeakerPosition::kBackCentre;
                } else {
                    out[c] =
                        index % 2 == 0 ? SpeakerPosition::kSurroundLeft : SpeakerPosition::kSurroundRight;
                }
                break;
            case ACT_LFE: out[c] = SpeakerPosition::kLfe; break;
            default: out[c] = SpeakerPosition::kFrontCentre; break;
        }
    }
    return true;
}

}  // namespace

// hip_decode1_headersB, also answering what the header hip read last tells.
static int hip_decode1_format(hip_t handle, unsigned char* data, size_t length, short* left, short* right,
                              Mp3Header* out)
{
    mp3data_struct header;
    std::memset(&header, 0, sizeof(header));
    int delay = 0;
    int padding = 0;
    const int n = hip_decode1_headersB(handle, data, length, left, right, &header, &delay, &padding);
    out->read = header.header_parsed != 0;
    out->channels = header.stereo;
    out->sampleRate = header.samplerate;
    out->frameSamples = header.framesize;
    return n;
}

namespace {

// hip's complaints about a damaged stream come once per bad frame: a few per second reach the
// log, and how many were left out is said with the next one.
constexpr int64_t kHipReportWindowMs = 1000;
constexpr int kHipReportsPerWindow = 5;
std::atomic<int64_t> g_hipWindowStart{0};
std::atomic<int> g_hipReports{0};
std::atomic<int> g_hipDropped{0};

// Without handlers of its own, hip prints to stderr, which kills a process whose stderr is a
// pipe nobody reads any more.
void HipReport(const char* format, va_list args)
{
    const int64_t now = MonotonicMs();
    int64_t start = g_hipWindowStart.load();
    if (now - start >= kHipReportWindowMs && g_hipWindowStart.compare_exchange_strong(start, now))
        g_hipReports.store(0);
    if (g_hipReports.fetch_add(1) >= kHipReportsPerWindow) {
        g_hipDropped.fetch_add(1);
        return;
    }
    char text[256];
    text[0] = '\0';
    if (format != nullptr) std::vsnprintf(text, sizeof(text), format, args);
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) text[--length] = '\0';
    const int dropped = g_hipDropped.exchange(0);
    if (dropped > 0) {
        AveLogLevel(kAveLogDebug, "[DEBUG] mp3 decoder -- %s (%d more left out)\n", text, dropped);
    } else {
        AveLogLevel(kAveLogDebug, "[DEBUG] mp3 decoder -- %s\n", text);
    }
}

// hip decodes each frame into one static buffer of the library's before copying it out, and
// sets up shared tables on its first use: two decoders at work at once (two decode channels, or
// a decode beside a playback) would take each other's frames. One lock serves them all.
std::mutex& HipLock()
{
    static std::mutex lock;
    return lock;
}

// hip reads a Xing/Info frame that starts its stream as the tag and decodes nothing of it. The
// file's own tag frame never reaches the decoder (the demuxer takes it off, as FFmpeg's does);
// any other is audio, as FFmpeg decodes it: the tag opening the second of two files joined,
// where a fresh hip takes over at the change of rate. Its name is cleared where hip looks for
// it (after the side information, which is all zero in a tag frame), so the frame decodes.
void HideInfoTag(uint8_t* frame, size_t n)
{
    MpegAudioHeader h;
    if (ParseMpegAudioHeader(frame, n, &h) != 0 || h.layer != 3) return;
    const size_t sideInfo = h.version == 1 ? (h.channels == 1 ? 17 : 32) : (h.channels == 1 ? 9 : 17);
    if (kMpegAudioHeaderBytes + sideInfo + 4 > n) return;
    uint8_t* name = frame + kMpegAudioHeaderBytes + sideInfo;
    if (std::memcmp(name, "Xing", 4) == 0 || std::memcmp(name, "Info", 4) == 0) std::memset(name, 0, 4);
}

// Bytes hip waits for behind a header it finds afresh (a Xing tag's worth), before it decodes.
constexpr int32_t kHipSyncBytes = 194;

}  // namespace

hip_global_struct* mp3dec_open()
{
    std::lock_guard<std::mutex> lock(HipLock());
    hip_global_struct* handle = hip_decode_init();
    if (handle != nullptr) {
        hip_set_errorf(handle, &HipReport);
        hip_set_debugf(handle, &HipReport);
        hip_set_msgf(handle, &HipReport);
    }
    return handle;
}

void mp3dec_close(hip_global_struct* handle)
{
    if (handle == nullptr) return;
    std::lock_guard<std::mutex> lock(HipLock());
    hip_decode_exit(handle);
}

int mp3dec_decode(hip_global_struct* handle, const uint8_t* data, int32_t length, int16_t* left,
                  int16_t* right, Mp3Header* header)
{
    std::lock_guard<std::mutex> lock(HipLock());
    // hip reads the input only; its prototype is not const.
    return hip_decode1_format(handle, const_cast<unsigned char*>(data), static_cast<size_t>(length), left,
                              right, header);
}

// ---------------------------------------------------------------------------------------------

CAacDecoder::CAacDecoder(int32_t sampleRate, int32_t channels) : sampleRate_(sampleRate), channels_(channels)
{
    Open();
}

void CAacDecoder::Open()
{
    handle_ = aacDecoder_Open(TT_MP4_RAW, 1);
    if (handle_ != nullptr) {
        // fdk-aac's defaults delay the output beyond the codec's own delay: its limiter looks
        // 15 ms ahead and its energy-interpolating concealment holds one frame back. The file's
        // priming (edit list, gapless side data) is declared against the codec's own delay, as
        // every other decoder has it, so neither stage is wanted: the first and last samples of
        // the file come out where the file says they are, and nothing stays behind in the
        // decoder at the end. Decoded AAC that exceeds full scale saturates, as elsewhere.
        aacDecoder_SetParam(handle_, AAC_PCM_LIMITER_ENABLE, 0);
        aacDecoder_SetParam(handle_, AAC_CONCEAL_METHOD, 1);
        // Every channel comes out (fdk-aac would fold 7.1 into 5.1 its own way): more than two
        // are mixed down to stereo here, as FFmpeg mixes them.
        aacDecoder_SetParam(handle_, AAC_PCM_MAX_OUTPUT_CHANNELS, -1);
    }
}

CAacDecoder::~CAacDecoder()
{
    if (handle_ != nullptr) aacDecoder_Close(handle_);
}

int CAacDecoder::Reset()
{
    flags_ = kAacResetFlags;
    return 0;
}

// fdk-aac's clear-history flag still leaves the first frame unlike a new decoder's: a new one
// decodes the stream exactly as it would have from the start.
int CAacDecoder::Restart()
{
    if (handle_ != nullptr) aacDecoder_Close(handle_);
    behindLogged_ = false;
    Open();
    flags_ = 0;
    info_ = DecodeInfo();
    if (handle_ == nullptr) return -1;
    if (config_.empty()) return 0;
    UCHAR* conf[1] = {config_.data()};
    UINT size[1] = {static_cast<UINT>(config_.size())};
    return aacDecoder_ConfigRaw(handle_, conf, size) == AAC_DEC_OK ? 0 : -1;
}

int CAacDecoder::SetConfig(const uint8_t* config, int32_t length)
{
    if (handle_ == nullptr || config == nullptr || length <= 0) return -1;
    UCHAR* conf[1] = {const_cast<UCHAR*>(config)};
    UINT size[1] = {static_cast<UINT>(length)};
    const AAC_DECODER_ERROR err = aacDecoder_ConfigRaw(handle_, conf, size);
    // A configuration fdk-aac refuses is reported, not hidden; the channel count comes from
    // the parsed configuration (escape object types and explicit rates move the bits).
    if (err != AAC_DEC_OK) return -1;
    config_.assign(config, config + length);
    const CStreamInfo* si = aacDecoder_GetStreamInfo(handle_);
    if (si != nullptr && si->channelConfig > 0) channels_ = si->channelConfig == 1 ? 1 : 2;
    blockSyntax_ = si != nullptr && HasBlockSyntax(si->aot);
    lcBlocks_ = si != nullptr && HasLcBlocks(*si);
    rateIndex_ = lcBlocks_ ? AacRateIndex(si->aacSampleRate) : -1;
    return 0;
}

int CAacDecoder::DecodeFrame(int16_t* out, int32_t* bytes, DecodeInfo* info, int32_t extraFlags)
{
    const int32_t capacity = *bytes;
    *bytes = 0;
    if (out == nullptr || capacity <= 0) return -1;
    CountDecode();
    const AAC_DECODER_ERROR err = aacDecoder_DecodeFrame(handle_, out, static_cast<INT>(capacity / 2),
                                                         static_cast<UINT>(flags_ | extraFlags));
    flags_ = 0;
    if (err != AAC_DEC_OK) return static_cast<int>(err);
    const CStreamInfo* si = aacDecoder_GetStreamInfo(handle_);
    if (si == nullptr || si->frameSize <= 0 || si->numChannels <= 0 || si->sampleRate <= 0) return -1;
    int32_t channels = si->numChannels;
    int32_t produced = si->frameSize * channels * 2;
    if (produced > capacity) return -1;
    // A message plays in stereo at most: more channels are mixed down to two, and a stereo
    // stream into a mono decoder is mixed down further (parametric stereo aside).
    if (channels > 2) {
        SpeakerPosition positions[kAacMaxChannels];
        if (channels > kAacMaxChannels || !SpeakerPositions(*si, positions) ||
            DownmixToStereo(out, si->frameSize, channels, positions) != 0)
            return -1;
        channels = 2;
        produced = si->frameSize * 2 * 2;
    }
    // A mono configuration decoded to two channels is parametric stereo: the stream's own
    // stereo, not one to mix down.
    const bool parametricStereo = si->channelConfig == 1 && si->numChannels == 2;
    if (channels == 2 && channels_ == 1 && !parametricStereo) {
        int outBytes = produced;
        StereoToMonoS16(out, produced, out, &outBytes);
        produced = outBytes;
        channels = 1;
    }
    info_.bytes = produced;
    info_.sampleRate = si->sampleRate;
    info_.channels = channels;
    info_.delayMs = static_cast<int32_t>(static_cast<int64_t>(si->outputDelay) * 1000 / si->sampleRate);
    *bytes = produced;
    if (info != nullptr) *info = info_;
    return 0;
}

int CAacDecoder::Fill(const uint8_t* data, int32_t length)
{
    UCHAR* in[1] = {const_cast<UCHAR*>(data)};
    UINT size[1] = {static_cast<UINT>(length)};
    UINT valid = size[0];
    return static_cast<int>(aacDecoder_Fill(handle_, in, size, &valid));
}

namespace {
std::atomic<int64_t> g_aacDecodes{0};
}  // namespace

int64_t CAacDecoder::DecodesInProcess()
{
    return g_aacDecodes.load(std::memory_order_relaxed);
}

void CAacDecoder::CountDecode()
{
    ++decodes_;
    g_aacDecodes.fetch_add(1, std::memory_order_relaxed);
}

int CAacDecoder::DecodeBlock(const uint8_t* data, int32_t length, int16_t* out, int32_t* bytes,
                             DecodeInfo* info)
{
    NoteBytesBehind(data, block_.bytes, length);
    if (block_.markedAt.empty()) return DecodeUnit(data, block_.bytes, out, bytes, info);
    // Fill data and data elements become plain fill (extension type 0), which every decoder
    // passes over: what they held never reaches the output either way.
    marked_.assign(data, data + block_.bytes);
    for (const int32_t at : block_.markedAt) {
        for (int32_t bit = at; bit < at + 4; ++bit)
            marked_[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
    }
    return DecodeUnit(marked_.data(), block_.bytes, out, bytes, info);
}

void CAacDecoder::NoteBytesBehind(const uint8_t* data, int32_t end, int32_t length)
{
    if (behindLogged_ || end >= length) return;
    // Zero bytes behind a block are common (a length rounded up) and not worth a line.
    for (int32_t i = end; i < length; ++i) {
        if (data[i] != 0) {
            behindLogged_ = true;
            AveLog("[INFO] AacDecoder -- %d bytes after a raw data block of %d\n", length - end, end);
            return;
        }
    }
}

int CAacDecoder::Decode(const uint8_t* data, int32_t length, int16_t* out, int32_t* bytes, DecodeInfo* info)
{
    if (handle_ == nullptr || bytes == nullptr) return -1;
    if (data == nullptr || length <= 0) {
        AveLog("[Error] AacDecoder --  data invalid, len: %d\n", length);
        *bytes = 0;
        return -1;
    }
    // Bytes after a frame's raw data block (a length larger than the audio, padding to a fixed
    // size, another frame's bytes) are no part of it: the decoder is given the block alone, as
    // FFmpeg's decodes the block and looks past the rest (fdk-aac refuses a unit that holds more,
    // and a failed frame would leave it concealing). Where the block cannot be read, the unit
    // decodes as it stands, zero bytes behind cut.
    if (blockSyntax_) {
        if (lcBlocks_ && ReadAacBlock(data, length, rateIndex_, &block_))
            return DecodeBlock(data, length, out, bytes, info);
        while (length > 1 && data[length - 1] == 0) --length;
    }
    return DecodeUnit(data, length, out, bytes, info);
}

int CAacDecoder::DecodeUnit(const uint8_t* data, int32_t length, int16_t* out, int32_t* bytes,
                            DecodeInfo* info)
{
    const int err = Fill(data, length);
    if (err != AAC_DEC_OK) {
        *bytes = 0;
        return err;
    }
    return DecodeFrame(out, bytes, info, 0);
}

int CAacDecoder::Conceal(int16_t* out, int32_t* bytes, DecodeInfo* info)
{
    if (handle_ == nullptr || bytes == nullptr) return -1;
    return DecodeFrame(out, bytes, info, AACDEC_CONCEAL);
}

int CAacDecoder::GetInfo(DecodeInfo* info)
{
    if (info != nullptr) *info = info_;
    return 0;
}

// ---------------------------------------------------------------------------------------------

CMp3Decoder::CMp3Decoder(int32_t sampleRate, int32_t channels) : sampleRate_(sampleRate), channels_(channels)
{
    handle_ = mp3dec_open();
}

CMp3Decoder::~CMp3Decoder()
{
    mp3dec_close(handle_);
}

int CMp3Decoder::Restart()
{
    mp3dec_close(handle_);
    handle_ = mp3dec_open();
    kept_.clear();
    keptValid_ = false;
    drained_ = false;
    headerRead_ = false;
    held_ = 0;
    smallestFrame_ = 0;
    largestFrame_ = 0;
    info_ = DecodeInfo();
    return 0;
}

int CMp3Decoder::Decode(const uint8_t* data, int32_t length, int16_t* out, int32_t* bytes, DecodeInfo* info)
{
    if (handle_ == nullptr || bytes == nullptr) return -1;
    const int32_t capacity = *bytes;
    *bytes = 0;
    info_.bytes = 0;
    info_.droppedSamples = 0;
    if (info != nullptr) {
        info->bytes = 0;
        info->droppedSamples = 0;
    }
    if (data == nullptr || length <= 0) {
        AveLog("[Warning] CMp3Decoder -- null packet: %p, %d\n", static_cast<const void*>(data), length);
        return -1;
    }
    // FFmpeg's decoder takes a packet only from a frame header on (after zero bytes): other
    // bytes before one cost the frame behind them. hip is given that frame all the same, its
    // output dropped: the next frame may take bits from it, and a fresh hip loses the first
    // frame it is given whose bits begin before it.
    bool behindJunk = false;
    const int32_t at = MpegAudioFrameStart(data, static_cast<size_t>(length), &behindJunk);
    if (at < 0) return -1;
    MpegAudioHeader header;
    const bool parsed = ParseMpegAudioHeader(data + at, static_cast<size_t>(length - at), &header) == 0;
    if (parsed) {
        smallestFrame_ = smallestFrame_ > 0 ? std::min(smallestFrame_, header.frameBytes) : header.frameBytes;
        largestFrame_ = std::max(largestFrame_, header.frameBytes);
    }
    info_.droppedSamples = behindJunk && parsed ? header.samples : 0;
    if (info != nullptr) info->droppedSamples = info_.droppedSamples;
    *bytes = capacity;
    if (data != kept_.data()) {
        try {
            kept_.assign(data + at, data + length);
            keptValid_ = true;
        } catch (const std::bad_alloc&) {
            keptValid_ = false;
            AveLog("[ERROR] CMp3Decoder -- no mem\n");
            return -1;
        }
        HideInfoTag(kept_.data(), kept_.size());
    }
    ++held_;
    return Run(kept_.data(), static_cast<int32_t>(kept_.size()), out, bytes, info);
}

int CMp3Decoder::Drain(int16_t* out, int32_t* bytes, DecodeInfo* info)
{
    if (handle_ == nullptr || bytes == nullptr) return -1;
    info_.droppedSamples = 0;
    if (!drained_) {
        // hip starts on the first frame only with a Xing tag's worth of bytes behind it, and
        // decodes a frame only once all its bytes are there: zeros, where no header follows,
        // let a stream of one small frame and a last frame cut short come out.
        drained_ = true;
        static const uint8_t kZeros[kMp3MaxFrameBytes] = {};
        const int32_t capacity = *bytes;
        if (Run(kZeros, static_cast<int32_t>(sizeof(kZeros)), out, bytes, info) == 0) return 0;
        *bytes = capacity;
    }
    // An empty input hands out one held frame per call.
    unsigned char none[1] = {0};
    return Run(none, 0, out, bytes, info);
}

int CMp3Decoder::LagFrames() const
{
    if (smallestFrame_ <= 0) return 1;
    return (kHipSyncBytes + 2 * largestFrame_) / smallestFrame_ + 2;
}

int CMp3Decoder::Run(const uint8_t* data, int32_t length, int16_t* out, int32_t* bytes, DecodeInfo* info)
{
    const int32_t capacity = *bytes;
    *bytes = 0;
    // hip writes up to 1152 samples per channel per frame; twice that leaves room for a
    // frame that arrives with the previous one still buffered.
    int16_t left[2 * kMp3MaxFrameSamples] = {};
    int16_t right[2 * kMp3MaxFrameSamples] = {};
    // hip returns at its first header without decoding on, and from then on decodes one frame a
    // call while it holds one: it is given whole frames, back to back.
    const bool decodes = headerRead_ && held_ > 0;
    if (decodes) --held_;
    Mp3Header header;
    int n = mp3dec_decode(handle_, data, length, left, right, &header);
    headerRead_ = headerRead_ || header.read;
    // A layer III frame whose main data hip cannot read (its bit reservoir lay in frames lost to
    // damage, or before a fresh decoder's first frame) stops at the granule that fails, giving
    // what came before it or nothing. FFmpeg's decoder gives such a frame whole: the rest is
    // silence here, so the frames after it, and the trims counted for them, stay in place.
    if (decodes && n >= 0 && n < header.frameSamples && header.frameSamples <= kMp3MaxFrameSamples)
        n = header.frameSamples;
    const int channels = header.channels;
    const int rate = header.sampleRate;
    if (n <= 0 || n > 2 * kMp3MaxFrameSamples || channels < 1 || channels > 2) return -1;
    const int32_t produced = n * 2 * channels;
    // The caller sized its buffer from the container: never write past it.
    if (out == nullptr || produced > capacity) return -1;
    if (channels == 1) {
        std::memcpy(out, left, static_cast<size_t>(n) * 2);
    } else {
        for (int i = 0; i < n; ++i) {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
    }
    info_.bytes = produced;
    info_.sampleRate = rate;
    info_.channels = channels;
    info_.delayMs = 0;
    *bytes = produced;
    if (info != nullptr) *info = info_;
    return 0;
}

int32_t CMp3Decoder::PacketSamples(const uint8_t* data, int32_t length) const
{
    if (data == nullptr || length <= 0) return 0;
    bool behindJunk = false;
    const int32_t at = MpegAudioFrameStart(data, static_cast<size_t>(length), &behindJunk);
    MpegAudioHeader header;
    if (at < 0 || ParseMpegAudioHeader(data + at, static_cast<size_t>(length - at), &header) != 0) return 0;
    return header.samples;
}

int CMp3Decoder::Conceal(int16_t* out, int32_t* bytes, DecodeInfo* info)
{
    if (keptValid_ && !kept_.empty() && info_.bytes >= 0) {
        return Decode(kept_.data(), static_cast<int32_t>(kept_.size()), out, bytes, info);
    }
    if (bytes != nullptr) *bytes = 0;
    return -1;
}

int CMp3Decoder::GetInfo(DecodeInfo* info)
{
    if (info != nullptr) *info = info_;
    return 0;
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<CAudioDecoder> CreateAudioDecoder(int32_t kind, int32_t sampleRate, int32_t channels)
{
    AveLog("[INFO] AudioDecoder Create audio decoder :%d samplerate:%d channel:%d.\n", kind, sampleRate,
           channels);
    if (kind == 9)
        return std::unique_ptr<CAudioDecoder>(new (std::nothrow) CMp3Decoder(sampleRate, channels));
    if (kind == 1)
        return std::unique_ptr<CAudioDecoder>(new (std::nothrow) CAacDecoder(sampleRate, channels));
    AveLog("[ERROR] AudioDecoder Create audio decoder failed:%d.\n", kind);
    return nullptr;
}

}  // namespace VAV
