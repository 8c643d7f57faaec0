/*
 * Drives a streaming 16-bit resampler through its record-based calls and checks counts, sound
 * quality and exact sample values. Most of the signal tests build a tone or noise and push it
 * through Resample, which carries one record across a cycle of block sizes and checks both the
 * predicted count and a guard sample on each call. Init has to come first, because Process and
 * OutputCount refuse a record it rejected. Tone tests then fit or measure the output after its
 * first 50 ms, while the exact tests compare two runs that differ in block partition or in the
 * lane switch.
 */
#include "ave/framework/pcm/resampler_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "ave/framework/wide_lanes.h"
#include "tests/support/tone_fit.h"
#include "tests/support/signals.h"

namespace {

using Pcm = std::vector<int16_t>;

using qeptest::kPi;
// These rates are multiples of 100, so rate / 100 is a whole ten-millisecond block for each of
// them, for example 441 samples at 44100.
const int kRates[] = {8000, 16000, 32000, 44100, 48000, 96000, 192000};

// The length is cut down to whole samples and the phase starts at zero, so 16000 Hz for 0.1 s
// gives 1600 samples beginning with 0. The amplitude must stay within the 16-bit range, because
// the cast does not saturate.
Pcm ToneSeconds(int rate, double seconds, double hz, double amplitude)
{
    Pcm x(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * hz * i / rate)));
    }
    return x;
}

// Feeds x in blocks from `sizes` (cycled) and returns the whole output.
Pcm Resample(int inRate, int outRate, const Pcm& x, const std::vector<int>& sizes)
{
    // One record lives for the whole signal, so filter history and position carry over from block
    // to block; a fresh record per block would hide errors at the seams.
    ResamplerCore core;
    EXPECT_EQ(0, ResamplerCore::Init(&core, inRate, outRate));
    Pcm y;
    size_t done = 0;
    for (size_t b = 0; done < x.size(); ++b) {
        // The last block shrinks to what is left, so the input is consumed exactly whatever the
        // sizes add up to. A size of zero would make no progress and loop forever.
        const int n = static_cast<int>(std::min<size_t>(sizes[b % sizes.size()], x.size() - done));
        // The count has to be asked for before Process, since it depends on the position that
        // Process moves on. One input sample at 48000 -> 16000, for instance, yields an output
        // sample in some calls and none in others.
        const int64_t expected = ResamplerCore::OutputCount(&core, n);
        // The extra element is a guard that Process must leave alone. It also keeps the buffer
        // non-empty when a small block yields no output.
        Pcm out(static_cast<size_t>(expected) + 1, 0x5A5A);
        int64_t got = -1;
        EXPECT_EQ(0, ResamplerCore::Process(&core, out.data(), x.data() + done, n, &got));
        EXPECT_EQ(expected, got);
        EXPECT_EQ(int16_t{0x5A5A}, out[static_cast<size_t>(expected)]) << "wrote past its count";
        y.insert(y.end(), out.begin(), out.begin() + got);
        done += n;
    }
    return y;
}

// The block is a whole-number division, so a rate off the 100 Hz grid gets slightly less than ten
// milliseconds: 11025 gives blocks of 110 samples, not 110.25.
Pcm Run10ms(int inRate, int outRate, const Pcm& x)
{
    return Resample(inRate, outRate, x, {inRate / 100});
}

// Callers that work in ten-millisecond frames need a fixed output size, with no block one sample
// short or long. At 44100 -> 16000, 441 samples in must give 160 out in each of 100 successive
// blocks, so a position error that builds up over a second shows as well.
TEST(ResamplerCore, TenMillisecondBlocksGiveExactlyOutRateOver100)
{
    for (int in : kRates) {
        for (int out : kRates) {
            ResamplerCore core;
            ASSERT_EQ(0, ResamplerCore::Init(&core, in, out));
            const Pcm block(in / 100, 1000);
            Pcm y(out / 100 + 16);
            for (int b = 0; b < 100; ++b) {
                int64_t got = -1;
                ASSERT_EQ(0, ResamplerCore::Process(&core, y.data(), block.data(), in / 100, &got));
                ASSERT_EQ(out / 100, got) << in << " -> " << out << " block " << b;
            }
        }
    }
}

