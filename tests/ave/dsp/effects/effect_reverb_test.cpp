/*
 * Drives EffectReverb with synthetic signals and judges it by the samples it returns and the log
 * lines it writes. Many of the tests feed a burst or an impulse followed by silence through
 * RunMono, and Wet then subtracts the input so that only the reverberation is left to measure.
 * DecayTime builds on RunMono to turn a parameter set into an RT60. Parameters are set before Init
 * in some tests and after it in others, and both orders are expected to take effect by the time
 * Process has run.
 */
#include "ave/dsp/effects/effect_reverb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/support/decay.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace {

using qeptest::Pcm;
using VAV::EffectReverb;
using VAV::EffectReverbParams;

// Mono signal through in 10 ms frames (one frame of process first to apply parameters).
Pcm RunMono(EffectReverb& rv, const Pcm& in, int rate)
{
    Pcm out(in.size());
    const size_t frame = rate / 100;
    // A trailing part frame is not processed and stays zero in the result, so inputs should be a
    // whole number of 10 ms frames. At 44100 Hz, for example, a 0.05 s burst is 2205 samples, or
    // five frames of 441.
    for (size_t i = 0; i + frame <= in.size(); i += frame) {
        rv.Process(in.data() + i, static_cast<int>(frame), 1, out.data() + i);
    }
    return out;
}

Pcm Wet(const Pcm& in, const Pcm& out)
{
    Pcm wet(in.size());
    // The difference is formed in int and then narrowed, so it is exact only while it fits 16
    // bits. The two signals must also have equal length, since the index runs over the input
    // alone.
    for (size_t i = 0; i < in.size(); ++i) wet[i] = static_cast<int16_t>(out[i] - in[i]);
    return wet;
}

double DecayTime(const EffectReverbParams& params, int rate)
{
    EffectReverb rv;
    EXPECT_EQ(rv.Init(rate), 0);
    rv.SetParameters(params);
    const Pcm burst = qeptest::WhiteNoise(rate, 0.05, -6);
    // The silence has to outlast the decay down to digital zero. With an RT60 of 2.0 s, the
    // roughly 96 dB span of 16 bits is crossed in about 3.2 s, which leaves the last half second
    // empty.
    const Pcm in = qeptest::Concat(burst, qeptest::Silence(rate, 6.0));
    const Pcm out = RunMono(rv, in, rate);
    // Silence in, silence out once the tail has died away.
    EXPECT_EQ(qeptest::PeakAbs(Pcm(out.end() - rate / 2, out.end())), 0) << rate;
    // The measurement starts where the burst ends, so the dry signal does not count as part of the
    // decay.
    return qeptest::SchroederRt60(Pcm(out.begin() + burst.size(), out.end()), rate);
}

TEST(EffectReverbTest, RateLimitAndInitLog)
{
    // The capture has to exist before the reverb, because the constructor already logs.
    qeptest::LogCapture log;
    EffectReverb rv;
    EXPECT_TRUE(log.Contains("[INFO] EffectReverb -- Create. mp:"));
    EXPECT_EQ(rv.Init(96000), -1);
    const Pcm x = qeptest::WhiteNoise(48000, 0.02, -10);
    Pcm y(960);
    // With no successful Init yet, Process still returns 0 and hands the input through unchanged.
    EXPECT_EQ(rv.Process(x.data(), 960, 1, y.data()), 0);
    EXPECT_EQ(y, Pcm(x.begin(), x.begin() + 960));
    EXPECT_EQ(rv.Init(48000), 0);
    EXPECT_EQ(rv.Init(44100), 0);
    // The count covers everything since the capture began: construction, the refused rate and both
    // accepted ones.
    EXPECT_EQ(log.Count("[INFO] reverb -- init feedback: 0.881678, gain: 0.015000"), 4);
}

