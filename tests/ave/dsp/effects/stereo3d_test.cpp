/*
 * Checks a stereo panner that places a mono or stereo source at an angle from 0 (right) to 180
 * (left) degrees, along with the ear filter tables behind it. Most tests bring an instance up with
 * one helper, push signals through with a second one in blocks of chosen sizes, and then measure
 * levels, sample steps, tones or exact equality on the stereo result. The stream position, the
 * sweep angle and the startup silence live in the instance, so tests compare fresh instances or
 * keep feeding the same one. A small model of the sweep supplies the expected angle after each
 * block.
 */
#include "ave/dsp/effects/stereo3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ave/dsp/effects/ear_filters.h"
#include "tests/ave/dsp/effects/stereo_effect_kit.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace {

using qeptest::Pcm;

// Matched as text against the captured log, so it has to repeat the logged wording exactly; a
// reworded message would make the count drop to 0.
const char kStereo3DShortfall[] = "[INFO] Stereo3D: No enough output data! fill FRAMELEN!";

// Brings an instance to the processing state in the order create, init, angles, enable. A failed
// ASSERT leaves this helper but not the calling test, which then goes on with a half-prepared
// instance.
void ReadyStereo3D(Stereo3D& s, int rate, int from, int to)
{
    ASSERT_EQ(s.Create(), 0);
    ASSERT_EQ(s.Init(rate), 0);
    ASSERT_EQ(s.SetAngles(from, to, false), 0);
    s.SetEnabled(true, true);
}

// Feeds in blocks (see FeedStereo), noting the source angle after each block when asked.
Pcm FeedStereo3D(Stereo3D& s, const Pcm& in, int channels, const std::vector<int>& blocks,
                 std::vector<int>* angles = nullptr)
{
    return qeptest::FeedStereo(s, in, channels, blocks, [&] {
        // Runs after Process returns, so entry k holds the angle left behind by block k, not the
        // one it started with.
        if (angles != nullptr) angles->push_back(s.CurrentAngle());
    });
}

TEST(EarFiltersTest, MirroredFrontCentredAndShadowedAwayFromTheSource)
{
    for (int a = 0; a <= 180; a += 5) {
        for (int i = 0; i < kEarFilterSize; ++i) {
            // Exact float equality: the table must be a true mirror, since the panning test below
            // expects mirrored outputs to match to the sample.
            ASSERT_EQ(EarFilter(a, 0)[i], EarFilter(180 - a, 1)[i]) << a << " " << i;
        }
    }
    for (int i = 0; i < kEarFilterSize; ++i) ASSERT_EQ(EarFilter(90, 0)[i], EarFilter(90, 1)[i]);
    EXPECT_NEAR(EarFilter(90, 0)[0], 1.0f, 1e-5f);
    EXPECT_NEAR(EarFilter(90, 0)[1], -0.0581f, 1e-5f);
    // Low-frequency gain of the shadowed channel (channel 0 below 90 degrees); the other is 1.
    const std::pair<int, float> dc[] = {{0, 0.5488f},  {15, 0.2556f}, {30, 0.4318f},
                                        {45, 0.4576f}, {60, 0.8310f}, {75, 0.8509f}};
    for (const auto& [angle, value] : dc) {
        EXPECT_NEAR(EarFilter(angle, 0)[0], value, 1e-4f) << angle;
        EXPECT_NEAR(EarFilter(angle, 1)[0], 1.0f, 1e-4f) << angle;
    }
    // Sum of squared coefficients, accumulated in double. At 0 degrees it separates the near ear
    // (about 127.6) from the shadowed one (below 10).
    auto energy = [](const float* h) {
        double e = 0;
        for (int i = 0; i < kEarFilterSize; ++i) e += static_cast<double>(h[i]) * h[i];
        return e;
    };
    EXPECT_NEAR(energy(EarFilter(0, 1)), 127.6, 15.0);
    EXPECT_LT(energy(EarFilter(0, 0)), 10.0);
    // Angles between table entries use the entry below; out-of-range angles are clamped.
    EXPECT_EQ(EarFilter(47, 0), EarFilter(45, 0));
    // What is compared is the address of the table entry, not its coefficients, so a clamped angle
    // must yield the very entry of the end angle.
    EXPECT_EQ(EarFilter(-3, 1), EarFilter(0, 1));
    EXPECT_EQ(EarFilter(999, 1), EarFilter(180, 1));
    // The fade-in is halfway at index 64 of a 128-frame block. The pair adds up to 1, so a
    // cross-fade between equal signals keeps their level.
    EXPECT_NEAR(EarFadeIn()[64], 0.5f, 1e-6f);
    EXPECT_NEAR(EarFadeIn()[0] + EarFadeOut()[0], 1.0f, 1e-6f);
}

