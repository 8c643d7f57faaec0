// ADTS streams whose frames hold bytes behind their raw data blocks, decoded through the C
// interface beside the same frames without them: padding behind single frames mid-stream in
// streams whose state runs from frame to frame (noise coded as noise, SBR, parametric stereo),
// runs of 0xFF ending a block with padding behind, text, random bytes and the next frame's bytes
// behind blocks, frames with a CRC field the stream's frames lack. Each decodes to the same PCM as
// the clean stream, to the bit, with the same total. And streams whose frames hold two to four
// raw data blocks, with and without CRC, or a block count damaged, blocks with the ics_info's
// reserved bit set, and blocks of many fill-data elements: each block decodes once, as the same
// blocks one to a frame decode.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ave/engine/playback/audio_decoder.h"
#include "tests/api/decoder_frames.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/support/decode_compare.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace qeptest {
namespace {

using Bytes = std::vector<uint8_t>;
using Change = std::function<Bytes(size_t, const Bytes&)>;

struct Row {
    std::string name;
    std::string clean;  // the file it decodes as
};

// Rows of one shape, over every source it applies to.
struct BlockShape {
    std::string name;
    std::vector<Row> rows;
    bool againstFfmpeg = false;  // FFmpeg decodes every block of it too (16 kHz mono sources)
};

class BlockEndsTest : public FramesApiTest {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir();
        rows_ = new std::vector<Row>();
        SpeechLikeOptions other;
        other.seed = 11;
        const Pcm noisy = Mix(SpeechLike(16000, 16.0), WhiteNoise(16000, 16.0, -30));
        const Pcm stereo = Interleave(SpeechLike(44100, 12.0), SpeechLike(44100, 12.0, other));
        ASSERT_TRUE(
            EncodeWithFfmpeg(noisy, 16000, 1, "-c:a aac -aac_pns 1 -b:a 20k -f adts", File("pns16.aac")));
        ASSERT_TRUE(EncodeWithFfmpeg(stereo, 44100, 2, "-c:a aac -b:a 128k -f adts", File("stereo44.aac")));
        ASSERT_TRUE(
            EncodeWithCommand(stereo, 44100, 2, "fdkaac -S -p 5 -b 48 -f 2 -o {out} {in}", File("he44.aac")));
        ASSERT_TRUE(EncodeWithCommand(stereo, 44100, 2, "fdkaac -S -p 29 -b 32 -f 2 -o {out} {in}",
                                      File("hev2.aac")));
        ASSERT_TRUE(EncodeWithCommand(noisy, 16000, 1, "fdkaac -S -p 2 -C -b 32 -f 2 -o {out} {in}",
                                      File("crc16.aac")));

