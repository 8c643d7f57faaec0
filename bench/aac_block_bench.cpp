// What bytes behind an ADTS frame's raw data block cost, and what the block reader costs on
// normal files. Every file is opened and read to the end through the demuxer and decoded to
// 16 kHz mono as a decode does.
//
// Shapes, each made of four sources (FFmpeg LC 16 kHz mono with noise coded as noise, FFmpeg LC
// 44.1 kHz stereo, fdkaac HE-AAC and HE-AAC v2 at 44.1 kHz) and measured against the same frames
// as they stand: 40 bytes of 0xFF behind three frames mid-stream, one 0xFF behind frame 20,
// 0xFF behind every 16th and every 20th frame, 12 bytes of text behind every 10th block, random
// bytes behind every block, the next frame's first 27 bytes glued behind each block, ends that
// look like blocks' then 0xFF behind each, a fill element ending in 0xFF bytes (fill data, and
// plain fill of 0xFF) with 0xFF padding behind, a CRC field in every second frame, and every
// frame padded with 0xFF to the largest length (beside FFmpeg's own decode of the same two files,
// in this process). For each: AAC decodes per frame, CPU per frame against the plain frames, and
// the decoded PCM against the plain frames' (identical, or its SNR and how many samples differ).
//
// Normal files (LC, HE-AAC, HE-AAC v2; 8 to 48 kHz; 1 to 8 channels; low and high bit rates;
// with and without a CRC field): decodes per frame, CPU per frame, a hash of the decoded PCM
// (to compare builds), and the block reader's own CPU over every frame against fdk-aac's decode
// of the same blocks alone and against the rest of the file's decode.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fdk-aac/aacdecoder_lib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include "ave/engine/playback/audio_decoder.h"
#include "ave/engine/playback/frame_headers.h"
#include "ave/framework/ave_log.h"
#include "bench/cpu_time_reporter.h"
#include "bench/pipeline_decode.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

#if __has_include("ave/engine/playback/aac_block_reader.h")
#include "ave/engine/playback/aac_block_reader.h"
#define QEP_BENCH_BLOCK_READER 1
#endif