TEST(ResamplerCore, OddBlockCounts)
{
    struct Case {
        int in, out, block, expected;
    } cases[] = {
        {44100, 22050, 441, 221},  // rounded up
        {44100, 16000, 100, 37},
        {11025, 16000, 110, 160},
        {11025, 16000, 441, 640},  // one whole batch of 40 ms
    };
    for (const auto& c : cases) {
        ResamplerCore core;
        ASSERT_EQ(0, ResamplerCore::Init(&core, c.in, c.out));
        EXPECT_EQ(c.expected, ResamplerCore::OutputCount(&core, c.block)) << c.in << " -> " << c.out;
        Pcm x(c.block, 100), y(c.expected + 4);
        int64_t got = -1;
        ASSERT_EQ(0, ResamplerCore::Process(&core, y.data(), x.data(), c.block, &got));
        EXPECT_EQ(c.expected, got) << c.in << " -> " << c.out;
    }
}

TEST(ResamplerCore, CountsStayWithinOneOfTheExactRatio)
{
    // Over a long stream, the running output total tracks n * out / in: no drift.
    const int pairs[][2] = {{44100, 16000}, {11025, 16000}, {48000, 44100}, {44100, 48000}, {22050, 16000},
                            {44100, 22050}, {8000, 11025},  {32000, 11025}, {16000, 22050}, {96000, 11025}};
    std::mt19937 rng(3);
    for (const auto& p : pairs) {
        ResamplerCore core;
        ASSERT_EQ(0, ResamplerCore::Init(&core, p[0], p[1]));
        int64_t totalIn = 0, totalOut = 0;
        // Blocks reach 2000 samples and the steepest ratio here is about 1.38, so at most some
        // 2760 samples come out of a call and 8000 leaves ample room.
        Pcm x(3000, 0), y(8000);
        for (int b = 0; b < 2000; ++b) {
            const int n = 1 + static_cast<int>(rng() % 2000);
            int64_t got = 0;
            ASSERT_EQ(0, ResamplerCore::Process(&core, y.data(), x.data(), n, &got));
            totalIn += n;
            totalOut += got;
            const double exact = static_cast<double>(totalIn) * p[1] / p[0];
            // The tolerance stays fixed while the input total grows to around two million samples,
            // so even a tiny error in the step per batch would add up and fail here.
            ASSERT_LE(std::fabs(totalOut - exact), 2.0) << p[0] << " -> " << p[1] << " after " << totalIn;
        }
    }
}

TEST(ResamplerCore, OddRatesWriteExactlyTheirCount)
{
    const int rates[] = {2000, 2001, 7999, 11025, 24001, 47999, 48001, 50000, 96001, 176400, 192000};
    std::mt19937 rng(21);
    std::vector<int> sizes(5);
    for (int in : rates) {
        for (int out : rates) {
            for (int& n : sizes) {
                n = 1 + static_cast<int>(rng() % 3000);
            }
            const Pcm x(6000, 12345);
            const Pcm y = Resample(in, out, x, sizes);  // checks counts and the sentinel
            // Pre-decimators hold up to 3 samples and post-interpolators emit 2 or 4 at a time.
            const double exact = double(x.size()) * out / in;
            // The allowance grows with the ratio because input held back is worth out / in samples
            // each. For 2000 -> 192000 it is 4 + 4 * 96 = 388 samples out of 576000; for 192000 ->
            // 2000 it is just over 4.
            EXPECT_LE(std::fabs(y.size() - exact), 4.0 + 4.0 * out / in) << in << " -> " << out;
        }
    }
}

