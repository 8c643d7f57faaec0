// libavformat reading for the decode channels. Open/ReadPacket/Close run on the channel's
// thread (the producer); DeliverPacket on the channel's thread or the render thread (the
// consumer). The producer writes only the slot at the write index, the consumer only the slot
// at the read index; the atomic count publishes a slot from one to the other.
#include "ave/engine/playback/audio_demuxer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <strings.h>

#include <cstring>
#include <utility>

#include "ave/engine/playback/adts_input.h"
#include "ave/engine/playback/ffmpeg_input.h"
#include "ave/engine/playback/frame_headers.h"
#include "ave/engine/playback/mp3_duration.h"
#include "ave/engine/playback/mp3_info_tag.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"
#include "ave/framework/mp3_length_ms.h"

namespace VAV {

namespace {

// Samples an MP3 decoder's synthesis delays its output, which a file's gapless trim includes.
constexpr int64_t kMp3DecoderDelay = 529;
// How far FFmpeg looks for an MP3 stream's first frame at the open.
constexpr int64_t kMp3FirstFrameSearch = 64 * 1024;

// Where the audio of a file read through `io` begins: behind an ID3v2 tag (its syncsafe size,
// its footer), else at 0; -1 when the file cannot be read there.
int64_t AudioStartBehindId3v2(AVIOContext* io)
{
    uint8_t tag[10] = {};
    if (avio_seek(io, 0, SEEK_SET) != 0 || avio_read(io, tag, sizeof(tag)) != static_cast<int>(sizeof(tag)))
        return -1;
    if (std::memcmp(tag, "ID3", 3) != 0) return 0;
    int64_t at = 10 + (static_cast<int64_t>(tag[6] & 0x7F) << 21 | (tag[7] & 0x7F) << 14 |
                       (tag[8] & 0x7F) << 7 | (tag[9] & 0x7F));
    if ((tag[5] & 0x10) != 0) at += 10;
    return at;
}

// Whether two MPEG audio frames are of one stream: version, layer, rate and channels.
bool SameMpegAudioFormat(const MpegAudioHeader& a, const MpegAudioHeader& b)
{
    return a.version == b.version && a.layer == b.layer && a.sampleRate == b.sampleRate &&
           a.channels == b.channels;
}

}  // namespace

CAudioDemuxer::CAudioDemuxer() : CModuleBase("audio_demuxer")
{
    format_.Init();
    for (Slot& slot : ring_) slot.packet = av_packet_alloc();
}

CAudioDemuxer::~CAudioDemuxer()
{
    Close();
    for (Slot& slot : ring_) {
        ClearSlot(&slot);
        av_packet_free(&slot.packet);
    }
    av_packet_free(&readPacket_);
    av_packet_free(&heldPacket_);
    copyFrame_.FreeMemory();
}

int CAudioDemuxer::SetSink(int outputPort, SinkRecord record)
{
    if (outputPort == 0) port0_ = record;
    if (outputPort == 1) port1_ = record;
    return 0;
}

void CAudioDemuxer::SendPort1(int32_t type, int64_t value)
{
    DemuxerEvent ev;
    ev.type = type;
    ev.value = value;
    port1_.event(reinterpret_cast<EventRecord*>(&ev), 0);
}

void CAudioDemuxer::SendPort0(int32_t type)
{
    DemuxerEvent ev;
    ev.type = type;
    port0_.event(reinterpret_cast<EventRecord*>(&ev), 0);
}

int CAudioDemuxer::FailOpen(int result)
{
    packets_.reset();
    if (context_ != nullptr) avformat_close_input(&context_);
    input_.Close();
    av_bsf_free(&filter_);
    SendPort1(kDemuxerEventEnd, result);
    return result;
}

int CAudioDemuxer::Open(const char* path)
{
    if (opened_.load()) return kOpenFailed;
    path_ = path != nullptr ? path : "";
    // A leftover context from an earlier run is dropped (reading ended without Close).
    packets_.reset();
    if (context_ != nullptr) avformat_close_input(&context_);
    input_.Close();
    av_bsf_free(&filter_);

    AVDictionary* options = nullptr;
    if (av_dict_get(options, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE) == nullptr) {
        av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
    }
    if (readPacket_ == nullptr) readPacket_ = av_packet_alloc();
    if (readPacket_ != nullptr) av_packet_unref(readPacket_);
    if (heldPacket_ == nullptr) heldPacket_ = av_packet_alloc();
    if (heldPacket_ != nullptr) av_packet_unref(heldPacket_);
    held_ = false;

    context_ = avformat_alloc_context();
    if (context_ == nullptr || readPacket_ == nullptr || heldPacket_ == nullptr) {
        AveLog("[ERROR] demuxer -- %p Could not allocate context\n", static_cast<void*>(this));
        av_dict_free(&options);
        return FailOpen(kNoMemory);
    }
    // Only a regular file, opened by us: FFmpeg reads it through our I/O context, whose reads
    // (and FFmpeg's own loops, through the interrupt callback) end when the owner stops.
    int err = input_.Open(path_.c_str());
    if (err == AVERROR(EINVAL)) {
        AveLog("[ERROR] demuxer -- %p not a regular file: %s\n", static_cast<void*>(this), path_.c_str());
        av_dict_free(&options);
        avformat_free_context(context_);
        context_ = nullptr;
        return FailOpen(kOpenFailed);
    }
    if (err == 0) {
        context_->pb = input_.Io();
        context_->flags |= AVFMT_FLAG_CUSTOM_IO;
        context_->interrupt_callback.callback = &CDemuxFileInput::Interrupted;
        context_->interrupt_callback.opaque = &input_;
        const AVInputFormat* named = NamedAdtsFormat();
        if (named == nullptr) named = NamedMp3Format();
        err = avformat_open_input(&context_, path_.c_str(), named, &options);
    } else {
        avformat_free_context(context_);
        context_ = nullptr;
    }
    av_dict_free(&options);
    if (err < 0) {
        char text[1024] = {};
        av_strerror(err, text, sizeof(text));
        AveLog("[ERROR] demuxer -- %p couldn't open file %s: %d(%s)\n", static_cast<void*>(this),
               path_.c_str(), err, text);
        context_ = nullptr;  // freed by avformat_open_input
        return FailOpen(err == AVERROR(ENOENT) ? kNoSuchFile : kOpenFailed);
    }
    // An MP3 stream's frames are counted here once (for its length). FFmpeg looks for the
    // first frame within 64 KiB and otherwise reads whatever comes before it (megabytes of
    // zeros, say) packet by packet, which delays the start: reading begins at the first frame.
    mp3Walked_ = false;
    if (context_->iformat != nullptr && std::strcmp(context_->iformat->name, "mp3") == 0) {
        mp3Walked_ = MeasureMp3Length(input_.Fd(), &mp3Length_, stop_) == 0;
        const int64_t at = context_->pb != nullptr ? avio_tell(context_->pb) : -1;
        if (mp3Walked_ && at >= 0 && mp3Length_.firstFrame > at + kMp3FirstFrameSearch) {
            AveLog("[INFO] demuxer -- %p first frame at %ld\n", static_cast<void*>(this),
                   static_cast<long>(mp3Length_.firstFrame));
            avio_seek(context_->pb, mp3Length_.firstFrame, SEEK_SET);
        }
    }
    context_->flags |= AVFMT_FLAG_GENPTS;
    if (avformat_find_stream_info(context_, nullptr) < 0) {
        AveLog("[ERROR] demuxer -- %p %s: could not find codec parameters\n", static_cast<void*>(this),
               path_.c_str());
        return FailOpen(kNoCodecParameters);
    }
    if (context_->pb != nullptr) context_->pb->eof_reached = 0;
    DescribeAdtsFromItsHeader();
    const int stream = av_find_best_stream(context_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (stream < 0) return FailOpen(kOpenFailed);
    configLength_ = 0;
    err = DescribeStream(stream);
    if (err != 0) return FailOpen(err);
    // An ADTS stream's frames are read by our own reader, anything else by FFmpeg's.
    const bool adtsStream = format_.codecId == kCodecAac && std::strcmp(context_->iformat->name, "aac") == 0;
    if (adtsStream) {
        auto adts = std::make_unique<CAdtsInput>();
        if (adts->Open(input_.Fd(), streamIndex_, stop_) != 0) return FailOpen(kOpenFailed);
        packets_ = std::move(adts);
    } else {
        packets_ = std::make_unique<CFfmpegInput>(context_);
    }
    if (configLength_ == 0 && format_.codecId == kCodecAac) {
        // ADTS frames (a raw stream, MPEG-TS) carry their configuration in their headers; raw
        // access units without one lost it with the container's decoder configuration.
        bool adts = adtsStream;
        if (!adts) {
            if (!held_ && HoldFirstPacket() < 0) held_ = false;
            adts = held_ && heldPacket_->size >= 2 && heldPacket_->data[0] == 0xFF &&
                   (heldPacket_->data[1] & 0xF6) == 0xF0;
        }
        if (adts) {
            err = SetUpFilter();
            if (err != 0) return FailOpen(err);
        } else if (UseDefaultConfig() != 0) {
            return FailOpen(kNoCodecParameters);
        }
    }
    // MP4 declares priming and padding (edit list, iTunSMPB) in the track's time scale, which
    // an HE-AAC encoder may set to the core rate; other containers count decoded samples. A
    // time scale that is neither (a damaged header) says nothing about them.
    trimScale_ = 0;
    {
        const AVRational tb = context_->streams[streamIndex_]->time_base;
        if (IsMp4() && tb.num == 1 && tb.den > 0 &&
            (tb.den == format_.sampleRate || 2LL * tb.den == format_.sampleRate))
            trimScale_ = tb.den;
    }
    durationMs_ = PlayedDurationMs();
    // A stream none of whose packets can be read (an index that points past the end of the
    // file, sizes larger than the file) holds no audio: the file does not play.
    if (!held_ && HoldFirstPacket() < 0) {
        AveLog("[ERROR] demuxer -- %p %s: no packet of the stream can be read\n", static_cast<void*>(this),
               path_.c_str());
        return FailOpen(kOpenFailed);
    }
    AveLog("[INFO] demuxer -- %p duration:%ld\n", static_cast<void*>(this), static_cast<long>(durationMs_));
    endOfFile_ = false;
    firstPacketPending_ = true;
    frameHeaderKey_ = -1;
    formatChanged_ = false;
    opened_.store(true);
    streamOpen_.store(true);
    SendPort1(kDemuxerEventBegin, reinterpret_cast<intptr_t>(path_.c_str()));
    return 0;
}

const AVInputFormat* CAudioDemuxer::NamedAdtsFormat()
{
    const size_t length = path_.size();
    if (length < 4 || strcasecmp(path_.c_str() + length - 4, ".aac") != 0) return nullptr;
    AVIOContext* io = input_.Io();
    const int64_t size = avio_size(io);
    uint8_t head[kAdtsHeaderBytes] = {};
    int64_t at = 0;
    bool chained = false;
    if (avio_read(io, head, kAdtsHeaderBytes) == kAdtsHeaderBytes && std::memcmp(head, "ID3", 3) == 0) {
        // An ID3v2 tag before the audio: its syncsafe size, its footer.
        uint8_t tag[10] = {};
        std::memcpy(tag, head, sizeof(head));
        if (avio_read(io, tag + sizeof(head), 3) == 3) {
            at = 10 + (static_cast<int64_t>(tag[6] & 0x7F) << 21 | (tag[7] & 0x7F) << 14 |
                       (tag[8] & 0x7F) << 7 | (tag[9] & 0x7F));
            if ((tag[5] & 0x10) != 0) at += 10;
        }
        if (avio_seek(io, at, SEEK_SET) != at || avio_read(io, head, kAdtsHeaderBytes) != kAdtsHeaderBytes)
            at = -1;
    }
    AdtsHeader first;
    if (at >= 0 && ParseAdtsHeader(head, sizeof(head), &first) == 0) {
        const int64_t next = at + first.frameBytes;
        AdtsHeader second;
        chained = next == size || (next + kAdtsHeaderBytes <= size && avio_seek(io, next, SEEK_SET) == next &&
                                   avio_read(io, head, kAdtsHeaderBytes) == kAdtsHeaderBytes &&
                                   ParseAdtsHeader(head, sizeof(head), &second) == 0);
    }
    // FFmpeg reads the file from its start.
    if (avio_seek(io, 0, SEEK_SET) != 0) return nullptr;
    return chained ? av_find_input_format("aac") : nullptr;
}

const AVInputFormat* CAudioDemuxer::NamedMp3Format()
{
    const size_t length = path_.size();
    if (length < 4 || strcasecmp(path_.c_str() + length - 4, ".mp3") != 0) return nullptr;
    AVIOContext* io = input_.Io();
    const int64_t size = avio_size(io);
    const int64_t at = AudioStartBehindId3v2(io);
    uint8_t head[kMpegAudioHeaderBytes] = {};
    MpegAudioHeader first;
    bool chained = false;
    if (at >= 0 && avio_seek(io, at, SEEK_SET) == at &&
        avio_read(io, head, sizeof(head)) == kMpegAudioHeaderBytes &&
        ParseMpegAudioHeader(head, sizeof(head), &first) == 0) {
        const int64_t next = at + first.frameBytes;
        MpegAudioHeader second;
        chained =
            next == size ||
            (next + kMpegAudioHeaderBytes <= size && avio_seek(io, next, SEEK_SET) == next &&
             avio_read(io, head, sizeof(head)) == kMpegAudioHeaderBytes &&
             ParseMpegAudioHeader(head, sizeof(head), &second) == 0 && SameMpegAudioFormat(first, second));
    }
    if (avio_seek(io, 0, SEEK_SET) != 0) return nullptr;
    return chained ? av_find_input_format("mp3") : nullptr;
}

bool CAudioDemuxer::TakesMp3Packet(const AVPacket* packet)
{
    const size_t size = packet->size > 0 ? static_cast<size_t>(packet->size) : 0;
    bool behindJunk = false;
    const int32_t at = MpegAudioFrameStart(packet->data, size, &behindJunk);
    MpegAudioHeader h;
    if (!behindJunk || at < 0 ||
        ParseMpegAudioHeader(packet->data + at, size - static_cast<size_t>(at), &h) != 0)
        return true;
    // FFmpeg's parser ends a packet at the end of a frame it synced on: in damaged bytes, a
    // sync that is no frame, whose format is seldom the stream's (a decoder made again for it
    // loses frames on either side), and which no frame of its format follows. A frame behind a
    // tag between two files joined opens a part the next packet goes on with; one of the
    // stream's own format behind damage is dropped with its packet, as FFmpeg's decoder drops it.
    if (frameHeaderKey_ == (h.sampleRate << 2 | h.channels)) return false;
    if (!held_ && HoldFirstPacket() < 0) return false;
    if (!held_) return false;
    bool nextBehindJunk = false;
    const size_t nextSize = heldPacket_->size > 0 ? static_cast<size_t>(heldPacket_->size) : 0;
    const int32_t nextAt = MpegAudioFrameStart(heldPacket_->data, nextSize, &nextBehindJunk);
    MpegAudioHeader next;
    return !nextBehindJunk && nextAt >= 0 &&
           ParseMpegAudioHeader(heldPacket_->data + nextAt, nextSize - static_cast<size_t>(nextAt), &next) ==
               0 &&
           SameMpegAudioFormat(h, next);
}

int CAudioDemuxer::HoldFirstPacket()
{
    // Packets of other streams before it are dropped, as reading drops them.
    for (int i = 0; i < 64 && !held_; ++i) {
        const int err = ReadStreamPacket(heldPacket_);
        if (err < 0) return err;
        if (heldPacket_->stream_index == streamIndex_) {
            held_ = true;
        } else {
            av_packet_unref(heldPacket_);
        }
    }
    return 0;
}

bool CAudioDemuxer::IsMp4() const
{
    return context_->iformat != nullptr && std::strstr(context_->iformat->name, "mp4") != nullptr;
}

// What an MP4 index can hold: its packets that lie inside the file (and inside the edit), at
// the codec's frame length. -1 without an index.
int64_t CAudioDemuxer::IndexBoundMs()
{
    AVStream* stream = context_->streams[streamIndex_];
    const int count = avformat_index_get_entries_count(stream);
    const int rate = stream->codecpar->sample_rate;
    if (count <= 0 || rate <= 0) return -1;
    const int64_t fileBytes = context_->pb != nullptr ? avio_size(context_->pb) : -1;
    const int64_t frame = stream->codecpar->frame_size > 0 ? stream->codecpar->frame_size : 1024;
    int64_t inside = 0;
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(stream, i);
        if (e == nullptr || (e->flags & AVINDEX_DISCARD_FRAME) != 0 || e->pos < 0 || e->size <= 0) continue;
        if (fileBytes >= 0 && e->pos + e->size > fileBytes) continue;
        ++inside;
    }
    return inside * frame * 1000 / rate;
}

// The audio stream's own duration (a video track may last longer), less what the decode trims.
int64_t CAudioDemuxer::PlayedDurationMs()
{
    const AVStream* st = context_->streams[streamIndex_];
    // A duration FFmpeg cannot tell reads as 0: the file plays from its start.
    int64_t ms =
        context_->duration == AV_NOPTS_VALUE || context_->duration < 0 ? 0 : context_->duration / 1000;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0)
        ms = av_rescale(st->duration, 1000LL * st->time_base.num, st->time_base.den);
    const char* name = context_->iformat != nullptr ? context_->iformat->name : "";
    int64_t counted = 0;
    if (packets_->MeasureMs(&counted) == 0) {
        // FFmpeg guesses an ADTS file's duration from the bit rate; its frame headers tell it exactly.
        ms = counted;
    } else if (std::strcmp(name, "mp3") == 0) {
        // FFmpeg takes the frame count of the Info frame, or estimates from the first frame's
        // bit rate and the file's size (tags included) without one. The frames are counted
        // where the tag says nothing or what the file does not hold (cut short, files joined);
        // the encoder's delay and padding do not play.
        Mp3InfoTag tag;
        const Mp3Length& walk = mp3Length_;
        const bool tagged = ReadMp3InfoTag(input_.Fd(), &tag) == 0 && tag.frames > 0 && tag.sampleRate > 0;
        const bool walked = mp3Walked_;
        // A gapless tag's padding counts the decoder's delay, which goes at the start with the
        // encoder's: a smaller one (an encoder's first frames copied without their end) trims
        // nothing more at the end.
        const int64_t padding =
            tag.gapless && tag.padding < kMp3DecoderDelay ? kMp3DecoderDelay : tag.padding;
        if (tagged && (!walked || walk.estimated || walk.frames == tag.frames)) {
            const int64_t samples = tag.frames * tag.samplesPerFrame - tag.delay - padding;
            // Rounded as the recorder rounds its total, so the two agree.
            if (samples > 0) ms = Mp3LengthMs(samples, tag.sampleRate);
        } else if (walked) {
            // The padding is dropped where the tag's frames end, when the file gets that far;
            // short of it, the decoder's own delay goes with the encoder's.
            const int64_t trim =
                tagged ? tag.delay + (walk.frames >= tag.frames ? padding : kMp3DecoderDelay) : 0;
            ms = walk.ms - trim * 1000 / walk.sampleRate;
            if (ms < 0) ms = 0;
        }
    } else if (trimScale_ > 0) {
        // The decode runs from the first packet to the end of the last one the index holds (an
        // edit list's end drops whole packets only), less the priming: packets before the edit's
        // start are dropped whole, and what of the priming they do not cover (iTunSMPB alone) is
        // skipped from the first decoded ones.
        AVStream* stream = context_->streams[streamIndex_];
        const int count = avformat_index_get_entries_count(stream);
        const AVIndexEntry* first = count > 1 ? avformat_index_get_entry(stream, 0) : nullptr;
        const AVIndexEntry* last = count > 1 ? avformat_index_get_entry(stream, count - 1) : nullptr;
        if (HoldFirstPacket() < 0) held_ = false;
        if (first != nullptr && last != nullptr && held_ && last->timestamp > first->timestamp) {
            // AAC and MP3 frames all last the same.
            const int64_t frame = (last->timestamp - first->timestamp + (count - 1) / 2) / (count - 1);
            size_t size = 0;
            const uint8_t* trim = av_packet_get_side_data(heldPacket_, AV_PKT_DATA_SKIP_SAMPLES, &size);
            int64_t skip = 0;
            if (trim != nullptr && size >= 4)
                skip = static_cast<int64_t>(trim[0] | trim[1] << 8 | trim[2] << 16 |
                                            static_cast<uint32_t>(trim[3]) << 24);
            const int64_t before = first->timestamp < 0 ? -first->timestamp : 0;
            const int64_t played =
                last->timestamp + frame - first->timestamp - (skip > before ? skip : before);
            if (played > 0) ms = av_rescale(played, 1000, trimScale_);
        }
    }
    if (IsMp4()) {
        const int64_t bound = IndexBoundMs();
        if (bound >= 0 && ms > bound) ms = bound;
    }
    return ms;
}