namespace {

using Bytes = std::vector<uint8_t>;

void Quiet(unsigned, const char*) {}

enum class Shape {
    kPlain,
    kFfAtThree,    // 40 x 0xFF behind frames 50, 120 and 200
    kOneFfAt20,    // one 0xFF behind frame 20
    kFfEvery16,    // 40 x 0xFF behind every 16th frame
    kFfEvery20,    // 40 x 0xFF behind every 20th frame
    kTextEvery10,  // 12 bytes of text behind every 10th block
    kRandom,       // 1-64 random bytes behind every block
    kGlued,        // the next frame's first 27 bytes behind each block (never all of it)
    kBlockLike,    // ends that look like blocks' (terminator, then 0xFF) then 0xFF behind each
    kFillDataFf,   // a fill data element ending in three 0xFF, 64 x 0xFF behind
    kFillFf,       // a fill element of 0xFF, 64 x 0xFF behind
    kCrcEvery2,    // a CRC field in every second frame, which the stream's frames lack
    kLargest,      // each frame padded with 0xFF to 8,191 bytes
};
struct ShapeInfo {
    Shape shape;
    const char* name;
};
const ShapeInfo kShapes[] = {
    {Shape::kPlain, "plain"},
    {Shape::kFfAtThree, "40 0xFF behind frames 50, 120, 200"},
    {Shape::kOneFfAt20, "one 0xFF behind frame 20"},
    {Shape::kFfEvery16, "40 0xFF behind every 16th frame"},
    {Shape::kFfEvery20, "40 0xFF behind every 20th frame"},
    {Shape::kTextEvery10, "12 bytes of text behind every 10th"},
    {Shape::kRandom, "random bytes behind every block"},
    {Shape::kGlued, "next frame's 27 bytes glued behind"},
    {Shape::kBlockLike, "block-like ends then 0xFF behind"},
    {Shape::kFillDataFf, "fill data ending FF FF FF, 0xFF behind"},
    {Shape::kFillFf, "fill element of 0xFF, 0xFF behind"},
    {Shape::kCrcEvery2, "CRC field every 2nd frame"},
    {Shape::kLargest, "0xFF padding to 8,191 bytes"},
};
constexpr int kShapeCount = sizeof(kShapes) / sizeof(kShapes[0]);

const char* const kSourceNames[] = {"LC PNS 16 kHz mono", "LC 44.1 kHz stereo", "HE-AAC 44.1 kHz",
                                    "HE-AAC v2 44.1 kHz"};
constexpr int kSourceCount = 4;

struct Normal {
    const char* name;
    const char* file;
};
const Normal kNormals[] = {
    {"LC 8 kHz mono 12k", "n_lc8.aac"},
    {"LC 16 kHz mono 24k", "n_lc16.aac"},
    {"LC 22.05 kHz mono 32k", "n_lc22.aac"},
    {"LC 32 kHz stereo 64k", "n_lc32.aac"},
    {"LC 44.1 kHz stereo 192k", "n_lc44.aac"},
    {"LC 48 kHz stereo 256k", "n_lc48.aac"},
    {"LC 44.1 kHz stereo 320k", "n_lc44_320.aac"},
    {"LC 48 kHz 7.1 384k", "n_lc71.aac"},
    {"fdk LC 44.1 kHz stereo 64k", "n_fdk_lc.aac"},
    {"fdk LC 44.1 kHz stereo 320k", "n_fdk_lc320.aac"},
    {"fdk LC CRC 16 kHz mono 16k", "n_fdk_lc_crc.aac"},
    {"fdk HE-AAC 44.1 kHz 48k", "n_fdk_he.aac"},
    {"fdk HE-AAC CRC 32 kHz 32k", "n_fdk_he_crc.aac"},
    {"fdk HE-AAC v2 44.1 kHz 32k", "n_fdk_hev2.aac"},
    {"fdk HE-AAC v2 CRC 48 kHz 24k", "n_fdk_hev2_crc.aac"},
};
constexpr int kNormalCount = sizeof(kNormals) / sizeof(kNormals[0]);

struct Files {
    qeptest::TempDir dir;
    Bytes sources[kSourceCount];
    std::map<std::pair<int, int>, std::string> paths;  // (source, shape)
    std::map<std::pair<int, int>, size_t> frames;
    std::map<std::pair<int, int>, int64_t> decodes;
    std::map<std::pair<int, int>, std::vector<int16_t>> pcm;
    std::map<int, int64_t> normalDecodes;
    std::map<int, size_t> normalFrames;
    std::map<int, uint64_t> normalHash;
    std::map<int, double> readerMs;