// The accepted range is 2000 to 192000 inclusive, and the bad pairs step one outside it on either
// side, next to zero and negative rates.
TEST(ResamplerCore, RefusesBadRatesAndUninitialisedRecords)
{
    const int bad[][2] = {{1999, 16000},   {16000, 1999}, {192001, 48000},
                          {48000, 192001}, {0, 8000},     {-8000, 8000}};
    for (const auto& b : bad) {
        ResamplerCore core;
        // The record is filled with a non-zero pattern first, so the comparison below proves that
        // a failed Init clears it rather than leaving it as found. That cleared record is what
        // makes the later calls return -1 and leave the output at 42.
        std::memset(&core, 0x77, sizeof(core));
        EXPECT_EQ(-1, ResamplerCore::Init(&core, b[0], b[1]));
        ResamplerCore zero;
        std::memset(&zero, 0, sizeof(zero));
        EXPECT_EQ(0, std::memcmp(&core, &zero, sizeof(core))) << "record not left zero-filled";
        Pcm x(160, 1), y(160, 42);
        EXPECT_EQ(-1, ResamplerCore::Process(&core, y.data(), x.data(), 160));
        EXPECT_EQ(Pcm(160, 42), y);
        EXPECT_EQ(-1, ResamplerCore::OutputCount(&core, 160));
    }
    ResamplerCore core;
    // Both ends of the range are accepted, and a record that is already set up may be initialised
    // again for other rates.
    ASSERT_EQ(0, ResamplerCore::Init(&core, 2000, 192000));
    ASSERT_EQ(0, ResamplerCore::Init(&core, 192000, 2000));
    Pcm x(10), y(10);
    EXPECT_EQ(-1, ResamplerCore::Process(&core, y.data(), x.data(), -1));
}

TEST(ResamplerCore, ZeroCountChangesNothing)
{
    ResamplerCore core;
    ASSERT_EQ(0, ResamplerCore::Init(&core, 44100, 16000));
    Pcm x = ToneSeconds(44100, 0.05, 1000, 8000), y(1000);
    // 123 samples leave the record in mid-stream, so the comparison below covers filter history
    // and position that are really in use, not a fresh state.
    ASSERT_EQ(0, ResamplerCore::Process(&core, y.data(), x.data(), 123));
    ResamplerCore before = core;
    int16_t sentinel = 7;
    EXPECT_EQ(0, ResamplerCore::Process(&core, &sentinel, x.data(), 0));
    EXPECT_EQ(7, sentinel);
    EXPECT_EQ(0, std::memcmp(&before, &core, sizeof(core)));
}

struct Pair {
    int in, out;
};
const Pair kFidelityPairs[] = {{48000, 16000}, {44100, 16000}, {48000, 32000}, {44100, 32000}, {16000, 48000},
                               {8000, 16000},  {16000, 8000},  {32000, 16000}, {48000, 8000},  {44100, 48000},
                               {48000, 44100}, {11025, 16000}, {16000, 44100}, {22050, 16000}, {32000, 24000},
                               {16000, 12000}, {48000, 18000}, {24000, 16000}, {44100, 22050}};

// The 0.3 dB limit lets the fitted amplitude lie between about 15828 and 16960 for an input of
// 16384. The signal-to-noise limit catches what a level check misses, such as clicks at batch
// seams or a wrong phase.
TEST(ResamplerCore, OneKilohertzToneKeepsLevelAndPurity)
{
    for (const auto& p : kFidelityPairs) {
        const Pcm x = ToneSeconds(p.in, 1.0, 1000, 16384);  // -6 dBFS peak
        const Pcm y = Run10ms(p.in, p.out, x);
        // The first 50 ms are left out of the fit, 800 samples at 16000, so that the filters'
        // start-up does not count as noise.
        const size_t skip = p.out / 20;  // 50 ms
        const auto fit = qeptest::FitTone(y, p.out, 1000, skip);
        EXPECT_NEAR(20 * std::log10(fit.amplitude / 16384), 0.0, 0.3) << p.in << " -> " << p.out;
        EXPECT_GE(fit.snrDb, 45.0) << p.in << " -> " << p.out;
    }
}

