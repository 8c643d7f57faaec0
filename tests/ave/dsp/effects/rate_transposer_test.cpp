/*
 * Checks sample-rate conversion by interpolation at two levels. The lower tests call the
 * interpolators directly, handing in a frame count that comes back as the frames used, and compare
 * samples and the carried fractional position with worked results. The upper tests drive the whole
 * RateTransposer in a fixed order: sample rate and channels, SetInit, rate or dynamic shift, then
 * putSamples and receiveSamples. A new rate waits inside the transposer until the next putSamples,
 * so transposer() shows it only after that call. Pitch is measured from zero crossings, and
 * refusals and changes are read from the captured log.
 */
#include "ave/dsp/effects/rate_transposer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/float_pcm.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace {

// Gives 0, 10, 20 and so on: whole numbers that a float holds exactly at the lengths used here, so
// tests can compare with EXPECT_EQ.
std::vector<float> TransposerRamp(size_t n)
{
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<float>(i) * 10.0f;
    }
    return v;
}

TEST(Interpolators, CubicAtUnitRateShiftsByOneAndKeepsFour)
{
    VAV::InterpolateCubic cubic;
    cubic.setChannels(1);
    const auto in = TransposerRamp(100);
    std::vector<float> out(200);
    int n = 100;
    // Four source frames go into one output and the run stops at n - 4, so 100 frames give 96
    // outputs. With the fraction at 0 the whole weight falls on the second frame of the window,
    // which is why out[0] is in[1].
    EXPECT_EQ(96, cubic.transposeMono(out.data(), in.data(), n));
    // The count is passed by reference and comes back as the frames used; the 4 left over have to
    // be offered again in the next call.
    EXPECT_EQ(96, n);
    for (int i = 0; i < 96; ++i) {
        EXPECT_EQ(in[i + 1], out[i]);
    }
}

// The mono cubic transposer against its formula, the position carried across calls of any size, at
// rates that step by one, two or three source frames (and just below two). Exact on x86, where nothing
// fuses a multiply into an add.
TEST(Interpolators, CubicMonoFollowsItsFormulaAcrossCalls)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-30000.0f, 30000.0f);
    std::vector<float> in(40000);
    for (auto& v : in) {
        v = d(rng);
    }
    for (double rate : {1.3348398541700344, 1.0594630943592953, 1.7817974362806785, 1.5, 1.0,
                        1.9999999999999998, 0.7491535384383409, 0.5, 2.0, 2.9}) {
        VAV::InterpolateCubic cubic;
        cubic.setChannels(1);
        cubic.setRate(rate);
        double fract = 0;
        size_t at = 0;
        std::vector<float> out(9000);
        // A call uses at most 92 frames, so 400 calls need at most 36 800 of the 40 000 and the
        // call limit ends the loop first.
        for (int call = 0; call < 400 && at + 64 < in.size(); ++call) {
            // 37 and 90 share no factor, so the sizes pass through each value from 5 to 94 before
            // repeating. Even the smallest leaves one frame to step over, so a call yields at
            // least one output.
            int n = 5 + (call * 37) % 90;
            const int produced = cubic.transposeMono(out.data(), in.data() + at, n);
            // n now holds the frames used, so the size handed in is worked out again from the call
            // number.
            const int end = 5 + (call * 37) % 90 - 4;
            int used = 0;
            int i = 0;
            while (used < end) {
                const float x = static_cast<float>(fract);
                const float x2 = x * x;
                const float x3 = x2 * x;
                // At x = 0 the four weights are 0, 1, 0, 0; at x = 0.5 they are -0.0625, 0.5625,
                // 0.5625, -0.0625. They add up to 1, so a constant input stays constant.
                // Regrouping the terms could round differently and break the exact comparison.
                const float y0 = -0.5f * x3 + 1.0f * x2 - 0.5f * x;
                const float y1 = 1.5f * x3 - 2.5f * x2 + 1.0f;
                const float y2 = -1.5f * x3 + 2.0f * x2 + 0.5f * x;
                const float y3 = 0.5f * x3 - 0.5f * x2;
                const float* s = in.data() + at + used;
                const float want = y0 * s[0] + y1 * s[1] + y2 * s[2] + y3 * s[3];
#if defined(__x86_64__)
                ASSERT_EQ(want, out[static_cast<size_t>(i)]) << rate << " call " << call << " out " << i;
#else
                ASSERT_NEAR(want, out[static_cast<size_t>(i)], 0.05f)
                    << rate << " call " << call << " out " << i;
#endif
                ++i;
                // At rate 1.5 the position goes from 0 to 1.5 (step one frame, keep 0.5), then to
                // 2.0 (step two, keep 0). Below rate 1 the step can be 0 and the same four frames
                // serve again. The whole part comes off after each output, in double, because
                // another order could round differently and fail the exact position check.
                fract += rate;
                const int w = static_cast<int>(fract);
                fract -= w;
                used += w;
            }
            ASSERT_EQ(i, produced) << rate << " call " << call;
            ASSERT_EQ(fract, cubic.fract) << rate << " call " << call;  // the position to the last bit
            // The last step may pass the end: at rate 2.0 with one frame to step over, 2 are used.
            // The overshoot counts as used, and the next call must start after it.
            ASSERT_EQ(used, n) << rate << " call " << call;
            at += static_cast<size_t>(used);
        }
    }
}

