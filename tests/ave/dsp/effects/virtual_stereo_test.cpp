#include "ave/dsp/effects/virtual_stereo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/ave/dsp/effects/stereo_effect_kit.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace {

using qeptest::Pcm;

const char kVirtualStereoShortfall[] =
    "[INFO] virtual Stereo all round-- No enough output data! fill frame len!";

Pcm FeedVirtualStereo(VirtualStereo& vs, const Pcm& in, int channels, const std::vector<int>& blocks)
{
    return qeptest::FeedStereo(vs, in, channels, blocks);
}

VirtualStereo* ReadyVirtualStereo(VirtualStereo& vs, int rate)
{
    EXPECT_EQ(vs.Create(), 0);
    EXPECT_EQ(vs.Init(rate), 0);
    vs.SetEnabled(true);
    return &vs;
}

TEST(VirtualStereoTest, DisabledPassesThrough)
{
    VirtualStereo vs;
    ASSERT_EQ(vs.Create(), 0);
    ASSERT_EQ(vs.Init(16000), 0);
    Pcm x = qeptest::WhiteNoise(16000, 0.01, -20);
    Pcm out(2 * x.size(), 7);
    int32_t outSamples = 0, ch = 1;
    EXPECT_EQ(vs.Process(x.data(), 160, out.data(), outSamples, ch), -1);
    EXPECT_EQ(outSamples, 160);
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(vs.Latency(), 0);
    EXPECT_TRUE(std::equal(x.begin(), x.end(), out.begin()));
}

TEST(VirtualStereoTest, PassesThroughBeforeASuccessfulInit)
{
    qeptest::LogCapture log;
    Pcm x = qeptest::WhiteNoise(16000, 0.01, -20);
    {
        // Enabled, FFT object created, never initialised.
        VirtualStereo vs;
        ASSERT_EQ(vs.Create(), 0);
        vs.SetEnabled(true);
        Pcm buf = x;
        buf.resize(2 * x.size());
        int32_t outSamples = 0, ch = 1;
        EXPECT_EQ(vs.Process(buf.data(), 160, buf.data(), outSamples, ch), -1);
        EXPECT_EQ(outSamples, 160);
        EXPECT_EQ(ch, 1);
        EXPECT_TRUE(std::equal(x.begin(), x.end(), buf.begin()));
    }
    {
        // No FFT object: Init refuses, Process passes through.
        VirtualStereo vs;
        vs.SetEnabled(true);
        EXPECT_EQ(vs.Init(16000), -1);
        Pcm out(2 * x.size());
        int32_t outSamples = 0, ch = 1;
        EXPECT_EQ(vs.Process(x.data(), 160, out.data(), outSamples, ch), -1);
        EXPECT_EQ(outSamples, 160);
        EXPECT_TRUE(std::equal(x.begin(), x.end(), out.begin()));
    }
    {
        // A failed Init after a good one does not leave the old filters in use.
        VirtualStereo vs;
        ReadyVirtualStereo(vs, 16000);
        EXPECT_EQ(vs.Init(0), -1);
        Pcm out(2 * x.size());
        int32_t outSamples = 0, ch = 1;
        EXPECT_EQ(vs.Process(x.data(), 160, out.data(), outSamples, ch), -1);
        EXPECT_TRUE(std::equal(x.begin(), x.end(), out.begin()));
        EXPECT_EQ(vs.Init(16000), 0);
        EXPECT_EQ(vs.Process(x.data(), 160, out.data(), outSamples, ch), 0);
    }
    EXPECT_EQ(log.Count(kVirtualStereoShortfall), 1u);
}

TEST(VirtualStereoTest, InitChoosesTheBlockByRateAndRefusesBadRates)
{
    struct Case {
        int rate;
        int result;
        int block;
    };
    const Case cases[] = {{8000, 0, 128},  {11025, 0, 256},  {16000, 0, 256},  {22050, 0, 512},
                          {32000, 0, 512}, {44100, 0, 1024}, {48000, 0, 1024}, {192000, 0, 1024},
                          {0, -1, 0},      {-16000, -1, 0},  {192001, -1, 0}};
    qeptest::LogCapture log;
    for (const Case& c : cases) {
        VirtualStereo vs;
        ASSERT_EQ(vs.Create(), 0);
        log.Clear();
        EXPECT_EQ(vs.Init(c.rate), c.result) << c.rate;
        EXPECT_EQ(vs.Initialised(), c.result == 0) << c.rate;
        if (c.result == 0) {
            EXPECT_EQ(vs.BlockLength(), c.block) << c.rate;
            EXPECT_EQ(log.Count("[INFO] virtual Stereo all round -- Init sucess! samplerate:" +
                                std::to_string(c.rate)),
                      1u);
        } else {
            EXPECT_EQ(log.Count("Init sucess"), 0u);
        }
    }
}

