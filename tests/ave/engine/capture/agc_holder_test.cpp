// Gain-control holder of the capture chain: start values, the 10 ms block split, and the
// raised-cosine cross-fade.
#include "ave/engine/gain/agc_holder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ave/framework/config_store.h"
#include "tests/support/config_key.h"
#include "tests/support/log_capture.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {}  // namespace

TEST(AgcHolder, FifteenMsFrameProcessesOneBlockAndLeavesTheRemainder)
{
    VAV::AgcHolder holder;
    ASSERT_EQ(0, holder.Init(16000, -1, -1));
    // 15 ms at 16000 Hz is 240 samples: one block of 160 and a remainder of 80.
    Pcm frame = Sine(16000, 0.015, 440.0, -40.0);
    const Pcm before = frame;
    // Run a few frames so the level moves away from unity, then check one 15 ms frame.
    for (int i = 0; i < 300; ++i) {
        // Process works in place, so each pass needs its own copy; otherwise the gain would be
        // applied again to samples already changed.
        Pcm f = before;
        holder.Process(f.data(), 240, 1, 0);
    }
    holder.Process(frame.data(), 240, 1, 0);
    EXPECT_NE(Pcm(before.begin(), before.begin() + 160), Pcm(frame.begin(), frame.begin() + 160));
    EXPECT_EQ(Pcm(before.begin() + 160, before.end()), Pcm(frame.begin() + 160, frame.end()));
    EXPECT_EQ(-1, holder.Process(frame.data(), 80, 3, 0));
}

TEST(AgcHolder, StartValuesAndTargetKey)
{
    struct Case {
        const char* target;
        int analogTarget;
        bool logged;
    };
    // Targets of 31 and -5 fall back to 14 without a log line, while 0 and 30 are taken and
    // logged.
    for (const Case c :
         {Case{"31", 14, false}, Case{"-5", 14, false}, Case{"0", 0, true}, Case{"30", 30, true}}) {
        ConfigKey key("agc_target_level", c.target, "-1");
        LogCapture log;
        VAV::AgcHolder holder;
        ASSERT_EQ(0, holder.Init(16000, -1, -1));
        AgcConfig d{};
        ASSERT_EQ(0, Agc_GetConfig(holder.m_pAgc, &d));
        EXPECT_EQ(c.analogTarget, d.analogTargetLevel) << c.target;
        EXPECT_EQ(127, d.initialMicVol);
        EXPECT_EQ(c.logged, log.Contains("AgcTagetLevel:" + std::string(c.target) + "!")) << c.target;
        AgcConfig a{};
        ASSERT_EQ(0, Agc_GetConfig(holder.m_pAgcAnalyzer, &a));
        EXPECT_EQ(127, a.initialMicVol);
        // The analyzer instance keeps 20 whatever the configured target is.
        EXPECT_EQ(20, a.analogTargetLevel);
    }
    VAV::AgcHolder holder;
    EXPECT_EQ(-1, holder.Init(44100, -1, -1));
    EXPECT_FALSE(holder.initialised);
}

TEST(AgcHolder, RaisedCosineCrossFade)
{
    const int n = 160;
    // The channels lie one after the other, 160 samples each. Opposite constants expose the
    // window: equal weights at sample 80 cancel to 0.
    Pcm from(2 * n, 1000), to(2 * n, -1000), out(2 * n, 0);
    VAV::RaisedCosineCrossFade(from.data(), to.data(), out.data(), 2 * n, 2);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(1000, out[c * n]) << "starts on the old result";
        EXPECT_EQ(0, out[c * n + n / 2]) << "half way";
        // A half cosine over 160 samples reaches about -999.8 at the last one, so -1000 itself
        // cannot be required.
        EXPECT_LE(out[c * n + n - 1], -999) << "ends on the new result";
        // The output may never rise, which would be heard as a ripple in the fade.
        for (int i = 1; i < n; ++i) EXPECT_LE(out[c * n + i], out[c * n + i - 1]);
    }
    // In place over `to`, and a frame too short for a window is left alone.
    Pcm same = to;
    VAV::RaisedCosineCrossFade(from.data(), same.data(), same.data(), 2 * n, 2);
    EXPECT_EQ(out, same);
    int16_t one = 7;
    const int16_t other = 9;
    // One sample shared by two channels leaves 1 / 2 = 0 per channel, so the output keeps its 7.
    VAV::RaisedCosineCrossFade(&other, &other, &one, 1, 2);
    EXPECT_EQ(7, one);
}