// The mono cubic transposer's lane path gives the one-at-a-time path's samples and position to the
// bit: on its own at rates that step by one, two or three source frames, in calls of any size, and
// in the rate transposer at a fixed rate and with the dynamic shift moving the rate every block.
TEST(Interpolators, CubicLanePathGivesTheOneAtATimeSamples)
{
    if (!VAV::InterpolateCubic::LanePathBuilt()) {
        GTEST_SKIP() << "no lane path in this build";
    }
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-30000.0f, 30000.0f);
    std::vector<float> in(12000);
    for (auto& v : in) {
        v = d(rng);
    }
    // The result of one pass. The position after each call is kept beside the samples, so a drift
    // too small to change a sample still shows.
    struct Run {
        std::vector<float> out;
        std::vector<double> fracts;
    };
    struct Case {
        double rate;
        bool dynShift;   // the rate transposer moves the rate every block
        int sampleRate;  // 0: the transposer on its own; else in the rate transposer at this rate
    };
    const Case cases[] = {{1.3348398541700344, false, 0},
                          {1.0594630943592953, false, 0},
                          {1.0, false, 0},
                          {1.9999999999999998, false, 0},
                          {2.0, false, 0},
                          {2.9, false, 0},
                          {0.5, false, 0},
                          {0.7491535384383409, false, 0},
                          {1.3348398541700344, false, 16000},
                          {0.8, false, 48000},
                          {1.0, true, 32000},
                          {1.2, true, 16000}};
    for (const Case& c : cases) {
        Run runs[2];
        for (int lanes = 0; lanes < 2; ++lanes) {
            // Pass 0 forces the one-at-a-time path and pass 1 permits the lanes. The switch
            // belongs to the class, so it also reaches the interpolator that RateTransposer
            // creates for itself.
            VAV::InterpolateCubic::SetLanesAllowed(lanes == 1);
            Run& r = runs[lanes];
            if (c.sampleRate == 0) {
                VAV::InterpolateCubic cubic;
                cubic.setChannels(1);
                cubic.setRate(c.rate);
                std::vector<float> out(1000);
                size_t at = 0;
                // The margin of 100 is larger than the longest call, 94 frames, so no call is
                // given frames beyond the input.
                for (int call = 0; at + 100 < in.size(); ++call) {
                    int n = 5 + (call * 37) % 90;
                    const int produced = cubic.transposeMono(out.data(), in.data() + at, n);
                    r.out.insert(r.out.end(), out.begin(), out.begin() + produced);
                    r.fracts.push_back(cubic.fract);
                    at += static_cast<size_t>(n);
                }
            } else {
                VAV::RateTransposer rt;
                rt.SetSampleRateAndChannels(c.sampleRate, 1);
                rt.SetInit(1);
                rt.setRate(c.rate);
                rt.SetDynShift(c.dynShift);
                std::vector<float> out(4096);
                // 331 is not a multiple of the dynamic shift's block (176 frames at 32 kHz), so
                // leftovers carry from call to call and block ends fall at changing places.
                for (size_t at = 0; at + 331 <= in.size(); at += 331) {
                    rt.putSamples(in.data() + at, 331);
                    const uint32_t got = rt.receiveSamples(out.data(), 4096);
                    r.out.insert(r.out.end(), out.begin(), out.begin() + got);
                    // Built without a kind, the transposer is expected to hold the cubic
                    // interpolator; with another type this reference cast would throw
                    // std::bad_cast.
                    r.fracts.push_back(dynamic_cast<const VAV::InterpolateCubic&>(rt.transposer()).fract);
                }
            }
        }
        // Two empty runs would compare equal, so real output is demanded first.
        ASSERT_GT(runs[0].out.size(), 1000u);
        EXPECT_TRUE(runs[0].out == runs[1].out) << c.rate << " " << c.dynShift << " " << c.sampleRate;
        EXPECT_TRUE(runs[0].fracts == runs[1].fracts) << c.rate << " " << c.dynShift << " " << c.sampleRate;
    }
    // The switch outlives this test, so the lanes are left permitted for tests that run later in
    // the same process.
    VAV::InterpolateCubic::SetLanesAllowed(true);
}