TEST(EffectReverbTest, OutOfRangeFramesAreCopied)
{
    EffectReverb rv;
    ASSERT_EQ(rv.Init(48000), 0);
    const Pcm x = qeptest::WhiteNoise(48000, 0.05, -10);
    // The totals include all channels, so 1922 over 2 and 961 over 1 both mean 961 samples per
    // channel. The last two pairs keep the total at 960 and vary only the channel count. The 2400
    // samples in x cover the longest copy.
    for (auto [total, channels] :
         {std::pair{1922, 2}, std::pair{961, 1}, std::pair{960, 3}, std::pair{960, 0}}) {
        Pcm y(total);
        EXPECT_EQ(rv.Process(x.data(), total, channels, y.data()), 0);
        EXPECT_EQ(y, Pcm(x.begin(), x.begin() + total)) << total << "/" << channels;
    }
}

TEST(EffectReverbTest, DecayTimeFollowsReverberance)
{
    struct Case {
        int rate;
        float reverberance;
        double rt60;
        double tolerance;
    };
    // The same RT60 is expected at both rates, so reverberance has to set a time and not a number
    // of samples.
    for (const Case& c : {Case{16000, 50, 2.0, 0.4}, Case{44100, 50, 2.0, 0.4}, Case{16000, 20, 0.6, 0.2},
                          Case{44100, 20, 0.6, 0.2}}) {
        EffectReverbParams p;
        p.Reverberance = c.reverberance;
        const double rt60 = DecayTime(p, c.rate);
        EXPECT_NEAR(rt60, c.rt60, c.tolerance) << c.rate << " Hz, reverberance " << c.reverberance;
        std::printf("effect reverb RT60 at %d Hz, reverberance %.0f: %.3f s\n", c.rate, c.reverberance, rt60);
    }
}

TEST(EffectReverbTest, PreDelayShiftsTheWetOnset)
{
    auto onset = [](float preDelayMs) {
        EffectReverb rv;
        EffectReverbParams p;
        p.PreDelay = preDelayMs;
        rv.SetParameters(p);
        EXPECT_EQ(rv.Init(16000), 0);
        Pcm in(16000, 0);
        in[0] = 20000;
        const Pcm wet = Wet(in, RunMono(rv, in, 16000));
        for (size_t i = 0; i < wet.size(); ++i) {
            // The cast matches the -1L below: a lambda with a deduced return type needs the same
            // type in each return.
            if (wet[i] != 0) return static_cast<long>(i);
        }
        return -1L;
    };
    // Subtracting the onset at zero pre-delay removes the reverb's own first delay. What is left
    // is 20 ms at 16 kHz, which is 320 samples.
    const long base = onset(0);
    ASSERT_GE(base, 0);
    EXPECT_EQ(onset(20) - base, 320);
}

TEST(EffectReverbTest, DryGainAndWetOnlyScaleTheWetPart)
{
    const Pcm in = qeptest::Concat(qeptest::WhiteNoise(16000, 0.05, -6), qeptest::Silence(16000, 0.5));
    auto wetDb = [&](float dryGain, bool wetOnly) {
        EffectReverb rv;
        EffectReverbParams p;
        p.DryGain = dryGain;
        p.WetOnly = wetOnly;
        rv.SetParameters(p);
        EXPECT_EQ(rv.Init(16000), 0);
        return qeptest::RmsDbfs(Wet(in, RunMono(rv, in, 16000)));
    };
    const double unity = wetDb(0, false);
    EXPECT_GT(unity, -60.0);
    // Raising DryGain lowers the wet part by the same number of decibels while the dry signal
    // stays at unity. If the dry path itself were scaled, Wet would leave a copy of the input
    // behind and the level would not fall by 6 dB.
    EXPECT_NEAR(wetDb(6, false), unity - 6.0, 0.3);
    EXPECT_NEAR(wetDb(-6, false), unity + 6.0, 0.3);
    // Only an all-zero difference gets this low. A single sample of 1 among these 8800 would
    // already read around -130 dBFS.
    EXPECT_LT(wetDb(0, true), -190.0);  // WetOnly: out == in
}