// Block sizes are the caller's business and must not be audible, so equality is exact, not within
// a tolerance. The single block holding the whole signal makes one call run through many batches,
// while the random sizes stop and resume inside them.
TEST(ResamplerCore, AnyBlockPartitionGivesTheSameSamplesAsTenMillisecondBlocks)
{
    std::mt19937 rng(11);
    std::vector<int> random(64);
    for (int& n : random) {
        n = 1 + static_cast<int>(rng() % 2000);
    }
    for (int in : kRates) {
        for (int out : kRates) {
            const Pcm x = ToneSeconds(in, 0.5, 1000, 16384);
            const Pcm reference = Run10ms(in, out, x);
            EXPECT_EQ(reference, Resample(in, out, x, {1024})) << in << " -> " << out;
            EXPECT_EQ(reference, Resample(in, out, x, {1152})) << in << " -> " << out;
            EXPECT_EQ(reference, Resample(in, out, x, random)) << in << " -> " << out;
            EXPECT_EQ(reference, Resample(in, out, x, {static_cast<int>(x.size())})) << in << " -> " << out;
        }
    }
}

// The partition test above covers the rates in kRates; the pairs here add others, such as 11025 ->
// 16000 and 48000 -> 18000, where fidelity is checked under uneven blocks.
TEST(ResamplerCore, DecoderSizedBlocksKeepToneFidelity)
{
    std::mt19937 rng(5);
    std::vector<int> random(64);
    for (int& n : random) {
        n = 1 + static_cast<int>(rng() % 2000);
    }
    for (const auto& p : kFidelityPairs) {
        const Pcm x = ToneSeconds(p.in, 1.0, 1000, 16384);
        for (const auto& sizes : {std::vector<int>{1024}, std::vector<int>{1152}, random}) {
            const Pcm y = Resample(p.in, p.out, x, sizes);
            const auto fit = qeptest::FitTone(y, p.out, 1000, p.out / 20);
            EXPECT_NEAR(20 * std::log10(fit.amplitude / 16384), 0.0, 0.3) << p.in << " -> " << p.out;
            EXPECT_GE(fit.snrDb, 45.0) << p.in << " -> " << p.out << " blocks " << sizes[0];
        }
    }
}

// A tone at three quarters of the output rate lies above half of it and folds back into the
// audible band: 12000 Hz at an output of 16000 would appear at 4000 Hz. What remains must be 25 dB
// below the input.
TEST(ResamplerCore, RejectsAliasesOfToneAtThreeQuartersOfOutputRate)
{
    // The last tone sits one percent below 24000 Hz because at exactly half the input rate the
    // sine would be sampled at its zero crossings and the input would be silent.
    const struct {
        int in, out;
        double hz;
    } cases[] = {{48000, 16000, 12000},       {44100, 16000, 12000}, {48000, 8000, 6000},
                 {32000, 8000, 6000},         {16000, 8000, 6000},   {44100, 8000, 6000},
                 {48000, 32000, 24000 * 0.99}};
    for (const auto& c : cases) {
        const Pcm x = ToneSeconds(c.in, 1.0, c.hz, 16384);
        const Pcm y = Run10ms(c.in, c.out, x);
        // A sine's power is half its squared peak, so 16384 is about -9 dB against full scale and
        // the output may reach about -34 dB.
        const double inDb = 20 * std::log10(16384 / std::sqrt(2.0) / 32768);
        double sum = 0;
        for (size_t i = c.out / 20; i < y.size(); ++i) {
            sum += double(y[i]) * y[i];
        }
        // The tiny constant keeps the logarithm finite when the output is entirely zero.
        const double outDb = 10 * std::log10(sum / (y.size() - c.out / 20) / (32768.0 * 32768.0) + 1e-20);
        EXPECT_LE(outDb, inDb - 25.0) << c.in << " -> " << c.out << " at " << c.hz;
    }
}