TEST(Interpolators, LinearAtUnitRateIsIdentity)
{
    VAV::InterpolateLinearFloat linear;
    linear.setChannels(1);
    const auto in = TransposerRamp(100);
    std::vector<float> out(200);
    int n = 100;
    // A linear output needs a frame and its right-hand neighbour, so the last of the 100 frames
    // yields none. At fraction 0 the left frame is taken as it is, without the cubic's shift by
    // one.
    EXPECT_EQ(99, linear.transposeMono(out.data(), in.data(), n));
    for (int i = 0; i < 99; ++i) {
        EXPECT_EQ(in[i], out[i]);
    }
}

TEST(Interpolators, ShannonAtZeroFractionWeightsTheCentreTap)
{
    VAV::InterpolateShannon shannon;
    shannon.setChannels(1);
    std::vector<float> in(20, 0.0f);
    in[3] = 1000.0f;
    std::vector<float> out(40);
    int n = 20;
    shannon.transposeMono(out.data(), in.data(), n);
    // With a single non-zero frame, out[0] is that frame's weight times 1000. Had the centre been
    // another frame than in[3], the result would not match.
    EXPECT_NEAR(0.93887857733412 * 1000.0, out[0], 1e-3);
}

TEST(Interpolators, HalfRateDoublesARampAndStaysOnIt)
{
    for (int kind : {0, 1}) {
        const auto t = VAV::TransposerBase::newInstance(kind);
        t->setChannels(1);
        t->setRate(0.5);
        const auto in = TransposerRamp(100);
        std::vector<float> out(300);
        int n = 100;
        const int produced = t->transposeMono(out.data(), in.data(), n);
        // n has become the frames used, and half a frame per output means two outputs for each of
        // them.
        EXPECT_NEAR(2 * n, produced, 1) << kind;
        const float base = kind == 1 ? 10.0f : 0.0f;  // cubic starts one frame in
        for (int i = 0; i < produced; ++i) {
            // For the cubic, output 3 should be 10 + 15 = 25, halfway between in[2] = 20 and in[3]
            // = 30.
            ASSERT_NEAR(base + 5.0f * i, out[i], 1e-3) << kind << " " << i;
        }
    }
}

