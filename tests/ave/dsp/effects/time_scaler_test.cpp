/*
 * Checks the TimeScaler calls by feeding synthetic 16-bit signals through them and measuring what
 * comes back: return codes, samples per block, overall length ratio, pitch and the largest jump
 * between samples. Most tests build a Scaler, call Monitor for the rate, channels and speed, then
 * let Run push whole blocks and collect the output. The scaler keeps history and a carry between
 * blocks, so block order matters and each measured signal gets a fresh Scaler. Some tests also
 * read or write the handle's fields directly.
 */
#include "ave/dsp/effects/time_scaler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace {

using qeptest::Pcm;

// Owns one handle from construction to destruction. Don't copy it: both copies would free the same
// handle.
struct Scaler {
    Scaler() { EXPECT_EQ(TimeScaler_Create(&h), 0); }
    ~Scaler() { TimeScaler_Free(&h); }
    // The in-ear monitor's settings.
    void Monitor(int rate, int channels, int speed)
    {
        // A failed ASSERT returns from Monitor only, so the calling test carries on with a partly
        // configured scaler.
        ASSERT_EQ(TimeScaler_Reset(h), 0);
        ASSERT_EQ(TimeScaler_Init(h, rate, channels), 0);
        // Passing through 100 clears the carry, so the final speed below starts without a leftover
        // from an earlier one.
        ASSERT_EQ(TimeScaler_SetSpeed(h, 100), 0);
        const int steps = rate == 16000 ? 2 : rate == 32000 ? 4 : (rate == 44100 || rate == 48000) ? 6 : 1;
        const int lagStep = rate == 16000 ? 1 : (rate >= 32000 ? 2 : 1);
        ASSERT_EQ(TimeScaler_SetDecimation(h, steps, lagStep), 0);
        ASSERT_EQ(TimeScaler_SetSearchParams(h, 10, 4, 0.5f), 0);
        ASSERT_EQ(TimeScaler_SetSpeed(h, speed), 0);
    }
    // Feeds whole blocks of `block` samples; appends the output and each block's count.
    Pcm Run(const Pcm& in, int block, int maxChange, std::vector<int>* counts = nullptr)
    {
        Pcm out;
        // Lengthening returns more samples than it takes, hence the 2000 spare.
        std::vector<int16_t> buf(block + 2000);
        // A tail shorter than one block is never fed: 8000 samples in blocks of 300 make 26 calls
        // and leave 200 out.
        for (size_t i = 0; i + block <= in.size(); i += block) {
            uint16_t produced = 0;
            // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that
            // returns a value.
            EXPECT_EQ(TimeScaler_Process(h, in.data() + i, static_cast<uint16_t>(block),
                                         static_cast<uint16_t>(maxChange), buf.data(), &produced),
                      0);
            out.insert(out.end(), buf.begin(), buf.begin() + produced);
            if (counts) counts->push_back(produced);
        }
        return out;
    }
    TimeScaler* h = nullptr;
};

// Steady voice-like tone: fundamental plus four harmonics at 1/k.
Pcm HarmonicTone(int rate, double seconds, double f0)
{
    Pcm x(static_cast<size_t>(rate * seconds));
    for (size_t i = 0; i < x.size(); ++i) {
        double v = 0;
        // The harmonics sum to at most 1 + 1/2 + 1/3 + 1/4 + 1/5 = 2.283, so the peak stays under
        // 6000 * 2.283 = 13700 and fits 16 bits.
        for (int k = 1; k <= 5; ++k) v += std::sin(2 * M_PI * f0 * k * i / rate) / k;
        x[i] = static_cast<int16_t>(std::lround(6000 * v));
    }
    return x;
}

// Pass one channel only: in interleaved stereo the neighbours would be left and right. Fewer than
// two samples give 0.
int MaxStep(const Pcm& x)
{
    int m = 0;
    for (size_t i = 1; i < x.size(); ++i) m = std::max(m, std::abs(x[i] - x[i - 1]));
    return m;
}