void CAudioDemuxer::DescribeAdtsFromItsHeader()
{
    if (context_->nb_streams != 1 || std::strcmp(context_->iformat->name, "aac") != 0) return;
    CFileWindow file;
    if (file.Use(input_.Fd()) != 0) return;
    file.SetStopFlag(stop_);
    CAdtsFrameReader reader(&file, file.SkipId3v2(0));
    AdtsFrame frame;
    if (reader.Next(&frame) != 1) return;
    const AdtsHeader& first = frame.header;
    const int channels = first.channelConfig == 7 ? 8 : first.channelConfig;
    AVCodecParameters* par = context_->streams[0]->codecpar;
    // SBR doubles the rate, parametric stereo makes one channel two, as FFmpeg found them.
    const bool rate = par->sample_rate == first.sampleRate || par->sample_rate == 2 * first.sampleRate;
    const int found = par->ch_layout.nb_channels;
    const bool layout = found == channels || (channels == 1 && found == 2);
    if (channels <= 0 || (rate && layout)) return;
    AveLog(
        "[INFO] demuxer -- %p %d Hz, %d channels as the first frame's header says (FFmpeg found %d Hz, %d)\n",
        static_cast<void*>(this), first.sampleRate, channels, par->sample_rate, found);
    par->sample_rate = first.sampleRate;
    av_channel_layout_uninit(&par->ch_layout);
    av_channel_layout_default(&par->ch_layout, channels);
    // FFmpeg 5.1 still keeps the old count beside the layout, and prefers it where they differ.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    par->channels = channels;
    par->channel_layout = par->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? par->ch_layout.u.mask : 0;
#pragma GCC diagnostic pop
}