TEST(Stereo3DTest, InactivePassesThroughUnchanged)
{
    const Pcm x = qeptest::WhiteNoise(44100, 0.01, -20);
    struct Case {
        const char* what;
        bool create;
        bool enabled;
        bool active;
    };
    // Each row breaks one of the three conditions for processing: created, enabled and active.
    const Case cases[] = {{"disabled", true, false, true},
                          {"not active", true, true, false},
                          {"never created", false, true, true}};
    for (const Case& c : cases) {
        Stereo3D s;
        if (c.create) {
            ASSERT_EQ(s.Create(), 0);
        }
        ASSERT_EQ(s.Init(44100), 0);
        s.SetEnabled(c.enabled, c.active);
        // Filled with 3 rather than 0, so output that was never written can't pass for the copied
        // input.
        Pcm out(2 * x.size(), 3);
        int32_t outSamples = 0, ch = 1;
        EXPECT_EQ(s.Process(x.data(), 441, out.data(), outSamples, ch), 0) << c.what;
        EXPECT_EQ(outSamples, 441) << c.what;
        EXPECT_EQ(ch, 1) << c.what;
        EXPECT_EQ(s.Latency(), 0) << c.what;
        EXPECT_TRUE(std::equal(x.begin(), x.end(), out.begin())) << c.what;
    }
    // Before any Init, and after a refused one.
    for (int rate : {-1, 0, 1999, 192001}) {
        Stereo3D s;
        ASSERT_EQ(s.Create(), 0);
        s.SetEnabled(true, true);
        // Input and output share this buffer. It survives both Process calls below, one before
        // Init and one after the refusal, so the final comparison covers the two together.
        Pcm buf = x;
        buf.resize(2 * x.size());
        int32_t outSamples = 0, ch = 1;
        EXPECT_EQ(s.Process(buf.data(), 441, buf.data(), outSamples, ch), 0);
        EXPECT_EQ(s.Init(rate), -1) << rate;
        EXPECT_EQ(s.Process(buf.data(), 441, buf.data(), outSamples, ch), 0);
        EXPECT_EQ(outSamples, 441);
        EXPECT_EQ(ch, 1);
        EXPECT_TRUE(std::equal(x.begin(), x.end(), buf.begin())) << rate;
    }
}

TEST(Stereo3DTest, InitLogsItsResamplingAndCompletion)
{
    qeptest::LogCapture log;
    Stereo3D s;
    ASSERT_EQ(s.Create(), 0);
    EXPECT_EQ(s.Init(48000), 0);
    EXPECT_TRUE(s.Resampling());
    EXPECT_EQ(log.Count("[INFO] Stereo 3D -- Init set Resample [48000] to 44.1k\n"), 1u);
    EXPECT_EQ(log.Count("[INFO] stereo 3D --  Init Doned!\n"), 1u);
    EXPECT_EQ(s.Init(44100), 0);
    EXPECT_FALSE(s.Resampling());
    // Counts run over the whole capture: the 1 is still the message from 48000, as 44100 needs no
    // resampling. The refused Init below likewise leaves the completion count at 2.
    EXPECT_EQ(log.Count("Init set Resample"), 1u);
    EXPECT_EQ(log.Count("Init Doned!"), 2u);
    EXPECT_EQ(s.Init(100), -1);
    EXPECT_EQ(log.Count("Init Doned!"), 2u);
}