TEST(TimeScalerTest, SetUpTable)
{
    Scaler s;
    uint16_t in = 0, out = 0;
    // Preset to a non-zero value so that the check for 0 proves the refused call wrote it.
    uint16_t produced = 7;
    int16_t buf[400] = {};
    EXPECT_EQ(TimeScaler_Process(s.h, buf, 160, 0, buf, &produced), 2);
    EXPECT_EQ(produced, 0);
    ASSERT_EQ(TimeScaler_Init(s.h, 8000, 1), 0);
    TimeScaler_GetBlockSizes(s.h, &in, &out);
    EXPECT_EQ(in, 80);
    EXPECT_EQ(out, 160);
    // The lag limits follow the rate: 2.5 ms and 12.5 ms are 20 and 100 samples at 8 kHz, 40 and
    // 200 at 16 kHz.
    EXPECT_EQ(s.h->minLag, 20);
    EXPECT_EQ(s.h->maxLag, 100);
    ASSERT_EQ(TimeScaler_SetSpeed(s.h, 80), 0);
    TimeScaler_GetBlockSizes(s.h, &in, &out);
    EXPECT_EQ(in, 160);
    ASSERT_EQ(TimeScaler_Init(s.h, 16000, 1), 0);
    EXPECT_EQ(s.h->outputBlock, 320);
    EXPECT_EQ(s.h->minLag, 40);
    EXPECT_EQ(s.h->maxLag, 200);
    // Refused with 1, state unchanged.
    EXPECT_EQ(TimeScaler_SetSpeed(s.h, 49), 1);
    EXPECT_EQ(TimeScaler_SetSpeed(s.h, 151), 1);
    EXPECT_EQ(TimeScaler_SetDecimation(s.h, 0, 1), 1);
    EXPECT_EQ(TimeScaler_SetDecimation(s.h, 1, 1001), 1);
    EXPECT_EQ(TimeScaler_SetDecimation(s.h, 1000, 1000), 0);
    EXPECT_EQ(TimeScaler_Init(s.h, 999, 1), 1);
    EXPECT_EQ(TimeScaler_Init(s.h, 48001, 1), 1);
    EXPECT_EQ(TimeScaler_Init(s.h, 16000, 0), 1);
    EXPECT_EQ(TimeScaler_Init(s.h, 16000, 3), 1);
    EXPECT_EQ(s.h->sampleRate, 16000);
    EXPECT_EQ(TimeScaler_SetSpeed(nullptr, 80), 1);
    // Carry: cleared when crossing or touching 100, kept within one side.
    ASSERT_EQ(TimeScaler_SetSpeed(s.h, 80), 0);
    // Set by hand so that the result doesn't depend on any processing: 80 to 90 stays below 100
    // and keeps it, 100 clears it.
    s.h->carry = 12.0f;
    ASSERT_EQ(TimeScaler_SetSpeed(s.h, 90), 0);
    EXPECT_EQ(s.h->carry, 12.0f);
    ASSERT_EQ(TimeScaler_SetSpeed(s.h, 100), 0);
    EXPECT_EQ(s.h->carry, 0.0f);
}

TEST(TimeScalerTest, PassThroughCases)
{
    const Pcm tone = HarmonicTone(16000, 0.5, 200);
    struct Case {
        int speed;
        int block;
        size_t firstBlocks;  // only this many blocks are compared (0: all)
    } cases[] = {{100, 160, 0}, {80, 300, 0}, {80, 4000, 0}, {80, 320, 1}, {120, 160, 2}};
    for (const Case& c : cases) {
        Scaler s;
        s.Monitor(16000, 1, c.speed);
        const Pcm out = s.Run(tone, c.block, c.block);
        const size_t n = c.firstBlocks ? c.firstBlocks * c.block : tone.size() / c.block * c.block;
        // Only a lower bound, as later blocks may change the length; it also keeps the comparison
        // below inside the output.
        ASSERT_GE(out.size(), n);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + n, tone.begin())) << c.speed << "/" << c.block;
    }
}