int CAudioDemuxer::DescribeStream(int streamIndex)
{
    if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= context_->nb_streams) return -1;
    AVStream* st = context_->streams[streamIndex];
    AVCodecContext* codec = avcodec_alloc_context3(nullptr);
    if (codec == nullptr) return -1;
    if (avcodec_parameters_to_context(codec, st->codecpar) < 0) {
        avcodec_free_context(&codec);
        return -1;
    }
    st->discard = AVDISCARD_DEFAULT;
    format_.Init();
    const int rate = codec->sample_rate;
    const int channels = codec->ch_layout.nb_channels;
    switch (codec->codec_id) {
        case AV_CODEC_ID_MP3:
            format_.SetAudio(kCodecMp3, rate, channels, codec->frame_size, nullptr, 0, 0);
            break;
        case AV_CODEC_ID_AAC: {
            // Codec data from a file is clamped to the record's 64-byte area.
            const int n = codec->extradata != nullptr && codec->extradata_size > 0
                              ? (codec->extradata_size < kAudioFormatConfigBytes ? codec->extradata_size
                                                                                 : kAudioFormatConfigBytes)
                              : 0;
            format_.SetAudio(kCodecAac, rate, channels, codec->frame_size, codec->extradata, n, 0);
            if (n > 0) std::memcpy(config_, codec->extradata, static_cast<size_t>(n));
            configLength_ = n;
            break;
        }
        default:
            // The engine decodes AAC and MP3 only. Anything else (PCM in WAV, FLAC, Opus...) is
            // refused here, at the open: described with the record's defaults it would reach
            // the AAC decoder, fail every packet and end as if it had played.
            AveLog("[ERROR] demuxer -- %p %s: no decoder for codec %s\n", static_cast<void*>(this),
                   path_.c_str(), avcodec_get_name(codec->codec_id));
            avcodec_free_context(&codec);
            return kNoCodecParameters;
    }
    avcodec_free_context(&codec);
    streamIndex_ = streamIndex;
    return 0;
}

