/*
 * Checks Equalizer through its rendered audio, its filter taps and its log lines. RunEq feeds a
 * signal through in fixed frames, and ToneGainDb uses it to measure the gain at one frequency; a
 * parameterised suite repeats the basic gain checks for 10, 20 and 30 bands. Gains may be set
 * before or after Init and have to survive a later Init, which many tests depend on. Flat gains
 * must copy the input exactly, while filtered audio in 80- or 480-sample frames is expected 128
 * samples late.
 */
#include "ave/dsp/effects/equalizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "tests/support/alloc_counter.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace {

using qeptest::Pcm;

// Runs mono or planar-stereo audio through in frames of n samples per channel, in place.
Pcm RunEq(Equalizer& eq, const Pcm& in, int n, int channels = 1)
{
    // The whole signal is planar as well: all of channel 0, then all of channel 1.
    const size_t perChannel = in.size() / channels;
    Pcm out(in.size());
    std::vector<int16_t> frame(static_cast<size_t>(n) * channels);
    // Samples after the last whole frame are not processed and stay zero in the result, so callers
    // that compare exactly must trim their input or accept the same gap on both sides.
    for (size_t pos = 0; pos + n <= perChannel; pos += n) {
        for (int c = 0; c < channels; ++c) {
            // Channel c starts at c * perChannel in the signal but at c * n in the frame. With n =
            // 160, channel 1 fills frame samples 160 to 319.
            std::copy_n(in.begin() + c * perChannel + pos, n, frame.begin() + c * n);
        }
        EXPECT_EQ(eq.Process(frame.data(), frame.data(), n), 0);
        for (int c = 0; c < channels; ++c) {
            std::copy_n(frame.begin() + c * n, n, out.begin() + c * perChannel + pos);
        }
    }
    return out;
}

// Gain in dB that the equaliser gives a steady tone (measured over the second half).
double ToneGainDb(Equalizer& eq, int rate, double hz)
{
    // Init runs again for each tone, so gains set by the caller beforehand must outlast it.
    EXPECT_EQ(eq.Init(1, static_cast<float>(rate)), 0);
    const Pcm in = qeptest::Sine(rate, 1.0, hz, -20.0);
    const Pcm out = RunEq(eq, in, rate / 100);
    // Skipping the first half keeps the filter's delay and build-up out of the reading.
    // Subtracting the input's level, measured the same way, leaves the gain alone.
    const size_t half = in.size() / 2;
    return qeptest::ToneDbfs(out, rate, hz, half) - qeptest::ToneDbfs(in, rate, hz, half);
}

struct BandCase {
    int count;
    int band;       // raised by 6 dB
    double centre;  // its centre
    double below;   // centre two bands down
    double above;   // centre two bands up
};

// GoogleTest finds this by argument-dependent lookup and uses it to name the parameter in its
// messages; otherwise it would print the raw bytes of the struct.
void PrintTo(const BandCase& c, std::ostream* os)
{
    *os << c.count << " bands, band " << c.band << " raised";
}

class EqualizerBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(EqualizerBands, FlatGainsPassThroughExactly)
{
    const BandCase c = GetParam();
    for (int rate : {8000, 16000, 48000}) {
        Equalizer eq;
        ASSERT_EQ(eq.Init(1, static_cast<float>(rate)), 0);
        // Raise a band, then put every band back to 0 dB.
        ASSERT_EQ(eq.SetBandGain(c.band, c.count, 6.0f), 0);
        // The count has to stay the same as in the call above. A different one would reset the
        // gains by itself and the test would no longer show that zeroing them is enough.
        for (int i = 0; i < c.count; ++i) ASSERT_EQ(eq.SetBandGain(i, c.count, 0.0f), 0);
        EXPECT_FALSE(eq.Enabled());
        const Pcm in = qeptest::WhiteNoise(rate, 0.3, -6.0, 4);
        for (int n : {rate / 100, 77, 960}) {
            // Trimmed to whole frames because RunEq leaves the remainder zero. At 8000 Hz the 2400
            // samples hold 31 frames of 77, so 2387 are compared.
            const Pcm whole(in.begin(), in.begin() + (in.size() / n) * n);
            EXPECT_EQ(RunEq(eq, whole, n), whole) << rate << " " << n;
        }
    }
}

