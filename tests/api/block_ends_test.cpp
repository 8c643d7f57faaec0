// ADTS streams whose frames hold bytes behind their raw data blocks, decoded through the C
// interface beside the same frames without them: padding behind single frames mid-stream in
// streams whose state runs from frame to frame (noise coded as noise, SBR, parametric stereo),
// runs of 0xFF ending a block with padding behind, text, random bytes and the next frame's bytes
// behind blocks, frames with a CRC field the stream's frames lack. Each decodes to the same PCM as
// the clean stream, to the bit, with the same total.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/api/decoder_frames.h"
#include "tests/api/sim_engine_fixture.h"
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
    static void TearDownTestSuite()
    {
        delete rows_;
        rows_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }
    static std::string File(const std::string& name) { return dir_->File(name); }

    static TempDir* dir_;
    static std::vector<Row>* rows_;
};

TempDir* BlockEndsTest::dir_ = nullptr;
std::vector<Row>* BlockEndsTest::rows_ = nullptr;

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

}  // namespace
}  // namespace qeptest