int CAudioDemuxer::SetUpFilter()
{
    const AVBitStreamFilter* bsf = av_bsf_get_by_name("aac_adtstoasc");
    if (bsf == nullptr) {
        AveLog("[ERROR] demuxer -- %p %s: unkonw bitstream filter\n", static_cast<void*>(this),
               path_.c_str());
        return kOpenFailed;
    }
    int err = av_bsf_alloc(bsf, &filter_);
    if (err < 0) return err;
    AVStream* st = context_->streams[streamIndex_];
    err = avcodec_parameters_copy(filter_->par_in, st->codecpar);
    if (err < 0) return err;
    filter_->time_base_in = st->time_base;
    return av_bsf_init(filter_);
}

int CAudioDemuxer::UseDefaultConfig()
{
    uint8_t asc[kAacLcConfigMaxBytes];
    const int n = AacLcConfig(format_.sampleRate, format_.channels, asc);
    if (n <= 0) {
        AveLog("[ERROR] demuxer -- %p %s: no decoder configuration for %d Hz, %d channels\n",
               static_cast<void*>(this), path_.c_str(), format_.sampleRate, format_.channels);
        return -1;
    }
    AveLog("[INFO] demuxer -- %p %s: no decoder configuration, AAC LC at %d Hz, %d channels\n",
           static_cast<void*>(this), path_.c_str(), format_.sampleRate, format_.channels);
    std::memcpy(config_, asc, static_cast<size_t>(n));
    configLength_ = n;
    format_.SetAudio(kCodecAac, format_.sampleRate, format_.channels, format_.samplesPerFrame, config_, n, 0);
    return 0;
}

