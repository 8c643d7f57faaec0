// Multi-tap delay: copy-through while off, echoes at the tap delays once enabled, staged
// settings, and the refusals that keep it off.
#include "ave/engine/capture/dormant/delay_line.h"

#include <gtest/gtest.h>

#include <vector>

TEST(DelayLine, OffCopiesThrough)
{
    VAV::DelayLine d;
    std::vector<int16_t> in(320), out(320, 9);
    for (int i = 0; i < 320; ++i) in[i] = static_cast<int16_t>(i - 160);
    EXPECT_EQ(-1, d.Process(in.data(), 320, out.data(), 2));
    EXPECT_EQ(in, out);
    EXPECT_EQ(0, d.Latency());
}

TEST(DelayLine, TapsEchoTheInputPerChannel)
{
    VAV::DelayLine d;
    d.Reinit(16000);
    const int32_t ms[2] = {1, 2};  // 16 and 32 samples at 16 kHz
    const float gains[2] = {0.5f, 0.25f};
    d.SetTaps(2, ms, gains, 1.0f, 1.0f);
    d.SetEnable(true);
    // Planar stereo: an impulse in each channel at different places.
    std::vector<int16_t> frame(2 * 160, 0);
    frame[0] = 1000;
    frame[160 + 10] = -800;
    ASSERT_EQ(0, d.Process(frame.data(), 320, frame.data(), 2));
    EXPECT_TRUE(d.Enabled());
    EXPECT_EQ(1000, frame[0]);
    EXPECT_EQ(500, frame[16]);
    EXPECT_EQ(250, frame[32]);
    EXPECT_EQ(-800, frame[160 + 10]);
    EXPECT_EQ(-400, frame[160 + 26]);
    EXPECT_EQ(-200, frame[160 + 42]);
    int nonzero = 0;
    for (int16_t s : frame) nonzero += s != 0;
    EXPECT_EQ(6, nonzero);

    // The echo carries over into the next frame.
    std::vector<int16_t> next(2 * 160, 0);
    std::vector<int16_t> last(2 * 160, 0);
    last[159] = 1000;
    VAV::DelayLine e;
    e.Reinit(16000);
    e.SetTaps(1, ms, gains, 1.0f, 2.0f);
    e.SetEnable(true);
    e.Process(last.data(), 160, last.data(), 1);
    EXPECT_EQ(2000, last[159]) << "output gain";
    e.Process(next.data(), 160, next.data(), 1);
    EXPECT_EQ(1000, next[15]);
}

TEST(DelayLine, SaturatesAndRefusesWhatCannotRun)
{
    VAV::DelayLine d;
    d.Reinit(16000);
    const int32_t ms[1] = {1};
    const float gains[1] = {1.0f};
    d.SetTaps(1, ms, gains, 1.0f, 4.0f);
    d.SetEnable(true);
    std::vector<int16_t> frame(160, 20000);
    d.Process(frame.data(), 160, frame.data(), 1);
    EXPECT_EQ(32767, frame[0]);

    // No tap with a positive delay: no ring, so the frame is copied through.
    VAV::DelayLine none;
    none.Reinit(16000);
    const int32_t zero[1] = {0};
    none.SetTaps(1, zero, gains, 1.0f, 1.0f);
    none.SetEnable(true);
    std::vector<int16_t> in(160, 77), out(160, 0);
    EXPECT_EQ(-1, none.Process(in.data(), 160, out.data(), 1));
    EXPECT_EQ(in, out);
    // Three channels are not taken.
    EXPECT_EQ(-1, d.Process(in.data(), 150, out.data(), 3));
}
