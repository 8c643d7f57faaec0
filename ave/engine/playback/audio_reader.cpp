// Decodes the demuxer's packets with a decoder made for the stream's kind, rate and channels,
// converts to the requested output format and hands the PCM on. The decoder is re-created
// only when kind, rate or channels change; the output buffer is sized for the decoder's
// largest frame, whatever the container says its frames hold.
#include "ave/engine/playback/audio_reader.h"

#include <algorithm>
#include <cstring>

#include "ave/engine/playback/audio_demuxer.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/codec_ids.h"

namespace VAV {

namespace {

int KindForCodec(int codec, int current)
{
    switch (codec) {
        case 4098: return kDecoderKindOther3;
        case kCodecAac: return kDecoderKindAac;
        case kCodecOpus: return kDecoderKindOpus;
        case kCodecMp3: return kDecoderKindMp3;
        default: return current;
    }
}

// `count` units of `scale` per second in samples at `rate`, rounded.
int64_t ScaleTrim(uint32_t count, int64_t scale, int rate)
{
    if (scale <= 0 || rate <= 0 || scale == rate) return count;
    return (static_cast<int64_t>(count) * rate + scale / 2) / scale;
}

}  // namespace

CAudioReader::CAudioReader() : CModuleBase("audio_reader")
{
    PcmResampler::Reset(&resampler_);
}

CAudioReader::~CAudioReader()
{
    decoder_.reset();
    pcm_.FreeMemory();
    converted_.FreeMemory();
}

SinkRecord CAudioReader::GetSink(int /*inputPort*/)
{
    SinkRecord r;
    r.data = DataDelegate::Bind(this, &CAudioReader::OnPacket);
    r.format = FormatDelegate::Bind(this, &CAudioReader::OnInputFormat);
    r.event = EventDelegate::Bind(this, &CAudioReader::OnInputEvent);
    return r;
}

int CAudioReader::SetSink(int /*outputPort*/, SinkRecord record)
{
    output_ = record;
    return 0;
}

int CAudioReader::InitModule()
{
    inRate_ = 16000;
    inChannels_ = 1;
    streamFormatSet_ = false;
    return 0;
}

void CAudioReader::SetOutputChannels(int32_t channels)
{
    if (channels != outChannels_) formatPending_ = true;
    outChannels_ = channels;
}

void CAudioReader::SetOutputSampleRate(int32_t rate)
{
    if (rate != outRate_) formatPending_ = true;
    outRate_ = rate;
}

void CAudioReader::SetWholeBlockMs(int32_t ms)
{
    if (ms != wholeBlockMs_) formatPending_ = true;
    wholeBlockMs_ = ms;
}

int CAudioReader::StartModule()
{
    started_ = 1;
    return 0;
}

int CAudioReader::StopModule()
{
    decoder_.reset();
    streamFormatSet_ = false;
    started_ = 0;
    return 0;
}

int CAudioReader::OutputRate() const
{
    if (outRate_ != 0) return outRate_;
    if (wholeBlockMs_ <= 0 || inRate_ <= 0) return inRate_;
    for (int k = 1; k <= 8; ++k) {
        const int64_t rate = static_cast<int64_t>(inRate_) * k;
        if (rate * wholeBlockMs_ % 1000 == 0 && rate <= 192000) return static_cast<int>(rate);
    }
    return inRate_;
}

int CAudioReader::OutputChannels() const
{
    if (outChannels_ != 0) return outChannels_;
    return inChannels_ < 1 ? 1 : inChannels_ > 2 ? 2 : inChannels_;
}

int CAudioReader::OnInputFormat(AudioFormatRecord* format)
{
    if (format == nullptr) return 0;
    int codec = 0;
    int rate = 0;
    int channels = 0;
    int frameSamples = 0;
    const uint8_t* config = nullptr;
    int configBytes = 0;
    format->GetAudio(&codec, &rate, &channels, &frameSamples, &config, &configBytes);
    inFrameSamples_ = frameSamples;
    if (rate != inRate_) {
        inRate_ = rate;
        ++formatVersion_;
    }
    if (channels != inChannels_) {
        inChannels_ = channels;
        ++formatVersion_;
    }
    inCodec_ = codec;
    const int kind = KindForCodec(codec, kind_);
    if (kind != kind_) {
        kind_ = kind;
        ++formatVersion_;
    }
    if (configBytes < 0) configBytes = 0;
    if (configBytes > kAudioFormatConfigBytes) configBytes = kAudioFormatConfigBytes;
    if (configBytes != configLength_ ||
        (configBytes > 0 && std::memcmp(config_, config, static_cast<size_t>(configBytes)) != 0)) {
        if (configBytes > 0) std::memcpy(config_, config, static_cast<size_t>(configBytes));
        configLength_ = configBytes;
        // A decoder already made for this stream takes the new configuration.
        if (decoder_ != nullptr && kind_ == kDecoderKindAac && decoderVersion_ == formatVersion_ &&
            configLength_ > 0) {
            decoder_->SetConfig(config_, configLength_);
        }
    }
    if (formatVersion_ != decoderVersion_) formatPending_ = true;
    AveLog("[Info] adec -- Input format SR:%d, CHNL:%d, Duration:%d\n", rate, channels, frameSamples);
    return 0;
}

int CAudioReader::OnInputEvent(EventRecord* event, intptr_t arg)
{
    int32_t type = 0;
    if (event != nullptr) std::memcpy(&type, static_cast<const void*>(event), sizeof(type));
    if (type == kDemuxerEventBegin) {
        // A new stream: nothing of the last one carries over, neither trim nor flush nor what
        // the decoder and the converter still hold of its end.
        skipPending_ = 0;
        fed_.clear();
        fedSamples_ = 0;
        decodedSamples_ = 0;
        skippedTo_ = 0;
        lateRateSamples_ = 0;
        flushed_ = false;
        streamFormatSet_ = false;
        if (decoder_ != nullptr) decoder_->Restart();
        PcmResampler::Reset(&resampler_);
    }
    return output_.event(event, arg);
}

int CAudioReader::OnPacket(IDataBuffer* packet, intptr_t /*arg*/)
{
    if (packet == nullptr) return -1;
    if (!streamFormatSet_) {
        const int rate = OutputRate();
        const int channels = OutputChannels();
        if (formatPending_ || rate != currentOutRate_ || channels != currentOutChannels_) {
            currentOutRate_ = rate;
            currentOutChannels_ = channels;
            AudioFormatRecord record;
            record.Init();
            record.SetAudio(inCodec_, rate, channels, inFrameSamples_, nullptr, 0, 0);
            output_.format(&record);
        }
    }
    formatPending_ = false;
    if (decoder_ == nullptr || decoderVersion_ != formatVersion_) {
        // The stream changes rate or channels part way: what the old decoder still holds of
        // the part before is handed on first.
        if (decoder_ != nullptr && streamFormatSet_) Flush();
        DecodeInfo before;
        if (decoder_ != nullptr && streamFormatSet_) decoder_->GetInfo(&before);
        const int32_t rateBefore = before.sampleRate;
        lateRateSamples_ = 0;
        if (kind_ == kDecoderKindMp3 && rateBefore > 0 && rateBefore != inRate_) {
            lateRate_ = rateBefore;
            lateRateSamples_ = inFrameSamples_;
        }
        decoderVersion_ = formatVersion_;
        decoder_.reset();
        decoder_ = CreateAudioDecoder(kind_, inRate_, inChannels_);
        if (decoder_ == nullptr) {
            AveLog("[INFO] adec -- failed to create decoder[%d][%d][%d]\n", kind_, inRate_, inChannels_);
        } else if (kind_ == kDecoderKindAac) {
            decoder_->SetConfig(config_, configLength_);
        }
    }
    streamFormatSet_ = true;
    if (decoder_ == nullptr) {
        errorDelegate(index_, kErrorNoDecoder);
        return -1;
    }
    // Sized for the decoder's largest frame: the container's frame size is only a hint.
    const int32_t capacity = decoder_->MaxFrameBytes();
    if (pcm_.ReserveMemory(capacity) != 0) {
        AveLog("[ERROR] data-buffer: cannot reallocate memory. size:%d\n", capacity);
        return -1;
    }
    // Gapless trim from the container: priming is skipped from the first decoded samples, each
    // packet's padding from that packet's own output, as FFmpeg trims them. A trim counted in
    // the track's time scale is turned into decoded samples at the rate the decoder delivers
    // (twice the core rate with SBR).
    const int64_t trimScale = packet->reservedProp64;
    int64_t trim = 0;
    if (trimScale <= 0) {
        skipPending_ += packet->reservedProp32a;
        trim = packet->reservedProp32b;
    }
    int32_t skip = 0;
    if (kind_ == kDecoderKindAac && (packet->flags & kFrameFlagHeaderPrefix) != 0) skip = configLength_;
    if (skip > packet->planeLength[0]) skip = packet->planeLength[0];
    const uint8_t* data = packet->plane[0] != nullptr ? packet->plane[0] + skip : nullptr;
    const int32_t length = packet->planeLength[0] - skip;
    const bool lagging = decoder_->LagFrames() > 0;
    const int64_t span = lagging && data != nullptr ? decoder_->PacketSamples(data, length) : 0;
    int32_t bytes = capacity;
    DecodeInfo info;
    const int err = decoder_->Decode(data, length, reinterpret_cast<int16_t*>(pcm_.plane[0]), &bytes, &info);
    if (trimScale > 0) {
        const int rate = err == 0 && info.sampleRate > 0 ? info.sampleRate : inRate_;
        skipPending_ += ScaleTrim(packet->reservedProp32a, trimScale, rate);
        if (packet->reservedProp32b != 0) trim = ScaleTrim(packet->reservedProp32b, trimScale, rate);
    }
    const int32_t channels = info.channels > 0 ? info.channels : inChannels_;
    const int64_t frames = err == 0 && bytes > 0 ? bytes / 2 / channels : 0;
    // A lagging decoder's packet waits until the output passes its end; another's output is
    // its own. A packet whose frame the decoder took only for what follows is cut whole. A
    // packet further back than the decoder can hold gave nothing (damaged) and goes.
    if (lagging || frames > 0) {
        const int64_t start = fedSamples_;
        fedSamples_ += lagging ? span : frames;
        // A lagging decoder holds what it was given before it gives anything (a part of a few
        // small frames after a change of format, which a fresh hip holds whole): its end has
        // yet to be drained.
        if (lagging && span > 0) flushed_ = false;
        if (lagging && info.droppedSamples > 0) trim = span;
        fed_.push_back({start, fedSamples_, trim});
        if (fed_.size() > static_cast<size_t>(decoder_->LagFrames()) + 1) {
            decodedSamples_ = std::max(decodedSamples_, fed_.front().end);
            fed_.pop_front();
        }
    }
    if (err != 0 || bytes <= 0) return -2;
    flushed_ = false;
    if ((packet->flags & kPacketFlagDiscard) != 0) {
        // Before the edit list's start: decoded for the history the next frame needs, then
        // dropped, counting against the priming still to skip.
        CutTrims(reinterpret_cast<int16_t*>(pcm_.plane[0]), frames, channels);
        skipPending_ = skipPending_ > frames ? skipPending_ - frames : 0;
        return 0;
    }
    return HandOn(bytes, info);
}

int CAudioReader::Flush()
{
    if (flushed_ || decoder_ == nullptr) return 0;
    flushed_ = true;
    // A lagging decoder's frames come out one at a time, each with its packet's trim, until
    // it has none left; it holds no more than it can lag.
    const int held = decoder_->LagFrames() + 1;
    const int32_t frame = decoder_->MaxFrameBytes();
    int result = 0;
    if (pcm_.ReserveMemory(frame) != 0) result = -1;
    for (int i = 0; i < held && result == 0; ++i) {
        int32_t bytes = frame;
        DecodeInfo info;
        if (decoder_->Drain(reinterpret_cast<int16_t*>(pcm_.plane[0]), &bytes, &info) != 0 || bytes <= 0)
            break;
        result = HandOn(bytes, info);
    }
    fed_.clear();
    fedSamples_ = 0;
    decodedSamples_ = 0;
    skippedTo_ = 0;
    return result;
}

int64_t CAudioReader::CutTrims(int16_t* pcm, int64_t frames, int32_t channels)
{
    const int64_t begin = decodedSamples_;
    const int64_t end = begin + frames;
    int64_t kept = 0;  // samples closed up at the front of pcm
    int64_t next = 0;  // first sample not yet looked at
    const bool lagging = decoder_ != nullptr && decoder_->LagFrames() > 0;
    for (const FedPacket& p : fed_) {
        const int64_t from = std::max(p.end - p.trim, begin + next);
        const int64_t to = std::min(p.end, end);
        if (p.trim <= 0 || from >= to) continue;
        // A padding longer than what the priming skip left of the packet stays, as FFmpeg
        // leaves it (a tag whose frame count ends in the first frame).
        if (lagging && p.trim > p.end - std::max(p.start, skippedTo_)) continue;
        const int64_t keep = from - begin - next;
        if (keep > 0 && kept != next)
            std::memmove(pcm + kept * channels, pcm + next * channels,
                         static_cast<size_t>(keep * channels) * 2);
        kept += keep;
        next = to - begin;
    }
    const int64_t rest = frames - next;
    if (rest > 0 && kept != next)
        std::memmove(pcm + kept * channels, pcm + next * channels, static_cast<size_t>(rest * channels) * 2);
    kept += rest;
    decodedSamples_ = end;
    while (!fed_.empty() && fed_.front().end <= end) fed_.pop_front();
    return kept;
}

int CAudioReader::HandOn(int32_t bytes, const DecodeInfo& info)
{
    // The decoder tells what it delivered; a stream whose header disagrees with the
    // container is converted from what was really decoded.
    const int decRate = info.sampleRate > 0 ? info.sampleRate : inRate_;
    const int decChannels = info.channels > 0 ? info.channels : inChannels_;
    int16_t* pcm = reinterpret_cast<int16_t*>(pcm_.plane[0]);
    int64_t frames = bytes / 2 / decChannels;
    if (skipPending_ > 0) {
        const int64_t n = skipPending_ < frames ? skipPending_ : frames;
        pcm += n * decChannels;
        frames -= n;
        skipPending_ -= n;
        decodedSamples_ += n;
        skippedTo_ = decodedSamples_;
    }
    frames = CutTrims(pcm, frames, decChannels);
    if (frames <= 0) return 0;
    if (lateRateSamples_ > 0) {
        const int64_t late = std::min(lateRateSamples_, frames);
        lateRateSamples_ -= late;
        const int err = Deliver(pcm, late, lateRate_, decChannels);
        if (err != 0 || late == frames) return err;
        pcm += late * decChannels;
        frames -= late;
    }
    return Deliver(pcm, frames, decRate, decChannels);
}

int CAudioReader::Deliver(int16_t* pcm, int64_t frames, int decRate, int decChannels)
{
    const int outRate = currentOutRate_ > 0 ? currentOutRate_ : OutputRate();
    const int outChannels = currentOutChannels_ > 0 ? currentOutChannels_ : OutputChannels();
    const int32_t bytes = static_cast<int32_t>(frames * decChannels * 2);
    CDataBufferImpl out;
    if (outRate == decRate && outChannels == decChannels) {
        out.plane[0] = reinterpret_cast<uint8_t*>(pcm);
        out.planeLength[0] = bytes;
        out.externalMemory = 1;
        output_.data(&out, 0);
        out.plane[0] = nullptr;
        return 0;
    }
    const int32_t convCapacity =
        static_cast<int32_t>(outChannels * (static_cast<int64_t>(outRate) * frames / decRate + 1) * 2);
    if (converted_.ReserveMemory(convCapacity) != 0) {
        AveLog("[ERROR] data-buffer: cannot reallocate memory. size:%d\n", convCapacity);
        return -1;
    }
    int produced = convCapacity;
    if (PcmResampler::Process(&resampler_, pcm, bytes, decRate, decChannels,
                              reinterpret_cast<int16_t*>(converted_.plane[0]), &produced, outRate,
                              outChannels) != 0) {
        return -2;
    }
    if (produced <= 0) return 0;
    out.plane[0] = converted_.plane[0];
    out.planeLength[0] = produced;
    out.externalMemory = 1;
    output_.data(&out, 0);
    out.plane[0] = nullptr;
    return 0;
}

}  // namespace VAV