TEST_P(EqualizerBands, SixDecibelsOnOneBand)
{
    const BandCase c = GetParam();
    for (int rate : {16000, 48000}) {
        Equalizer eq;
        ASSERT_EQ(eq.SetBandGain(c.band, c.count, 6.0f), 0);
        const double atCentre = ToneGainDb(eq, rate, c.centre);
        const double atBelow = ToneGainDb(eq, rate, c.below);
        const double atAbove = ToneGainDb(eq, rate, c.above);
        std::printf("%d bands at %d Hz: %+.2f dB at %.0f Hz, %+.2f dB at %.0f Hz, %+.2f dB at %.0f Hz\n",
                    c.count, rate, atCentre, c.centre, atBelow, c.below, atAbove, c.above);
        EXPECT_NEAR(atCentre, 6.0, 1.0) << "rate " << rate;
        // Only bands two steps away must stay flat; the direct neighbours are not measured.
        EXPECT_NEAR(atBelow, 0.0, 0.5) << "rate " << rate;
        EXPECT_NEAR(atAbove, 0.0, 0.5) << "rate " << rate;
    }
}

// The 8000 - 1 keeps that tone below half of the 16000 Hz rate, since a sine at exactly half the
// rate can sample to nothing but zeros.
INSTANTIATE_TEST_SUITE_P(
    Counts, EqualizerBands,
    ::testing::Values(BandCase{10, 5, 1000, 250, 4000}, BandCase{10, 3, 250, 63, 1000},
                      BandCase{20, 10, 1000, 500, 2000}, BandCase{20, 14, 4000, 2000, 8000 - 1},
                      BandCase{30, 15, 1000, 630, 1600}, BandCase{30, 21, 4000, 2500, 6300}),
    [](const ::testing::TestParamInfo<BandCase>& i) {
        // Test names may hold only letters, digits and underscores, hence names such as
        // 10bands_band5.
        return std::to_string(i.param.count) + "bands_band" + std::to_string(i.param.band);
    });

TEST(Equalizer, CutOnOneBand)
{
    Equalizer eq;
    ASSERT_EQ(eq.SetBandGain(15, 30, -6.0f), 0);
    EXPECT_NEAR(ToneGainDb(eq, 48000, 1000), -6.0, 1.0);
    EXPECT_NEAR(ToneGainDb(eq, 48000, 630), 0.0, 0.5);
}

TEST(Equalizer, TapsFollowTheRate)
{
    qeptest::LogCapture log;
    Equalizer eq;
    ASSERT_EQ(eq.Init(1, 16000.0f), 0);
    EXPECT_EQ(eq.Taps(), 1024);
    EXPECT_TRUE(log.Contains("[INFO] EQ -- Init Success!! filter len:1024, FFT block:128, SR:16000, ch:1\n"));
    // One hertz above 16000 already doubles the taps, so 16000 itself belongs to the shorter
    // filter. Init is also repeated here without a Release in between.
    ASSERT_EQ(eq.Init(2, 16001.0f), 0);
    EXPECT_EQ(eq.Taps(), 2048);
    EXPECT_TRUE(log.Contains("filter len:2048, FFT block:128, SR:16001, ch:2"));
}