        const Bytes text = {'-', '-', 'p', 'a', 'd', 'd', 'i', 'n', 'g', '-', '-', '\n'};
        const auto behind = [](std::function<bool(size_t)> where, Bytes bytes) -> Change {
            return [=](size_t i, const Bytes& block) {
                Bytes out = block;
                if (where(i)) out.insert(out.end(), bytes.begin(), bytes.end());
                return out;
            };
        };
        const auto element = [](Bytes payload, size_t padding) -> Change {
            return [=](size_t, const Bytes& block) {
                Bytes out = AacBlockWithElement(block, AacElement::kFill, payload);
                out.insert(out.end(), padding, 0xFF);
                return out;
            };
        };
        struct Shape {
            const char* name;
            Change change;
            size_t crcEvery;
        };
        const std::vector<Shape> shapes = {
            {"ff_at_three", behind([](size_t i) { return i == 50 || i == 120 || i == 200; }, Bytes(40, 0xFF)),
             0},
            {"one_ff_at_20", behind([](size_t i) { return i == 20; }, {0xFF}), 0},
            {"ff_every_16th", behind([](size_t i) { return i % 16 == 15; }, Bytes(40, 0xFF)), 0},
            {"text_every_10th", behind([](size_t i) { return i % 10 == 9; }, text), 0},
            {"fill_data_ending_ff_padded", element({0x1F, 0xFF, 0xFF, 0xFF}, 64), 0},
            {"fill_of_ff_padded", element(Bytes(32, 0xFF), 64), 0},
            {"crc_every_2nd", behind([](size_t) { return false; }, {}), 2},
            {"crc_every_2nd_padded", behind([](size_t) { return true; }, Bytes(24, 0xFF)), 2},
        };
        for (const char* source : {"pns16.aac", "stereo44.aac", "he44.aac", "hev2.aac"}) {
            const Bytes adts = ReadFileBytes(File(source));
            const std::vector<AdtsFrameSpan> spans = AdtsFrames(adts);
            ASSERT_GT(spans.size(), 210u) << source;
            const auto add = [&](const std::string& name, const Bytes& bytes) {
                ASSERT_FALSE(bytes.empty()) << name;
                ASSERT_TRUE(WriteFileBytes(File(name), bytes));
                rows_->push_back({name, source});
            };
            for (const Shape& s : shapes)
                add(std::string(s.name) + "_" + source, ChangedAdtsBlocks(adts, s.change, 0, s.crcEvery));
            // Random bytes behind every block, and the next frame's first 27 bytes.
            std::mt19937 random(3);
            add(std::string("random_behind_") + source,
                ChangedAdtsBlocks(adts, [&](size_t, const Bytes& block) {
                    Bytes out = block;
                    for (size_t k = random() % 64 + 1; k > 0; --k)
                        out.push_back(static_cast<uint8_t>(random()));
                    return out;
                }));
            add(std::string("glued_next_") + source,
                ChangedAdtsBlocks(adts, [&](size_t i, const Bytes& block) {
                    Bytes out = block;
                    if (i + 1 < spans.size()) {
                        const auto from = adts.begin() + static_cast<long>(spans[i + 1].offset);
                        // Never a whole frame: whole frames behind a block that chain to its
                        // frame's end are read as frames a damaged length took with it.
                        out.insert(out.end(), from,
                                   from + std::min<long>(27, static_cast<long>(spans[i + 1].bytes) - 1));
                    }
                    return out;
                }));
        }
    }
    // Frames of several blocks, counts damaged, reserved bits, many fill elements.
    static void MakeBlockShapes()
    {
        blockShapes_ = new std::vector<BlockShape>();
        const char* const lc[] = {"pns16.aac", "stereo44.aac", "he44.aac", "hev2.aac"};
        const auto add = [](BlockShape* shape, const std::string& source, const Bytes& bytes) {
            const std::string name = shape->name + "_" + source;
            ASSERT_FALSE(bytes.empty()) << name;
            ASSERT_TRUE(WriteFileBytes(File(name), bytes));
            shape->rows.push_back({name, source});
        };
        struct Together {
            const char* name;
            std::function<size_t(size_t)> blocksAt;
        };
        const std::vector<Together> together = {
            {"2_blocks", [](size_t) { return size_t{2}; }},
            {"3_blocks", [](size_t) { return size_t{3}; }},
            {"4_blocks", [](size_t) { return size_t{4}; }},
            // One frame in five of three blocks, one in seven of four, one in eleven of two.
            {"some_frames",
             [](size_t k) {
                 return k % 5 == 2 ? size_t{3} : k % 7 == 4 ? size_t{4} : k % 11 == 6 ? size_t{2} : size_t{1};
             }},
        };
        for (bool crc : {false, true}) {
            for (const Together& t : together) {
                BlockShape shape{std::string(t.name) + (crc ? "_crc" : ""), {}, false};
                for (const char* source : lc)
                    add(&shape, source, AdtsBlocksPutTogether(ReadFileBytes(File(source)), t.blocksAt, crc));
                blockShapes_->push_back(shape);
            }
        }
        // The block count set in a frame of one block, with a CRC (fdkaac's) and without.
        const auto counted = [](const Bytes& adts, size_t every) {
            Bytes out = adts;
            const std::vector<AdtsFrameSpan> spans = AdtsFrames(adts);
            for (size_t i = 0; i < spans.size(); ++i)
                if (i % every == every - 1) out[spans[i].offset + 6] |= static_cast<uint8_t>(1 + i % 3);
            return out;
        };
        for (size_t every : {size_t{10}, size_t{1}}) {
            BlockShape shape{"count_damaged_every_" + std::to_string(every), {}, true};
            for (const char* source : {"crc16.aac", "pns16.aac"})
                add(&shape, source, counted(ReadFileBytes(File(source)), every));
            blockShapes_->push_back(shape);
        }
        // The ics_info's reserved bit set in every frame (a mono stream: behind a single channel
        // element's id, tag and global gain, the 16th bit), two bytes behind each block.
        {
            BlockShape shape{"reserved_bit", {}, true};
            add(&shape, "pns16.aac",
                ChangedAdtsBlocks(ReadFileBytes(File("pns16.aac")), [](size_t, const Bytes& block) {
                    Bytes out = block;
                    out[1] |= 0x01;
                    out.push_back(0x12);
                    out.push_back(0x34);
                    return out;
                }));
            blockShapes_->push_back(shape);
        }
        // Seventeen fill elements of fill data that are not the standard's bytes in every fourth
        // block.
        {
            BlockShape shape{"17_fill_data", {}, true};
            for (const char* source : lc) {
                add(&shape, source,
                    ChangedAdtsBlocks(ReadFileBytes(File(source)), [](size_t i, const Bytes& block) {
                        Bytes out = block;
                        for (int n = 0; n < 17 && i % 4 == 1; ++n)
                            out = AacBlockWithElement(out, AacElement::kFill, {0x1F, 0xFF, 0xFF, 0xFF});
                        return out;
                    }));
            }
            blockShapes_->push_back(shape);
        }
    }
    static void TearDownTestSuite()
    {
        delete blockShapes_;
        blockShapes_ = nullptr;
        delete rows_;
        rows_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    static std::string File(const std::string& name) { return dir_->File(name); }

    static TempDir* dir_;
    static std::vector<Row>* rows_;
    static std::vector<BlockShape>* blockShapes_;
};

TempDir* BlockEndsTest::dir_ = nullptr;
std::vector<Row>* BlockEndsTest::rows_ = nullptr;
std::vector<BlockShape>* BlockEndsTest::blockShapes_ = nullptr;

// The first sample where two decodes part, or -1.
long FirstDifference(const Pcm& a, const Pcm& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(n);
}

TEST_F(BlockEndsTest, BytesBehindBlocksDecodeAsTheCleanStreamToTheBit)
{
    const std::vector<Row>& rows = *rows_;
    // Twelve channels decode at once.
    const DecodeChannels channels(12);
    std::vector<std::string> files = {File("pns16.aac"), File("stereo44.aac"), File("he44.aac"),
                                      File("hev2.aac")};
    for (const Row& r : rows) files.push_back(File(r.name));
    std::vector<std::vector<ApiEvent>> events;
    std::vector<Pcm> decoded;
    ASSERT_TRUE(DecodeInBatches(files, &events, &decoded));
    const auto total = [&events](size_t i) {
        return !events[i].empty() && events[i].front().name == "decoderStarted" ? events[i].front().args[1]
                                                                                : -1;
    };
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_FALSE(events[i].empty());
        ASSERT_EQ(events[i].back().name, "decoderEnded") << files[i];
        ASSERT_GT(decoded[i].size(), 16000u * 11) << files[i];
    }
    for (size_t k = 0; k < rows.size(); ++k) {
        const size_t i = k + 4;
        const size_t clean = static_cast<size_t>(
            std::find(files.begin(), files.begin() + 4, File(rows[k].clean)) - files.begin());
        ASSERT_FALSE(events[i].empty()) << rows[k].name;
        EXPECT_EQ(events[i].back().name, "decoderEnded") << rows[k].name;
        EXPECT_EQ(total(i), total(clean)) << rows[k].name;
        const long at = FirstDifference(decoded[clean], decoded[i]);
        std::printf("%-40s %zu of %zu samples, %s\n", rows[k].name.c_str(), decoded[i].size(),
                    decoded[clean].size(),
                    at < 0 ? "identical" : ("first differs at " + std::to_string(at)).c_str());
        EXPECT_EQ(at, -1) << rows[k].name;
    }
}