    Files()
    {
        qeptest::SpeechLikeOptions left;
        qeptest::SpeechLikeOptions right;
        right.seed = 11;
        const auto stereo = [&](int rate, double seconds) {
            return qeptest::Interleave(qeptest::SpeechLike(rate, seconds, left),
                                       qeptest::SpeechLike(rate, seconds, right));
        };
        const auto noisy = [&](int rate, double seconds) {
            return qeptest::Mix(qeptest::SpeechLike(rate, seconds, left),
                                qeptest::WhiteNoise(rate, seconds, -30));
        };
        const std::string names[kSourceCount] = {dir.File("s_pns16.aac"), dir.File("s_stereo44.aac"),
                                                 dir.File("s_he44.aac"), dir.File("s_hev2.aac")};
        qeptest::EncodeWithFfmpeg(noisy(16000, 12.0), 16000, 1, "-c:a aac -aac_pns 1 -b:a 20k -f adts",
                                  names[0]);
        qeptest::EncodeWithFfmpeg(stereo(44100, 12.0), 44100, 2, "-c:a aac -b:a 128k -f adts", names[1]);
        qeptest::EncodeWithCommand(stereo(44100, 12.0), 44100, 2, "fdkaac -S -p 5 -b 48 -f 2 -o {out} {in}",
                                   names[2]);
        qeptest::EncodeWithCommand(stereo(44100, 12.0), 44100, 2, "fdkaac -S -p 29 -b 32 -f 2 -o {out} {in}",
                                   names[3]);
        for (int s = 0; s < kSourceCount; ++s) sources[s] = qeptest::ReadFileBytes(names[s]);

        std::vector<qeptest::EncodeJob> jobs;
        jobs.push_back({noisy(8000, 20.0), 8000, 1, "-c:a aac -b:a 12k -f adts", dir.File("n_lc8.aac")});
        jobs.push_back({noisy(16000, 20.0), 16000, 1, "-c:a aac -b:a 24k -f adts", dir.File("n_lc16.aac")});
        jobs.push_back({noisy(22050, 20.0), 22050, 1, "-c:a aac -b:a 32k -f adts", dir.File("n_lc22.aac")});
        jobs.push_back({stereo(32000, 20.0), 32000, 2, "-c:a aac -b:a 64k -f adts", dir.File("n_lc32.aac")});
        jobs.push_back({stereo(44100, 20.0), 44100, 2, "-c:a aac -b:a 192k -f adts", dir.File("n_lc44.aac")});
        jobs.push_back({stereo(48000, 20.0), 48000, 2, "-c:a aac -b:a 256k -f adts", dir.File("n_lc48.aac")});
        jobs.push_back(
            {stereo(44100, 20.0), 44100, 2, "-c:a aac -b:a 320k -f adts", dir.File("n_lc44_320.aac")});
        qeptest::EncodeWithFfmpeg(jobs);
        qeptest::RunFfmpeg(
            "-f lavfi -i 'aevalsrc=0.2*sin(2*PI*300*t)|0.2*sin(2*PI*400*t)|0.2*sin(2*PI*500*t)|"
            "0.1*sin(2*PI*60*t)|0.2*sin(2*PI*600*t)|0.2*sin(2*PI*700*t)|0.2*sin(2*PI*800*t)|"
            "0.2*sin(2*PI*900*t):s=48000:d=20:c=7.1' -c:a aac -b:a 384k -f adts '" +
            dir.File("n_lc71.aac") + "'");
        const auto fdk = [&](int rate, int channels, const std::string& args, const char* name) {
            const qeptest::Pcm pcm = channels == 1 ? noisy(rate, 20.0) : stereo(rate, 20.0);
            qeptest::EncodeWithCommand(pcm, rate, channels, "fdkaac -S -f 2 " + args + " -o {out} {in}",
                                       dir.File(name));
        };
        fdk(44100, 2, "-p 2 -b 64", "n_fdk_lc.aac");
        fdk(44100, 2, "-p 2 -b 320", "n_fdk_lc320.aac");
        fdk(16000, 1, "-p 2 -b 16 -C", "n_fdk_lc_crc.aac");
        fdk(44100, 2, "-p 5 -b 48", "n_fdk_he.aac");
        fdk(32000, 2, "-p 5 -b 32 -C", "n_fdk_he_crc.aac");
        fdk(44100, 2, "-p 29 -b 32", "n_fdk_hev2.aac");
        fdk(48000, 2, "-p 29 -b 24 -C", "n_fdk_hev2_crc.aac");
    }