TEST(Stereo3DTest, MonoInStereoOutBehindOneBlockOfSilence)
{
    qeptest::LogCapture log;
    Stereo3D s;
    ReadyStereo3D(s, 44100, 90, 90);
    const Pcm x = qeptest::WhiteNoise(44100, 1.0, -20, 2);
    // The first 441 frames hold 3 whole blocks, 384 frames, which is 57 too few. One block of
    // silence lifts that to 512, leaving 71 over. From then on 128 plus the whole blocks processed
    // always exceeds the frames received, so the shortfall can't recur.
    const Pcm y = FeedStereo3D(s, x, 1, {441});
    ASSERT_EQ(y.size(), 2 * x.size());
    EXPECT_EQ(s.Latency(), 4);
    // 441 frames make three blocks: the first frame is short, once.
    EXPECT_EQ(log.Count(kStereo3DShortfall), 1u);
    for (int i = 0; i < 2 * 128; ++i) ASSERT_EQ(y[i], 0) << i;
    // The offset counts interleaved samples: 2 * 441 skips the first 10 ms of both channels.
    EXPECT_GT(qeptest::RmsDbfs(y, 2 * 441), -30.0);
    // In front, both channels are the same.
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[2 * i], y[2 * i + 1]) << i;
}

// Inter-channel level difference (right minus left, dB) for white noise by angle: the source is
// at the right at 0 degrees, in front at 90, at the left at 180.
TEST(Stereo3DTest, PanningMovesTheLevelDifferenceTheRightWay)
{
    struct Row {
        int angle;
        double minDb;
        double maxDb;
    };
    // The order matters: rows are symmetric about 90 degrees so that row i mirrors row count - 1 -
    // i, and the indices 2 to 6 used below stand for 60, 75, 90, 105 and 120 degrees. The bounds
    // 0, 0 at 90 demand equal levels.
    const Row rows[] = {{0, 10, 40},      {30, 6, 40},    {60, 2, 20},    {75, 0.5, 12},  {90, 0, 0},
                        {105, -12, -0.5}, {120, -20, -2}, {150, -40, -6}, {180, -40, -10}};
    for (int rate : {44100, 48000, 16000}) {
        const Pcm x = qeptest::WhiteNoise(rate, 1.0, -20, 8);
        std::vector<double> ild;
        std::vector<Pcm> outputs;
        for (const Row& r : rows) {
            Stereo3D s;
            ReadyStereo3D(s, rate, r.angle, r.angle);
            const Pcm y = FeedStereo3D(s, x, 1, {rate / 100});
            const Pcm left = qeptest::Channel(y, 2, 0), right = qeptest::Channel(y, 2, 1);
            const size_t begin = rate / 10;  // past the block of silence
            const double d = qeptest::RmsDbfs(right, begin) - qeptest::RmsDbfs(left, begin);
            ild.push_back(d);
            outputs.push_back(y);
            EXPECT_GE(d, r.minDb - 1e-9) << rate << " Hz, " << r.angle << " degrees";
            EXPECT_LE(d, r.maxDb + 1e-9) << rate << " Hz, " << r.angle << " degrees";
        }
        // The louder side follows the source from the right to the left.
        EXPECT_GT(ild[2], ild[3]);
        EXPECT_GT(ild[3], ild[4]);
        EXPECT_GT(ild[4], ild[5]);
        EXPECT_GT(ild[5], ild[6]);
        // Mirror images: left at a is right at 180 - a, sample for sample.
        const size_t count = sizeof(rows) / sizeof(rows[0]);
        for (size_t i = 0; i < count; ++i) {
            const Pcm& a = outputs[i];
            const Pcm& b = outputs[count - 1 - i];
            ASSERT_EQ(rows[i].angle, 180 - rows[count - 1 - i].angle);
            // For the middle row a and b are the same output, so there it checks that left equals
            // right in front.
            EXPECT_TRUE(qeptest::Channel(a, 2, 0) == qeptest::Channel(b, 2, 1))
                << rate << " " << rows[i].angle;
        }
    }
}

