// The raw data blocks of ADTS frames of two to four blocks, with and without CRC, found where the
// same blocks stand one to a frame; position words damaged; a block count damaged in frames of one
// block; blocks that stop reading part way; streams the reader does not read.
#include "ave/engine/playback/adts_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"

namespace {

using Bytes = std::vector<uint8_t>;

class AdtsBlocksTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new qeptest::TempDir();
        const qeptest::Pcm voice = qeptest::SpeechLike(16000, 4.0);
        ASSERT_TRUE(
            qeptest::EncodeWithFfmpeg(voice, 16000, 1, "-c:a aac -b:a 24k -f adts", dir_->File("lc.aac")));
        ASSERT_TRUE(qeptest::EncodeWithCommand(qeptest::Interleave(voice, voice), 16000, 2,
                                               "fdkaac -S -f 2 -p 5 -b 32 -o {out} {in}",
                                               dir_->File("he.aac")));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    // The blocks of the file `name`, one to a frame, as they stand.
    static std::vector<Bytes> Blocks(const Bytes& adts)
    {
        std::vector<Bytes> blocks;
        for (const qeptest::AdtsFrameSpan& span : qeptest::AdtsFrames(adts)) {
            const size_t header = (adts[span.offset + 1] & 1) != 0 ? 7 : 9;
            blocks.emplace_back(adts.begin() + static_cast<long>(span.offset + header),
                                adts.begin() + static_cast<long>(span.offset + span.bytes));
        }
        return blocks;
    }
    // Reads frame `f` of `adts` as its header lays it out.
    static VAV::AdtsBlocks Read(const Bytes& adts, const qeptest::AdtsFrameSpan& f)
    {
        const uint8_t* p = &adts[f.offset];
        VAV::AdtsBlocks out;
        VAV::ReadAdtsBlocks(p, static_cast<int32_t>(f.bytes), (p[1] & 1) == 0, (p[6] & 3) + 1, p[2] >> 6,
                            (p[2] >> 2) & 0x0F, &out);
        return out;
    }

    static qeptest::TempDir* dir_;
};

qeptest::TempDir* AdtsBlocksTest::dir_ = nullptr;

TEST_F(AdtsBlocksTest, FindsEveryBlockWhereTheSameBlocksStandOneToAFrame)
{
    struct Shape {
        const char* name;
        bool crc;
        size_t count;
        std::function<void(uint8_t* frame, size_t bytes)> damage;
        size_t expected;  // blocks found
        bool whole;
    };
    const auto none = [](uint8_t*, size_t) {};
    const std::vector<Shape> shapes = {
        {"2 blocks", false, 2, none, 2, true},
        {"3 blocks", false, 3, none, 3, true},
        {"4 blocks", false, 4, none, 4, true},
        {"2 blocks, CRC", true, 2, none, 2, true},
        {"3 blocks, CRC", true, 3, none, 3, true},
        {"4 blocks, CRC", true, 4, none, 4, true},
        // Positions that do not fit the frame: the blocks behind one another, each CRC between.
        {"4 blocks, CRC, positions zero", true, 4, [](uint8_t* f, size_t) { std::fill(f + 7, f + 13, 0); }, 4,
         true},
        {"4 blocks, CRC, positions past the end", true, 4,
         [](uint8_t* f, size_t) { std::fill(f + 7, f + 13, 0xFF); }, 4, true},
        // One block, the count field set: that block alone, to the frame's end.
        {"count damaged", false, 1, [](uint8_t* f, size_t) { f[6] |= 0x03; }, 1, true},
        {"count damaged, CRC", true, 1, [](uint8_t* f, size_t) { f[6] |= 0x02; }, 1, true},
    };
    for (const char* source : {"lc.aac", "he.aac"}) {
        const Bytes adts = qeptest::ReadFileBytes(dir_->File(source));
        const std::vector<Bytes> blocks = Blocks(adts);
        ASSERT_GT(blocks.size(), 30u);
        for (const Shape& s : shapes) {
            Bytes joined = qeptest::AdtsBlocksPutTogether(
                adts, [&s](size_t) { return s.count; }, s.crc);
            const std::vector<qeptest::AdtsFrameSpan> frames = qeptest::AdtsFrames(joined);
            ASSERT_EQ(frames.size(), (blocks.size() + s.count - 1) / s.count) << s.name;
            size_t next = 0;
            for (size_t k = 0; k + 1 < frames.size(); ++k) {
                s.damage(&joined[frames[k].offset], frames[k].bytes);
                const VAV::AdtsBlocks found = Read(joined, frames[k]);
                ASSERT_EQ(static_cast<size_t>(found.count), s.expected)
                    << source << ", " << s.name << ", frame " << k;
                EXPECT_EQ(found.whole, s.whole) << s.name;
                for (int32_t b = 0; b < found.count; ++b, ++next) {
                    const Bytes block(joined.begin() + static_cast<long>(frames[k].offset + found.start[b]),
                                      joined.begin() + static_cast<long>(frames[k].offset + found.end[b]));
                    EXPECT_EQ(block, blocks[next])
                        << source << ", " << s.name << ", frame " << k << " block " << b;
                    EXPECT_TRUE(found.audio[b]);
                }
                EXPECT_EQ(found.AudioBlocks(), found.count);
            }
        }
    }
}