TEST(ResamplerCore, PassbandIsFlat)
{
    const Pair pairs[] = {{48000, 16000}, {32000, 16000}, {16000, 8000},
                          {8000, 16000},  {16000, 48000}, {44100, 16000}};
    for (const auto& p : pairs) {
        const int low = std::min(p.in, p.out);
        // The upper bound is a little over 0.4 so that rounding in the repeated additions does not
        // drop the last step. Frequencies scale with the lower rate: 44100 -> 16000 is probed from
        // 1600 to 6400 Hz.
        for (double f = 0.1; f <= 0.401; f += 0.05) {
            const double hz = f * low;
            const Pcm y = Run10ms(p.in, p.out, ToneSeconds(p.in, 0.5, hz, 16384));
            const auto fit = qeptest::FitTone(y, p.out, hz, p.out / 20);
            EXPECT_NEAR(20 * std::log10(fit.amplitude / 16384), 0.0, 0.5)
                << p.in << " -> " << p.out << " at " << hz;
        }
    }
}

TEST(ResamplerCore, HighRatePathsKeepToneLevel)
{
    const Pair pairs[] = {{96000, 48000}, {192000, 48000}, {16000, 192000}, {48000, 96000}, {96000, 16000}};
    for (const auto& p : pairs) {
        const Pcm y = Run10ms(p.in, p.out, ToneSeconds(p.in, 0.5, 1000, 16384));
        const auto fit = qeptest::FitTone(y, p.out, 1000, p.out / 20);
        EXPECT_NEAR(20 * std::log10(fit.amplitude / 16384), 0.0, 0.5) << p.in << " -> " << p.out;
    }
}

TEST(ResamplerCore, InterpolationTableIsSymmetricWithUnityGain)
{
    EXPECT_EQ((std::vector<int>{-647, 1884, 30078}),
              (std::vector<int>{kResamplerInterpTable[0][0], kResamplerInterpTable[0][1],
                                kResamplerInterpTable[0][2]}));
    // Rows 71 and 72 mirror each other, so halfway between two samples the two centre taps are
    // nearly equal, 19430 and 19194.
    EXPECT_EQ(19430, kResamplerInterpTable[71][2]);
    EXPECT_EQ(19194, kResamplerInterpTable[72][2]);
    EXPECT_EQ(2207, kResamplerInterpTable[143][2]);
    for (int t = 0; t < 144; ++t) {
        int sum = 0;
        for (int k = 0; k < 3; ++k) {
            sum += kResamplerInterpTable[t][k] + kResamplerInterpTable[143 - t][k];
        }
        EXPECT_GE(sum, 32744) << t;
        EXPECT_LE(sum, 32751) << t;
    }
    // Smooth from phase to phase: the largest tap moves steadily from p[2] toward p[3].
    for (int t = 1; t < 144; ++t) {
        EXPECT_LT(kResamplerInterpTable[t][2], kResamplerInterpTable[t - 1][2]) << t;
    }
}

TEST(ResamplerCore, CopyStageIsExact)
{
    const Pcm x = ToneSeconds(16000, 0.1, 1234, 30000);
    // Blocks of 77 do not divide the 160 samples of ten milliseconds, so the copy is also checked
    // when calls end at uneven places.
    EXPECT_EQ(x, Resample(16000, 16000, x, {77}));
}

// Full-scale signals that drive the sums to their wrap-around: noise, a square wave of changing
// period and random full-scale steps.
std::vector<Pcm> FullScaleSignals()
{
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> any(-32768, 32767);
    Pcm noise(24000), square(24000), clipped(24000);
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<int16_t>(any(rng));
        // The divisor cycles through 1, 2 and 3 with the index, so the sign flips irregularly:
        // samples 3, 4 and 5 give 3, 2 and 1 and come out high, low, high.
        square[i] = static_cast<int16_t>((i / (1 + i % 3)) % 2 ? 32767 : -32768);
        clipped[i] = static_cast<int16_t>(rng() % 2 ? 32767 : -32768);
    }
    return {noise, square, clipped};
}