// Expected angle after each block of a sweep between from and to.
std::vector<int> SweepAngles(int from, int to, size_t blocks)
{
    std::vector<int> out;
    int angle = from, step = from < to ? 5 : -5;
    // k counts blocks already processed, so the first step, at k = 96, shows up at index 95.
    for (size_t k = 1; k <= blocks; ++k) {
        if (k % Stereo3D::kBlocksPerStep == 0) {
            angle += step;
            // Stays true unless a branch below has already reversed the step; otherwise the check
            // after them would reverse it a second time.
            bool end = true;
            if (step > 0 && angle < 25) {
                // Outside 25 to 155 the sweep jumps instead of moving by 5: from 0, 0 + 5 = 5
                // becomes 25.
                angle = 25;
            } else if (step > 0 && angle > 155) {
                // Sweeping 0 to 180, 155 + 5 = 160 lands on 180 and the direction turns at once.
                angle = to, step = -step, end = false;
            } else if (step < 0 && angle < 25) {
                angle = from, step = -step, end = false;
            } else if (step < 0 && angle >= 156) {
                // The way back from the far end: 180 - 5 = 175 becomes 155, and the next step
                // gives 150.
                angle = 155;
            }
            // Turning at an end inside the 25 to 155 range: 130 + 5 = 135 equals `to` in a 45 to
            // 135 sweep, so the next angle is 130. The start angle doesn't trigger it, because
            // this runs after a step.
            if (end && (angle == from || angle == to)) step = -step;
        }
        out.push_back(angle);
    }
    return out;
}

TEST(Stereo3DTest, MovingSourceSweepsBetweenItsAnglesEvery96Blocks)
{
    struct Case {
        int from, to;
        std::vector<int> turns;  // the angles visited, in order, from the start
    };
    // Written out by hand as a second reference beside SweepAngles, so an error in that model
    // can't go unnoticed.
    const Case cases[] = {
        {45, 135, {45,  50,  55,  60,  65,  70,  75,  80,  85,  90, 95,
                   100, 105, 110, 115, 120, 125, 130, 135, 130, 125}},
        {135, 45, {135, 130, 125, 120, 115, 110, 105, 100, 95, 90, 85, 80, 75, 70, 65, 60, 55, 50, 45, 50}},
        {0, 180, {0,   25,  30,  35,  40,  45,  50,  55,  60,  65,  70,  75,  80,  85,  90, 95,
                  100, 105, 110, 115, 120, 125, 130, 135, 140, 145, 150, 155, 180, 155, 150}},
    };
    for (const Case& c : cases) {
        Stereo3D s;
        ReadyStereo3D(s, 44100, c.from, c.to);
        const size_t blocks = 96 * c.turns.size();
        // The extra millisecond, about 44 samples, keeps rounding of the duration from leaving
        // fewer than 128 * blocks samples; the surplus is cut off below.
        const Pcm x = qeptest::WhiteNoise(44100, 128.0 * blocks / 44100 + 0.001, -30, 4);
        std::vector<int> angles;
        Pcm in(x.begin(), x.begin() + 128 * blocks);
        // Frames of exactly one block give one recorded angle per block, which the 96-block
        // arithmetic relies on.
        FeedStereo3D(s, in, 1, {128}, &angles);
        ASSERT_EQ(angles.size(), blocks);
        const std::vector<int> expected = SweepAngles(c.from, c.to, blocks);
        EXPECT_EQ(angles, expected) << c.from << " -> " << c.to;
        for (size_t t = 0; t < c.turns.size(); ++t) {
            // Index 50 lies well inside a step, away from the change at index 95 of each group of
            // 96.
            EXPECT_EQ(angles[96 * t + 50], c.turns[t]) << c.from << " -> " << c.to << " step " << t;
        }
    }
}