TEST(EffectReverbTest, StereoSidesAndWidth)
{
    const int rate = 48000, n = 480;
    const Pcm left = qeptest::Concat(qeptest::WhiteNoise(rate, 0.05, -6), qeptest::Silence(rate, 0.45));
    for (float width : {100.0f, 50.0f, 0.0f}) {
        EffectReverb rv;
        EffectReverbParams p;
        p.StereoWidth = width;
        rv.SetParameters(p);
        ASSERT_EQ(rv.Init(rate), 0);
        Pcm outL, outR, outSame0, outSame1;
        for (size_t i = 0; i + n <= left.size(); i += n) {
            // Frames are planar: n left samples, then n right samples that stay zero. Process
            // takes the total of both channels, here 960.
            std::vector<int16_t> frame(2 * n, 0), out(2 * n);
            std::copy(left.begin() + i, left.begin() + i + n, frame.begin());
            ASSERT_EQ(rv.Process(frame.data(), 2 * n, 2, out.data()), 0);
            outL.insert(outL.end(), out.begin(), out.begin() + n);
            outR.insert(outR.end(), out.begin() + n, out.end());
        }
        // Left-only input: the right side carries only (non-zero) reverberation.
        EXPECT_GT(qeptest::RmsDbfs(outR), -60.0) << width;
        // Only the left output holds dry signal to subtract, as the right input was silent.
        const Pcm wetL = Wet(left, outL);
        // Each side gets half of the left channel's array for that side.
        EXPECT_NEAR(qeptest::RmsDbfs(outR), qeptest::RmsDbfs(wetL), 1.5) << width;
        if (width == 100.0f) {
            // Full width: the two arrays' delays differ, so the sides decorrelate.
            double lr = 0, ll = 0, rr = 0;
            for (size_t i = 0; i < outR.size(); ++i) {
                lr += double(wetL[i]) * outR[i];
                ll += double(wetL[i]) * wetL[i];
                rr += double(outR[i]) * outR[i];
            }
            // This is the normalised correlation at lag zero: 1 for identical sides, near 0 for
            // unrelated ones. The absolute value makes a mere polarity flip count as correlated
            // too.
            EXPECT_LT(std::fabs(lr) / std::sqrt(ll * rr), 0.5);
        }
    }
}

TEST(EffectReverbTest, MonoUsesTheFirstArrayAndLoudInputSaturates)
{
    EffectReverb rv;
    ASSERT_EQ(rv.Init(16000), 0);
    Pcm square(16000);
    // Each half period lasts 40 samples, giving a full-scale 200 Hz square wave at 16 kHz.
    for (size_t i = 0; i < square.size(); ++i) square[i] = ((i / 40) % 2) ? -32768 : 32767;
    const Pcm out = RunMono(rv, square, 16000);
    // Overflow that wrapped round would flip the sign of a sample, so the signs are compared one
    // by one.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i] > 0, square[i] > 0) << i;
    // A peak of 32768 can only come from -32768, so the negative side has to reach its full limit.
    EXPECT_EQ(qeptest::PeakAbs(out), 32768);
}

TEST(EffectReverbTest, ParameterChangeIsAppliedAndLogged)
{
    qeptest::LogCapture log;
    EffectReverb rv;
    ASSERT_EQ(rv.Init(32000), 0);
    EffectReverbParams p;
    // The defaults again: nothing to apply.
    ASSERT_EQ(rv.SetParameters(p), 0);
    Pcm x(320, 0), y(320);
    rv.Process(x.data(), 320, 1, y.data());
    EXPECT_EQ(log.Count("[INFO] Reverb Process Config:"), 0);
    p.Reverberance = 30;
    ASSERT_EQ(rv.SetParameters(p), 0);
    rv.Process(x.data(), 320, 1, y.data());
    // The match spans all the fields, so a changed default, field order or number format breaks
    // it.
    EXPECT_EQ(
        log.Count("[INFO] Reverb Process Config: RoomSize:100.000000, PreDelay:0.000000, "
                  "Reverberance:30.000000, HfDamping:50.000000, ToneLow:100.000000, Tonehigh:100.000000, "
                  "WetGain:0.000000, DryGain:0.000000, StereoWidth:100.000000, WetOnly:0"),
        1);
    EXPECT_EQ(rv.Applied().Reverberance, 30.0f);
}