TEST(Equalizer, FlatDesignIsAUnitImpulseAndARaisedOneIsMinimumPhase)
{
    Equalizer eq;
    ASSERT_EQ(eq.Init(1, 48000.0f), 0);
    // CopyFilter writes as many floats as there are taps, which is 2048 at this rate.
    std::vector<float> h(2048);
    eq.CopyFilter(h.data());
    EXPECT_FLOAT_EQ(h[0], 1.0f);
    for (size_t k = 1; k < h.size(); ++k) ASSERT_NEAR(h[k], 0.0f, 1e-5f) << k;

    ASSERT_EQ(eq.SetBandGain(15, 30, 6.0f), 0);
    eq.CopyFilter(h.data());
    double first = 0.0, all = 0.0;
    for (size_t k = 0; k < h.size(); ++k) {
        all += static_cast<double>(h[k]) * h[k];
        if (k < 64) first += static_cast<double>(h[k]) * h[k];
    }
    // A minimum-phase filter packs its energy at the front, here 99% into the first 64 of 2048
    // taps. A symmetric linear-phase design would peak near tap 1024 and fail.
    EXPECT_GT(first / all, 0.99);
}

TEST(Equalizer, ShortFramesStart128SamplesLate)
{
    qeptest::LogCapture log;
    Equalizer eq;
    ASSERT_EQ(eq.SetBandGain(5, 10, 6.0f), 0);
    ASSERT_EQ(eq.Init(1, 8000.0f), 0);
    Pcm in(8000, 0);
    in[0] = 10000;  // an impulse at the very start
    const Pcm out = RunEq(eq, in, 80);
    // An 80-sample frame cannot fill a 128-sample block, so the first call has nothing to return.
    // The shortage may be logged just once over the 100 calls.
    EXPECT_EQ(log.Count("[INFO] prep: EQ: No enough output data! frameLen:80, resLen:128, outLen:0\n"), 1u);
    for (int i = 0; i < 128; ++i) ASSERT_EQ(out[i], 0) << i;
    double early = 0.0, all = 0.0;
    for (size_t i = 0; i < out.size(); ++i) {
        const double e = static_cast<double>(out[i]) * out[i];
        all += e;
        // Samples 128 to 191 line up with the first 64 taps once the delay is taken off.
        if (i >= 128 && i < 192) early += e;
    }
    EXPECT_GT(early / all, 0.99);
}

TEST(Equalizer, DelayStaysConstantOverMixedFrameSizes)
{
    Equalizer eq;
    ASSERT_EQ(eq.SetBandGain(15, 30, 6.0f), 0);
    ASSERT_EQ(eq.Init(1, 48000.0f), 0);
    const Pcm in = qeptest::WhiteNoise(48000, 2.0, -20.0, 9);
    // Same signal, once in 10 ms frames and once in frames of varying size.
    const Pcm steady = RunEq(eq, in, 480);
    // Init has to clear queued samples and filter history here, or the second run would not start
    // from the same point as the first.
    ASSERT_EQ(eq.Init(1, 48000.0f), 0);
    Pcm varied(in.size());
    // The sizes fall below, on and above the 128-sample block, from a single sample up to 960, so
    // the amount left queued keeps changing.
    const int sizes[] = {80, 960, 441, 128, 1, 700, 333, 480};
    size_t pos = 0;
    for (int i = 0; pos < in.size(); ++i) {
        const int n = static_cast<int>(std::min<size_t>(sizes[i % 8], in.size() - pos));
        Pcm frame(in.begin() + pos, in.begin() + pos + n);
        ASSERT_EQ(eq.Process(frame.data(), frame.data(), n), 0);
        std::copy(frame.begin(), frame.end(), varied.begin() + pos);
        pos += n;
    }
    // Both are the input filtered and delayed by 128 samples.
    EXPECT_GT(qeptest::SnrDb(steady, varied), 60.0);
    EXPECT_EQ(qeptest::CrossCorrelationLag(in, steady, 400), 128);
}

TEST(Equalizer, StereoChannelsAreFilteredApart)
{
    Equalizer eq;
    ASSERT_EQ(eq.SetBandGain(15, 30, 6.0f), 0);
    ASSERT_EQ(eq.Init(2, 16000.0f), 0);
    const Pcm tone = qeptest::Sine(16000, 1.0, 1000, -20.0);
    Pcm planar = tone;
    planar.resize(tone.size() * 2, 0);  // channel 1 silent
    const Pcm out = RunEq(eq, planar, 160, 2);
    const Pcm left(out.begin(), out.begin() + tone.size());
    const Pcm right(out.begin() + tone.size(), out.end());
    EXPECT_NEAR(qeptest::ToneDbfs(left, 16000, 1000, 8000) - qeptest::ToneDbfs(tone, 16000, 1000, 8000), 6.0,
                1.0);
    // Exactly zero is required, so any history or output shared between the channels would show.
    EXPECT_EQ(qeptest::PeakAbs(right), 0);
}

