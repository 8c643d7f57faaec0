/*
 * Drives the harmonic enhancer as a caller would and measures the result by tone levels. The order
 * is Setup, Init with rate and channels, the equaliser mode, then Process with frames of exactly
 * 10 ms, in place and with stereo as one plane after the other. Mode 0 switches the presence
 * equaliser off, so tests using it see the harmonic stage alone. Levels are mostly read from the
 * second half of a signal, after the start-up has passed.
 */
#include "ave/dsp/effects/harmonic_enhancer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <vector>

#include "tests/support/alloc_counter.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace {

using qeptest::Pcm;

// Teardown has to come before delete, while the object can still give up what Setup attached to
// it.
struct EnhancerDeleter {
    void operator()(HarmonicEnhancer* e) const
    {
        HarmonicEnhancer_Teardown(e);
        delete e;
    }
};
using EnhancerPtr = std::unique_ptr<HarmonicEnhancer, EnhancerDeleter>;

EnhancerPtr MakeEnhancer(int rate, int channels, int mode)
{
    EnhancerPtr e(new HarmonicEnhancer);
    // EXPECT and not ASSERT, because GoogleTest's fatal checks work only in functions returning
    // void. A failure is recorded and the enhancer is returned anyway.
    EXPECT_EQ(HarmonicEnhancer_Setup(e.get()), 0);
    EXPECT_EQ(HarmonicEnhancer_Init(e.get(), rate, channels), 0);
    EXPECT_EQ(SetHarmonicEnhanceEQMode(e.get(), mode), 0);
    return e;
}

// Mono signal through in 10 ms frames, in place.
Pcm RunEnhancer(HarmonicEnhancer* e, const Pcm& in, int rate)
{
    // 160 samples at 16 kHz. Samples after the last whole frame would stay as they were in the
    // input.
    const int n = rate / 100;
    Pcm out = in;
    for (size_t pos = 0; pos + n <= out.size(); pos += n) {
        EXPECT_EQ(HarmonicEnhancer_Process(e, out.data() + pos, n, out.data() + pos), 0);
    }
    return out;
}

// Tone with weak 2nd and 3rd harmonics (40 dB below the fundamental).
Pcm ToneWithWeakHarmonics(int rate, double seconds, double f0)
{
    const Pcm a = qeptest::Sine(rate, seconds, f0, -20.0);
    const Pcm b = qeptest::Sine(rate, seconds, 2 * f0, -60.0);
    const Pcm c = qeptest::Sine(rate, seconds, 3 * f0, -60.0);
    return qeptest::Mix(qeptest::Mix(a, b), c);
}

TEST(HarmonicEnhancer, InitTakesOnlyItsRatesAndChannels)
{
    EnhancerPtr e(new HarmonicEnhancer);
    EXPECT_EQ(HarmonicEnhancer_Init(e.get(), 16000, 1), -1);  // no FFT object yet
    ASSERT_EQ(HarmonicEnhancer_Setup(e.get()), 0);
    for (int rate : {8000, 16000, 32000}) {
        for (int channels : {1, 2}) EXPECT_EQ(HarmonicEnhancer_Init(e.get(), rate, channels), 0) << rate;
    }
    // These belong to the last pair accepted by the loop, 32 kHz stereo: a block is 10 ms or 320
    // samples, and a 512-point real transform has 512 / 2 + 1 = 257 bins.
    EXPECT_EQ(e->fftSize, 512);
    EXPECT_EQ(e->block, 320);
    EXPECT_EQ(e->bins, 257);
    for (int rate : {48000, 44100, 0, 11025}) EXPECT_EQ(HarmonicEnhancer_Init(e.get(), rate, 1), -1) << rate;
    for (int channels : {0, 3, -1}) EXPECT_EQ(HarmonicEnhancer_Init(e.get(), 16000, channels), -1);
    EXPECT_EQ(e->rate, 32000);  // refusals change nothing
    EXPECT_EQ(e->channels, 2);
    EXPECT_EQ(HarmonicEnhancer_Init(nullptr, 16000, 1), -1);
}