int CAudioDemuxer::ReadStreamPacket(AVPacket* packet)
{
    const int err = packets_->Read(packet);
    if (err == AVERROR(EIO))
        AveLog("[ERROR] demuxer -- %p %s: read failed\n", static_cast<void*>(this), path_.c_str());
    return err;
}

int CAudioDemuxer::EndReading(int result)
{
    SendPort1(kDemuxerEventEnd, result);
    opened_.store(false);
    return result;
}

void CAudioDemuxer::NoteFrameHeader(const AVPacket* packet)
{
    const size_t size = packet->size > 0 ? static_cast<size_t>(packet->size) : 0;
    int32_t key = -1;
    if (format_.codecId == kCodecAac && filter_ != nullptr) {
        AdtsHeader h;
        // A frame described by a program config element keeps the stream's configuration.
        if (ParseAdtsHeader(packet->data, size, &h) != 0 || h.channelConfig == 0) return;
        key = h.profile << 8 | h.rateIndex << 4 | h.channelConfig;
        if (frameHeaderKey_ >= 0 && key != frameHeaderKey_) {
            uint8_t asc[2];
            AdtsAudioSpecificConfig(h, asc);
            std::memcpy(config_, asc, sizeof(asc));
            configLength_ = sizeof(asc);
            const int channels = h.channelConfig == 7 ? 8 : h.channelConfig;
            format_.SetAudio(kCodecAac, h.sampleRate, channels, 1024, config_, configLength_, 0);
            formatChanged_ = true;
        }
    } else if (format_.codecId == kCodecMp3) {
        // The frame where the decoder finds it: a tag or zeros before it change the format
        // with that packet, so a decoder made for the new one is given it.
        bool behindJunk = false;
        const int32_t at = MpegAudioFrameStart(packet->data, size, &behindJunk);
        MpegAudioHeader h;
        if (at < 0 || ParseMpegAudioHeader(packet->data + at, size - static_cast<size_t>(at), &h) != 0)
            return;
        key = h.sampleRate << 2 | h.channels;
        // FFmpeg's stream parameters come from the frames its probe read: for files joined
        // whose first part is short, the second part's. The first frame's own header counts.
        const bool firstDiffers =
            frameHeaderKey_ < 0 && (h.sampleRate != format_.sampleRate || h.channels != format_.channels);
        if ((frameHeaderKey_ >= 0 && key != frameHeaderKey_) || firstDiffers) {
            format_.SetAudio(kCodecMp3, h.sampleRate, h.channels, h.samples, nullptr, 0, 0);
            formatChanged_ = true;
        }
    }
    if (formatChanged_)
        AveLog("[INFO] demuxer -- %p format changes: %d Hz, %d channels\n", static_cast<void*>(this),
               format_.sampleRate, format_.channels);
    if (key >= 0) frameHeaderKey_ = key;
}