TEST(Equalizer, GainSetFromAnotherThreadIsAdoptedNextFrame)
{
    Equalizer eq;
    ASSERT_EQ(eq.SetBandGain(15, 30, 6.0f), 0);
    ASSERT_EQ(eq.Init(1, 16000.0f), 0);
    const Pcm tone = qeptest::Sine(16000, 2.0, 1000, -20.0);
    Pcm first(tone.begin(), tone.begin() + 16000);
    first = RunEq(eq, first, 160);
    std::thread setter([&eq] { EXPECT_EQ(eq.SetBandGain(15, 30, -6.0f), 0); });
    // Joining before the next frame makes the result repeatable: the test covers whether the gain
    // is adopted, not a race with Process.
    setter.join();
    Pcm second(tone.begin() + 16000, tone.end());
    second = RunEq(eq, second, 160);
    const double before = qeptest::ToneDbfs(first, 16000, 1000, 8000);
    const double after = qeptest::ToneDbfs(second, 16000, 1000, 8000);
    // Going from +6 dB to -6 dB is a 12 dB drop. Both readings start 8000 samples into their
    // second of audio, well clear of the changeover.
    EXPECT_NEAR(before - after, 12.0, 1.5);
}

TEST(Equalizer, BandCountChangeResetsGains)
{
    qeptest::LogCapture log;
    Equalizer eq;
    ASSERT_EQ(eq.SetBandGain(3, 30, 4.0f), 0);
    ASSERT_EQ(eq.SetBandGain(0, 20, 2.0f), 0);
    EXPECT_TRUE(log.Contains("[INFO] EQ -- EQ bands change from 30 to 20!\n"));
    EXPECT_EQ(eq.BandCount(), 20);
    EXPECT_FLOAT_EQ(eq.BandGain(0), 2.0f);
    // Band 3 also exists among 20 bands, so its 4 dB would still be readable here had the change
    // of count not cleared it.
    EXPECT_FLOAT_EQ(eq.BandGain(3), 0.0f);
    EXPECT_TRUE(log.Contains("[INFO] EQ -- Set [20]band index:0, eq gain:2.000000, enable_:1\n"));
}

TEST(Equalizer, SameGainAgainDesignsNothingButStillLogs)
{
    qeptest::LogCapture log;
    Equalizer eq;  // not initialised: a design attempt logs "stopped"
    ASSERT_EQ(eq.SetBandGain(2, 10, 3.0f), 0);
    ASSERT_EQ(eq.SetBandGain(2, 10, 3.0f), 0);
    EXPECT_EQ(log.Count("[INFO] EQ -- Set gain stopped! EQ unInit!\n"), 1u);
    EXPECT_EQ(log.Count("[INFO] EQ -- Set [10]band index:2, eq gain:3.000000, enable_:1\n"), 2u);
}

