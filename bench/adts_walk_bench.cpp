// The ADTS frame reader's cost on a crafted file against a plain one: 4 MiB of a voice
// message's frames, every other one stretched to the largest length behind its audio by a chain
// of 7-byte headers (each sync in it starts a chain that runs to just past the frame's end, or
// one that closes at the frame's end) or by zeros, opened and read to the end through the
// demuxer and decoded to 16 kHz mono as a decode does (the audio of each stretched frame decodes,
// the bytes behind it do not). The main prints the CPU times and their ratios; a walk linear in
// the bytes and a decoder that finds each frame's audio quickly keep the ratios to a few.
//
// Then padding behind each frame's audio, in every shape the decoder looks past (a zero byte
// then 0xFF, zeros then 0xFF, zeros then headers, sync fragments, zeros then fragments, 0xFF
// behind the first frame only) and one it does not (three stray bytes then 0xFF, in 8-channel
// frames); and blocks whose own last bytes look like padding (a data or fill element of 0xFF
// before the end, nothing behind), as they stand and with every second frame carrying a CRC
// field, in stereo 44.1 kHz, 8-channel, mono 16 kHz and HE-AAC v2 frames. Each at 1 and 16 MiB
// against the same frames as they stand: the CPU per MiB and per frame and their ratios (each
// padded frame filled to the largest length), and the AAC decodes per frame. Each frame's block
// is read from its syntax and decoded once, so the ratios stay small and the same at both sizes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "ave/framework/ave_log.h"
#include "bench/cpu_time_reporter.h"
#include "ave/engine/playback/audio_decoder.h"
#include "bench/pipeline_decode.h"
#include "tests/support/wav.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"