TEST(HarmonicEnhancer, ProcessRefusesOtherFrameSizes)
{
    EnhancerPtr e(new HarmonicEnhancer);
    ASSERT_EQ(HarmonicEnhancer_Setup(e.get()), 0);
    // Long enough for the 320-sample call below, so a Process that wrongly accepted it would still
    // stay inside the buffer.
    Pcm frame(320, 1000);
    EXPECT_EQ(HarmonicEnhancer_Process(e.get(), frame.data(), 160, frame.data()), -1);  // before Init
    ASSERT_EQ(HarmonicEnhancer_Init(e.get(), 16000, 1), 0);
    EXPECT_EQ(HarmonicEnhancer_Process(e.get(), frame.data(), 80, frame.data()), -1);
    EXPECT_EQ(HarmonicEnhancer_Process(e.get(), frame.data(), 320, frame.data()), -1);
    EXPECT_EQ(HarmonicEnhancer_Process(e.get(), nullptr, 160, frame.data()), -1);
    EXPECT_EQ(HarmonicEnhancer_Process(e.get(), frame.data(), 160, nullptr), -1);
    // None of the refused calls may have written to the output.
    EXPECT_EQ(frame, Pcm(320, 1000));
    EXPECT_EQ(HarmonicEnhancer_Process(e.get(), frame.data(), 160, frame.data()), 0);
}

TEST(HarmonicEnhancer, ModeScalesThePresencePreset)
{
    qeptest::LogCapture log;
    EnhancerPtr e = MakeEnhancer(16000, 1, 5);
    EXPECT_TRUE(log.Contains("[INFO] CPrep --  SetHarmonicEnhanceEQMode : 5\n"));
    for (int i = 0; i < 30; ++i) {
        // The preset grows with the mode by 0.6 dB per unit on bands 19 to 22 and half that on the
        // two edge bands, so mode 5 gives 3 and 1.5 dB.
        const float want = (i >= 19 && i <= 22) ? 3.0f : (i == 18 || i == 23) ? 1.5f : 0.0f;
        EXPECT_FLOAT_EQ(e->equalizer.BandGain(i), want) << i;
    }
    EXPECT_TRUE(e->equalizer.Enabled());
    ASSERT_EQ(SetHarmonicEnhanceEQMode(e.get(), 0), 0);
    EXPECT_FALSE(e->equalizer.Enabled());
}

// A huge mode scales the preset far past what the equaliser can realise; its gains are held to
// +-100 dB, so a tone comes out (its harmonics boosted up to the limiter) instead of a signal
// pinned to the negative rail.
TEST(HarmonicEnhancer, HugeModeKeepsTheOutputSound)
{
    const int rate = 16000;
    EnhancerPtr e = MakeEnhancer(rate, 1, 10000);
    // Unlimited, the scaling would ask for 6000 dB on this band.
    EXPECT_FLOAT_EQ(100.0f, e->equalizer.BandGain(20));
    const Pcm low = qeptest::Sine(rate, 1.0, 250.0, -40.0);
    const Pcm out = RunEnhancer(e.get(), low, rate);
    const size_t half = low.size() / 2;
    EXPECT_LT(std::count(out.begin() + half, out.end(), int16_t{-32768}), 10);
    EXPECT_GT(qeptest::ToneDbfs(out, rate, 250.0, half), -80.0);
    EXPECT_GT(qeptest::RmsDbfs(out, half), -40.0);
    // Compares the first and last tenth of a second of the second half: the level has to hold
    // steady, neither dying away nor building up.
    EXPECT_LT(std::abs(qeptest::RmsDbfs(out, half, half + rate / 10) -
                       qeptest::RmsDbfs(out, out.size() - rate / 10)),
              3.0);
}

TEST(HarmonicEnhancer, SilenceStaysSilent)
{
    for (int rate : {8000, 16000, 32000}) {
        EnhancerPtr e = MakeEnhancer(rate, 2, 10);
        const int n = rate / 100;
        // Two planes of n samples, left then right.
        Pcm frame(2 * n, 0);
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(HarmonicEnhancer_Process(e.get(), frame.data(), n, frame.data()), 0);
            // Exactly zero is required, so neither rounding nor the equaliser at mode 10 may add
            // even one unit.
            ASSERT_EQ(qeptest::PeakAbs(frame), 0) << rate;
        }
    }
}

TEST(HarmonicEnhancer, PureToneOutsideThePeakRangePassesWithItsDelay)
{
    // 500 Hz is below the peak range, and every bin near a pure tone takes the input's own bin.
    EnhancerPtr e = MakeEnhancer(16000, 1, 0);
    // 500 Hz at 16 kHz repeats every 32 samples, so the measured half second holds 250 whole
    // periods.
    const Pcm in = qeptest::Sine(16000, 1.0, 500, -20.0);
    const Pcm out = RunEnhancer(e.get(), in, 16000);
    EXPECT_NEAR(qeptest::ToneDbfs(out, 16000, 500, 8000) - qeptest::ToneDbfs(in, 16000, 500, 8000), 0.0, 0.1);
    // Output = input delayed by N - B = 96 samples.
    EXPECT_GT(qeptest::SnrDb(Pcm(in.begin() + 4000, in.end() - 96), Pcm(out.begin() + 4000, out.end()), 96),
              30.0);
}

