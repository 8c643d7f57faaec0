/*
 * Runs 16-bit audio in place through a room reverb and checks what comes out, from refused formats
 * to decay time and saturation. The fixture sets up one reverb per test and frees its two blocks
 * afterwards; each test then calls Init with its own sample rate before Process. Init does not
 * clear the comb history, so tests that need a silent start a second time call TearDown and SetUp
 * themselves.
 */
#include "ave/dsp/effects/room_reverb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/decay.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace {

using qeptest::Pcm;

class RoomReverbTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(RoomReverb_Setup(&rv_), 0); }
    void TearDown() override
    {
        RoomReverb_Free(&rv_, &rv_.blocks[0]);
        RoomReverb_Free(&rv_, &rv_.blocks[1]);
    }
    // Runs a mono signal through in 10 ms frames.
    Pcm RunMono(const Pcm& in, int rate)
    {
        // Works on a copy because Process overwrites its buffer; samples after the last whole
        // frame come back dry.
        Pcm out = in;
        const size_t frame = rate / 100;
        for (size_t i = 0; i + frame <= out.size(); i += frame) {
            RoomReverb_Process(&rv_, out.data() + i, static_cast<int>(frame), 1);
        }
        return out;
    }
    RoomReverb rv_{};
};

TEST_F(RoomReverbTest, UnsupportedRateLeavesFramesUntouched)
{
    EXPECT_EQ(RoomReverb_Init(&rv_, 48000), -1);
    Pcm x = qeptest::WhiteNoise(48000, 0.01, -10);
    Pcm y = x;
    // After a failed Init, Process must act as a pass-through and not touch the buffer.
    RoomReverb_Process(&rv_, y.data(), static_cast<int>(y.size()), 1);
    EXPECT_EQ(y, x);
}

TEST_F(RoomReverbTest, OutOfRangeFramesAreLeftUnchanged)
{
    ASSERT_EQ(RoomReverb_Init(&rv_, 16000), 0);
    const Pcm x = qeptest::WhiteNoise(16000, 0.2, -10);
    // Each pair is the total sample count and the channel count. The first two ask for 961 samples
    // per channel; the last two keep 960 in total but ask for 3 or 0 channels.
    for (auto [total, channels] :
         {std::pair{1922, 2}, std::pair{961, 1}, std::pair{960, 3}, std::pair{960, 0}}) {
        Pcm y(x.begin(), x.begin() + total);
        RoomReverb_Process(&rv_, y.data(), total, channels);
        EXPECT_EQ(y, Pcm(x.begin(), x.begin() + total)) << total << "/" << channels;
    }
}

TEST_F(RoomReverbTest, ImpulseIsDryUntilTheShortestComb)
{
    // The second number is the first sample with reverb: 560 at 16 kHz is 35 ms, and 1116 at 32
    // kHz is about 34.9 ms.
    for (auto [rate, first] : {std::pair{16000, 560}, std::pair{32000, 1116}}) {
        ASSERT_EQ(RoomReverb_Init(&rv_, rate), 0);
        Pcm in(rate / 10, 0);
        in[0] = 10000;
        const Pcm out = RunMono(in, rate);
        for (int i = 0; i < first; ++i) ASSERT_EQ(out[i], in[i]) << rate << " at " << i;
        EXPECT_NE(out[first], 0) << rate;
        TearDown();
        SetUp();
    }
}

TEST_F(RoomReverbTest, DecayTimeIsAboutOneAndAHalfSeconds)
{
    for (int rate : {16000, 32000}) {
        ASSERT_EQ(RoomReverb_Init(&rv_, rate), 0);
        const Pcm burst = qeptest::WhiteNoise(rate, 0.05, -6);
        const Pcm in = qeptest::Concat(burst, qeptest::Silence(rate, 5.0));
        const Pcm out = RunMono(in, rate);
        const Pcm tail(out.begin() + burst.size(), out.end());
        const double rt60 = qeptest::SchroederRt60(tail, rate);
        EXPECT_NEAR(rt60, 1.5, 0.3) << rate;
        // Silence in, silence out once the tail has died away.
        EXPECT_EQ(qeptest::PeakAbs(Pcm(out.end() - rate, out.end())), 0) << rate;
        RecordProperty("rt60_" + std::to_string(rate), std::to_string(rt60));
        std::printf("room reverb RT60 at %d Hz: %.3f s\n", rate, rt60);
    }
}

TEST_F(RoomReverbTest, ZerosGiveZerosAndLoudInputSaturates)
{
    ASSERT_EQ(RoomReverb_Init(&rv_, 32000), 0);
    EXPECT_EQ(qeptest::PeakAbs(RunMono(qeptest::Silence(32000, 0.5), 32000)), 0);
    Pcm square(32000);
    // The sign flips every 40 samples, which makes a full-scale 400 Hz square wave at 32 kHz.
    for (size_t i = 0; i < square.size(); ++i) square[i] = ((i / 40) % 2) ? -32768 : 32767;
    const Pcm out = RunMono(square, 32000);
    for (size_t i = 0; i < out.size(); ++i) {
        // No wrap-around: the sign of the full-scale input survives the added reverb.
        ASSERT_EQ(out[i] > 0, square[i] > 0) << i;
    }
    // The peak comes from -32768, whose magnitude is one more than the largest positive sample.
    EXPECT_EQ(qeptest::PeakAbs(out), 32768);
}

TEST_F(RoomReverbTest, PlanesNeverMix)
{
    ASSERT_EQ(RoomReverb_Init(&rv_, 16000), 0);
    const Pcm noise = qeptest::WhiteNoise(16000, 1.0, -10);
    // Plane 0 only: plane 1 stays silent. Identical planes: identical outputs.
    for (bool same : {false, true}) {
        for (size_t i = 0; i + 160 <= noise.size(); i += 160) {
            int16_t frame[320];
            for (int k = 0; k < 160; ++k) {
                frame[k] = noise[i + k];
                // The channels lie one after the other, 160 samples each, not interleaved; the 320
                // given to Process is the total of both.
                frame[160 + k] = same ? noise[i + k] : 0;
            }
            RoomReverb_Process(&rv_, frame, 320, 2);
            for (int k = 0; k < 160; ++k) {
                if (same) {
                    ASSERT_EQ(frame[k], frame[160 + k]);
                } else {
                    ASSERT_EQ(frame[160 + k], 0);
                }
            }
        }
        // A fresh reverb for the second pass: Init keeps comb states and positions.
        TearDown();
        SetUp();
        ASSERT_EQ(RoomReverb_Init(&rv_, 16000), 0);
    }
}

}  // namespace