    const std::string& Path(int source, int shape)
    {
        auto it = paths.find({source, shape});
        if (it != paths.end()) return it->second;
        const Bytes& adts = sources[source];
        const std::vector<qeptest::AdtsFrameSpan> spans = qeptest::AdtsFrames(adts);
        std::mt19937 random(static_cast<uint32_t>(source * 100 + shape));
        const Bytes text = {'-', '-', 'p', 'a', 'd', 'd', 'i', 'n', 'g', '-', '-', '\n'};
        const Shape s = kShapes[shape].shape;
        const auto change = [&](size_t i, const Bytes& block) {
            Bytes out = block;
            switch (s) {
                case Shape::kPlain:
                case Shape::kCrcEvery2: break;
                case Shape::kFfAtThree:
                    if (i == 50 || i == 120 || i == 200) out.insert(out.end(), 40, 0xFF);
                    break;
                case Shape::kOneFfAt20:
                    if (i == 20) out.push_back(0xFF);
                    break;
                case Shape::kFfEvery16:
                    if (i % 16 == 15) out.insert(out.end(), 40, 0xFF);
                    break;
                case Shape::kFfEvery20:
                    if (i % 20 == 19) out.insert(out.end(), 40, 0xFF);
                    break;
                case Shape::kTextEvery10:
                    if (i % 10 == 9) out.insert(out.end(), text.begin(), text.end());
                    break;
                case Shape::kRandom:
                    for (size_t k = random() % 64 + 1; k > 0; --k)
                        out.push_back(static_cast<uint8_t>(random()));
                    break;
                case Shape::kGlued:
                    if (i + 1 < spans.size()) {
                        const auto from = adts.begin() + static_cast<long>(spans[i + 1].offset);
                        out.insert(out.end(), from,
                                   from + std::min<long>(27, static_cast<long>(spans[i + 1].bytes) - 1));
                    }
                    break;
                case Shape::kBlockLike:
                    for (int k = 0; k < 8; ++k) out.insert(out.end(), {0x01, 0xC0, 0xFF, 0x3F, 0x80});
                    out.insert(out.end(), 32, 0xFF);
                    break;
                case Shape::kFillDataFf:
                    out = qeptest::AacBlockWithElement(block, qeptest::AacElement::kFill,
                                                       {0x1F, 0xFF, 0xFF, 0xFF});
                    out.insert(out.end(), 64, 0xFF);
                    break;
                case Shape::kFillFf:
                    out = qeptest::AacBlockWithElement(block, qeptest::AacElement::kFill, Bytes(32, 0xFF));
                    out.insert(out.end(), 64, 0xFF);
                    break;
                case Shape::kLargest: {
                    const size_t header = 7;
                    if (out.size() + header < 0x1FFF)
                        out.insert(out.end(), 0x1FFF - header - out.size(), 0xFF);
                    break;
                }
            }
            return out;
        };
        const Bytes made = qeptest::ChangedAdtsBlocks(adts, change, 0, s == Shape::kCrcEvery2 ? 2 : 0);
        const std::string path =
            dir.File("shape_" + std::to_string(source) + "_" + std::to_string(shape) + ".aac");
        qeptest::WriteFileBytes(path, made);
        frames[{source, shape}] = qeptest::AdtsFrames(made).size();
        return paths[{source, shape}] = path;
    }
};

Files& TheFiles()
{
    static Files files;
    return files;
}

void BM_Shape(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    av_log_set_level(AV_LOG_QUIET);
    const int source = static_cast<int>(state.range(0));
    const int shape = static_cast<int>(state.range(1));
    const std::string& path = TheFiles().Path(source, shape);
    state.SetLabel(std::string(kSourceNames[source]) + ", " + kShapes[shape].name);
    std::vector<int16_t>& pcm = TheFiles().pcm[{source, shape}];
    int64_t decodes = 0;
    for (auto _ : state) {
        const int64_t before = VAV::CAacDecoder::DecodesInProcess();
        qepbench::DecodeThroughPipeline(path, &pcm);
        decodes = VAV::CAacDecoder::DecodesInProcess() - before;
    }
    TheFiles().decodes[{source, shape}] = decodes;
}
void ShapeArgs(benchmark::internal::Benchmark* b)
{
    for (int source = 0; source < kSourceCount; ++source)
        for (int shape = 0; shape < kShapeCount; ++shape) b->Args({source, shape});
}
BENCHMARK(BM_Shape)->Apply(ShapeArgs)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

// FFmpeg's own demuxer and decoder over a file, in this process: the peer of the padded frames.
int64_t DecodeWithLibav(const std::string& path)
{
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) != 0) return -1;
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(context, format->streams[0]->codecpar);
    avcodec_open2(context, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    int64_t samples = 0;
    while (av_read_frame(format, packet) == 0) {
        if (avcodec_send_packet(context, packet) == 0)
            while (avcodec_receive_frame(context, frame) == 0) samples += frame->nb_samples;
        av_packet_unref(packet);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    avformat_close_input(&format);
    return samples;
}

void BM_FfmpegPeer(benchmark::State& state)
{
    av_log_set_level(AV_LOG_QUIET);
    const int source = static_cast<int>(state.range(0));
    const int shape = static_cast<int>(state.range(1));
    const std::string& path = TheFiles().Path(source, shape);
    state.SetLabel(std::string("FFmpeg: ") + kSourceNames[source] + ", " + kShapes[shape].name);
    for (auto _ : state) benchmark::DoNotOptimize(DecodeWithLibav(path));
}
void PeerArgs(benchmark::internal::Benchmark* b)
{
    for (int source = 0; source < kSourceCount; ++source) {
        b->Args({source, 0});
        b->Args({source, kShapeCount - 1});
    }
}
BENCHMARK(BM_FfmpegPeer)->Apply(PeerArgs)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(3);

uint64_t Hash(const std::vector<int16_t>& pcm)
{
    uint64_t h = 1469598103934665603ull;
    for (const int16_t s : pcm) {
        h ^= static_cast<uint16_t>(s);
        h *= 1099511628211ull;
    }
    return h;
}

void BM_Normal(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    av_log_set_level(AV_LOG_QUIET);
    const int n = static_cast<int>(state.range(0));
    const std::string path = TheFiles().dir.File(kNormals[n].file);
    state.SetLabel(kNormals[n].name);
    std::vector<int16_t> pcm;
    int64_t decodes = 0;
    for (auto _ : state) {
        const int64_t before = VAV::CAacDecoder::DecodesInProcess();
        qepbench::DecodeThroughPipeline(path, &pcm);
        decodes = VAV::CAacDecoder::DecodesInProcess() - before;
    }
    TheFiles().normalDecodes[n] = decodes;
    TheFiles().normalFrames[n] = qeptest::AdtsFrames(qeptest::ReadFileBytes(path)).size();
    TheFiles().normalHash[n] = Hash(pcm);
}
BENCHMARK(BM_Normal)
    ->DenseRange(0, kNormalCount - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);

// fdk-aac alone over every frame's block of a normal file (what the block reader's cost is
// weighed against): its configuration from the first header, each block filled and decoded.
void BM_NormalFdk(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const Bytes adts = qeptest::ReadFileBytes(TheFiles().dir.File(kNormals[n].file));
    const std::vector<qeptest::AdtsFrameSpan> spans = qeptest::AdtsFrames(adts);
    state.SetLabel(std::string("fdk-aac: ") + kNormals[n].name);
    VAV::AdtsHeader first;
    VAV::ParseAdtsHeader(&adts[spans[0].offset], 7, &first);
    uint8_t config[2] = {};
    VAV::AdtsAudioSpecificConfig(first, config);
    std::vector<INT_PCM> pcm(8 * 2048);
    int64_t decoded = 0;
    for (auto _ : state) {
        HANDLE_AACDECODER decoder = aacDecoder_Open(TT_MP4_RAW, 1);
        UCHAR* conf[1] = {config};
        UINT confBytes[1] = {sizeof(config)};
        aacDecoder_ConfigRaw(decoder, conf, confBytes);
        for (const qeptest::AdtsFrameSpan& span : spans) {
            VAV::AdtsHeader h;
            VAV::ParseAdtsHeader(&adts[span.offset], 7, &h);
            UCHAR* in[1] = {const_cast<UCHAR*>(&adts[span.offset + static_cast<size_t>(h.headerBytes)])};
            UINT size[1] = {static_cast<UINT>(span.bytes) - static_cast<UINT>(h.headerBytes)};
            UINT valid = size[0];
            aacDecoder_Fill(decoder, in, size, &valid);
            decoded +=
                aacDecoder_DecodeFrame(decoder, pcm.data(), static_cast<INT>(pcm.size()), 0) == AAC_DEC_OK;
        }
        aacDecoder_Close(decoder);
    }
    benchmark::DoNotOptimize(decoded);
}
BENCHMARK(BM_NormalFdk)
    ->DenseRange(0, kNormalCount - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);

#ifdef QEP_BENCH_BLOCK_READER
// The block reader alone over every frame of a normal file (as the decoder reads each block).
void BM_NormalReader(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const Bytes adts = qeptest::ReadFileBytes(TheFiles().dir.File(kNormals[n].file));
    const std::vector<qeptest::AdtsFrameSpan> spans = qeptest::AdtsFrames(adts);
    state.SetLabel(std::string("reader: ") + kNormals[n].name);
    int64_t read = 0;
    for (auto _ : state) {
        for (int repeat = 0; repeat < 10; ++repeat) {
            for (const qeptest::AdtsFrameSpan& span : spans) {
                VAV::AdtsHeader h;
                VAV::ParseAdtsHeader(&adts[span.offset], 7, &h);
                VAV::AacBlockExtent block;
                read +=
                    VAV::ReadAacBlock(&adts[span.offset + static_cast<size_t>(h.headerBytes)],
                                      static_cast<int32_t>(span.bytes) - h.headerBytes, h.rateIndex, &block);
            }
        }
    }
    benchmark::DoNotOptimize(read);
}
BENCHMARK(BM_NormalReader)
    ->DenseRange(0, kNormalCount - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Repetitions(3);
#endif

// SNR of `pcm` against `clean` over the length they share, and the samples that differ.
std::string Against(const std::vector<int16_t>& clean, const std::vector<int16_t>& pcm)
{
    if (pcm == clean) return "identical";
    const size_t n = std::min(clean.size(), pcm.size());
    double signal = 0;
    double noise = 0;
    size_t differ = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(pcm[i]) - clean[i];
        signal += static_cast<double>(clean[i]) * clean[i];
        noise += d * d;
        if (pcm[i] != clean[i]) ++differ;
    }
    char text[160];
    std::snprintf(text, sizeof(text), "%zu of %zu samples (clean %zu), SNR %.1f dB, %zu differ", pcm.size(),
                  clean.size(), clean.size(), noise > 0 ? 10 * std::log10(signal / noise) : 999.0, differ);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    Files& files = TheFiles();
    const auto time = [&](const std::string& name) {
        const auto it = reporter.times.find(name + "/repeats:3");
        return it == reporter.times.end() ? 0.0 : it->second;
    };
    for (int source = 0; source < kSourceCount; ++source) {
        const std::string plainName = "BM_Shape/" + std::to_string(source) + "/0/iterations:3";
        const double plain = time(plainName) / static_cast<double>(files.frames[{source, 0}]);
        for (int shape = 0; shape < kShapeCount; ++shape) {
            const double t =
                time("BM_Shape/" + std::to_string(source) + "/" + std::to_string(shape) + "/iterations:3");
            if (t <= 0) continue;
            const size_t frames = files.frames[{source, shape}];
            const double perFrame = t / static_cast<double>(frames);
            std::printf("%-20s %-40s %6.3f ms a frame (%5.2f times plain), %5.2f decodes a frame; %s\n",
                        kSourceNames[source], kShapes[shape].name, perFrame,
                        plain > 0 ? perFrame / plain : 0.0,
                        static_cast<double>(files.decodes[{source, shape}]) / static_cast<double>(frames),
                        Against(files.pcm[{source, 0}], files.pcm[{source, shape}]).c_str());
        }
        const double ffPlain = time("BM_FfmpegPeer/" + std::to_string(source) + "/0/iterations:3");
        const double ffLargest = time("BM_FfmpegPeer/" + std::to_string(source) + "/" +
                                      std::to_string(kShapeCount - 1) + "/iterations:3");
        const double ours = time("BM_Shape/" + std::to_string(source) + "/" +
                                 std::to_string(kShapeCount - 1) + "/iterations:3");
        if (ffPlain > 0 && time(plainName) > 0)
            std::printf("%-20s padding to 8,191 bytes against plain: ours %.2f times, FFmpeg's %.2f times\n",
                        kSourceNames[source], ours / time(plainName), ffLargest / ffPlain);
    }
    for (int n = 0; n < kNormalCount; ++n) {
        const double t = time("BM_Normal/" + std::to_string(n) + "/iterations:3");
        if (t <= 0) continue;
        const double frames = static_cast<double>(files.normalFrames[n]);
        const double reader = time("BM_NormalReader/" + std::to_string(n) + "/iterations:3") / 10;
        std::printf("%-32s %6.3f ms a frame, %5.2f decodes a frame, PCM hash %016llx", kNormals[n].name,
                    t / frames, static_cast<double>(files.normalDecodes[n]) / frames,
                    static_cast<unsigned long long>(files.normalHash[n]));
        const double fdk = time("BM_NormalFdk/" + std::to_string(n) + "/iterations:3");
        if (reader > 0)
            std::printf(", reader %.4f ms a frame (%.3f of fdk-aac's decode alone, %.3f of the rest)",
                        reader / frames, fdk > 0 ? reader / fdk : 0.0, reader / (t - reader));
        std::printf("\n");
    }
    benchmark::Shutdown();
    return 0;
}