TEST(HarmonicEnhancer, RaisesTheHarmonicsOfATone)
{
    for (int rate : {16000, 32000}) {
        EnhancerPtr e = MakeEnhancer(rate, 1, 0);
        const Pcm in = ToneWithWeakHarmonics(rate, 1.0, 500);
        const Pcm out = RunEnhancer(e.get(), in, rate);
        const size_t from = static_cast<size_t>(rate / 2);  // whole periods from here to the end
        const double second =
            qeptest::ToneDbfs(out, rate, 1000, from) - qeptest::ToneDbfs(in, rate, 1000, from);
        const double third =
            qeptest::ToneDbfs(out, rate, 1500, from) - qeptest::ToneDbfs(in, rate, 1500, from);
        const double fundamental =
            qeptest::ToneDbfs(out, rate, 500, from) - qeptest::ToneDbfs(in, rate, 500, from);
        std::printf("rate %d: fundamental %+.2f dB, 2nd %+.2f dB, 3rd %+.2f dB\n", rate, fundamental, second,
                    third);
        EXPECT_NEAR(fundamental, 0.0, 0.1);
        // The 2nd harmonic at 1000 Hz must at least double. The upper limit is a factor of 4,
        // which is 12.04 dB, plus a little for measurement. The 3rd need only not fall.
        EXPECT_GT(second, 6.0);
        EXPECT_LT(second, 12.05);
        EXPECT_GE(third, -0.5);
    }
}

TEST(HarmonicEnhancer, PureToneGainsHarmonics)
{
    EnhancerPtr e = MakeEnhancer(16000, 1, 0);
    const Pcm in = qeptest::Sine(16000, 1.0, 500, -20.0);
    const Pcm out = RunEnhancer(e.get(), in, 16000);
    // The input has next to nothing at 1000 Hz, so a rise here means the enhancer made the
    // harmonic from the tone itself.
    const double inSecond = qeptest::ToneDbfs(in, 16000, 1000, 8000);
    const double outSecond = qeptest::ToneDbfs(out, 16000, 1000, 8000);
    const double inThird = qeptest::ToneDbfs(in, 16000, 1500, 8000);
    const double outThird = qeptest::ToneDbfs(out, 16000, 1500, 8000);
    std::printf("pure tone: 2nd %.1f -> %.1f dBFS, 3rd %.1f -> %.1f dBFS\n", inSecond, outSecond, inThird,
                outThird);
    EXPECT_GT(outSecond, inSecond + 6.0);
}

TEST(HarmonicEnhancer, HarmonicToneGainsInThePeakRangeOnly)
{
    // 200 Hz with partials falling as 1/k^2: the partials from 1 to 7 kHz rise, those below stay.
    const int rate = 16000;
    Pcm in(rate, 0);
    // Partials run from 200 to 7800 Hz, all below the 8000 Hz Nyquist limit. 40 * log10(k) dB is a
    // fall of 1/k^2: the 2nd partial lies 12 dB under the first, the 39th about 64 dB.
    for (int k = 1; k <= 39; ++k) {
        in = qeptest::Mix(in, qeptest::Sine(rate, 1.0, 200.0 * k, -12.0 - 40.0 * std::log10(k)));
    }
    EnhancerPtr e = MakeEnhancer(rate, 1, 0);
    const Pcm out = RunEnhancer(e.get(), in, rate);
    // Levels in dB cannot be added, so each partial is turned into power, summed and turned back.
    auto power = [&](const Pcm& x, int first, int last) {
        double p = 0.0;
        for (int k = first; k <= last; ++k)
            p += std::pow(10.0, qeptest::ToneDbfs(x, rate, 200.0 * k, 8000) / 10.0);
        return 10.0 * std::log10(p);
    };
    // Partials 1 to 4 are 200 to 800 Hz; 5 to 35 are 1000 to 7000 Hz.
    const double low = power(out, 1, 4) - power(in, 1, 4);
    const double mid = power(out, 5, 35) - power(in, 5, 35);
    std::printf("harmonic tone: below 900 Hz %+.2f dB, 1-7 kHz %+.2f dB\n", low, mid);
    EXPECT_NEAR(low, 0.0, 0.1);
    EXPECT_GT(mid, 0.3);
    EXPECT_LT(mid, 3.0);
    // The sum could hide one partial raised too far, so each is also held to the 12 dB limit
    // alone.
    for (int k = 5; k <= 35; ++k) {
        EXPECT_LT(
            qeptest::ToneDbfs(out, rate, 200.0 * k, 8000) - qeptest::ToneDbfs(in, rate, 200.0 * k, 8000),
            12.05)
            << k;
    }
}

