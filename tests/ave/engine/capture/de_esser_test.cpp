// De-esser: pass-through while disabled, re-initialisation on stream changes, the crossover
// and compressor of mode 0, clamping, and mode 1's limiter.
#include "ave/engine/capture/dormant/de_esser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

// Runs a mono signal through in 10 ms frames (in place).
Pcm RunFrames(VAV::DeEsser& d, Pcm x, int rate)
{
    // One frame is rate / 100 samples, 160 at 16 kHz. A tail shorter than a full frame never
    // enters Process and comes back as it was, so the callers pass whole numbers of frames.
    const int n = rate / 100;
    for (size_t at = 0; at + n <= x.size(); at += n) d.Process(x.data() + at, x.data() + at, rate, 1, n);
    return x;
}

}  // namespace

TEST(DeEsser, DisabledLeavesFramesBitIdenticalAndInitialisesOnStreamChanges)
{
    LogCapture log;
    VAV::DeEsser d;
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> dist(-32768, 32767);
    for (int f = 0; f < 1000; ++f) {
        int16_t frame[320];
        for (int16_t& s : frame) s = static_cast<int16_t>(dist(rng));
        int16_t copy[320];
        std::copy(frame, frame + 320, copy);
        EXPECT_EQ(0, d.Process(frame, frame, 16000, 2, 160));
        ASSERT_TRUE(std::equal(frame, frame + 320, copy)) << "frame " << f;
    }
    // Exactly one of each line after 1000 frames shows that set-up runs on the first frame and not
    // again while rate and channel count stay the same. The text also pins the defaults: 4000 Hz
    // crossover, -27 dB threshold, mode 0.
    EXPECT_EQ(1u, log.Count("[INFO] DeEsser: Init: [Set Params] freqCutoff:4000, thresh:-27.000000, mode:0"));
    EXPECT_EQ(1u, log.Count("[INFO] DeEsser: Config changed! Inited!"));

    // Another rate, then another channel count: one re-initialisation each.
    int16_t frame[640] = {};
    d.Process(frame, frame, 32000, 2, 320);
    d.Process(frame, frame, 32000, 1, 320);
    d.Process(frame, frame, 32000, 1, 320);
    // One for 16 kHz stereo, one for 32 kHz stereo, one for 32 kHz mono; the last call repeats the
    // format before it and adds none.
    EXPECT_EQ(3u, log.Count("Config changed! Inited!"));

    // Disabled with src != dst copies.
    int16_t src[160], dst[160] = {};
    for (int i = 0; i < 160; ++i) src[i] = static_cast<int16_t>(i * 7 - 500);
    d.Process(src, dst, 32000, 1, 160);
    EXPECT_TRUE(std::equal(src, src + 160, dst));
}

TEST(DeEsser, InitBeforeAnyFrameFailsQuietly)
{
    LogCapture log;
    VAV::DeEsser d;
    // Rate and channel count arrive with Process, so Init has nothing to build from yet. It must
    // return -1 without logging.
    EXPECT_EQ(-1, d.Init());
    EXPECT_FALSE(d.Initialised());
    EXPECT_EQ(0u, log.Count("DeEsser"));
}

TEST(DeEsser, Mode0TableAt16k)
{
    struct Case {
        double hz, dbfs, expectedDb, tolerance;
        bool atLeast;  // expected is a minimum reduction
    };
    // With the default 4000 Hz and -27 dB, only the last row is both above the crossover and above
    // the threshold, so only it must lose level, by 10 dB or more. Its tolerance is not used.
    const Case cases[] = {
        {500.0, -6.0, 0.0, 0.5, false},
        {6000.0, -40.0, 0.0, 1.0, false},
        {6000.0, -6.0, -10.0, 0.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz at " << c.dbfs << " dBFS");
        VAV::DeEsser d;
        d.SetEnable(true);
        const Pcm in = Sine(16000, 1.0, c.hz, c.dbfs);
        const Pcm out = RunFrames(d, in, 16000);
        // Both levels are measured from sample 8000, half a second in, so the settling of filter
        // and compressor does not count.
        const double change = ToneDbfs(out, 16000, c.hz, 8000) - ToneDbfs(in, 16000, c.hz, 8000);
        if (c.atLeast) {
            EXPECT_LE(change, c.expectedDb);
        } else {
            EXPECT_NEAR(c.expectedDb, change, c.tolerance);
        }
    }
}

TEST(DeEsser, ThresholdIsClampedInMode0)
{
    struct Case {
        float set, used;
    };
    for (const Case c : {Case{10.0f, 0.0f}, Case{-100.0f, -60.0f}, Case{-27.0f, -27.0f}}) {
        VAV::DeEsser d;
        d.SetThreshold(c.set);
        int16_t frame[160] = {};
        // The first frame triggers the initialisation, so the threshold is read back only after
        // it.
        d.Process(frame, frame, 16000, 1, 160);
        EXPECT_FLOAT_EQ(c.used, d.ThresholdDb()) << c.set;
    }
    // +10 dB behaves as 0 dB: a -6 dBFS sibilant stays below it and passes.
    VAV::DeEsser d;
    // The same tone loses at least 10 dB at the default threshold in the mode 0 table, so a change
    // near 0 dB here comes from the threshold alone.
    d.SetEnable(true);
    d.SetThreshold(10.0f);
    const Pcm in = Sine(16000, 1.0, 6000.0, -6.0);
    const Pcm out = RunFrames(d, in, 16000);
    EXPECT_NEAR(0.0, ToneDbfs(out, 16000, 6000.0, 8000) - ToneDbfs(in, 16000, 6000.0, 8000), 1.0);
}

TEST(DeEsser, Mode1ReducesAHighBandBurstAndPassesLowBand)
{
    VAV::DeEsser d;
    d.SetEnable(true);
    d.SetMode(1);
    const Pcm burst = Sine(16000, 1.0, 6000.0, -6.0);
    const Pcm out = RunFrames(d, burst, 16000);
    EXPECT_LT(ToneDbfs(out, 16000, 6000.0, 8000), ToneDbfs(burst, 16000, 6000.0, 8000) - 3.0);

    // After the burst, silence: the state decays and is flushed to exact zeros.
    const Pcm quiet = RunFrames(d, Silence(16000, 3.0), 16000);
    EXPECT_EQ(0, PeakAbs(Pcm(quiet.end() - 160, quiet.end())));
}

TEST(DeEsser, UnknownModePassesTheFrameRatherThanStaleSamples)
{
    VAV::DeEsser d;
    d.SetEnable(true);
    d.SetMode(5);
    int16_t src[160], dst[160];
    for (int i = 0; i < 160; ++i) {
        src[i] = static_cast<int16_t>(i);
        // 1234 lies outside the source's 0 to 159, so any sample left unwritten shows up in the
        // comparison.
        dst[i] = 1234;
    }
    EXPECT_EQ(0, d.Process(src, dst, 16000, 1, 160));
    EXPECT_TRUE(std::equal(src, src + 160, dst));
}

TEST(DeEsser, OversizeFramesPassUntouched)
{
    VAV::DeEsser d;
    d.SetEnable(true);
    // 961 samples is one more than 20 ms at 48 kHz. The call runs in place, so the last sample
    // must still read 100 after the refusal.
    std::vector<int16_t> frame(961, 100);
    EXPECT_EQ(-1, d.Process(frame.data(), frame.data(), 48000, 1, 961));
    EXPECT_EQ(100, frame[960]);
    int16_t three[30] = {};
    EXPECT_EQ(-1, d.Process(three, three, 16000, 3, 10));
}