int CAudioDemuxer::QueuePacket(AVPacket* packet)
{
    Slot& slot = ring_[writeIndex_];
    if (formatChanged_ && !firstPacketPending_) {
        slot.hasFormat = true;
        slot.format = format_;
    }
    formatChanged_ = false;
    if (firstPacketPending_) {
        slot.kind = 1;
        firstPacketPending_ = false;
        AveLog("[INFO] demuxer -- %p first packet:|%d|%d\n", static_cast<void*>(this), streamIndex_,
               packet->stream_index);
        slot.hasFormat = true;
        slot.format = format_;
        std::memcpy(slot.config, config_, static_cast<size_t>(configLength_));
        slot.configLength = configLength_;
    }
    size_t trimSize = 0;
    const uint8_t* trim = av_packet_get_side_data(packet, AV_PKT_DATA_SKIP_SAMPLES, &trimSize);
    if (trim != nullptr && trimSize >= 8) {
        slot.skipStart = static_cast<uint32_t>(trim[0] | trim[1] << 8 | trim[2] << 16 |
                                               static_cast<uint32_t>(trim[3]) << 24);
        slot.discardEnd = static_cast<uint32_t>(trim[4] | trim[5] << 8 | trim[6] << 16 |
                                                static_cast<uint32_t>(trim[7]) << 24);
    }
    slot.discard = (packet->flags & AV_PKT_FLAG_DISCARD) != 0;
    av_packet_unref(slot.packet);
    av_packet_move_ref(slot.packet, packet);
    slot.timestamp = 0;
    writeIndex_ = (writeIndex_ + 1) % kQueueSlots;
    queued_.fetch_add(1);
    return 0;
}