TEST(HarmonicEnhancer, PresencePresetRaisesTheUpperMids)
{
    EnhancerPtr e = MakeEnhancer(16000, 1, 10);
    for (double hz : {3200.0, 500.0}) {
        // Init again clears the previous tone from the buffers. The mode is set only once, above,
        // so it has to survive this call for the 6 dB to appear.
        ASSERT_EQ(HarmonicEnhancer_Init(e.get(), 16000, 1), 0);
        const Pcm in = qeptest::Sine(16000, 1.0, hz, -20.0);
        const Pcm out = RunEnhancer(e.get(), in, 16000);
        const double gain = qeptest::ToneDbfs(out, 16000, hz, 8000) - qeptest::ToneDbfs(in, 16000, hz, 8000);
        EXPECT_NEAR(gain, hz > 1000 ? 6.0 : 0.0, hz > 1000 ? 0.7 : 0.3) << hz;
    }
}

TEST(HarmonicEnhancer, EightKilohertzStaysWithinItsBins)
{
    // At 8 kHz there are only 65 bins (up to 4 kHz): the peak search stops at bin 63, so a tone
    // next to Nyquist passes unchanged and noise gains at most the 12 dB of its peak bins.
    EnhancerPtr e = MakeEnhancer(8000, 1, 0);
    // The 65 bins span 4000 Hz in steps of 62.5 Hz, so 3950 Hz falls between bin 63 and the last
    // one, 64.
    const Pcm tone = qeptest::Sine(8000, 1.0, 3950, -20.0);
    const Pcm out = RunEnhancer(e.get(), tone, 8000);
    EXPECT_NEAR(qeptest::ToneDbfs(out, 8000, 3950, 4000), qeptest::ToneDbfs(tone, 8000, 3950, 4000), 0.1);
    ASSERT_EQ(HarmonicEnhancer_Init(e.get(), 8000, 1), 0);
    const Pcm noise = qeptest::WhiteNoise(8000, 1.0, -20.0, 5);
    const Pcm noisy = RunEnhancer(e.get(), noise, 8000);
    const double rise = qeptest::RmsDbfs(noisy, 4000) - qeptest::RmsDbfs(noise, 4000);
    EXPECT_GT(rise, -0.5);
    // Only the peak bins may gain up to 12 dB, so the noise as a whole must rise by much less.
    EXPECT_LT(rise, 6.0);
}

TEST(HarmonicEnhancer, ProcessingAllocatesNothing)
{
    EnhancerPtr e = MakeEnhancer(32000, 2, 10);
    const Pcm noise = qeptest::WhiteNoise(32000, 0.02, -20.0, 6);  // two planes of 320
    Pcm frame = noise;
    // One call before counting starts, so anything set up by the first frame is left out of the
    // count.
    ASSERT_EQ(HarmonicEnhancer_Process(e.get(), frame.data(), 320, frame.data()), 0);
    qeptest::AllocationCounter counter;
    for (int i = 0; i < 50; ++i) {
        // The sizes are equal, so the assignment reuses the frame's storage and adds no allocation
        // of its own to the count.
        frame = noise;
        ASSERT_EQ(HarmonicEnhancer_Process(e.get(), frame.data(), 320, frame.data()), 0);
    }
    EXPECT_EQ(counter.Count(), 0u);
}

TEST(HarmonicEnhancer, StereoChannelsAreApart)
{
    const int rate = 16000;
    EnhancerPtr e = MakeEnhancer(rate, 2, 10);
    const Pcm tone = ToneWithWeakHarmonics(rate, 1.0, 500);
    Pcm planar = tone;
    // The added second half is the right channel, all zeros.
    planar.resize(tone.size() * 2, 0);
    const int n = rate / 100;
    for (size_t pos = 0; pos < tone.size(); pos += n) {
        Pcm frame(2 * n);
        // Builds one frame with the left plane first and the right plane n samples later, the
        // layout Process works on; the results are copied back over the same places.
        std::copy_n(planar.begin() + pos, n, frame.begin());
        std::copy_n(planar.begin() + tone.size() + pos, n, frame.begin() + n);
        ASSERT_EQ(HarmonicEnhancer_Process(e.get(), frame.data(), n, frame.data()), 0);
        std::copy_n(frame.begin() + n, n, planar.begin() + tone.size() + pos);
        std::copy_n(frame.begin(), n, planar.begin() + pos);
    }
    const Pcm left(planar.begin(), planar.begin() + tone.size());
    const Pcm right(planar.begin() + tone.size(), planar.end());
    // Any leak from the left channel, through shared history or a wrong offset, would make the
    // silent one non-zero.
    EXPECT_EQ(qeptest::PeakAbs(right), 0);
    // The left must still carry its tone, so an enhancer that muted everything would not pass.
    EXPECT_GT(qeptest::RmsDbfs(left, 8000), -24.0);
}

}  // namespace