TEST(Interpolators, NoOutputFromTooFewFrames)
{
    VAV::InterpolateShannon shannon;
    shannon.setChannels(2);
    std::vector<float> in(16, 1.0f);
    std::vector<float> out(64);
    int n = 8;
    EXPECT_EQ(0, shannon.transposeStereo(out.data(), in.data(), n));
    // Counts are in frames: the 16 floats are 8 stereo frames. Zero used tells the caller to offer
    // the same frames again with more behind them.
    EXPECT_EQ(0, n);
    int m = 8;
    EXPECT_EQ(0, shannon.transposeMulti(out.data(), in.data(), m));
}

// Runs `tone` (mono) through a configured transposer in 10 ms calls; returns the left channel.
std::vector<float> RunBlocks(VAV::RateTransposer& rt, const std::vector<float>& mono, int rate, int channels)
{
    std::vector<float> left;
    const size_t block = static_cast<size_t>(rate / 100);
    std::vector<float> frame(block * channels);
    // One read holds four blocks, but low rates make more: at 1/16 a block of 160 frames becomes
    // about 2560. The loop below therefore reads until nothing is left. Input after the last whole
    // block is not run.
    std::vector<float> out(4 * block * channels);
    for (size_t at = 0; at + block <= mono.size(); at += block) {
        for (size_t i = 0; i < block; ++i) {
            for (int c = 0; c < channels; ++c) {
                frame[i * channels + c] = mono[at + i] * (c == 0 ? 1.0f : 0.5f);
            }
        }
        rt.putSamples(frame.data(), static_cast<uint32_t>(block));
        uint32_t got;
        while ((got = rt.receiveSamples(out.data(), static_cast<uint32_t>(4 * block))) > 0) {
            for (uint32_t i = 0; i < got; ++i) {
                left.push_back(out[i * channels]);
            }
        }
    }
    return left;
}

// Any interpolator changes a 440 Hz tone to 440 x rate (within 0.5 %), mono and stereo.
TEST(RateTransposer, ToneFollowsTheRateForEveryInterpolator)
{
    const int rate = 16000;
    const auto tone = qeptest::ToFloat(qeptest::Sine(rate, 1.0, 440.0, -10.0));
    // 2^(7/12) is about 1.4983, an equal-tempered fifth, which takes 440 Hz to about 659.3 Hz.
    const double rates[] = {0.5, 0.75, std::pow(2.0, 7.0 / 12.0), 1.25, 2.0};
    for (int kind : {0, 1, 2}) {
        for (int ch : {1, 2}) {
            for (double r : rates) {
                VAV::RateTransposer rt(kind);
                rt.SetSampleRateAndChannels(rate, ch);
                rt.SetInit(1);
                rt.setRate(r);
                const auto out = RunBlocks(rt, tone, rate, ch);
                const auto pcm = qeptest::ToPcm(out);
                const double hz = qeptest::ZeroCrossingHz(pcm, rate, 100, pcm.size() - 100);
                EXPECT_NEAR(440.0 * r, hz, 0.005 * 440.0 * r)
                    << "kind " << kind << " ch " << ch << " rate " << r;
                // The allowance is 20 input frames, scaled to output frames: at rate 0.5 it is 32
                // 000 plus or minus 40.
                EXPECT_NEAR(tone.size() / r, out.size(), 20.0 / r) << "kind " << kind << " rate " << r;
            }
        }
    }
}