int CAudioDemuxer::ReadPacket()
{
    if (!opened_.load()) return kReadNotOpen;
    if (endOfFile_) return kReadAtEnd;
    if (queued_.load() >= kQueueSlots) return kReadQueueFull;

    int result = 0;
    if (seekPending_ != 0) {
        const int err = packets_->Seek(seekTargetMs_);
        if (err < 0) {
            AveLog("[ERROR] demuxer -- %p avformat_seek_file error:%d\n", static_cast<void*>(this), err);
            return EndReading(err);
        }
        AveLog("[INFO] demuxer -- %p seek:|%d\n", static_cast<void*>(this), static_cast<int>(seekTargetMs_));
        av_packet_unref(readPacket_);
        av_packet_unref(heldPacket_);
        held_ = false;
        seekPending_ = 0;
    }

    int err = 0;
    if (held_) {
        av_packet_move_ref(readPacket_, heldPacket_);
        held_ = false;
    } else {
        err = ReadStreamPacket(readPacket_);
    }
    if (err < 0) {
        if (packets_->AtEnd(err) && !endOfFile_) {
            endOfFile_ = true;
            result = 0;
            const std::string damage = packets_->DamageSummary();
            if (!damage.empty())
                AveLog("[INFO] demuxer -- %p damaged frames: %s\n", static_cast<void*>(this), damage.c_str());
        } else {
            if (context_->pb != nullptr && context_->pb->error != 0) {
                AveLog("[ERROR] demuxer -- %p av_read_frame %d, error %d\n", static_cast<void*>(this), err,
                       context_->pb->error);
            } else {
                AveLog("demuxer -- %p av_read_frame error:%d\n", static_cast<void*>(this), err);
            }
            return EndReading(err);
        }
    } else if (readPacket_->stream_index != streamIndex_) {
        av_packet_unref(readPacket_);
        return 0;
    } else if (format_.codecId == kCodecMp3 && !TakesMp3Packet(readPacket_)) {
        av_packet_unref(readPacket_);
        return 0;
    } else {
        // Before the filter takes the ADTS header off.
        NoteFrameHeader(readPacket_);
        if (filter_ != nullptr) {
            int ferr = av_bsf_send_packet(filter_, readPacket_);
            if (ferr < 0) {
                AveLog("[ERROR] demuxer -- %p av_bsf_send_packet %d\n", static_cast<void*>(this), ferr);
                av_packet_unref(readPacket_);
                return packets_->Refuse() > 0 ? 0 : EndReading(ferr);
            }
            ferr = av_bsf_receive_packet(filter_, readPacket_);
            if (ferr == AVERROR(EAGAIN)) return 0;
            if (ferr < 0) {
                // One frame of an ADTS stream the filter cannot take (a CRC with several
                // blocks, a channel layout it cannot describe) is one frame that does not
                // decode, not the end of the file; only the first is logged.
                const int64_t refused = packets_->Refuse();
                if (refused <= 1)
                    AveLog("[ERROR] demuxer -- %p av_bsf_receive_packet %d\n", static_cast<void*>(this),
                           ferr);
                av_packet_unref(readPacket_);
                return refused > 0 ? 0 : EndReading(ferr);
            }
            if (readPacket_->data == nullptr)
                AveLog("[ERROR] demuxer -- %p pkt wrong\n", static_cast<void*>(this));
            if (configLength_ == 0 && format_.codecId == kCodecAac) {
                // The filter attaches the AudioSpecificConfig to the first packet; fall back to
                // its output parameters.
                size_t size = 0;
                const uint8_t* side = av_packet_get_side_data(readPacket_, AV_PKT_DATA_NEW_EXTRADATA, &size);
                if (side == nullptr || size == 0) {
                    side = filter_->par_out->extradata;
                    size = filter_->par_out->extradata_size > 0
                               ? static_cast<size_t>(filter_->par_out->extradata_size)
                               : 0;
                }
                if (side != nullptr && size > 0) {
                    const int n = size < static_cast<size_t>(kAudioFormatConfigBytes)
                                      ? static_cast<int>(size)
                                      : kAudioFormatConfigBytes;
                    std::memcpy(config_, side, static_cast<size_t>(n));
                    configLength_ = n;
                    format_.SetAudio(kCodecAac, format_.sampleRate, format_.channels, format_.samplesPerFrame,
                                     config_, n, 0);
                }
            }
        }
        if (readPacket_->data != nullptr && readPacket_->size > 0) {
            QueuePacket(readPacket_);
        } else {
            av_packet_unref(readPacket_);
        }
        if (context_->pb != nullptr && context_->pb->error != 0 && !endOfFile_) result = -1;
    }
    if (!endOfFile_ && result == 0) return 0;
    return EndReading(result);
}