// Every parameter refuses values that are not finite or lie outside its range: the whole set is
// refused with one log line and the reverb goes on exactly as before. The ends of each range are
// taken and give a sound reverb.
TEST(EffectReverbTest, EveryParameterRefusesInvalidValues)
{
    struct Case {
        const char* name;
        // A pointer to member lets one loop set and read back whichever field the case names.
        float EffectReverbParams::*field;
        float low, high;
    };
    const Case cases[] = {{"RoomSize", &EffectReverbParams::RoomSize, 0, 100},
                          {"PreDelay", &EffectReverbParams::PreDelay, 0, 500},
                          {"Reverberance", &EffectReverbParams::Reverberance, 0, 100},
                          {"HfDamping", &EffectReverbParams::HfDamping, 0, 100},
                          {"ToneLow", &EffectReverbParams::ToneLow, 0, 100},
                          {"Tonehigh", &EffectReverbParams::Tonehigh, 0, 100},
                          {"WetGain", &EffectReverbParams::WetGain, -20, 10},
                          {"DryGain", &EffectReverbParams::DryGain, -20, 10},
                          {"StereoWidth", &EffectReverbParams::StereoWidth, 0, 100}};
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const int rate = 16000;
    const Pcm in = qeptest::Concat(qeptest::WhiteNoise(rate, 0.1, -10.0, 5), qeptest::Silence(rate, 0.6));
    EffectReverb reference;
    ASSERT_EQ(reference.Init(rate), 0);
    const Pcm expected = RunMono(reference, in, rate);
    for (const Case& c : cases) {
        // NaN compares false with everything, so a check that only asks whether a value is below
        // low or above high would let it in. The finite values lie just outside and far outside
        // each end.
        for (float bad : {nan, inf, -inf, c.low - 0.5f, c.high + 0.5f, c.low - 1e6f, c.high + 1e30f}) {
            qeptest::LogCapture log;
            EffectReverb rv;
            ASSERT_EQ(rv.Init(rate), 0);
            EffectReverbParams p;
            p.*c.field = bad;
            EXPECT_EQ(-1, rv.SetParameters(p)) << c.name << " " << bad;
            EXPECT_EQ(1u, log.Count("[ERROR] EffectReverb -- parameters refused:")) << c.name;
            // A refused set must leave no trace, so the output has to match the untouched
            // reference sample for sample.
            EXPECT_EQ(expected, RunMono(rv, in, rate)) << c.name << " " << bad;
        }
        for (float good : {c.low, c.high}) {
            EffectReverb rv;
            ASSERT_EQ(rv.Init(rate), 0);
            EffectReverbParams p;
            p.*c.field = good;
            EXPECT_EQ(0, rv.SetParameters(p)) << c.name << " " << good;
            const Pcm out = RunMono(rv, in, rate);
            EXPECT_EQ(p.*c.field, rv.Applied().*c.field);
            // The dry burst passes and the tail after it swings both ways, not stuck on a rail.
            EXPECT_NEAR(qeptest::RmsDbfs(in, 0, rate / 10), qeptest::RmsDbfs(out, 0, rate / 10), 6.0)
                << c.name;
            const Pcm tail(out.begin() + rate / 10, out.end());
            // The tail holds 9600 samples, so fewer than 960 of them may sit at the negative
            // limit.
            EXPECT_LT(std::count(tail.begin(), tail.end(), int16_t{-32768}),
                      static_cast<long>(tail.size() / 10))
                << c.name << " " << good;
            // Together with the next check this also fails on a silent tail, so even the lowest
            // setting of each field has to leave some reverberation.
            EXPECT_GT(*std::max_element(tail.begin(), tail.end()), 0) << c.name << " " << good;
            EXPECT_LT(*std::min_element(tail.begin(), tail.end()), 0) << c.name << " " << good;
        }
    }
}

}  // namespace