// Every block of every frame decodes, once, as the same blocks one to a frame decode: to the bit,
// with the same total, the total the samples decoded. Where FFmpeg decodes the file too (counts
// damaged, reserved bits, fill data), the decode lines up with FFmpeg's, sample for sample.
TEST_F(BlockEndsTest, EveryBlockOfAFrameDecodesOnceAsTheSameBlocksOneToAFrame)
{
    MakeBlockShapes();
    const DecodeChannels channels(12);
    std::vector<std::string> sources = {"pns16.aac", "stereo44.aac", "he44.aac", "hev2.aac", "crc16.aac"};
    std::vector<std::string> paths;
    for (const std::string& s : sources) paths.push_back(File(s));
    std::vector<std::vector<ApiEvent>> events;
    std::vector<Pcm> decoded;
    std::vector<qep_audio_format> formats;
    const int64_t before = VAV::CAacDecoder::DecodesInProcess();
    ASSERT_TRUE(DecodeInBatches(paths, &events, &decoded, &formats));
    const int64_t sourceDecodes = VAV::CAacDecoder::DecodesInProcess() - before;
    const auto total = [](const std::vector<ApiEvent>& e) {
        return !e.empty() && e.front().name == "decoderStarted" ? e.front().args[1] : -1;
    };
    // What the samples decoded play, in milliseconds.
    const auto plays = [](const Pcm& pcm, const qep_audio_format& f) {
        return f.sample_rate > 0 && f.channels > 0 ? 1000.0 * pcm.size() / f.channels / f.sample_rate : 0.0;
    };
    size_t sourceBlocks = 0;
    std::vector<size_t> blocks;
    for (size_t i = 0; i < sources.size(); ++i) {
        blocks.push_back(AdtsFrames(ReadFileBytes(paths[i])).size());
        sourceBlocks += blocks.back();
        ASSERT_FALSE(events[i].empty()) << sources[i];
        ASSERT_EQ(events[i].back().name, "decoderEnded") << sources[i];
        EXPECT_NEAR(total(events[i]), plays(decoded[i], formats[i]), 1.0) << sources[i];
    }
    EXPECT_EQ(sourceDecodes, static_cast<int64_t>(sourceBlocks));

    // Whole shapes, twelve files at most, decode side by side; their decodes are counted together.
    const std::vector<BlockShape>& shapes = *blockShapes_;
    for (size_t first = 0; first < shapes.size();) {
        size_t last = first;
        std::vector<const Row*> rows;
        std::vector<const BlockShape*> of;
        std::string names;
        for (size_t files = 0; last < shapes.size() && files + shapes[last].rows.size() <= 12; ++last) {
            files += shapes[last].rows.size();
            for (const Row& r : shapes[last].rows) {
                rows.push_back(&r);
                of.push_back(&shapes[last]);
            }
            names += (names.empty() ? "" : ", ") + shapes[last].name;
        }
        ASSERT_GT(last, first);
        first = last;
        std::vector<std::string> files;
        size_t expectedDecodes = 0;
        for (const Row* r : rows) {
            files.push_back(File(r->name));
            const size_t s =
                static_cast<size_t>(std::find(sources.begin(), sources.end(), r->clean) - sources.begin());
            ASSERT_LT(s, sources.size());
            expectedDecodes += blocks[s];
        }
        std::vector<std::vector<ApiEvent>> rowEvents;
        std::vector<Pcm> rowDecoded;
        std::vector<qep_audio_format> rowFormats;
        const int64_t start = VAV::CAacDecoder::DecodesInProcess();
        ASSERT_TRUE(DecodeInBatches(files, &rowEvents, &rowDecoded, &rowFormats)) << names;
        const int64_t decodes = VAV::CAacDecoder::DecodesInProcess() - start;
        std::printf("%s: %lld decodes for %zu blocks\n", names.c_str(), static_cast<long long>(decodes),
                    expectedDecodes);
        EXPECT_EQ(decodes, static_cast<int64_t>(expectedDecodes)) << names;
        for (size_t k = 0; k < rows.size(); ++k) {
            const Row& r = *rows[k];
            const BlockShape& shape = *of[k];
            const size_t s =
                static_cast<size_t>(std::find(sources.begin(), sources.end(), r.clean) - sources.begin());
            ASSERT_FALSE(rowEvents[k].empty()) << r.name;
            EXPECT_EQ(rowEvents[k].back().name, "decoderEnded") << r.name;
            const long at = FirstDifference(decoded[s], rowDecoded[k]);
            std::printf("  %-36s %zu of %zu samples, total %d of %d ms, %s\n", r.name.c_str(),
                        rowDecoded[k].size(), decoded[s].size(), total(rowEvents[k]), total(events[s]),
                        at < 0 ? "identical" : ("first differs at " + std::to_string(at)).c_str());
            EXPECT_EQ(at, -1) << r.name;
            EXPECT_EQ(total(rowEvents[k]), total(events[s])) << r.name;
            EXPECT_NEAR(total(rowEvents[k]), plays(rowDecoded[k], rowFormats[k]), 1.0) << r.name;
            if (!shape.againstFfmpeg) continue;
            // FFmpeg decodes every block too: the same length, lined up from end to end, at the
            // same level (sources at the decode's own rate and channels; noise coded as noise
            // decodes to other noise in each decoder, so no SNR is asked).
            const DecodedAudio ffmpeg = DecodeWithFfmpeg(File(r.name));
            ASSERT_TRUE(ffmpeg.ok) << r.name;
            if (ffmpeg.rate != rowFormats[k].sample_rate || ffmpeg.channels != rowFormats[k].channels)
                continue;
            const DecodeComparison c = CompareDecodes(ffmpeg, rowDecoded[k]);
            std::printf("    against FFmpeg: %zu samples, %s\n", ffmpeg.samples.size(), c.Describe().c_str());
            EXPECT_EQ(rowDecoded[k].size(), ffmpeg.samples.size()) << r.name;
            EXPECT_NEAR(c.lagMs, 0.0, 0.05) << r.name;
            EXPECT_NEAR(c.endLagMs, 0.0, 0.05) << r.name;
            EXPECT_NEAR(c.levelDiffDb, 0.0, 0.2) << r.name;
        }
    }
}

}  // namespace
}  // namespace qeptest
