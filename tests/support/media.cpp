/*
 * Reads coded audio back with FFmpeg's libraries and the ffprobe command, and measures the PCM
 * that comes out. Files and loose packets take the same path: each packet is sent to the decoder,
 * Drain collects the frames that are ready, and a final null packet flushes the rest. AppendFrame
 * brings the sample formats it knows to interleaved 16-bit. The loudness functions work on short
 * windows of mono PCM, and the MP3 tag is parsed straight from the file's bytes.
 */
#include "tests/support/media.h"

#include "tests/support/meters.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace qeptest {
namespace {

// Appends the frame's samples as interleaved 16-bit.
void AppendFrame(const AVFrame* f, std::vector<int16_t>& out)
{
    const int ch = f->ch_layout.nb_channels;
    // Packed formats keep all channels in data[0], at i * ch + c; planar ones (the names ending in
    // P) have one array per channel, data[c][i].
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    for (int i = 0; i < f->nb_samples; ++i) {
        for (int c = 0; c < ch; ++c) {
            double v = 0;
            switch (fmt) {
                case AV_SAMPLE_FMT_S16:
                    v = reinterpret_cast<const int16_t*>(f->data[0])[i * ch + c] / 32768.0;
                    break;
                case AV_SAMPLE_FMT_S16P: v = reinterpret_cast<const int16_t*>(f->data[c])[i] / 32768.0; break;
                case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(f->data[0])[i * ch + c]; break;
                case AV_SAMPLE_FMT_FLTP: v = reinterpret_cast<const float*>(f->data[c])[i]; break;
                default: break;
            }
            // The scale matches the division above, so 16-bit input comes back exactly. A float of
            // 1.0 becomes 32768 and is cut to 32767.
            long s = std::lround(v * 32768.0);
            if (s > 32767) s = 32767;
            if (s < -32768) s = -32768;
            out.push_back(static_cast<int16_t>(s));
        }
    }
}

bool Drain(AVCodecContext* ctx, AVFrame* frame, DecodedAudio& d)
{
    for (;;) {
        int r = avcodec_receive_frame(ctx, frame);
        // EAGAIN means the decoder wants another packet and EOF that it is fully flushed; both end
        // the draining normally. Other negative results are decoding errors.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) return false;
        // Rate and channels come from the decoded frames, not the container, and the last frame's
        // values remain.
        d.rate = frame->sample_rate;
        d.channels = frame->ch_layout.nb_channels;
        AppendFrame(frame, d.samples);
        av_frame_unref(frame);
    }
}

}  // namespace

DecodedAudio DecodeFile(const std::string& path)
{
    av_log_set_level(AV_LOG_ERROR);
    DecodedAudio d;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return d;
    // From here on the input is open, so each early return has to close it. A failed open needs no
    // close, as FFmpeg frees the context itself.
    if (avformat_find_stream_info(fmt, nullptr) < 0 || fmt->nb_streams < 1) {
        avformat_close_input(&fmt);
        return d;
    }
    AVStream* st = fmt->streams[0];
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx == nullptr || avcodec_parameters_to_context(ctx, st->codecpar) < 0 ||
        avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
        return d;
    }
    d.codec = codec->name;
    // The duration counts in microseconds: 2500000 gives 2.5 s.
    if (fmt->duration != AV_NOPTS_VALUE) d.containerSeconds = fmt->duration / double(AV_TIME_BASE);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = true;
    while (ok && av_read_frame(fmt, pkt) >= 0) {
        // Stream 0 is the one whose decoder was opened, so the audio must be the file's first
        // stream. Packets of other streams are only released.
        if (pkt->stream_index == 0) {
            ++d.packets;
            if (avcodec_send_packet(ctx, pkt) < 0) ok = false;
            ok = ok && Drain(ctx, frame, d);
        }
        av_packet_unref(pkt);
    }
    // A null packet makes the decoder give out the frames it still holds; without it the end of
    // the audio would be lost. After an earlier error `ok` stays false and Drain is not called.
    avcodec_send_packet(ctx, nullptr);
    ok = ok && Drain(ctx, frame, d);
    d.ok = ok;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return d;
}