TEST(Equalizer, BadArgumentsAreRefused)
{
    qeptest::LogCapture log;
    Equalizer eq;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Bad {
        int index, count;
        float gain;
    };
    // The cases cover an index one past the end for each valid count, a negative index, counts
    // other than 10, 20 and 30, and gains that are not finite. Each must add one refusal line,
    // nine in all, and leave the starting state of 30 flat bands untouched.
    for (const Bad& b :
         {Bad{30, 30, 1}, Bad{-1, 30, 1}, Bad{10, 10, 1}, Bad{20, 20, 1}, Bad{0, 15, 1}, Bad{0, 50, 1},
          Bad{0, 0, 1}, Bad{0, 30, nan}, Bad{0, 30, std::numeric_limits<float>::infinity()}}) {
        EXPECT_EQ(eq.SetBandGain(b.index, b.count, b.gain), -1) << b.index << " " << b.count;
    }
    EXPECT_EQ(eq.BandCount(), 30);
    EXPECT_FALSE(eq.Enabled());
    EXPECT_EQ(log.Count("[ERROR] EQ -- Set gain refused!"), 9u);

    EXPECT_EQ(eq.Init(0, 16000.0f), -1);
    EXPECT_EQ(eq.Init(3, 16000.0f), -1);
    EXPECT_EQ(eq.Init(1, 0.0f), -1);
    EXPECT_EQ(eq.Init(1, nan), -1);
    EXPECT_FALSE(eq.Initialised());

    // A raised band switches the filter on, so the copy checked below comes from the refused
    // length and not from flat gains.
    ASSERT_EQ(eq.SetBandGain(1, 10, 6.0f), 0);
    ASSERT_EQ(eq.Init(1, 16000.0f), 0);
    Pcm big = qeptest::WhiteNoise(16000, 0.1, -20.0, 2);  // 1600 samples, above 960
    Pcm out(big.size(), 0);
    // A frame that is too long returns -1 but is still copied, so the caller gets audio either
    // way.
    EXPECT_EQ(eq.Process(out.data(), big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(out, big);  // passed through
    EXPECT_EQ(eq.Process(nullptr, big.data(), 160), -1);
    EXPECT_EQ(eq.Process(out.data(), nullptr, 160), -1);
    EXPECT_EQ(eq.Process(out.data(), big.data(), -5), -1);
}

// Gains going flat and coming back: the first frames after the re-enable carry nothing from
// before the bypass, and from there the output is what a freshly initialised equaliser makes of
// the same input, for frame sizes that leave samples queued and for whole blocks alike.
TEST(Equalizer, ReenablingStartsFromACleanState)
{
    const int rate = 16000;
    // 160 and 77 are not multiples of the 128-sample block and leave a remainder queued, while 256
    // is exactly two blocks.
    for (int n : {160, 77, 256}) {
        Equalizer eq;
        ASSERT_EQ(eq.Init(1, static_cast<float>(rate)), 0);
        ASSERT_EQ(eq.SetBandGain(12, 30, 6.0f), 0);
        const Pcm tone = qeptest::Sine(rate, 1.0, 500.0, -6.0);
        RunEq(eq, tone, n);
        ASSERT_EQ(eq.SetBandGain(12, 30, 0.0f), 0);
        ASSERT_FALSE(eq.Enabled());
        const Pcm silence = qeptest::Silence(rate, 0.5);
        EXPECT_EQ(RunEq(eq, silence, n), silence);
        ASSERT_EQ(eq.SetBandGain(12, 30, 6.0f), 0);
        // The tone filtered before the bypass would ring on here if its history or queue had been
        // kept.
        EXPECT_EQ(0, qeptest::PeakAbs(RunEq(eq, silence, n))) << n;

        // Re-enabled after copying frames: bit for bit what a fresh equaliser gives.
        ASSERT_EQ(eq.SetBandGain(12, 30, 0.0f), 0);
        RunEq(eq, tone, n);
        ASSERT_EQ(eq.SetBandGain(12, 30, 6.0f), 0);
        Equalizer fresh;
        // The fresh instance gets its gain before Init and the other one after it, so both orders
        // must design the same filter for the outputs to match.
        ASSERT_EQ(fresh.SetBandGain(12, 30, 6.0f), 0);
        ASSERT_EQ(fresh.Init(1, static_cast<float>(rate)), 0);
        const Pcm voice = qeptest::WhiteNoise(rate, 0.3, -12.0, 9);
        EXPECT_EQ(RunEq(fresh, voice, n), RunEq(eq, voice, n)) << n;
    }
}

// Gains far beyond what the design can realise (the enhancer's mode scales its preset without
// bound) are held to +-100 dB: the filter stays finite, silence stays silent and the boosted band
// drives the output to the limiter's ceiling instead of pinning it at -32768.
TEST(Equalizer, GainsAreHeldToWhatTheDesignRealises)
{
    const int rate = 16000;
    Equalizer eq;
    ASSERT_EQ(eq.SetBandGain(20, 30, 6000.0f), 0);
    ASSERT_EQ(eq.SetBandGain(3, 30, -6000.0f), 0);
    // The limit applies as soon as the gain is set, even before Init has made a design possible.
    EXPECT_FLOAT_EQ(100.0f, eq.BandGain(20));
    EXPECT_FLOAT_EQ(-100.0f, eq.BandGain(3));
    ASSERT_EQ(eq.Init(1, static_cast<float>(rate)), 0);
    std::vector<float> taps(static_cast<size_t>(eq.Taps()));
    eq.CopyFilter(taps.data());
    EXPECT_TRUE(std::all_of(taps.begin(), taps.end(), [](float t) { return std::isfinite(t); }));

    const Pcm silence = qeptest::Silence(rate, 0.3);
    EXPECT_EQ(0, qeptest::PeakAbs(RunEq(eq, silence, 160)));
    // A quiet tone in the boosted band comes out loud and undistorted by a stuck rail.
    const Pcm tone = qeptest::Sine(rate, 1.0, 3200.0, -90.0);
    const Pcm out = RunEq(eq, tone, 160);
    EXPECT_GT(qeptest::ToneDbfs(out, rate, 3200.0, rate / 2), -30.0);
    const int low = *std::min_element(out.begin() + rate / 2, out.end());
    const int high = *std::max_element(out.begin() + rate / 2, out.end());
    // The lowest sample has to stay off the bottom rail, and the next two checks require swings to
    // both sides of zero.
    EXPECT_GT(low, -32768);
    EXPECT_GT(high, 0);
    EXPECT_LT(low, 0);
    // Changes beyond the limit that stay beyond it design nothing new.
    qeptest::LogCapture log;
    // 7000 is held to 100 as before, and the log shows the held value instead of the requested
    // one. The capture starts after the earlier calls, so only this one is counted.
    ASSERT_EQ(eq.SetBandGain(20, 30, 7000.0f), 0);
    EXPECT_EQ(1u, log.Count("eq gain:100.000000, enable_:1"));
}

TEST(Equalizer, FilteringAllocatesNothing)
{
    Equalizer eq;
    ASSERT_EQ(eq.SetBandGain(15, 30, 6.0f), 0);
    ASSERT_EQ(eq.Init(2, 48000.0f), 0);
    const Pcm noise = qeptest::WhiteNoise(48000, 0.02, -20.0, 6);  // 960 samples
    Pcm frame = noise;
    // One frame goes through before counting starts, so that only steady running is measured.
    ASSERT_EQ(eq.Process(frame.data(), frame.data(), 480), 0);
    qeptest::AllocationCounter counter;
    for (int i = 0; i < 50; ++i) {
        // Process overwrote the frame, so it is refilled. Assigning a vector of equal size reuses
        // its storage and adds nothing to the count.
        frame = noise;
        ASSERT_EQ(eq.Process(frame.data(), frame.data(), 480), 0);
    }
    EXPECT_EQ(counter.Count(), 0u);
}

TEST(Equalizer, ReleasedEqualiserOnlyCopies)
{
    Equalizer eq;
    ASSERT_EQ(eq.SetBandGain(1, 10, 6.0f), 0);
    eq.Release();
    // Release is final: a later Init is refused. Process still returns 0 and copies, although a
    // band was raised.
    EXPECT_EQ(eq.Init(1, 16000.0f), -1);
    const Pcm in = qeptest::WhiteNoise(16000, 0.01, -20.0, 3);
    Pcm out(in.size());
    EXPECT_EQ(eq.Process(out.data(), in.data(), static_cast<int>(in.size())), 0);
    EXPECT_EQ(out, in);
}

}  // namespace
