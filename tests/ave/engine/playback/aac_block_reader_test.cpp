/*
 * Checks the AAC raw data block reader and its tables against real encoder output and random
 * bytes. The codebook test proves that the Huffman books and band offsets are well formed. The
 * fixture encodes a set of ADTS files once, and its tests split them into frames, strip each
 * header and hand the remaining payload to ReadAacBlock. The payload's size is the expected
 * answer, whatever bytes are put behind it. Further tests change bits, add fill elements, shorten
 * the length and feed noise. AacBlockHoldsAudio is compared with the same blocks.
 */
#include "ave/engine/playback/aac_block_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ave/engine/playback/aac_bands.h"
#include "ave/engine/playback/aac_codebooks.h"
#include "ave/engine/playback/frame_headers.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qeptest::Pcm;

// A book as listed: every codeword of its length, none the start of another, and together
// they cover every bit string (Kraft's sum exactly 1), so that any bits decode and none twice.
void ExpectCompletePrefixCode(const VAV::AacCodeword* words, int count, int longest, const std::string& name)
{
    uint64_t kraft = 0;
    std::vector<std::pair<uint32_t, int>> left;  // codewords aligned to `longest` bits
    for (int i = 0; i < count; ++i) {
        // A failed ASSERT returns from this helper only, so the calling test goes on to its next
        // book.
        ASSERT_GE(words[i].bits, 1) << name;
        ASSERT_LE(words[i].bits, longest) << name << " " << i;
        ASSERT_LT(words[i].code, 1u << words[i].bits) << name << " " << i;
        // A word of n bits accounts for 2^(longest - n) of the strings that are `longest` bits
        // long. With words 0, 10, 110 and 111 and a longest of 3, the sum is 4 + 2 + 1 + 1 = 8,
        // which is 2^3.
        kraft += uint64_t{1} << (longest - words[i].bits);
        left.push_back({words[i].code << (longest - words[i].bits), words[i].bits});
    }
    EXPECT_EQ(kraft, uint64_t{1} << longest) << name;
    // Sorting by aligned start puts possible overlaps next to each other, and at equal starts the
    // shorter word comes first, so comparing neighbours is enough.
    std::sort(left.begin(), left.end());
    for (size_t i = 1; i < left.size(); ++i) {
        // The end is the first aligned value the previous word does not cover. For 0, 10, 110 and
        // 111 the ranges are 0-4, 4-6, 6-7 and 7-8, which touch without overlapping. Words 1 and
        // 10 would both start at 4 with the first ending at 8, and the check would fail.
        const uint32_t end = left[i - 1].first + (1u << (longest - left[i - 1].second));
        EXPECT_LE(end, left[i].first) << name << ": a codeword starts another";
    }
}

TEST(AacCodebooks, EachBookIsACompletePrefixCode)
{
    ExpectCompletePrefixCode(VAV::kAacScalefactorBook, VAV::kAacScalefactorWords, 19, "scalefactors");
    // Both arrays are indexed by book number. Entry 0 only fills the place, since the loop starts
    // at book 1.
    const int counts[] = {0, 81, 81, 81, 81, 81, 81, 64, 64, 169, 169, 289};
    const int longest[] = {0, 11, 9, 16, 12, 13, 11, 12, 10, 15, 12, 12};
    for (int n = 1; n <= VAV::kAacSpectralBookCount; ++n) {
        const VAV::AacSpectralBook& book = VAV::kAacSpectralBooks[n];
        ASSERT_EQ(book.count, counts[n]) << n;
        // The number of words must equal the number of value tuples the book can express. A signed
        // book with largest value 1 and dimension 4 gives 3 * 3 * 3 * 3 = 81, and an unsigned pair
        // book reaching 7 gives 8 * 8 = 64.
        int values = 1;
        for (int d = 0; d < book.dimension; ++d)
            values *= book.isSigned ? 2 * book.largest + 1 : book.largest + 1;
        EXPECT_EQ(values, book.count) << n;
        ExpectCompletePrefixCode(book.words, book.count, longest[n], "book " + std::to_string(n));
    }
    // Band tables: rising, from 0 to the frame's lines.
    for (int rate = 0; rate < VAV::kAacRateIndexes; ++rate) {
        for (const bool shortWindows : {false, true}) {
            int bands = 0;
            const uint16_t* offsets = VAV::AacBandOffsets(rate, shortWindows, &bands);
            ASSERT_NE(offsets, nullptr);
            EXPECT_EQ(offsets[0], 0);
            // The table has one entry more than there are bands. The last one closes the final
            // band, so offsets[bands] is a valid read.
            EXPECT_EQ(offsets[bands], shortWindows ? 128 : 1024) << rate;
            for (int b = 0; b < bands; ++b) EXPECT_LT(offsets[b], offsets[b + 1]) << rate << " " << b;
        }
    }
}