TEST(TimeScalerTest, SilenceIsCutToTheRequestedLength)
{
    for (int maxChange : {320, 100}) {
        Scaler s;
        s.Monitor(16000, 1, 80);
        std::vector<int> counts;
        const Pcm in(320 * 200, 0);
        const Pcm out = s.Run(in, 320, maxChange, &counts);
        // A cut of 159 stays just under half of the 320 block and leaves 161; a maxChange of 100
        // leaves 220. For 80 % a block must lose 64 samples on average, so about 64 / 159, or 40
        // %, of the blocks are cut.
        const int cut = maxChange == 320 ? 161 : 220;
        for (int c : counts) ASSERT_TRUE(c == cut || c == 320) << c;
        if (maxChange == 320) {
            EXPECT_NEAR(double(out.size()) / in.size(), 0.80, 0.005);
        }
    }
}

// One period of 200 Hz is 80 samples at 16 kHz, so a cut block returns 240. Losing 64 per block on
// average means cutting about four blocks in five.
TEST(TimeScalerTest, ToneCutsOnePeriodKeepingPitchWithoutClicks)
{
    Scaler s;
    s.Monitor(16000, 1, 80);
    const Pcm in = qeptest::Sine(16000, 2.0, 200, -10);
    std::vector<int> counts;
    const Pcm out = s.Run(in, 320, 320, &counts);
    int cuts = 0;
    for (int c : counts) {
        ASSERT_TRUE(c == 240 || c == 320) << c;
        cuts += c == 240;
    }
    EXPECT_GT(cuts, 0);
    EXPECT_NEAR(double(out.size()) / in.size(), 0.80, 0.02);
    EXPECT_NEAR(qeptest::PitchHz(out, 16000, 60, 1000, 3200), 200.0, 2.0);
    // A badly matched splice would jump further than the sine's own steepest step; 20 % is allowed
    // on top.
    EXPECT_LE(MaxStep(out), 1.2 * MaxStep(in));
}

// The three speeds on a voice-like tone of 201 Hz: two periods (159 samples) fit just under the
// largest cut of 10 ms, so 50 % is reachable (a cut never exceeds half a block); lengthening
// repeats the same two periods.
TEST(TimeScalerTest, SpeedsKeepLengthPitchAndContinuity)
{
    const int rate = 16000;
    // One period is 79.5 samples, so only an even number of periods is a whole number of samples.
    const double f0 = rate / 79.5;
    const Pcm voice = HarmonicTone(rate, 6.0, f0);
    const Pcm pure = qeptest::Sine(rate, 6.0, f0, -10);
    for (int speed : {50, 100, 150}) {
        const int block = speed == 100 ? 160 : 320;
        Scaler s;
        s.Monitor(rate, 1, speed);
        const Pcm out = s.Run(voice, block, block);
        const double ratio = double(out.size()) / voice.size();
        const double pitch = qeptest::PitchHz(out, rate, 60, 400, rate / 2);
        // Cutting 159 from every block gives 161 / 320 = 0.503, and adding 159 gives 479 / 320 =
        // 1.497, both within the 0.01 allowed.
        EXPECT_NEAR(ratio, speed / 100.0, 0.01) << speed;
        EXPECT_NEAR(pitch / f0, 1.0, 0.01) << speed;
        // A second scaler, so that history and carry from the voice don't reach the sine.
        Scaler t;
        t.Monitor(rate, 1, speed);
        const Pcm pureOut = t.Run(pure, block, block);
        EXPECT_LE(MaxStep(pureOut), 1.2 * MaxStep(pure)) << speed;
        std::printf("speed %d: length %.4f of input, pitch %.2f Hz (input %.2f), max step %d (input %d)\n",
                    speed, ratio, pitch, f0, MaxStep(pureOut), MaxStep(pure));
    }
}

