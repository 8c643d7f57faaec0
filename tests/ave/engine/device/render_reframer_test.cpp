// Render reframer: 10 ms input blocks leave as whole speaker blocks at every speaker format,
// with no sample lost or repeated over a long message (the tone stays clean and its length is
// kept), the message on the first two channels of a wider speaker.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ave/engine/device/render_reframer.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/tone_fit.h"

namespace {

using VAV::RenderReframer;

TEST(RenderReframerTest, TenMillisecondBlocksBecomeWholeSpeakerBlocksWithNothingLost)
{
    struct Case {
        int inRate, inChannels, rate, channels;
    };
    // At 22050 Hz a push yields 220.5 frames on average but a block holds 220, as the division
    // truncates. The half frames add up to one extra block after 440 pushes, and six seconds make
    // 600. The last case has equal rates on both sides.
    const Case cases[] = {{16000, 1, 22050, 1}, {44100, 2, 11025, 2}, {48000, 2, 22050, 3},
                          {16000, 1, 11025, 4}, {8000, 1, 96000, 2},  {48000, 1, 48000, 1}};
    constexpr double kSeconds = 6.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.inRate) + "x" + std::to_string(c.inChannels) + " to " +
                     std::to_string(c.rate) + "x" + std::to_string(c.channels));
        const qeptest::Pcm tone = qeptest::Sine(c.inRate, kSeconds, 440.0, -12.0);
        // Both input channels carry the same tone, so the two output channels can be compared with
        // each other at the end.
        const qeptest::Pcm input = c.inChannels == 2 ? qeptest::Interleave(tone, tone) : tone;
        auto reframer = std::make_unique<RenderReframer>();
        reframer->Reset(c.rate, c.channels);
        // Whole frames times channels times two bytes: 22050 Hz with 3 channels gives 220 * 3 * 2
        // = 1320.
        const int blockBytes = c.rate / 100 * c.channels * 2;
        ASSERT_EQ(reframer->BlockBytes(), blockBytes);
        std::vector<int16_t> block(static_cast<size_t>(blockBytes / 2));
        qeptest::Pcm out[2];
        const int step = c.inRate / 100;
        for (int at = 0; at + step <= static_cast<int>(tone.size()); at += step) {
            // Push counts frames, not samples: a stereo step of 441 returns 441 though it reads
            // 882 values.
            ASSERT_EQ(reframer->Push(input.data() + at * c.inChannels, step, c.inRate, c.inChannels), step);
            // Drained until empty, since one push can complete more than one block.
            while (reframer->Pop(reinterpret_cast<uint8_t*>(block.data()))) {
                for (size_t f = 0; f < block.size() / c.channels; ++f) {
                    // A mono speaker has no second channel, so out[1] stays empty there and isn't
                    // compared.
                    for (int ch = 0; ch < std::min(c.channels, 2); ++ch)
                        out[ch].push_back(block[f * c.channels + ch]);
                    for (int ch = 2; ch < c.channels; ++ch) ASSERT_EQ(block[f * c.channels + ch], 0);
                }
            }
        }
        // Less than one block stays queued.
        EXPECT_NEAR(static_cast<double>(out[0].size()), kSeconds * c.rate, c.rate / 100);
        // A lost or repeated sample breaks the phase of the tone and lowers the fitted
        // signal-to-noise ratio. The length check can't see this when a loss and a repeat cancel
        // out.
        const qeptest::ToneFitResult fit =
            qeptest::FitTone(out[0], c.rate, 440.0, c.rate / 10, out[0].size());
        EXPECT_NEAR(fit.levelDbfs, -12.0, 0.5);
        EXPECT_GT(fit.snrDb, 40.0);
        if (c.channels >= 2) {
            EXPECT_EQ(out[1], out[0]);
        }
    }
}

// Two rates and two channel counts that Reset turns down. The reframer then stays inert: Push
// takes 0 frames and reports no error, while a refused input on a valid speaker format gives -1.
TEST(RenderReframerTest, FormatsNothingCanBePlayedToGiveNoBlocks)
{
    const int16_t pcm[160] = {};
    for (const auto& f : {std::pair<int, int>{1000, 1}, {384000, 2}, {48000, 0}, {48000, 17}}) {
        RenderReframer reframer;
        reframer.Reset(f.first, f.second);
        EXPECT_EQ(reframer.BlockBytes(), 0);
        EXPECT_EQ(reframer.Push(pcm, 160, 16000, 1), 0);
        uint8_t out[64];
        EXPECT_FALSE(reframer.Pop(out));
    }
    RenderReframer reframer;
    reframer.Reset(22050, 1);
    EXPECT_EQ(reframer.Push(pcm, 160, 1000, 1), -1);  // an input the converter refuses
    // 53 frames of 3 channels are 159 samples, which stays inside the 160-sample array.
    EXPECT_EQ(reframer.Push(pcm, 53, 16000, 3), -1);
}

}  // namespace