// ADTS files of other encoders, each frame's raw data block read for its length: the frame's own
// payload, whatever follows the block (padding, text, random bytes, the next frame's bytes); a
// block cut short is no block. Encoders and shapes: FFmpeg's LC at 8 to 48 kHz, mono to 7.1,
// low and high bit rates, noise coded as noise (PNS); fdkaac's LC, HE-AAC and HE-AAC v2, with a
// CRC field; a layout only a program config element describes.
class AacBlockReaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The directory has to exist before the first call of File(), which dereferences dir_.
        dir_ = new qeptest::TempDir();
        files_ = new std::vector<std::string>();
        const auto noisy = [](int rate, double seconds) {
            return qeptest::Mix(qeptest::SpeechLike(rate, seconds), qeptest::WhiteNoise(rate, seconds, -30));
        };
        std::vector<qeptest::EncodeJob> jobs;
        // This only queues a job and records its name. The queued files do not exist until
        // EncodeWithFfmpeg runs below.
        const auto ff = [&jobs](const Pcm& pcm, int rate, int channels, const std::string& args,
                                const std::string& name) {
            jobs.push_back({pcm, rate, channels, args + " -f adts", File(name)});
            files_->push_back(name);
        };
        for (const int rate : {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000}) {
            const Pcm voice = noisy(rate, 3.0);
            ff(voice, rate, 1, "-c:a aac -b:a 12k", "ff_low_" + std::to_string(rate) + ".aac");
            ff(voice, rate, 1, "-c:a aac -aac_pns 1 -b:a 24k", "ff_pns_" + std::to_string(rate) + ".aac");
            // The second channel is speech without the added noise, so the two channels are not
            // identical.
            ff(qeptest::Interleave(voice, qeptest::SpeechLike(rate, 3.0, {})), rate, 2, "-c:a aac -b:a 160k",
               "ff_stereo_" + std::to_string(rate) + ".aac");
        }
        // Short windows: clicks.
        ff(qeptest::Mix(qeptest::Clicks(44100, 3.0, 8, -3), qeptest::Sine(44100, 3.0, 440, -20)), 44100, 1,
           "-c:a aac -b:a 96k", "ff_clicks.aac");
        ASSERT_TRUE(qeptest::EncodeWithFfmpeg(jobs));
        const std::string tones =
            "aevalsrc=0.2*sin(2*PI*300*t)|0.2*sin(2*PI*400*t)|0.2*sin(2*PI*500*t)|"
            "0.1*sin(2*PI*60*t)|0.2*sin(2*PI*600*t)|0.2*sin(2*PI*700*t)|"
            "0.2*sin(2*PI*800*t)|0.2*sin(2*PI*900*t)";
        ASSERT_TRUE(qeptest::RunFfmpeg("-f lavfi -i '" + tones +
                                       ":s=48000:d=3:c=7.1' -c:a aac -b:a 384k -f adts '" +
                                       File("ff_71.aac") + "'"));
        files_->push_back("ff_71.aac");
        // The pan filter keeps channels 0, 1, 4 and 5 of the 7.1 source, the front and back pairs,
        // and drops the centre and the low-frequency channel.
        ASSERT_TRUE(qeptest::RunFfmpeg("-f lavfi -i '" + tones +
                                       ":s=48000:d=3:c=7.1' -af 'pan=quad|c0=c0|c1=c1|c2=c4|c3=c5' "
                                       "-c:a aac -b:a 192k -f adts '" +
                                       File("ff_quad_pce.aac") + "'"));
        files_->push_back("ff_quad_pce.aac");
        const Pcm left = qeptest::SpeechLike(44100, 3.0);
        qeptest::SpeechLikeOptions other;
        // A different seed makes the right channel's speech differ from the left's.
        other.seed = 7;
        const Pcm stereo = qeptest::Interleave(left, qeptest::SpeechLike(44100, 3.0, other));
        struct Fdk {
            const char* name;
            const char* args;
        };
        // For fdkaac, -p picks the profile (2 is LC, 5 is HE-AAC, 29 is HE-AAC v2), -C adds the
        // CRC and -m 5 selects variable bit rate. The common -f 2 asks for ADTS.
        const Fdk fdk[] = {{"fdk_lc.aac", "-p 2 -b 64"},    {"fdk_lc_crc.aac", "-p 2 -b 64 -C"},
                           {"fdk_he.aac", "-p 5 -b 48"},    {"fdk_he_crc.aac", "-p 5 -b 48 -C"},
                           {"fdk_hev2.aac", "-p 29 -b 32"}, {"fdk_hev2_crc.aac", "-p 29 -b 24 -C"},
                           {"fdk_lc_vbr.aac", "-p 2 -m 5"}};
        for (const Fdk& f : fdk) {
            ASSERT_TRUE(qeptest::EncodeWithCommand(
                stereo, 44100, 2, std::string("fdkaac -S -f 2 ") + f.args + " -o {out} {in}", File(f.name)))
                << f.name;
            files_->push_back(f.name);
        }
        ASSERT_TRUE(qeptest::EncodeWithCommand(noisy(16000, 3.0), 16000, 1,
                                               "fdkaac -S -f 2 -p 2 -b 16 -o {out} {in}",
                                               File("fdk_lc16_mono.aac")));
        files_->push_back("fdk_lc16_mono.aac");
    }
    static void TearDownTestSuite()
    {
        delete files_;
        delete dir_;
    }
    static std::string File(const std::string& name) { return dir_->File(name); }

    // Static, because the files are encoded once for the whole suite. The tests only read them, so
    // they do not depend on the order they run in.
    static qeptest::TempDir* dir_;
    static std::vector<std::string>* files_;
};