// The filters' shares per bin of the N-point grid sit at the even bins of the 2N-point filter
// spectra: c_k for the first filter, 1 - c_k for the second, with no imaginary part.
TEST(VirtualStereoTest, SplitIsComplementaryAndHalfAndHalfOutsideTheVoiceBand)
{
    struct Case {
        int rate;
        int lo;
        int hi;  // last randomly split bin, or the Nyquist bin when all are
    };
    const Case cases[] = {{8000, 2, 64}, {16000, 2, 128}, {32000, 2, 256}, {44100, 3, 371}, {48000, 3, 341}};
    for (const Case& c : cases) {
        VirtualStereo vs;
        ReadyVirtualStereo(vs, c.rate);
        const int n = vs.BlockLength();
        const float* a = vs.FilterA();
        const float* b = vs.FilterB();
        int split = 0;
        for (int k = 0; k <= n / 2; ++k) {
            // Bin k of the N grid is bin 2k of the 2N grid; bin N (the N grid's Nyquist) is entry 1.
            const float ca = k == 0 ? a[0] : k == n / 2 ? a[1] : a[4 * k];
            const float cb = k == 0 ? b[0] : k == n / 2 ? b[1] : b[4 * k];
            if (k > 0 && k < n / 2) {
                EXPECT_NEAR(a[4 * k + 1], 0.0f, 1e-4f);
                EXPECT_NEAR(b[4 * k + 1], 0.0f, 1e-4f);
            }
            EXPECT_NEAR(ca + cb, 1.0f, 1e-4f) << c.rate << " bin " << k;
            EXPECT_GE(ca, -1e-4f);
            EXPECT_LE(ca, 1.0f + 1e-4f);
            if (k < c.lo || k > c.hi) {
                EXPECT_NEAR(ca, 0.5f, 1e-4f) << c.rate << " bin " << k;
            } else if (std::fabs(ca - 0.5f) > 1e-3f) {
                ++split;
            }
        }
        // Nearly every bin in the band gets its own random share.
        EXPECT_GT(split, (c.hi - c.lo) * 9 / 10) << c.rate;
    }
}

TEST(VirtualStereoTest, MonoInStereoOutWithLeftPlusRightTheScaledInput)
{
    for (int rate : {8000, 16000, 48000}) {
        qeptest::LogCapture log;
        VirtualStereo vs;
        ReadyVirtualStereo(vs, rate);
        const int n = vs.BlockLength();
        Pcm x = qeptest::WhiteNoise(rate, 1.0, -20, 5);
        Pcm y = FeedVirtualStereo(vs, x, 1, {rate / 100});
        ASSERT_EQ(y.size(), 2 * x.size());
        EXPECT_EQ(vs.Latency(), rate == 8000 ? 130 : 20);
        // The first 10 ms frame is shorter than a block at these rates: silent, and logged once.
        EXPECT_EQ(log.Count(kVirtualStereoShortfall), 1u) << rate;
        for (int i = 0; i < rate / 100; ++i) ASSERT_EQ(y[i], 0);
        // Left + right is the input times 1.414, one block late.
        int worst = 0;
        for (size_t i = n; i < x.size(); ++i) {
            const double sum = static_cast<double>(y[2 * i]) + y[2 * i + 1];
            worst = std::max(worst, static_cast<int>(std::lround(std::fabs(sum - 1.414 * x[i - n]))));
        }
        EXPECT_LE(worst, 3) << rate;
        // Both channels carry the voice, differently.
        const Pcm left = qeptest::Channel(y, 2, 0), right = qeptest::Channel(y, 2, 1);
        EXPECT_GT(qeptest::RmsDbfs(left), -20 - 6) << rate;
        EXPECT_GT(qeptest::RmsDbfs(right), -20 - 6) << rate;
        double lr = 0, ll = 0, rr = 0;
        for (size_t i = n; i < left.size(); ++i) {
            lr += static_cast<double>(left[i]) * right[i];
            ll += static_cast<double>(left[i]) * left[i];
            rr += static_cast<double>(right[i]) * right[i];
        }
        EXPECT_LT(std::fabs(lr / std::sqrt(ll * rr)), 0.5) << rate;
    }
}