std::vector<int64_t> PacketTimes(const std::string& path, int* timeBaseDen)
{
    std::vector<int64_t> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    // Left untouched when the file cannot be opened or has no stream, so the caller should preset
    // it.
    if (fmt->nb_streams > 0 && timeBaseDen != nullptr) *timeBaseDen = fmt->streams[0]->time_base.den;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == 0) out.push_back(pkt->pts);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return out;
}

DecodedAudio DecodePackets(const std::string& codecName, const std::vector<uint8_t>& extradata,
                           const std::vector<std::vector<uint8_t>>& packets)
{
    DecodedAudio d;
    const AVCodec* codec = avcodec_find_decoder_by_name(codecName.c_str());
    AVCodecContext* ctx = codec != nullptr ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx == nullptr) return d;
    if (!extradata.empty()) {
        // libavcodec may read past the end of the extradata, so zeroed padding follows it. The
        // context owns this block and frees it with itself, which is why it comes from FFmpeg's
        // allocator.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(extradata.begin(), extradata.end(), ctx->extradata);
        ctx->extradata_size = static_cast<int>(extradata.size());
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return d;
    }
    d.codec = codec->name;
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    bool ok = true;
    for (const auto& p : packets) {
        if (p.empty()) continue;
        av_new_packet(pkt, static_cast<int>(p.size()));
        std::copy(p.begin(), p.end(), pkt->data);
        ++d.packets;
        // A refused packet does not end the loop: later ones are still counted and sent, but their
        // frames are no longer collected and the result stays not ok.
        if (avcodec_send_packet(ctx, pkt) < 0) ok = false;
        av_packet_unref(pkt);
        ok = ok && Drain(ctx, frame, d);
    }
    avcodec_send_packet(ctx, nullptr);
    ok = ok && Drain(ctx, frame, d);
    d.ok = ok;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return d;
}

std::map<std::string, std::string> Probe(const std::string& path)
{
    std::map<std::string, std::string> out;
    std::string cmd = "ffprobe -v error -show_streams -show_format -of flat=s=. '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char line[4096];
    while (fgets(line, sizeof(line), p) != nullptr) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // Split at the first '=', so a value may contain more of them.
        auto eq = s.find('=');
        if (eq == std::string::npos) continue;
        std::string key = s.substr(0, eq);
        std::string value = s.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // "streams.stream.0.codec_name" -> "stream.codec_name"
        if (key.rfind("streams.stream.0.", 0) == 0) key = "stream." + key.substr(17);
        // Only stream 0 gets the short "stream." prefix (17 characters are cut); later streams
        // keep their full keys.
        out[key] = value;
    }
    pclose(p);
    return out;
}

namespace {
double WindowDbfs(const std::vector<int16_t>& x, size_t begin, size_t n)
{
    double acc = 0;
    for (size_t i = begin; i < begin + n; ++i) acc += double(x[i]) * x[i];
    double rms = std::sqrt(acc / n) / 32768.0;
    // Digital silence gets -200 instead of the logarithm of zero. A constant 16384 has an RMS of
    // 0.5 and gives about -6 dBFS.
    return rms > 0 ? 20 * std::log10(rms) : -200.0;
}
}  // namespace

long FirstLoudSample(const std::vector<int16_t>& x, int rate, double thresholdDbfs)
{
    const size_t w = static_cast<size_t>(rate / 100);
    // Windows overlap by three quarters: at 16000 Hz they are 160 samples long and start every 40.
    // The result is the start of the window, so it can lie before the sound itself. The rate must
    // be at least 400 for the step not to be zero.
    for (size_t i = 0; i + w <= x.size(); i += w / 4) {
        if (WindowDbfs(x, i, w) > thresholdDbfs) return static_cast<long>(i);
    }
    return -1;
}

long LastLoudSample(const std::vector<int16_t>& x, int rate, double thresholdDbfs)
{
    const size_t w = static_cast<size_t>(rate / 100);
    if (x.size() < w) return -1;
    // The index is unsigned, so it is tested before it is decremented; the first window tried
    // starts at size - w. Only starts on the same quarter-window grid as in FirstLoudSample count.
    // The result is the end of the window, one past its last sample.
    for (size_t i = x.size() - w + 1; i-- > 0;) {
        if (i % (w / 4) != 0) continue;
        if (WindowDbfs(x, i, w) > thresholdDbfs) return static_cast<long>(i + w);
    }
    return -1;
}