qeptest::TempDir* AacBlockReaderTest::dir_ = nullptr;
std::vector<std::string>* AacBlockReaderTest::files_ = nullptr;

TEST_F(AacBlockReaderTest, ReadsEachFramesOwnLengthWhateverFollows)
{
    // A fixed seed gives the same trailing bytes on each run, so a failure can be repeated.
    std::mt19937 random(5);
    const Bytes text = {'-', '-', 'p', 'a', 'd', 'd', 'i', 'n', 'g', '-', '-', '\n'};
    size_t frames = 0;
    for (const std::string& name : *files_) {
        const Bytes adts = qeptest::ReadFileBytes(File(name));
        const std::vector<qeptest::AdtsFrameSpan> spans = qeptest::AdtsFrames(adts);
        // Guards against a nearly empty file passing unnoticed. The shortest case, 3 seconds at 8
        // kHz, is 24000 samples or about 23 frames of 1024.
        ASSERT_GT(spans.size(), 20u) << name;
        size_t withAudio = 0;
        for (size_t i = 0; i < spans.size(); ++i) {
            VAV::AdtsHeader h;
            ASSERT_EQ(VAV::ParseAdtsHeader(&adts[spans[i].offset], 7, &h), 0) << name;
            // The header is 7 bytes, or 9 when it carries a CRC, so the block's start must come
            // from headerBytes and not from a constant.
            const size_t at = spans[i].offset + static_cast<size_t>(h.headerBytes);
            const Bytes block(adts.begin() + static_cast<long>(at),
                              adts.begin() + static_cast<long>(spans[i].offset + spans[i].bytes));
            const int32_t own = static_cast<int32_t>(block.size());
            Bytes random64(64);
            for (uint8_t& b : random64) b = static_cast<uint8_t>(random());
            // Stays empty for the last frame, which then is read with nothing behind it in that
            // round.
            Bytes next;
            if (i + 1 < spans.size())
                next.assign(adts.begin() + static_cast<long>(spans[i + 1].offset),
                            adts.begin() + static_cast<long>(spans[i + 1].offset +
                                                             std::min<size_t>(27, spans[i + 1].bytes)));
            // The null entry stands for 40 bytes of 0xFF, built in the loop below.
            const Bytes* const behinds[] = {nullptr, &text, &random64, &next};
            for (const Bytes* behind : behinds) {
                Bytes bytes = block;
                if (behind == nullptr) {
                    bytes.insert(bytes.end(), 40, 0xFF);
                } else {
                    bytes.insert(bytes.end(), behind->begin(), behind->end());
                }
                VAV::AacBlockExtent extent;
                ASSERT_TRUE(
                    VAV::ReadAacBlock(bytes.data(), static_cast<int32_t>(bytes.size()), h.rateIndex, &extent))
                    << name << " frame " << i;
                // The reader is told the padded length, so it can only arrive at the payload's
                // size by parsing the block to its terminator.
                ASSERT_EQ(extent.bytes, own) << name << " frame " << i;
                // Counted in one of the four rounds only, so that the total can be compared with
                // the number of frames.
                if (behind == nullptr && extent.audio) ++withAudio;
            }
            VAV::AacBlockExtent extent;
            // The exact length is enough and one byte less is not: the block's last byte still
            // holds bits the reader needs.
            ASSERT_TRUE(VAV::ReadAacBlock(block.data(), own, h.rateIndex, &extent)) << name << " frame " << i;
            EXPECT_FALSE(VAV::ReadAacBlock(block.data(), own - 1, h.rateIndex, &extent))
                << name << " frame " << i;
            ++frames;
        }
        EXPECT_EQ(withAudio, spans.size()) << name;
    }
    EXPECT_GT(frames, 2500u);
}

