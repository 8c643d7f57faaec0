/*
 * Exercises the limiter through its C-style calls: sound below the knee passes bit for bit, loud
 * sound is held under full scale, and the gain attacks and recovers at the expected pace. Sine
 * builds test signals, LimitMono feeds them through one limiter block by block so that its gain
 * state carries over, and PeakOf measures the result. The fixture gives each of its tests a new
 * limiter, while the plain tests cover the gain curve and the 16-bit conversion. Some tests read
 * the limiter's internal fields, so changing those fields affects them too.
 */
#include "ave/framework/pcm/limiter.h"
#include "ave/framework/handle_owner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "tests/support/tone_fit.h"
#include "tests/support/signals.h"

namespace {

using qeptest::kPi;

std::vector<float> Sine(int rate, int samples, double hz, double peak, int offset = 0)
{
    std::vector<float> x(samples);
    for (int i = 0; i < samples; ++i) {
        x[i] = static_cast<float>(peak * std::sin(2 * kPi * hz * (i + offset) / rate));
    }
    return x;
}

// Runs x through the limiter in 10 ms blocks, in place.
void LimitMono(Limiter* l, std::vector<float>& x, int rate)
{
    // Integer division: at 11025 Hz a block is 110 samples, so the last 25 samples of a one-second
    // signal stay unprocessed.
    const int block = rate / 100;
    for (size_t done = 0; done + block <= x.size(); done += block) {
        float* planes[1] = {x.data() + done};
        ASSERT_EQ(0, Limiter_Process(l, planes, LimiterFrame{1, block}, rate));
    }
}

// The end is clamped to the vector, and an empty range gives 0.
float PeakOf(const std::vector<float>& x, size_t begin, size_t end)
{
    float peak = 0;
    for (size_t i = begin; i < end && i < x.size(); ++i) {
        peak = std::max(peak, std::fabs(x[i]));
    }
    return peak;
}

struct LimiterFixture : ::testing::Test {
    VAV::HandleOwner<Limiter, Limiter_Free> owner = VAV::MakeHandle<Limiter_Free>(Limiter_Create);
    // Must stay below owner, because members are initialised in declaration order and this one
    // reads the handle from it.
    Limiter* limiter = owner.get();
};

TEST_F(LimiterFixture, TransparentBelowTheKnee)
{
    std::mt19937 rng(1);
    // Noise within 21900 stays where the gain is exactly 1, so the comparison below needs no
    // tolerance.
    std::uniform_real_distribution<float> dist(-21900.0f, 21900.0f);
    for (int block = 0; block < 200; ++block) {
        std::vector<float> x(2 * 160);
        for (float& v : x) {
            v = dist(rng);
        }
        const std::vector<float> before = x;
        float* planes[2] = {x.data(), x.data() + 160};
        ASSERT_EQ(0, Limiter_Process(limiter, planes, LimiterFrame{2, 160}, 16000));
        ASSERT_EQ(before, x) << "block " << block;
    }
}

TEST_F(LimiterFixture, HoldsLoudSineBelowFullScaleWithLowDistortion)
{
    const int rate = 48000;
    std::vector<float> x = Sine(rate, rate, 1000, 65536);  // +6 dBFS
    LimitMono(limiter, x, rate);
    std::vector<int16_t> pcm(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_LE(std::fabs(x[i]), 32767.0f) << i;
        pcm[i] = static_cast<int16_t>(x[i]);
    }
    // Only the second half is measured, once the gain has settled. The expected 31878 is 65536
    // times the curve's gain of about 0.4864.
    const float steady = PeakOf(x, rate / 2, rate);
    EXPECT_NEAR(31878, steady, 300);
    const auto fit = qeptest::FitTone(x.data() + rate / 2, rate / 2, rate, 1000);
    EXPECT_GE(fit.snrDb, 40.0) << "THD+N too high";
}

TEST_F(LimiterFixture, ReleasesAtTheDecayRate)
{
    const int rate = 48000;
    std::vector<float> burst = Sine(rate, rate, 1000, 65536);
    LimitMono(limiter, burst, rate);
    std::vector<float> quiet = Sine(rate, 8 * rate, 1000, 10000);
    LimitMono(limiter, quiet, rate);
    // The gain starts near 0.4864, so the 10000 tone starts near 4864 and climbs. From 7 s on the
    // bounds meet at 10000, which demands a gain of exactly 1. A 10 ms window holds ten whole
    // periods of 48 samples, so it includes the crest wherever it starts.
    const struct {
        double seconds;
        float low, high;
    } checks[] = {{1.0, 5600, 6100}, {3.0, 7900, 8350}, {7.0, 10000, 10000}, {7.9, 10000, 10000}};
    for (const auto& c : checks) {
        const size_t at = static_cast<size_t>(c.seconds * rate);
        const float peak = PeakOf(quiet, at, at + rate / 100);
        EXPECT_GE(peak, c.low) << c.seconds << " s";
        EXPECT_LE(peak, c.high) << c.seconds << " s";
    }
    // Monotone recovery: the peak of each second never falls.
    float previous = 0;
    for (int s = 0; s < 8; ++s) {
        const float peak = PeakOf(quiet, s * rate + rate / 2, s * rate + rate / 2 + 480);
        EXPECT_GE(peak, previous - 1.0f) << s;
        previous = peak;
    }
}

TEST_F(LimiterFixture, AttackFollowsThePowerCurveInTheFirstSubFrame)
{
    std::vector<float> silence(160, 0.0f);
    float* planes[1] = {silence.data()};
    ASSERT_EQ(0, Limiter_Process(limiter, planes, LimiterFrame{1, 160}, 16000));
    std::vector<float> loud(160);
    for (int i = 0; i < 160; ++i) {
        // The magnitude is constant, so each sub-frame sees the same level and only the first one
        // has to ramp.
        loud[i] = (i % 2 ? 50000.0f : -50000.0f);
    }
    planes[0] = loud.data();
    ASSERT_EQ(0, Limiter_Process(limiter, planes, LimiterFrame{1, 160}, 16000));
    const float target = Limiter_GainForLevel(50000.0f);
    EXPECT_NEAR(0.6305, target, 0.001);
    EXPECT_FLOAT_EQ(1.0f, limiter->perSampleFactors[0]);
    // The gain falls from 1 to the target over the 8 samples of a 16 kHz sub-frame. At i = 1 it is
    // 0.3436 * 0.3695 + 0.6305 = 0.7575, and at i = 4 it is already 0.6319.
    for (int i = 0; i < 8; ++i) {
        const float expected = std::pow(1.0f - i / 8.0f, 8.0f) * (1.0f - target) + target;
        EXPECT_NEAR(expected, limiter->perSampleFactors[i], 1e-6) << i;
    }
    for (int i = 8; i < 160; ++i) {
        EXPECT_NEAR(target, limiter->perSampleFactors[i], 1e-6) << i;
    }
    // The ramp alone cannot keep these bounds: sample 1 would be 50000 * 0.7575, about 37900. The
    // output has to be clamped as well.
    for (float v : loud) {
        EXPECT_LE(v, 32767.0f);
        EXPECT_GE(v, -32768.0f);
    }
}

TEST(Limiter, GainCurve)
{
    EXPECT_EQ(1.0f, Limiter_GainForLevel(0.0f));
    EXPECT_EQ(1.0f, Limiter_GainForLevel(21900.0f));
    // From this level up the gain is 32768 / level, which pins the product at full scale.
    EXPECT_FLOAT_EQ(32768.0f / 130451.766f, Limiter_GainForLevel(130451.766f));
    EXPECT_FLOAT_EQ(32768.0f / 200000.0f, Limiter_GainForLevel(200000.0f));
    EXPECT_NEAR(0.4864, Limiter_GainForLevel(65536.0f), 0.0005);
    // Continuous (no step anywhere, knots included) and never above full scale.
    float previous = Limiter_GainForLevel(21000.0f);
    // The input grows by 1 per step, so a jump larger than 2e-5 at a knot fails. The first pass
    // compares a gain with itself.
    for (float x = 21000; x < 140000; x += 1.0f) {
        const float gain = Limiter_GainForLevel(x);
        EXPECT_LE(x * gain, 32768.5f) << x;
        EXPECT_NEAR(previous, gain, 2e-5f) << x;
        previous = gain;
    }
}

TEST_F(LimiterFixture, SubFramesAtOddRatesAndRefusedRates)
{
    // A 10 ms block splits into 20 sub-frames and the last takes the remainder. At 44100 Hz, 441 /
    // 20 = 22 and the last is 441 - 19 * 22 = 23; at 11025 Hz, 110 samples give 5 and 15.
    const struct {
        int rate, sub, last;
    } rates[] = {{8000, 4, 4},    {16000, 8, 8},   {32000, 16, 16},
                 {44100, 22, 23}, {48000, 24, 24}, {11025, 5, 15}};
    for (const auto& r : rates) {
        auto owner = VAV::MakeHandle<Limiter_Free>(Limiter_Create);
        Limiter* l = owner.get();
        std::vector<float> x = Sine(r.rate, r.rate, 997, 90000);
        LimitMono(l, x, r.rate);
        EXPECT_EQ(r.sub, l->blockSubFrameLength) << r.rate;
        EXPECT_EQ(r.last, l->blockLastSubFrameLength) << r.rate;
        EXPECT_LE(PeakOf(x, 0, r.rate / 100 * 100), 32767.0f) << r.rate;
    }
    std::vector<float> x(960, 50000.0f);
    const std::vector<float> before = x;
    float* planes[1] = {x.data()};
    EXPECT_EQ(-1, Limiter_Process(limiter, planes, LimiterFrame{1, 960}, 96000));
    EXPECT_EQ(before, x);
    // Nine channels must be refused before the plane pointers are read, because planes holds only
    // one.
    EXPECT_EQ(-1, Limiter_Process(limiter, planes, LimiterFrame{9, 960}, 48000));
    EXPECT_EQ(before, x);
}

TEST_F(LimiterFixture, LongBlocksAreTakenInTenMillisecondPieces)
{
    auto other = VAV::MakeHandle<Limiter_Free>(Limiter_Create);
    std::vector<float> a = Sine(16000, 1600, 440, 80000);
    std::vector<float> b = a;
    float* planes[1] = {a.data()};
    // 1600 samples are ten blocks of 160. Exact equality with the block-by-block run means the
    // gain state must carry over between the pieces just as it does between calls.
    ASSERT_EQ(0, Limiter_Process(limiter, planes, LimiterFrame{1, 1600}, 16000));
    LimitMono(other.get(), b, 16000);
    EXPECT_EQ(b, a);
}

TEST(Limiter, FloatToS16ConversionAndReset)
{
    // The conversion truncates towards zero and saturates, so 1.9 gives 1 and -32768.9 gives
    // -32768. A null limiter means conversion only.
    std::vector<float> in = {1.9f, -1.9f, 40000.0f, -40000.0f, 0.99f, -32768.9f};
    std::vector<int16_t> out(in.size());
    EXPECT_EQ(0, Limiter_ProcessFloatToS16(nullptr, in.data(), 6, 16000, 1, out.data()));
    EXPECT_EQ((std::vector<int16_t>{1, -1, 32767, -32768, 0, -32768}), out);
    // Above 48 kHz it converts without limiting.
    auto owner = VAV::MakeHandle<Limiter_Free>(Limiter_Create);
    Limiter* l = owner.get();
    std::vector<float> loud(960, 30000.5f);
    std::vector<int16_t> pcm(960);
    EXPECT_EQ(0, Limiter_ProcessFloatToS16(l, loud.data(), 960, 96000, 1, pcm.data()));
    EXPECT_EQ(std::vector<int16_t>(960, 30000), pcm);
    // At 16 kHz stereo it limits both planes.
    std::vector<float> stereo(320, 60000.0f);
    std::vector<int16_t> s(320);
    EXPECT_EQ(0, Limiter_ProcessFloatToS16(l, stereo.data(), 160, 16000, 2, s.data()));
    // Saturation alone would give 32767, so a value under 32000 proves that the gain was applied.
    EXPECT_LT(s[100], 32000);
    EXPECT_EQ(s[100], s[260]);

    EXPECT_EQ(-1, Limiter_Reset(nullptr));
    const float lastGain = l->lastScalingFactor;
    // The gain has to be below 1 here, or the check that Reset keeps it would prove nothing. Reset
    // clears the level envelope only.
    EXPECT_LT(lastGain, 1.0f);
    EXPECT_EQ(0, Limiter_Reset(l));
    EXPECT_EQ(0.0f, l->estimator.envelopeState);
    EXPECT_EQ(lastGain, l->lastScalingFactor);
    Limiter_Free(nullptr);
}

}  // namespace