// The same samples with the sixteen-lane FIR stages allowed and not; odd block sizes end batches
// mid-group. Up to 96000 output samples a signal.
void ExpectLanesGiveTheScalarSamples(int in, int out, const std::vector<Pcm>& signals)
{
    const std::vector<int> sizes = {1, 479, 17, 960, 3, 331};
    for (const Pcm& whole : signals) {
        // The 64-bit constant matters, as 96000 * 192000 overflows 32 bits. For 2000 -> 192000 the
        // limit cuts the input to 1000 samples.
        const size_t n = std::min(whole.size(), static_cast<size_t>(96000LL * in / out));
        const Pcm x(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        // The switch is turned off for the first run and on for the second, so the lanes are
        // allowed again when this returns, even after a failed comparison.
        VAV::wide::SetAllowed(false);
        const Pcm scalar = Resample(in, out, x, sizes);
        VAV::wide::SetAllowed(true);
        const Pcm lanes = Resample(in, out, x, sizes);
        // Sizes are compared first because the loop indexes both outputs by the scalar length.
        ASSERT_EQ(scalar.size(), lanes.size()) << in << " -> " << out;
        for (size_t i = 0; i < scalar.size(); ++i) {
            ASSERT_EQ(scalar[i], lanes[i]) << in << " -> " << out << " sample " << i;
        }
    }
}

TEST(ResamplerCore, SixteenLaneFirGivesTheScalarSamples)
{
    // Without the lanes both runs would take the scalar path and agree trivially, so the test is
    // skipped instead of passing.
    if (!VAV::wide::Available()) {
        GTEST_SKIP() << "no sixteen-lane path on this processor";
    }
    // Every main stage the rates reach (each FIR phase pattern, the 2x decimator and
    // interpolator in front, the ARMA sets).
    const int rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    const std::vector<Pcm> signals = FullScaleSignals();
    for (int in : rates) {
        for (int out : rates) {
            ExpectLanesGiveTheScalarSamples(in, out, signals);
        }
    }
}

// Above 96 kHz, where the 4x decimator and interpolator stand around the main stage, and off the
// 100 Hz grid, where batches are whole cycles of the rate ratio or, for a cycle longer than a
// batch, carry the position over.
TEST(ResamplerCore, SixteenLaneFirGivesTheScalarSamplesAtHighAndOffGridRates)
{
    if (!VAV::wide::Available()) {
        GTEST_SKIP() << "no sixteen-lane path on this processor";
    }
    struct Pair {
        int in, out;
    };
    // A cycle is the input length after which the position is whole again. 33075 -> 22050 repeats
    // after 3 samples, 12345 -> 8000 after 2469, and 191999 -> 44100 after 191999, which is more
    // than the 24000 samples of a signal.
    const Pair pairs[] = {
        // 176.4 and 192 kHz: their main stage at 44.1 and 48 kHz, each kind of FIR stage.
        {176400, 16000},
        {192000, 16000},
        {192000, 8000},
        {192000, 32000},
        {192000, 44100},
        {176400, 48000},
        {192000, 22050},
        {176400, 192000},
        {192000, 176400},
        {8000, 176400},
        {16000, 192000},
        {11025, 192000},
        {48000, 176400},
        {2000, 192000},
        {192000, 2000},
        // Off the grid: cycles within a batch, and longer ones carried over.
        {7350, 48000},
        {37800, 32000},
        {33075, 22050},
        {14700, 7350},
        {88200, 14700},
        {12345, 8000},
        {8000, 12345},
        {44056, 16000},
        {16000, 44056},
        {191999, 44100},
        {44100, 191999},
        {99999, 12345},
    };
    const std::vector<Pcm> signals = FullScaleSignals();
    for (const Pair& p : pairs) {
        ExpectLanesGiveTheScalarSamples(p.in, p.out, signals);
    }
}

}  // namespace