// The ics_info's reserved bit, which FFmpeg's and fdk-aac's decoders read past, and fill
// elements of fill data however many: the block reads to its length as without them, every fill
// element marked where its extension type starts. The same blocks hold audio up to their first
// channel element, and a block of nothing but fill elements holds none.
TEST_F(AacBlockReaderTest, ReservedBitsAndManyFillDataElementsReadAsTheBlockDoes)
{
    size_t frames = 0;
    size_t reservedBits = 0;
    for (const std::string& name : *files_) {
        const Bytes adts = qeptest::ReadFileBytes(File(name));
        // Chosen by file name: these are mono encodes, whose audio is carried in a single channel
        // element.
        const bool mono = name.find("pns") != std::string::npos || name == "fdk_lc16_mono.aac";
        for (const qeptest::AdtsFrameSpan& span : qeptest::AdtsFrames(adts)) {
            VAV::AdtsHeader h;
            ASSERT_EQ(VAV::ParseAdtsHeader(&adts[span.offset], 7, &h), 0);
            const Bytes block(adts.begin() + static_cast<long>(span.offset) + h.headerBytes,
                              adts.begin() + static_cast<long>(span.offset + span.bytes));
            const int32_t own = static_cast<int32_t>(block.size());
            ASSERT_EQ(VAV::AacBlockHoldsAudio(block.data(), own, h.rateIndex), 1) << name;
            VAV::AacBlockExtent extent;
            // The top three bits are the element id, and 0 is a single channel element. Blocks
            // opening with another element are skipped, because the bit set below would then
            // belong to something else.
            if (mono && block[0] >> 5 == 0) {
                // A single channel element first: its id, tag and global gain, then the bit.
                ++reservedBits;
                Bytes reserved = block;
                // The id takes 3 bits, the tag 4 and the global gain 8, 15 in all, so the reserved
                // bit is the 16th: the lowest bit of the second byte.
                reserved[1] |= 0x01;
                ASSERT_TRUE(VAV::ReadAacBlock(reserved.data(), own, h.rateIndex, &extent)) << name;
                EXPECT_EQ(extent.bytes, own) << name;
            }
            // The costlier fill test runs on one frame in eight, counted across files. The checks
            // above have already run on the frame by then.
            if (frames++ % 8 != 0) continue;
            ASSERT_TRUE(VAV::ReadAacBlock(block.data(), own, h.rateIndex, &extent)) << name;
            // The encoder may have put marked elements of its own in the block, so the count is
            // taken before the twenty are added.
            const size_t marked = extent.markedAt.size();
            Bytes filled = block;
            for (int n = 0; n < 20; ++n)
                filled = qeptest::AacBlockWithElement(filled, qeptest::AacElement::kFill, {0x1F, 0xFF, 0xFF});
            ASSERT_FALSE(filled.empty()) << name;
            ASSERT_TRUE(
                VAV::ReadAacBlock(filled.data(), static_cast<int32_t>(filled.size()), h.rateIndex, &extent))
                << name;
            EXPECT_EQ(extent.bytes, static_cast<int32_t>(filled.size())) << name;
            ASSERT_EQ(extent.markedAt.size(), marked + 20) << name;
            // A mark is a bit position, and its four bits may straddle two bytes, so two bytes are
            // joined before shifting. For mark 13 that is bytes 1 and 2 shifted down by 7, leaving
            // bits 13 to 16. The expected 1 is the high half of the 0x1F payload byte.
            for (const int32_t mark : extent.markedAt)
                EXPECT_EQ((filled[static_cast<size_t>(mark / 8)] << 8 |
                           filled[static_cast<size_t>(mark / 8) + 1]) >>
                                  (12 - mark % 8) &
                              0x0F,
                          1)
                    << name;
        }
    }
    EXPECT_GT(frames, 2500u);
    // Shows that the reserved-bit branch was really taken, as it depends on file names and on each
    // block's first element.
    EXPECT_GT(reservedBits, 600u);
    // Nothing but fill elements, and a program config element, before the terminator.
    const Bytes end = {0xE0};
    Bytes fill = qeptest::AacBlockWithElement(end, qeptest::AacElement::kFill, {0x1F, 0xFF});
    fill = qeptest::AacBlockWithElement(fill, qeptest::AacElement::kData, {1, 2, 3});
    ASSERT_FALSE(fill.empty());
    // The three answers are 1 for audio, 0 for a block that ends without any, and -1 when the
    // bytes run out before either is known.
    EXPECT_EQ(VAV::AacBlockHoldsAudio(fill.data(), static_cast<int32_t>(fill.size()), 4), 0);
    VAV::AacBlockExtent extent;
    ASSERT_TRUE(VAV::ReadAacBlock(fill.data(), static_cast<int32_t>(fill.size()), 4, &extent));
    EXPECT_FALSE(extent.audio);
    // Cut before its terminator: no answer.
    EXPECT_EQ(VAV::AacBlockHoldsAudio(fill.data(), 1, 4), -1);
}