// Rates the interpolators cannot run at (0 never advances, tiny rates ask for unbounded output,
// huge ones overrun the step count) and channel counts the buffers cannot hold are refused; the
// transposer keeps its settings and goes on working. The ends of the range are taken.
TEST(RateTransposer, UnprocessableSettingsAreRefused)
{
    const int rate = 16000;
    const auto tone = qeptest::ToFloat(qeptest::Sine(rate, 0.5, 440.0, -10.0));
    const double nan = std::nan("");
    // 1/32 and 32 lie a factor of two outside the accepted ends, 1/16 and 16. NaN needs its own
    // case because it compares false with both limits, so a check for "too small or too large"
    // would let it through.
    for (double bad : {0.0, -1.0, nan, HUGE_VAL, -HUGE_VAL, 1e-9, 1.0 / 32.0, 32.0, 1e12}) {
        qeptest::LogCapture log;
        VAV::RateTransposer rt;
        rt.SetSampleRateAndChannels(rate, 1);
        rt.SetInit(1);
        rt.setRate(bad);
        EXPECT_EQ(1u, log.Count("[ERROR] VoiceChanger -- RateTransposer rate refused:")) << bad;
        const auto out = RunBlocks(rt, tone, rate, 1);
        EXPECT_DOUBLE_EQ(1.0, rt.transposer().rate) << bad;
        EXPECT_NEAR(static_cast<double>(tone.size()), out.size(), 8.0) << bad;
    }
    for (double good : {1.0 / 16.0, 16.0}) {
        VAV::RateTransposer rt;
        rt.SetSampleRateAndChannels(rate, 1);
        rt.SetInit(1);
        rt.setRate(good);
        const auto out = RunBlocks(rt, tone, rate, 1);
        EXPECT_DOUBLE_EQ(good, rt.transposer().rate);
        // The tone has 8000 frames, so 1/16 should give 128 000 within 128, and 16 should give 500
        // within half a frame.
        EXPECT_NEAR(tone.size() / good, out.size(), 8.0 / good) << good;
    }
    qeptest::LogCapture log;
    VAV::RateTransposer rt;
    rt.SetSampleRateAndChannels(rate, 1);
    rt.SetInit(1);
    rt.SetSampleRateAndChannels(rate, 3);
    EXPECT_EQ(1u, log.Count("[ERROR] VoiceChanger: Error: Illegal number of channels\n"));
    // The refused three-channel call must leave the mono set-up in force, so this rate still
    // applies and the tone doubles to 880 Hz.
    rt.setRate(2.0);
    const auto out = RunBlocks(rt, tone, rate, 1);
    EXPECT_EQ(1, rt.transposer().numChannels);
    const auto pcm = qeptest::ToPcm(out);
    EXPECT_NEAR(880.0, qeptest::ZeroCrossingHz(pcm, rate, 100, pcm.size() - 100), 0.005 * 880.0);
}

TEST(RateTransposer, FifthUpOnAKilohertzToneAt32k)
{
    const int rate = 32000;
    const double r = std::pow(2.0, 7.0 / 12.0);
    const auto tone = qeptest::ToFloat(qeptest::Sine(rate, 1.0, 1000.0, -10.0));
    VAV::RateTransposer rt;
    rt.SetSampleRateAndChannels(rate, 1);
    rt.SetInit(1);
    rt.setRate(r);
    rt.putSamples(tone.data(), static_cast<uint32_t>(tone.size()));
    // The whole second went in with one call, so the buffer is sized from what is ready to be
    // read.
    std::vector<float> out(rt.numSamples());
    rt.receiveSamples(out.data(), static_cast<uint32_t>(out.size()));
    // The last 4 frames stay behind as the cubic's tail: 31 996 / 1.4983 is about 21 355 frames.
    EXPECT_NEAR((tone.size() - 4) / r, out.size(), 2.0);
    const auto pcm = qeptest::ToPcm(out);
    EXPECT_NEAR(1498.3, qeptest::ZeroCrossingHz(pcm, rate), 0.003 * 1498.3);
}