namespace {

constexpr size_t kBytes = 4u << 20;

void Quiet(unsigned, const char*) {}

struct Files {
    qeptest::TempDir dir;
    std::string chained = dir.File("chained.aac");
    std::string closing = dir.File("closing.aac");
    std::string plain = dir.File("plain.aac");
    Files()
    {
        const std::string voice = dir.File("voice.aac");
        qeptest::SpeechLikeOptions opt;
        qeptest::EncodeWithFfmpeg(qeptest::SpeechLike(16000, 10.0, opt), 16000, 1,
                                  "-c:a aac -b:a 24k -f adts", voice);
        const std::vector<uint8_t> frames = qeptest::ReadFileBytes(voice);
        qeptest::WriteFileBytes(chained, qeptest::LargestAdtsFrames(frames, kBytes, true, 2));
        qeptest::WriteFileBytes(closing, qeptest::LargestAdtsFrames(frames, kBytes, true, 2, true));
        qeptest::WriteFileBytes(plain, qeptest::LargestAdtsFrames(frames, kBytes, false, 2));
    }
};

Files& TheFiles()
{
    static Files files;
    return files;
}

void BM_AdtsDecode4MiB(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    av_log_set_level(AV_LOG_QUIET);
    const int64_t kind = state.range(0);
    const std::string& path = kind == 2   ? TheFiles().closing
                              : kind == 1 ? TheFiles().chained
                                          : TheFiles().plain;
    state.SetLabel(kind == 2 ? "chain closing at the end" : kind == 1 ? "chained payload" : "plain payload");
    qepbench::PipelineDecode decoded;
    for (auto _ : state) decoded = qepbench::DecodeThroughPipeline(path);
    state.counters["headers_parsed"] = static_cast<double>(decoded.headers);
    state.counters["headers_per_kib"] = static_cast<double>(decoded.headers) / (kBytes / 1024.0);
    state.counters["decoded_s"] = decoded.seconds;
}
BENCHMARK(BM_AdtsDecode4MiB)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

// The padded shapes, each beside the plain frames it is measured against.
enum class Source { kStereo, kEight, kMono16, kHeV2 };
enum class Block {
    kAsItStands,
    kPadding,       // `padding` behind each block
    kFfElement,     // a data or fill element of 0xFF before each block's end, nothing behind
    kFfElementCrc,  // the same, every second frame with a CRC field the stream's frames lack
};
struct Shape {
    const char* name;
    Source source;
    Block block;
    qeptest::AdtsPadding padding;
    bool firstOnly;
    size_t extra;
    qeptest::AacElement element;
};
constexpr auto kZ = qeptest::AdtsPadding::kZeroThenFf;
constexpr auto kData = qeptest::AacElement::kData;
constexpr auto kFill = qeptest::AacElement::kFill;
const Shape kShapes[] = {
    {"stereo plain", Source::kStereo, Block::kAsItStands, kZ, false, 0, kData},
    {"stereo zero then 0xFF", Source::kStereo, Block::kPadding, kZ, false, 0x1FFF, kData},
    {"stereo zeros then 0xFF", Source::kStereo, Block::kPadding, qeptest::AdtsPadding::kZerosThenFf, false,
     0x1FFF, kData},
    {"stereo zeros then headers", Source::kStereo, Block::kPadding, qeptest::AdtsPadding::kZerosThenHeaders,
     false, 0x1FFF, kData},
    {"stereo sync fragments", Source::kStereo, Block::kPadding, qeptest::AdtsPadding::kSyncFragments, false,
     0x1FFF, kData},
    {"stereo zeros then fragments", Source::kStereo, Block::kPadding,
     qeptest::AdtsPadding::kZerosThenFragments, false, 0x1FFF, kData},
    {"stereo 0xFF behind the first frame", Source::kStereo, Block::kPadding,
     qeptest::AdtsPadding::kZerosThenFf, true, 64, kData},
    {"stereo data element of 0xFF", Source::kStereo, Block::kFfElement, kZ, false, 0, kData},
    {"stereo fill element of 0xFF", Source::kStereo, Block::kFfElement, kZ, false, 0, kFill},
    {"stereo 0xFF data, CRC every 2nd", Source::kStereo, Block::kFfElementCrc, kZ, false, 0, kData},
    {"8 channels plain", Source::kEight, Block::kAsItStands, kZ, false, 0, kData},
    {"8 channels stray bytes then 0xFF", Source::kEight, Block::kPadding, qeptest::AdtsPadding::kStrayThenFf,
     false, 0x1FFF, kData},
    {"8 channels data element of 0xFF", Source::kEight, Block::kFfElement, kZ, false, 0, kData},
    {"8 channels 0xFF data, CRC every 2nd", Source::kEight, Block::kFfElementCrc, kZ, false, 0, kData},
    {"mono 16 kHz plain", Source::kMono16, Block::kAsItStands, kZ, false, 0, kData},
    {"mono 16 kHz fill element of 0xFF", Source::kMono16, Block::kFfElement, kZ, false, 0, kFill},
    {"mono 16 kHz 0xFF data, CRC every 2nd", Source::kMono16, Block::kFfElementCrc, kZ, false, 0, kData},
    {"HE-AAC v2 plain", Source::kHeV2, Block::kAsItStands, kZ, false, 0, kData},
    {"HE-AAC v2 data element of 0xFF", Source::kHeV2, Block::kFfElement, kZ, false, 0, kData},
    {"HE-AAC v2 0xFF data, CRC every 2nd", Source::kHeV2, Block::kFfElementCrc, kZ, false, 0, kData},
};
constexpr int kShapeCount = sizeof(kShapes) / sizeof(kShapes[0]);

struct PaddedFiles {
    qeptest::TempDir dir;
    std::map<Source, std::vector<uint8_t>> sources;
    std::map<std::pair<int, int>, std::string> paths;  // (shape, MiB)
    std::map<std::pair<int, int>, size_t> frames;
    std::map<std::pair<int, int>, int64_t> decodes;  // AAC decodes of the run
    PaddedFiles()
    {
        qeptest::SpeechLikeOptions left;
        qeptest::SpeechLikeOptions right;
        right.seed = 11;
        const std::vector<int16_t> stereo = qeptest::Interleave(qeptest::SpeechLike(44100, 20.0, left),
                                                                qeptest::SpeechLike(44100, 20.0, right));
        const std::string stereoPath = dir.File("stereo.aac");
        qeptest::EncodeWithFfmpeg(stereo, 44100, 2, "-c:a aac -b:a 128k -f adts", stereoPath);
        sources[Source::kStereo] = qeptest::ReadFileBytes(stereoPath);
        const std::string eightPath = dir.File("eight.aac");
        qeptest::RunFfmpeg(
            "-f lavfi -i 'aevalsrc=0.2*sin(2*PI*300*t)|0.2*sin(2*PI*400*t)|0.2*sin(2*PI*500*t)|"
            "0.1*sin(2*PI*60*t)|0.2*sin(2*PI*600*t)|0.2*sin(2*PI*700*t)|0.2*sin(2*PI*800*t)|"
            "0.2*sin(2*PI*900*t):s=48000:d=10:c=7.1' -c:a aac -b:a 384k -f adts '" +
            eightPath + "'");
        sources[Source::kEight] = qeptest::ReadFileBytes(eightPath);
        const std::string monoPath = dir.File("mono16.aac");
        qeptest::EncodeWithFfmpeg(qeptest::SpeechLike(16000, 20.0, left), 16000, 1,
                                  "-c:a aac -b:a 24k -f adts", monoPath);
        sources[Source::kMono16] = qeptest::ReadFileBytes(monoPath);
        const std::string hePath = dir.File("hev2.aac");
        qeptest::EncodeWithCommand(stereo, 44100, 2, "fdkaac -S -p 29 -b 32 -f 2 -o {out} {in}", hePath);
        sources[Source::kHeV2] = qeptest::ReadFileBytes(hePath);
    }
    const std::string& Path(int shape, int mib)
    {
        auto it = paths.find({shape, mib});
        if (it != paths.end()) return it->second;
        const Shape& s = kShapes[shape];
        const std::vector<uint8_t>& source = sources[s.source];
        const size_t bytes = static_cast<size_t>(mib) << 20;
        const std::string path =
            dir.File("shape" + std::to_string(shape) + "_" + std::to_string(mib) + ".aac");
        std::vector<uint8_t> made;
        const std::vector<uint8_t> ffs(32, 0xFF);
        switch (s.block) {
            case Block::kAsItStands:
                made = qeptest::PaddedAdtsFrames(source, s.padding, 0, bytes, false);
                break;
            case Block::kPadding:
                made = qeptest::PaddedAdtsFrames(source, s.padding, s.extra, bytes, s.firstOnly);
                break;
            case Block::kFfElement:
            case Block::kFfElementCrc:
                made = qeptest::ChangedAdtsBlocks(
                    source,
                    [&](size_t, const std::vector<uint8_t>& block) {
                        return qeptest::AacBlockWithElement(block, s.element, ffs);
                    },
                    bytes, s.block == Block::kFfElementCrc ? 2 : 0);
                break;
        }
        frames[{shape, mib}] = qeptest::AdtsFrames(made).size();
        qeptest::WriteFileBytes(path, made);
        return paths[{shape, mib}] = path;
    }
};

PaddedFiles& ThePaddedFiles()
{
    static PaddedFiles files;
    return files;
}

void BM_AdtsPadding(benchmark::State& state)
{
    SetAveLogCallback(&Quiet);
    av_log_set_level(AV_LOG_QUIET);
    const int shape = static_cast<int>(state.range(0));
    const int mib = static_cast<int>(state.range(1));
    const std::string& path = ThePaddedFiles().Path(shape, mib);
    state.SetLabel(kShapes[shape].name);
    qepbench::PipelineDecode decoded;
    const int64_t before = VAV::CAacDecoder::DecodesInProcess();
    for (auto _ : state) decoded = qepbench::DecodeThroughPipeline(path);
    ThePaddedFiles().decodes[{shape, mib}] = VAV::CAacDecoder::DecodesInProcess() - before;
    state.counters["decoded_s"] = decoded.seconds;
}
void PaddingArgs(benchmark::internal::Benchmark* b)
{
    for (int mib : {1, 16})
        for (int shape = 0; shape < kShapeCount; ++shape) b->Args({shape, mib});
}
BENCHMARK(BM_AdtsPadding)->Apply(PaddingArgs)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    CpuTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int mib : {1, 16}) {
        double plainPerMib = 0;
        double plainPerFrame = 0;
        for (int shape = 0; shape < kShapeCount; ++shape) {
            const std::string name =
                "BM_AdtsPadding/" + std::to_string(shape) + "/" + std::to_string(mib) + "/iterations:1";
            const auto it = reporter.times.find(name);
            if (it == reporter.times.end()) continue;
            const double perMib = it->second / 1000.0 / mib;
            const double perFrame = it->second / static_cast<double>(ThePaddedFiles().frames[{shape, mib}]);
            const int64_t decodes = ThePaddedFiles().decodes[{shape, mib}];
            const size_t frames = ThePaddedFiles().frames[{shape, mib}];
            if (kShapes[shape].block == Block::kAsItStands) {
                plainPerMib = perMib;
                plainPerFrame = perFrame;
            }
            std::printf(
                "%2d MiB %-38s %8.3f s CPU per MiB (%6.2f times its plain frames), %6.3f ms per frame "
                "(%6.2f times), %5.2f decodes per frame\n",
                mib, kShapes[shape].name, perMib, plainPerMib > 0 ? perMib / plainPerMib : 0.0, perFrame,
                plainPerFrame > 0 ? perFrame / plainPerFrame : 0.0,
                frames > 0 ? static_cast<double>(decodes) / static_cast<double>(frames) : 0.0);
        }
    }
    const double plain = reporter.times["BM_AdtsDecode4MiB/0/iterations:3"];
    const double chained = reporter.times["BM_AdtsDecode4MiB/1/iterations:3"];
    const double closing = reporter.times["BM_AdtsDecode4MiB/2/iterations:3"];
    if (plain > 0) {
        std::printf(
            "4 MiB decode CPU: plain %.3f s, chained %.3f s (ratio %.2f), closing at the end %.3f s (ratio "
            "%.2f)\n",
            plain / 1000.0, chained / 1000.0, chained / plain, closing / 1000.0, closing / plain);
    }
    benchmark::Shutdown();
    return 0;
}