// Blocks that stop reading part way: those before are found, the frame is not whole. Bytes
// behind the last block: padding keeps it whole, anything else not. A profile the reader does not
// read, and frames too short for a block, give none.
TEST_F(AdtsBlocksTest, StopsAtTheFirstBlockThatDoesNotRead)
{
    const Bytes adts = qeptest::ReadFileBytes(dir_->File("lc.aac"));
    for (const bool crc : {false, true}) {
        const Bytes joined = qeptest::AdtsBlocksPutTogether(
            adts, [](size_t) { return size_t{3}; }, crc);
        const qeptest::AdtsFrameSpan frame = qeptest::AdtsFrames(joined)[5];
        const VAV::AdtsBlocks whole = Read(joined, frame);
        ASSERT_EQ(whole.count, 3);
        const auto readAs = [&](Bytes bytes) {
            const qeptest::AdtsFrameSpan span = {0, bytes.size()};
            qeptest::SetAdtsLength(bytes.data(), bytes.size());
            return Read(bytes, span);
        };
        Bytes own(joined.begin() + static_cast<long>(frame.offset),
                  joined.begin() + static_cast<long>(frame.offset + frame.bytes));
        // The third block's bytes text: two blocks read.
        Bytes text = own;
        std::fill(text.begin() + whole.start[2], text.begin() + whole.end[2], 'x');
        VAV::AdtsBlocks found = readAs(text);
        EXPECT_EQ(found.count, 2) << crc;
        EXPECT_FALSE(found.whole) << crc;
        // Padding behind the last block, text behind it.
        Bytes padded = own;
        padded.insert(padded.end(), 30, 0xFF);
        found = readAs(padded);
        EXPECT_EQ(found.count, 3) << crc;
        EXPECT_TRUE(found.whole) << crc;
        Bytes behind = own;
        behind.insert(behind.end(), {'a', 'b', 'c'});
        found = readAs(behind);
        EXPECT_EQ(found.count, 3) << crc;
        EXPECT_FALSE(found.whole) << crc;
        // The Main profile's syntax is not read.
        Bytes main = own;
        main[2] &= 0x3F;
        found = readAs(main);
        EXPECT_EQ(found.count, 0) << crc;
    }
    VAV::AdtsBlocks none;
    const uint8_t header[7] = {0xFF, 0xF1, 0x60, 0x40, 0x00, 0xFF, 0xFC};
    EXPECT_FALSE(VAV::ReadAdtsBlocks(header, 7, false, 1, 1, 8, &none));
    EXPECT_FALSE(VAV::ReadAdtsBlocks(nullptr, 100, false, 1, 1, 8, &none));
    EXPECT_FALSE(VAV::ReadAdtsBlocks(header, 7, false, 5, 1, 8, &none));
    // Four blocks behind a CRC field declared by a frame too short for their positions.
    const std::vector<uint8_t> shortFrame = {0xFF, 0xF0, 0x5C, 0xFF, 0x0F, 0x30, 0x0F, 0x99};
    EXPECT_FALSE(VAV::ReadAdtsBlocks(shortFrame.data(), 8, true, 4, 1, 7, &none));
    EXPECT_EQ(none.count, 0);
}

}  // namespace