TEST(RateTransposer, DynamicShiftWorksInWholeBlocks)
{
    const int rate = 32000;
    VAV::RateTransposer rt;
    rt.SetSampleRateAndChannels(rate, 1);
    rt.SetInit(1);
    rt.SetDynShift(true);
    std::vector<float> in(400, 100.0f);
    // One frame short of a block, so nothing runs and the whole input stays queued.
    rt.putSamples(in.data(), 175);
    EXPECT_EQ(0u, rt.numSamples());
    EXPECT_EQ(175u, rt.inputFrames());
    rt.putSamples(in.data(), 177);  // 352 = two blocks of 176; the interpolator keeps its 4-frame tail
    EXPECT_LT(rt.inputFrames(), 176u);
    // The first block runs at rate 1 and uses 172 frames, leaving 180, which is enough for the
    // second.
    EXPECT_EQ(2, rt.transposer().cycleCount);
}

TEST(RateTransposer, DynamicShiftCurveCorrectionAndRestart)
{
    const int rate = 32000;
    VAV::RateTransposer rt;
    rt.SetSampleRateAndChannels(rate, 1);
    rt.SetInit(1);
    rt.SetDynShift(true);
    const auto tone = qeptest::ToFloat(qeptest::Sine(rate, 1.0, 400.0, -10.0));
    // Rate of the last block run, by block index (a call may run two blocks as tails add up).
    std::map<int, double> blockRate;
    std::vector<float> sink(4096);
    for (int b = 0; b < 150; ++b) {
        // The input wraps after 50 blocks, or 8800 frames. That is 110 whole periods of 400 Hz at
        // 32 kHz, so the tone goes on without a jump.
        rt.putSamples(tone.data() + (b % 50) * 176, 176);
        // cycleCount counts blocks already run, hence the minus one. When a call runs two blocks
        // only the second is recorded, so an index can be absent and is looked up with count()
        // before use.
        blockRate[rt.transposer().cycleCount - 1] = rt.transposer().rate;
        rt.receiveSamples(sink.data(), 4096);
    }
    ASSERT_TRUE(blockRate.count(0) && blockRate.count(71) && blockRate.count(72));
    EXPECT_NEAR(1.0, blockRate[0], 1e-12);
    // Block 71 ends the curve at about 1.01123, and block 72 starts again at exactly 1. A period
    // is 72 blocks of 176 frames, 12 672 frames or 396 ms at 32 kHz.
    EXPECT_NEAR(std::pow(2.0, 0.2787 / 12.0) - 0.005, blockRate[71], 1e-4);
    EXPECT_DOUBLE_EQ(1.0, blockRate[72]);
    for (const auto& [k, r] : blockRate) {
        if (k < 72 && blockRate.count(k + 72)) {
            EXPECT_DOUBLE_EQ(r, blockRate[k + 72]) << k;  // 396 ms period
        }
    }
    const auto* cubic = dynamic_cast<const VAV::InterpolateCubic*>(&rt.transposer());
    ASSERT_NE(nullptr, cubic);
}

// The pitch of a 400 Hz tone sweeps down to 400 * 2^(-2.79/12) and up to 400 * 2^(3.198/12).
TEST(RateTransposer, DynamicShiftSweepsTheToneBetweenItsExtremes)
{
    const int rate = 32000;
    VAV::RateTransposer rt;
    rt.SetSampleRateAndChannels(rate, 1);
    rt.SetInit(1);
    rt.SetDynShift(true);
    const auto tone = qeptest::ToFloat(qeptest::Sine(rate, 1.0, 400.0, -10.0));
    std::vector<std::vector<int16_t>> perBlock;
    std::vector<float> out(4096);
    for (int b = 0; b < 72; ++b) {
        rt.putSamples(tone.data() + b * 176, 176);
        const uint32_t got = rt.receiveSamples(out.data(), 4096);
        // Output is kept per call, so that a stretch of the sweep can be picked out by index
        // afterwards.
        perBlock.push_back(qeptest::ToPcm(out.data(), got));
    }
    // Joins the output of calls from..to, both included. Five calls take in 880 frames, 11 periods
    // of the tone, enough crossings for a measurement while the rate is near its extreme.
    auto span = [&](int from, int to) {
        std::vector<int16_t> joined;
        for (int b = from; b <= to; ++b) {
            joined.insert(joined.end(), perBlock[b].begin(), perBlock[b].end());
        }
        return qeptest::ZeroCrossingHz(joined, rate);
    };
    EXPECT_NEAR(400.0 * std::pow(2.0, -2.79 / 12.0), span(16, 20), 0.01 * 341.0);
    EXPECT_NEAR(400.0 * std::pow(2.0, 3.198 / 12.0), span(52, 56), 0.01 * 481.0);
}