TEST(TimeScalerTest, LongBlocksAreReportedNotDropped)
{
    Scaler s;
    s.Monitor(16000, 1, 80);
    const Pcm in = qeptest::WhiteNoise(16000, 2.0, -10);
    std::vector<int16_t> out(20000 + 300);
    uint16_t produced = 0;
    // The whole 20000 samples come back although the speed is 80.
    ASSERT_EQ(TimeScaler_Process(s.h, in.data(), 20000, 0, out.data(), &produced), 0);
    EXPECT_EQ(produced, 20000);
    EXPECT_EQ(s.h->historyCount, kTimeScalerHistory);
    // The next regular block still works from the kept history.
    std::vector<int> counts;
    s.Run(Pcm(in.begin() + 20000, in.end()), 320, 320, &counts);
    EXPECT_FALSE(counts.empty());
}

TEST(TimeScalerTest, StereoAt48kHz)
{
    Scaler s;
    s.Monitor(48000, 2, 80);
    const Pcm mono = qeptest::Sine(48000, 2.0, 200, -10);
    const Pcm in = qeptest::Interleave(mono, mono);
    // Sizes count samples over both channels: 1920 is 960 frames, or 20 ms.
    const Pcm out = s.Run(in, 1920, 1920);
    EXPECT_NEAR(double(out.size()) / in.size(), 0.80, 0.02);
    const Pcm left = qeptest::Channel(out, 2, 0);
    EXPECT_EQ(left, qeptest::Channel(out, 2, 1));
    EXPECT_NEAR(qeptest::PitchHz(left, 48000, 60, 1000, 9600), 200.0, 2.0);
    EXPECT_LE(MaxStep(left), 1.2 * MaxStep(mono));
}

// In stereo every cut is a whole number of frames, so left and right never swap: with an odd
// maxChange on blocks that start silent (cut by maxChange), and with lag steps whose refinement
// halves to an odd step. The right channel is silent in, so it must be silent out.
TEST(TimeScalerTest, StereoCutsWholeFrames)
{
    const int rate = 16000;
    Pcm left(static_cast<size_t>(rate) * 2);
    for (size_t i = 0; i < left.size(); ++i) {
        // 20 ms blocks whose first 10 ms are silent.
        const bool sound = (i % (rate / 50)) >= static_cast<size_t>(rate / 100);
        left[i] = sound ? static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * 300.0 * i / rate))) : 0;
    }
    const Pcm voiced = HarmonicTone(rate, 2.0, 180.0);
    // A maxChange of 0 doesn't forbid cuts: those cases must also show more than 10.
    struct Case {
        const Pcm* source;
        int lagStep;
        int maxChange;
    };
    for (const Case& c :
         {Case{&left, 1, 101}, Case{&left, 1, 333}, Case{&voiced, 3, 0}, Case{&voiced, 5, 0}}) {
        Scaler s;
        s.Monitor(rate, 2, 80);
        // Has to follow Monitor, which sets its own steps.
        ASSERT_EQ(TimeScaler_SetDecimation(s.h, 1, c.lagStep), 0);
        const Pcm in = qeptest::Interleave(*c.source, Pcm(c.source->size(), 0));
        std::vector<int> counts;
        const Pcm out = s.Run(in, 2 * rate / 50, c.maxChange, &counts);
        int cuts = 0;
        for (int n : counts) {
            // The block holds 640 samples, so an even count means an even cut. Removing 101 would
            // take 50.5 frames and move left samples into the right channel.
            EXPECT_EQ(0, n % 2) << c.lagStep << " " << c.maxChange;
            cuts += n < 2 * rate / 50;
        }
        // Without enough cuts among the 100 blocks, the even counts and silent right channel would
        // prove nothing.
        EXPECT_GT(cuts, 10) << c.lagStep << " " << c.maxChange;
        EXPECT_EQ(0, qeptest::PeakAbs(qeptest::Channel(out, 2, 1))) << c.lagStep << " " << c.maxChange;
    }
}

}  // namespace