int CAudioDemuxer::EndOfQueue()
{
    // The end of the stream follows once reading has ended; a stream that opened but never
    // yielded a packet ends too, so its consumer is never left waiting.
    if (!opened_.load() && streamOpen_.load()) {
        streamOpen_.store(false);
        began_ = false;
        SendPort0(kDemuxerEventEnd);
    }
    return kNothingQueued;
}

int CAudioDemuxer::DropPacket()
{
    if (queued_.load() == 0) return EndOfQueue();
    // What a packet would have told the reader (the stream's begin, a format) goes with it: the
    // next run's first packet brings its own.
    ClearSlot(&ring_[readIndex_]);
    readIndex_ = (readIndex_ + 1) % kQueueSlots;
    queued_.fetch_sub(1);
    return kDelivered;
}

int CAudioDemuxer::DeliverPacket()
{
    if (queued_.load() == 0) return EndOfQueue();
    Slot& slot = ring_[readIndex_];
    if (slot.kind == 1) {
        began_ = true;
        SendPort0(kDemuxerEventBegin);
    }
    if (slot.hasFormat) {
        AudioFormatRecord copy = slot.format;
        port0_.format(&copy);
    }
    AVPacket* pkt = slot.packet;
    if (slot.kind == 1) {
        const int total = slot.configLength + pkt->size;
        if (copyFrame_.ReserveMemory(total) == 0) {
            if (slot.configLength > 0)
                std::memcpy(copyFrame_.plane[0], slot.config, static_cast<size_t>(slot.configLength));
            std::memcpy(copyFrame_.plane[0] + slot.configLength, pkt->data, static_cast<size_t>(pkt->size));
            copyFrame_.planeLength[0] = total;
            copyFrame_.flags = kPacketFlagWithConfig | (slot.discard ? kPacketFlagDiscard : 0u);
            copyFrame_.reservedProp64 = trimScale_;
            copyFrame_.pts = slot.timestamp;
            copyFrame_.reservedProp32a = slot.skipStart;
            copyFrame_.reservedProp32b = slot.discardEnd;
            port0_.data(&copyFrame_, 0);
        }
    } else {
        directFrame_.plane[0] = pkt->data;
        directFrame_.planeLength[0] = pkt->size;
        directFrame_.flags = kPacketFlagPlain | (slot.discard ? kPacketFlagDiscard : 0u);
        directFrame_.reservedProp64 = trimScale_;
        directFrame_.pts = slot.timestamp;
        directFrame_.reservedProp32a = slot.skipStart;
        directFrame_.reservedProp32b = slot.discardEnd;
        port0_.data(&directFrame_, 0);
        directFrame_.plane[0] = nullptr;
        directFrame_.planeLength[0] = 0;
    }
    ClearSlot(&slot);
    readIndex_ = (readIndex_ + 1) % kQueueSlots;
    queued_.fetch_sub(1);
    return kDelivered;
}

void CAudioDemuxer::ClearSlot(Slot* slot)
{
    slot->kind = 0;
    slot->hasFormat = false;
    if (slot->packet != nullptr) av_packet_unref(slot->packet);
    slot->timestamp = -1;
    slot->skipStart = 0;
    slot->discardEnd = 0;
    slot->discard = false;
    slot->configLength = 0;
}

int CAudioDemuxer::Close()
{
    if (readPacket_ != nullptr) av_packet_unref(readPacket_);
    if (heldPacket_ != nullptr) av_packet_unref(heldPacket_);
    held_ = false;
    av_bsf_free(&filter_);
    packets_.reset();
    if (context_ != nullptr) avformat_close_input(&context_);
    input_.Close();
    if (opened_.load()) {
        opened_.store(false);
        SendPort1(kDemuxerEventEnd, 0);
    }
    seekTargetMs_ = 0;
    seekPending_ = 0;
    durationMs_ = 0;
    return 0;
}

int CAudioDemuxer::Seek(int64_t ms)
{
    AveLog("[INFO] demuxer -- %p seek to:%ld\n", static_cast<void*>(this), static_cast<long>(ms));
    seekTargetMs_ = ms;
    seekPending_ = 1;
    return 0;
}

int CAudioDemuxer::StartModule()
{
    AveLog("[INFO] demuxer -- %p start module\n", static_cast<void*>(this));
    if (started_) return 1;
    started_ = true;
    for (Slot& slot : ring_) ClearSlot(&slot);
    queued_.store(0);
    readIndex_ = 0;
    writeIndex_ = 0;
    return 0;
}

int CAudioDemuxer::StopModule()
{
    AveLog("[INFO] demuxer -- %p stop module\n", static_cast<void*>(this));
    if (!started_) return 1;
    Close();
    started_ = false;
    return 0;
}

int CAudioDemuxer::UninitModule()
{
    AveLog("[INFO] demuxer -- %p uninit module\n", static_cast<void*>(this));
    for (Slot& slot : ring_) ClearSlot(&slot);
    readIndex_ = 0;
    writeIndex_ = 0;
    queued_.store(0);
    streamOpen_.store(false);
    began_ = false;
    return 0;
}

}  // namespace VAV