TEST(RateTransposer, SetterMarksAndLogs)
{
    qeptest::LogCapture log;
    VAV::RateTransposer rt;
    rt.SetSampleRateAndChannels(16000, 1);
    rt.SetInit(1);
    std::vector<float> in(160, 0.0f);
    rt.putSamples(in.data(), 160);
    // Messages from the set-up and the first call are dropped, so the counts below concern only
    // the setters that follow.
    log.Clear();
    // A change of 5e-7 counts as no change: it is neither logged nor applied at the next call.
    rt.setRate(1.0 + 5e-7);
    EXPECT_EQ(0u, log.Count("setRate"));
    // A call with zero frames still takes up waiting settings, which lets the test trigger them
    // without adding audio.
    rt.putSamples(in.data(), 0);
    EXPECT_EQ(0u, log.Count("RateTransposer set rate"));
    // The setter logs even when the value is already in force, but the next call then reports no
    // change.
    rt.SetDynShift(false);
    EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger -- Transposer set dyn Pitch Shift:0!\n"));
    rt.putSamples(in.data(), 0);
    EXPECT_EQ(0u, log.Count("set dynShift_"));
    rt.setRate(1.5);
    EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger -- RateTransposer setRate:1.500000!\n"));
    EXPECT_DOUBLE_EQ(1.0, rt.transposer().rate);  // deferred
    rt.putSamples(in.data(), 0);
    EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger: RateTransposer set rate:1.500000\n"));
    EXPECT_DOUBLE_EQ(1.5, rt.transposer().rate);
}

// Settings given from another thread between two calls take effect at the next call.
TEST(RateTransposer, SettingsFromAnotherThreadApplyAtTheNextCall)
{
    VAV::RateTransposer rt;
    rt.SetSampleRateAndChannels(16000, 1);
    rt.SetInit(1);
    std::vector<float> in(160, 1000.0f);
    std::vector<float> out(1024);
    const double rates[] = {1.5, 0.75, 1.25, 2.0};
    for (double r : rates) {
        rt.putSamples(in.data(), 160);
        rt.receiveSamples(out.data(), 1024);
        std::thread setter([&] { rt.setRate(r); });
        // Joining before putSamples makes the setter's write happen first, so the expected rate
        // does not depend on thread timing.
        setter.join();
        rt.putSamples(in.data(), 160);
        EXPECT_DOUBLE_EQ(r, rt.transposer().rate);
    }
    // A setter running while the processing thread calls putSamples never tears the state.
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        int i = 0;
        while (!stop) {
            rt.setRate(i++ % 2 ? 1.1 : 0.9);
            rt.SetDynShift(i % 3 == 0);
        }
    });
    for (int k = 0; k < 2000; ++k) {
        rt.putSamples(in.data(), 160);
        // Output is drained in each round so that it does not pile up over the 2000 calls.
        rt.receiveSamples(out.data(), 1024);
    }
    stop = true;
    // The setter thread must have ended before the last settings are given, or it could overwrite
    // them and make the final checks depend on timing.
    setter.join();
    rt.SetDynShift(false);
    rt.setRate(1.3);
    rt.putSamples(in.data(), 160);
    EXPECT_DOUBLE_EQ(1.3, rt.transposer().rate);
    EXPECT_FALSE(rt.transposer().dynShift);
}

}  // namespace
