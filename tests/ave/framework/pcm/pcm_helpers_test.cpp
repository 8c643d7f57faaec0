/*
 * Checks the PCM helpers for downmixing, float conversion, interleaving and volume mapping, mostly
 * with small hand-computed vectors. Byte counts go in as capacity and come back as bytes written.
 * Refused calls are checked to return -1 and, in most cases, to leave the output as it was. The
 * volume test switches a global mode and has to put it back for later tests.
 */
#include "ave/framework/pcm/pcm_helpers.h"

#include <gtest/gtest.h>

#include <vector>

#include "ave/framework/pcm/limiter.h"
#include "ave/framework/handle_owner.h"

namespace {

using Pcm = std::vector<int16_t>;

// The mean is floored, not truncated: (-3 + 0) / 2 gives -2 and (32767 - 32768) / 2 gives -1. Two
// samples of 32767 must be summed in more than 16 bits.
TEST(PcmHelpers, StereoToMonoFloorsTheMean)
{
    const Pcm in = {-3, 0, 32767, 32767, -32768, -32768, 1, 2, -1, -2, 32767, -32768};
    const Pcm expected = {-2, 32767, -32768, 1, -2, -1};
    Pcm out(6, 99);
    int bytes = 12;
    EXPECT_EQ(0, StereoToMonoS16(in.data(), 24, out.data(), &bytes));
    EXPECT_EQ(12, bytes);
    EXPECT_EQ(expected, out);

    Pcm inPlace = in;
    bytes = 12;
    EXPECT_EQ(0, StereoToMonoS16(inPlace.data(), 24, inPlace.data(), &bytes));
    // Only the first six samples are the result; the rest of the buffer is left over from the
    // input.
    EXPECT_EQ(expected, Pcm(inPlace.begin(), inPlace.begin() + 6));

    // One byte short of six samples. The refusal keeps the count at 11, unlike the resampler,
    // which sets it to 0 when the capacity is too small.
    bytes = 11;
    out.assign(6, 99);
    EXPECT_EQ(-1, StereoToMonoS16(in.data(), 24, out.data(), &bytes));
    EXPECT_EQ(11, bytes);
    EXPECT_EQ(Pcm(6, 99), out);

    // The same pairs as above with all left samples first. The two counts are samples per channel
    // and output samples, not bytes, so 5 is one too few.
    Pcm planar = {-3, 32767, -32768, 1, -1, 32767, 0, 32767, -32768, 2, -2, -32768};
    EXPECT_EQ(0, PlanarStereoToMonoS16(planar.data(), 6, planar.data(), 6));
    EXPECT_EQ(expected, Pcm(planar.begin(), planar.begin() + 6));
    EXPECT_EQ(-1, PlanarStereoToMonoS16(planar.data(), 6, out.data(), 5));
    EXPECT_EQ(0, PlanarStereoToMonoS16(planar.data(), 0, out.data(), 0));
}

TEST(PcmHelpers, FloatToS16RoundsHalfAwayFromZeroAndSaturates)
{
    // Halves move away from zero, so -0.5 becomes -1 while 0.49 becomes 0. The limiter's own
    // conversion truncates instead.
    std::vector<float> in = {1.5f, -1.5f, 2.4f, 40000.0f, -40000.0f, 0.49f, -0.5f, 32766.6f};
    const Pcm expected = {2, -2, 2, 32767, -32768, 0, -1, 32767};
    Pcm out(in.size());
    int bytes = static_cast<int>(out.size() * 2);
    ASSERT_EQ(0, FloatToS16Limited(nullptr, in.data(), 4, 16000, 2, out.data(), &bytes));
    EXPECT_EQ(16, bytes);
    EXPECT_EQ(expected, out);

    // Each entry breaks one rule only. The last is one byte short, since 4 frames of 2 channels
    // need 16 bytes.
    struct Bad {
        int rate, channels, capacity;
    } bad[] = {{192001, 1, 100}, {-1, 1, 100}, {16000, 3, 100}, {16000, 0, 100}, {16000, 2, 15}};
    for (const auto& b : bad) {
        bytes = b.capacity;
        out.assign(8, 7);
        EXPECT_EQ(-1, FloatToS16Limited(nullptr, in.data(), 4, b.rate, b.channels, out.data(), &bytes));
        EXPECT_EQ(b.capacity, bytes);
        EXPECT_EQ(Pcm(8, 7), out);
    }
    // Above 48 kHz a limiter is not applied.
    auto limiter = VAV::MakeHandle<Limiter_Free>(Limiter_Create);
    // Plain saturation gives exactly 32767 here, while an applied gain would have left a lower
    // value.
    std::vector<float> loud(960, 40000.0f);
    Pcm o(960);
    bytes = 1920;
    EXPECT_EQ(0, FloatToS16Limited(limiter.get(), loud.data(), 960, 96000, 1, o.data(), &bytes));
    EXPECT_EQ(Pcm(960, 32767), o);
}

TEST(PcmHelpers, FloatToS16InterleavedHonoursCapacityAndLeavesInput)
{
    // The channels get opposite signs and different fractions, so a swap or a wrong rounding shows
    // up: 100.4 goes to 100 and -100.5 to -101.
    std::vector<float> in(2 * 160);
    for (int i = 0; i < 160; ++i) {
        in[2 * i] = 100.4f + i;
        in[2 * i + 1] = -100.5f - i;
    }
    const std::vector<float> original = in;
    Pcm out(320, 0);
    int bytes = 640;
    ASSERT_EQ(0, FloatToS16LimitedInterleaved(nullptr, in.data(), 160, 16000, 2, out.data(), &bytes));
    EXPECT_EQ(640, bytes);
    EXPECT_EQ(original, in);
    for (int i = 0; i < 160; ++i) {
        ASSERT_EQ(100 + i, out[2 * i]);
        ASSERT_EQ(-101 - i, out[2 * i + 1]);
    }
    bytes = 639;
    out.assign(320, 5);
    EXPECT_EQ(-1, FloatToS16LimitedInterleaved(nullptr, in.data(), 160, 16000, 2, out.data(), &bytes));
    EXPECT_EQ(Pcm(320, 5), out);
    // The capacity fits all 3841 frames exactly, so the refusal comes from the block length.
    std::vector<float> big(2 * 3841, 1.0f);
    Pcm bigOut(2 * 3841);
    bytes = static_cast<int>(bigOut.size() * 2);
    EXPECT_EQ(-1, FloatToS16LimitedInterleaved(nullptr, big.data(), 3841, 16000, 2, bigOut.data(), &bytes));

    // With a limiter, loud stereo is held below full scale on both channels.
    auto limiter = VAV::MakeHandle<Limiter_Free>(Limiter_Create);
    std::vector<float> loud(2 * 480);
    // The right channel is far below the knee by itself. It can only drop under 1000 if the gain
    // found for the left is applied to both. The checks start at frame 100 to let the attack ramp
    // finish.
    for (int i = 0; i < 480; ++i) {
        loud[2 * i] = (i % 2 ? 1 : -1) * 60000.0f;
        loud[2 * i + 1] = 1000.0f;
    }
    Pcm limited(960);
    bytes = 1920;
    ASSERT_EQ(
        0, FloatToS16LimitedInterleaved(limiter.get(), loud.data(), 480, 48000, 2, limited.data(), &bytes));
    for (int i = 100; i < 480; ++i) {
        ASSERT_LT(std::abs(limited[2 * i]), 32000);
        ASSERT_LT(limited[2 * i + 1], 1000);  // same gain on both channels
    }
}

TEST(PcmHelpers, PlanarToInterleavedLimits)
{
    Pcm buffer(1920);
    for (int i = 0; i < 960; ++i) {
        buffer[i] = static_cast<int16_t>(i);
        buffer[960 + i] = static_cast<int16_t>(-i);
    }
    ASSERT_EQ(0, PlanarToInterleavedS16(buffer.data(), 960, 2));
    for (int i = 0; i < 960; ++i) {
        ASSERT_EQ(i, buffer[2 * i]);
        ASSERT_EQ(-i, buffer[2 * i + 1]);
    }
    // 960 frames per channel are accepted and 961 are refused with the buffer untouched. Mono has
    // nothing to reorder and stays as it is.
    Pcm big(1922, 3);
    EXPECT_EQ(-1, PlanarToInterleavedS16(big.data(), 961, 2));
    EXPECT_EQ(Pcm(1922, 3), big);
    Pcm mono = {1, 2, 3};
    EXPECT_EQ(0, PlanarToInterleavedS16(mono.data(), 3, 1));
    EXPECT_EQ((Pcm{1, 2, 3}), mono);
}

TEST(PcmHelpers, VolumeToGainTable)
{
    // The stored column is the volume written back through the pointer after clamping, so 250
    // becomes 200 and -5 becomes 0.
    struct Case {
        int volume, stored, gain;
    } cases[] = {{0, 0, 0},         {20, 20, 365},     {50, 50, 1456}, {100, 100, 8192}, {150, 150, 16345},
                 {200, 200, 32612}, {250, 200, 32612}, {-5, 0, 0},     {10, 10, 173},    {75, 75, 3454}};
    for (const auto& c : cases) {
        int v = c.volume;
        EXPECT_EQ(c.gain, VolumeToGain(&v)) << c.volume;
        EXPECT_EQ(c.stored, v) << c.volume;
    }
    // Monotone over the whole range.
    int previous = -1;
    for (int volume = 0; volume <= 200; ++volume) {
        int v = volume;
        const int g = VolumeToGain(&v);
        EXPECT_GE(g, previous) << volume;
        previous = g;
    }
    ASSERT_FALSE(LinearVolumeMode());
    // The mode is global. Only non-fatal checks stand between here and the reset at the end, so a
    // failed check cannot leave it switched on.
    SetLinearVolumeMode(true);
    // The gain is volume * 8192 / 100, rounded down: 33 gives 2703.36 and so 2703. At 400 the
    // product is 32768, one too many for 16 bits, hence 32767.
    const struct {
        int volume, stored, gain;
    } linear[] = {{100, 100, 8192},  {50, 50, 4096}, {400, 400, 32767},
                  {500, 400, 32767}, {-1, 0, 0},     {33, 33, 2703}};
    for (const auto& c : linear) {
        int v = c.volume;
        EXPECT_EQ(c.gain, VolumeToGain(&v)) << c.volume;
        EXPECT_EQ(c.stored, v) << c.volume;
    }
    SetLinearVolumeMode(false);
}

}  // namespace