// A jump of a fixed source from one side to the other is cross-faded over one block: no sample
// step beyond what the signal itself does.
TEST(Stereo3DTest, AngleChangeIsCrossFaded)
{
    Stereo3D s;
    ReadyStereo3D(s, 44100, 0, 0);
    const Pcm x = qeptest::Sine(44100, 1.0, 300, -10);
    int maxStepIn = 0;
    for (size_t i = 1; i < x.size(); ++i) maxStepIn = std::max(maxStepIn, std::abs(x[i] - x[i - 1]));
    // The tail continues at the very next sample, so the sine has no phase jump of its own at the
    // angle change.
    Pcm y = FeedStereo3D(s, Pcm(x.begin(), x.begin() + 22050), 1, {441});
    ASSERT_EQ(s.SetAngles(180, 180, false), 0);
    const Pcm tail = FeedStereo3D(s, Pcm(x.begin() + 22050, x.end()), 1, {441});
    y.insert(y.end(), tail.begin(), tail.end());
    EXPECT_EQ(s.CurrentAngle(), 180);
    for (int ch = 0; ch < 2; ++ch) {
        const Pcm c = qeptest::Channel(y, 2, ch);
        int maxStep = 0;
        // Starts at 2000 to leave out the onset after the startup silence. A 300 Hz sine moves by
        // at most 2 * pi * 300 / 44100, about 0.043 of its peak, per sample; a hard switch of
        // low-frequency gain from 1 to 0.5488 could jump by about 0.45 of it.
        for (size_t i = 2000; i < c.size(); ++i) maxStep = std::max(maxStep, std::abs(c[i] - c[i - 1]));
        EXPECT_LT(maxStep, 1.5 * maxStepIn) << ch;
    }
    // The source did move: right loud before, left loud after.
    const Pcm l = qeptest::Channel(y, 2, 0), r = qeptest::Channel(y, 2, 1);
    // Both windows keep clear of the change at frame 22050. The low-frequency gain of 0.5488 alone
    // is about 5.2 dB, which leaves room above the 3 dB limit.
    EXPECT_GT(qeptest::RmsDbfs(r, 5000, 20000) - qeptest::RmsDbfs(l, 5000, 20000), 3.0);
    EXPECT_GT(qeptest::RmsDbfs(l, 30000, 44100) - qeptest::RmsDbfs(r, 30000, 44100), 3.0);
}

TEST(Stereo3DTest, BinGainsShapeTheSpectrum)
{
    std::vector<float> gains(128, 1.0f);
    // With 24 bins reaching about 4.1 kHz a bin spans some 172 Hz, so 1000 Hz falls near bin 6,
    // which is kept, and 8000 Hz near bin 46, which is zeroed.
    for (int k = 24; k < 128; ++k) gains[k] = 0.0f;  // nothing above about 4.1 kHz
    for (int hz : {1000, 8000}) {
        Stereo3D plain, shaped;
        ReadyStereo3D(plain, 44100, 90, 90);
        ReadyStereo3D(shaped, 44100, 90, 90);
        ASSERT_EQ(shaped.SetBinGains(gains.data()), 0);
        // The helper passed false as the last argument; the angles are set again with true once
        // the gains are in place.
        ASSERT_EQ(shaped.SetAngles(90, 90, true), 0);
        const Pcm x = qeptest::Sine(44100, 0.5, hz, -10);
        const Pcm a = qeptest::Channel(FeedStereo3D(plain, x, 1, {441}), 2, 0);
        const Pcm b = qeptest::Channel(FeedStereo3D(shaped, x, 1, {441}), 2, 0);
        // Measured against an unshaped twin, so the loss common to both cancels out. The first
        // 4410 samples, 0.1 s, are skipped.
        const double drop = qeptest::ToneDbfs(a, 44100, hz, 4410) - qeptest::ToneDbfs(b, 44100, hz, 4410);
        if (hz == 1000) {
            EXPECT_NEAR(drop, 0.0, 0.5);
        } else {
            EXPECT_GT(drop, 30.0);
        }
    }
}