std::vector<int16_t> WithoutSilentRuns(const std::vector<int16_t>& x, int rate, size_t minRun)
{
    std::vector<int16_t> out;
    if (minRun == 0) minRun = static_cast<size_t>(rate / 100);
    size_t i = 0;
    while (i < x.size()) {
        size_t j = i;
        while (j < x.size() && x[j] == 0) ++j;
        // Zeros from i to j are kept only when the run is short: by default at 16000 Hz, 159 are
        // kept and 160 dropped. A run at the very end is judged here too, before the loop stops.
        if (j - i < minRun)
            out.insert(out.end(), x.begin() + static_cast<long>(i), x.begin() + static_cast<long>(j));
        if (j == x.size()) break;
        out.push_back(x[j]);
        i = j + 1;
    }
    return out;
}

LoudSpan MeasureLoudSpan(const std::vector<int16_t>& mono, int rate)
{
    const long first = FirstLoudSample(mono, rate, -45.0);
    const long last = LastLoudSample(mono, rate, -45.0);
    if (first < 0 || last <= first) return {};
    return {double(last - first) / rate, RmsDbfs(mono, size_t(first), size_t(last))};
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Mp3InfoTag ReadMp3InfoTag(const std::string& path)
{
    Mp3InfoTag tag;
    const std::vector<uint8_t> b = ReadFileBytes(path);
    size_t at = 0;
    if (b.size() >= 10 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') {
        // An ID3v2 size has 7 bits in each of four bytes and leaves out the 10-byte header: 0, 0,
        // 2, 1 is 257, so the search starts at 267.
        at = 10 + ((size_t{b[6]} << 21) | (size_t{b[7]} << 14) | (size_t{b[8]} << 7) | b[9]);
    }
    while (at + 4 <= b.size() && !(b[at] == 0xFF && (b[at + 1] & 0xE0) == 0xE0)) ++at;
    if (at + 4 > b.size()) return tag;
    // The tag follows the side information, whose size depends on the version and the mode.
    const bool mpeg1 = ((b[at + 1] >> 3) & 3) == 3;
    const bool mono = (b[at + 3] >> 6) == 3;
    // For an MPEG-1 stereo frame at 0 the tag is looked for at 4 + 32 = 36.
    size_t p = at + 4 + (mpeg1 ? (mono ? 17 : 32) : (mono ? 9 : 17));
    if (p + 8 > b.size()) return tag;
    const std::string id(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p) + 4);
    if (id != "Xing" && id != "Info") return tag;
    // Set before the rest is read, so a tag without the LAME extension still has its position
    // while `found` stays false.
    tag.at = p;
    const uint32_t flags = (uint32_t{b[p + 4]} << 24) | (b[p + 5] << 16) | (b[p + 6] << 8) | b[p + 7];
    p += 8;
    // Each field is there only when its flag is set, in this order: frame count, byte count,
    // 100-byte seek table, quality. The ones not wanted still have to be stepped over.
    if ((flags & 1) != 0 && p + 4 <= b.size()) {
        tag.frames = (int64_t{b[p]} << 24) | (b[p + 1] << 16) | (b[p + 2] << 8) | b[p + 3];
        p += 4;
    }
    if ((flags & 2) != 0) p += 4;
    if ((flags & 4) != 0) p += 100;
    if ((flags & 8) != 0) p += 4;
    // LAME extension: 9 bytes of encoder name, 12 of settings, then 12 bits delay, 12 padding.
    if (p + 24 > b.size()) return tag;
    // Two 12-bit numbers share three bytes: 24 04 B0 (hex) is a delay of 0x240 = 576 and a padding
    // of 0x4B0 = 1200.
    tag.delay = (b[p + 21] << 4) | (b[p + 22] >> 4);
    tag.padding = ((b[p + 22] & 0x0F) << 8) | b[p + 23];
    tag.found = true;
    return tag;
}

}  // namespace qeptest
