#include "tests/support/media_fixtures.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "tests/support/wav.h"

namespace qeptest {

bool RunFfmpeg(const std::string& args)
{
    const std::string cmd = "ffmpeg -nostdin -hide_banner -v error -y " + args + " </dev/null";
    return std::system(cmd.c_str()) == 0;
}

bool EncodeWithFfmpeg(const std::vector<int16_t>& pcm, int rate, int channels, const std::string& encodeArgs,
                      const std::string& out)
{
    const std::string wav = out + ".src.wav";
    if (!WriteWav(wav, pcm, rate, channels)) return false;
    const bool ok = RunFfmpeg("-i '" + wav + "' " + encodeArgs + " '" + out + "'");
    std::remove(wav.c_str());
    std::ifstream f(out, std::ios::binary);
    return ok && f.good();
}

bool TruncateCopy(const std::string& from, const std::string& to, size_t bytes)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::vector<char> data(bytes);
    in.read(data.data(), static_cast<std::streamsize>(bytes));
    data.resize(static_cast<size_t>(in.gcount()));
    std::ofstream out(to, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return out.good();
}

bool CorruptCopy(const std::string& from, const std::string& to, size_t begin, size_t end, uint32_t seed)
{
    std::ifstream in(from, std::ios::binary);
    if (!in) return false;
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::mt19937 rng(seed);
    for (size_t i = begin; i < end && i < data.size(); ++i) data[i] = static_cast<char>(rng() & 0xff);
    std::ofstream out(to, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    return out.good();
}

bool WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return out.good();
}

RawPackets ReadPackets(const std::string& path)
{
    RawPackets r;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return r;
    if (avformat_find_stream_info(ctx, nullptr) >= 0) {
        const int idx = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (idx >= 0) {
            const AVCodecParameters* par = ctx->streams[idx]->codecpar;
            r.rate = par->sample_rate;
            r.channels = par->ch_layout.nb_channels;
            if (par->extradata != nullptr)
                r.extradata.assign(par->extradata, par->extradata + par->extradata_size);
            AVPacket* pkt = av_packet_alloc();
            while (av_read_frame(ctx, pkt) >= 0) {
                if (pkt->stream_index == idx) r.packets.emplace_back(pkt->data, pkt->data + pkt->size);
                av_packet_unref(pkt);
            }
            av_packet_free(&pkt);
            r.ok = true;
        }
    }
    avformat_close_input(&ctx);
    return r;
}

}  // namespace qeptest