// Whatever the frame sizes, every input frame comes out exactly once, in order, with the same
// delay: the output equals a run in 10 ms frames, sample for sample (resampled or not, mono or
// stereo, fixed or moving source).
TEST(Stereo3DTest, NoGapsOrLostSamplesWithOddFrameSizes)
{
    // Includes an empty frame, which must still report two channels and no samples, and 960, the
    // largest frame accepted.
    const std::vector<int> odd = {1, 7, 333, 960, 59, 0, 500, 127, 2, 901, 441};
    for (int rate : {44100, 48000, 16000, 8000}) {
        for (int channels : {1, 2}) {
            // Both sweeps move, one down and one up. Their steps have to follow the processed
            // blocks, not the calls, or the two instances would turn at different samples.
            const int to = channels == 1 ? 30 : 150;
            const Pcm mono = qeptest::SpeechLike(rate, 4.0);
            const Pcm in = channels == 1 ? mono : qeptest::Interleave(mono, qeptest::Scale(mono, -6));
            const std::vector<int>& sizes = odd;
            Stereo3D a, b;
            ReadyStereo3D(a, rate, 60, to);
            ReadyStereo3D(b, rate, 60, to);
            const Pcm ya = FeedStereo3D(a, in, channels, sizes);
            const Pcm yb = FeedStereo3D(b, in, channels, {rate / 100});
            ASSERT_EQ(ya.size(), 2 * mono.size()) << rate << " " << channels;
            ASSERT_EQ(yb.size(), ya.size());
            EXPECT_TRUE(ya == yb) << rate << " " << channels;
            // Two silent outputs would also be equal, so the level is checked too.
            EXPECT_GT(qeptest::RmsDbfs(ya), -45.0) << rate << " " << channels;
        }
    }
}

TEST(Stereo3DTest, BadArgumentsAreRefused)
{
    qeptest::LogCapture log;
    Stereo3D s;
    ReadyStereo3D(s, 8000, 90, 90);
    for (auto [from, to] : {std::pair<int, int>{-1, 90}, {90, 181}, {200, 200}}) {
        EXPECT_EQ(s.SetAngles(from, to, false), -1) << from << " " << to;
    }
    // 0.5 s at 8000 Hz is 4000 samples, enough for the 1922 the refusal table reads; 80 is 10 ms
    // at this rate.
    const Pcm x = qeptest::WhiteNoise(8000, 0.5, -20, 4);
    qeptest::ExpectRefusedFramesPassThrough(s, x, 80);
    // The table holds eight malformed frames, yet the refusal is logged once.
    EXPECT_EQ(log.Count("[ERROR] Stereo 3D -- frame refused"), 1u);
    // The angles stayed; the largest frame is taken.
    Pcm buf(2 * 960);
    std::copy(x.begin(), x.begin() + 960, buf.begin());
    int32_t outSamples = 0, ch = 1;
    EXPECT_EQ(s.Process(buf.data(), 960, buf.data(), outSamples, ch), 0);
    EXPECT_EQ(outSamples, 1920);
    EXPECT_EQ(s.CurrentAngle(), 90);

    // Below 8000 Hz a frame is also bounded by its length at 44100 Hz (5376 frames).
    Stereo3D low;
    ReadyStereo3D(low, 4000, 90, 90);
    ch = 1;
    // 487 * 44100 / 4000 is about 5369 and fits in 5376, while 488 gives about 5380 and doesn't.
    // At 8000 Hz the 960-frame limit acts first, as 960 frames become 5292.
    EXPECT_EQ(low.Process(buf.data(), 487, buf.data(), outSamples, ch), 0);
    EXPECT_EQ(outSamples, 974);
    // The accepted call changed ch to 2, so it has to be set back before the next mono frame.
    ch = 1;
    EXPECT_EQ(low.Process(buf.data(), 488, buf.data(), outSamples, ch), -1);
    EXPECT_EQ(outSamples, 488);
    EXPECT_EQ(ch, 1);
}

}  // namespace