// Bytes that are no block, and blocks cut anywhere: refused or read inside what was given, never
// beyond.
TEST_F(AacBlockReaderTest, NeverReadsPastWhatItIsGiven)
{
    std::mt19937 random(9);
    Bytes noise(4096);
    int read = 0;
    int audio = 0;
    for (int round = 0; round < 2000; ++round) {
        for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
        // Lengths run from 1 to 4096. Noise beyond the length is still in the buffer, so the
        // bounds below are checked against the length, not the buffer.
        const int32_t length = static_cast<int32_t>(random() % noise.size()) + 1;
        VAV::AacBlockExtent extent;
        // Gives 0 to 12, the accepted rate indexes; 13 is refused further down.
        const int rate = static_cast<int>(random() % 13);
        if (VAV::ReadAacBlock(noise.data(), length, rate, &extent)) {
            ++read;
            EXPECT_LE(extent.bytes, length);
            EXPECT_GT(extent.bytes, 0);
            // The four bits of the extension type must lie wholly inside the block as well, not
            // just their first bit.
            for (const int32_t mark : extent.markedAt) EXPECT_LE(mark + 4, extent.bytes * 8);
            // Read up to its first channel element, the same block says the same.
            EXPECT_EQ(VAV::AacBlockHoldsAudio(noise.data(), length, rate), extent.audio ? 1 : 0);
            if (extent.audio) ++audio;
        }
    }
    // The counts are only reported; no expectation rests on how many random strings happen to
    // parse.
    std::printf("%d of 2000 random byte strings read as a block, %d with audio\n", read, audio);
    for (const char* name : {"fdk_hev2.aac", "ff_stereo_48000.aac", "ff_71.aac"}) {
        const Bytes adts = qeptest::ReadFileBytes(File(name));
        for (const qeptest::AdtsFrameSpan& span : qeptest::AdtsFrames(adts)) {
            VAV::AdtsHeader h;
            ASSERT_EQ(VAV::ParseAdtsHeader(&adts[span.offset], 7, &h), 0);
            const Bytes block(adts.begin() + static_cast<long>(span.offset) + h.headerBytes,
                              adts.begin() + static_cast<long>(span.offset + span.bytes));
            // Only the length is shortened, and the rest of the block stays in memory behind it. A
            // reader that ran past the cut would find valid data, succeed and so fail the test.
            // Cuts go 1, 4, 7 and so on, and stay below the full size.
            for (int32_t cut = 1; cut < static_cast<int32_t>(block.size()); cut += 3) {
                VAV::AacBlockExtent extent;
                EXPECT_FALSE(VAV::ReadAacBlock(block.data(), cut, h.rateIndex, &extent))
                    << name << " " << cut;
            }
        }
    }
    VAV::AacBlockExtent extent;
    // Null data, a length of zero and a rate index one past the last are refused by returning
    // false.
    EXPECT_FALSE(VAV::ReadAacBlock(nullptr, 10, 4, &extent));
    EXPECT_FALSE(VAV::ReadAacBlock(noise.data(), 0, 4, &extent));
    EXPECT_FALSE(VAV::ReadAacBlock(noise.data(), 10, 13, &extent));
    // The rates between the standard ones.
    EXPECT_EQ(VAV::AacRateIndex(44100), 4);
    EXPECT_EQ(VAV::AacRateIndex(16000), 8);
    // 7350 Hz shares index 11 with 8000 Hz, the lowest rate group.
    EXPECT_EQ(VAV::AacRateIndex(7350), 11);
    EXPECT_EQ(VAV::AacRateIndex(50000), 3);
    EXPECT_EQ(VAV::AacRateIndex(40000), 4);  // above the middle between 32 and 44.1 kHz
    // 35000 is below the middle of 32000 and 44100, which is about 38000, so it falls to 32 kHz at
    // index 5, while 40000 went to index 4.
    EXPECT_EQ(VAV::AacRateIndex(35000), 5);
    EXPECT_EQ(VAV::AacRateIndex(96000), 0);
}

}  // namespace