TEST(VirtualStereoTest, StereoInputIsMixedToMono)
{
    VirtualStereo vs;
    ReadyVirtualStereo(vs, 16000);
    const Pcm mono = qeptest::WhiteNoise(16000, 0.5, -20, 9);
    const Pcm y = FeedVirtualStereo(vs, qeptest::Interleave(mono, mono), 2, {160});
    ASSERT_EQ(y.size(), 2 * mono.size());
    for (size_t i = 256; i < mono.size(); ++i) {
        const int mixed = (mono[i - 256] >> 1) + (mono[i - 256] >> 1);
        ASSERT_NEAR(static_cast<double>(y[2 * i]) + y[2 * i + 1], 1.414 * mixed, 3.0) << i;
    }
}

// Whatever the frame sizes, every input frame comes out exactly once, in order, one block late:
// the output equals a run in 10 ms frames, sample for sample.
TEST(VirtualStereoTest, NoGapsOrLostSamplesWithOddFrameSizes)
{
    const std::vector<int> odd = {1, 7, 333, 960, 59, 0, 500, 127, 2, 901};
    for (int rate : {8000, 16000, 44100}) {
        for (int channels : {1, 2}) {
            const Pcm mono = qeptest::SpeechLike(rate, 6.0);
            const Pcm in = channels == 1 ? mono : qeptest::Interleave(mono, qeptest::Scale(mono, -6));
            VirtualStereo a;
            ReadyVirtualStereo(a, rate);
            const Pcm ya = FeedVirtualStereo(a, in, channels, odd);
            // Same split for the reference: copy the filters by re-initialising a at the same rate.
            ASSERT_EQ(a.Init(rate), 0);
            const Pcm yb = FeedVirtualStereo(a, in, channels, {rate / 100});
            ASSERT_EQ(ya.size(), 2 * mono.size()) << rate << " " << channels;
            ASSERT_EQ(yb.size(), ya.size());
            EXPECT_TRUE(ya == yb) << rate << " " << channels;
            EXPECT_GT(qeptest::RmsDbfs(ya), -40.0);
        }
    }
}

TEST(VirtualStereoTest, ReinitAtTheSameRateKeepsTheFiltersAndClearsTheQueues)
{
    qeptest::LogCapture log;
    VirtualStereo vs;
    ReadyVirtualStereo(vs, 16000);
    const std::vector<float> before(vs.FilterA(), vs.FilterA() + 2 * 256);
    const Pcm x = qeptest::WhiteNoise(16000, 0.2, -20, 3);
    const Pcm first = FeedVirtualStereo(vs, x, 1, {160});
    ASSERT_EQ(vs.Init(16000), 0);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), vs.FilterA()));
    const Pcm second = FeedVirtualStereo(vs, x, 1, {160});
    EXPECT_TRUE(first == second);
    EXPECT_EQ(log.Count(kVirtualStereoShortfall), 2u);
    // A new rate draws a new split.
    ASSERT_EQ(vs.Init(32000), 0);
    ASSERT_EQ(vs.Init(16000), 0);
    EXPECT_FALSE(std::equal(before.begin(), before.end(), vs.FilterA()));
}

TEST(VirtualStereoTest, BadArgumentsPassThroughWithMinusOne)
{
    qeptest::LogCapture log;
    VirtualStereo vs;
    ReadyVirtualStereo(vs, 16000);
    const Pcm x = qeptest::WhiteNoise(16000, 0.2, -20, 4);
    qeptest::ExpectRefusedFramesPassThrough(vs, x, 160);
    EXPECT_EQ(log.Count("[ERROR] virtual Stereo all round -- frame refused"), 1u);
    // The largest frame is still taken, and nothing refused disturbed the stream.
    Pcm big(2 * 960);
    std::copy(x.begin(), x.begin() + 960, big.begin());
    int32_t outSamples = 0, ch = 1;
    EXPECT_EQ(vs.Process(big.data(), 960, big.data(), outSamples, ch), 0);
    EXPECT_EQ(outSamples, 1920);
}

}  // namespace
