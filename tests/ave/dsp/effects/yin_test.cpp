// Yin detector: exact lags on tones, range and octave rules, unvoiced frames, reconfiguration.
#include "ave/dsp/effects/yin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::vector<float> Tone(int rate, int n, double hz, double phase = 0.3)
{
    std::vector<float> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        x[static_cast<size_t>(i)] = static_cast<float>(8000.0 * std::sin(2.0 * kPi * hz * i / rate + phase));
    }
    return x;
}

// A glottal-like voice: harmonics falling 6 dB per octave through two formant bumps.
std::vector<float> Voice(int rate, int n, double f0)
{
    std::vector<float> x(static_cast<size_t>(n), 0.0f);
    for (int k = 1; k * f0 < 0.45 * rate && k <= 40; ++k) {
        const double f = k * f0;
        const double formant = 1.0 + 2.0 * std::exp(-std::pow((f - 700.0) / 200.0, 2)) +
                               1.5 * std::exp(-std::pow((f - 1200.0) / 250.0, 2));
        const double amp = 6000.0 / k * formant;
        for (int i = 0; i < n; ++i) {
            x[static_cast<size_t>(i)] +=
                static_cast<float>(amp * std::sin(2.0 * kPi * f * i / rate + 0.7 * k));
        }
    }
    return x;
}

int FrameFor(int rate)
{
    return static_cast<int>(rate * 0.03);
}

TEST(Yin, SineAt16kGivesExactLag)
{
    VAV::Yin yin;
    ASSERT_EQ(yin.Configure(480, 16000, 0.1f), 0);
    const auto r = yin.Detect(Tone(16000, 480, 200.0).data());
    EXPECT_FLOAT_EQ(r.period, 80.0f);
    EXPECT_FLOAT_EQ(r.frequency, 200.0f);
    EXPECT_EQ(r.voiced, 1);
}

struct ToneCase {
    int rate;
    double hz;
    bool voice;
};

void PrintTo(const ToneCase& c, std::ostream* os)
{
    *os << c.hz << " Hz " << (c.voice ? "voice" : "tone") << " at " << c.rate << " Hz";
}

class YinTones : public ::testing::TestWithParam<ToneCase> {};

// Fresh detector per case: the selected lag is the true period within one lag sample.
TEST_P(YinTones, WithinOneLagSample)
{
    const auto c = GetParam();
    VAV::Yin yin;
    const int frame = FrameFor(c.rate);
    ASSERT_EQ(yin.Configure(frame, c.rate, 0.1f), 0);
    const auto x = c.voice ? Voice(c.rate, frame, c.hz) : Tone(c.rate, frame, c.hz);
    const auto r = yin.Detect(x.data());
    const double truePeriod = c.rate / c.hz;
    EXPECT_NEAR(r.period, truePeriod, 1.0) << c.rate << " Hz rate, " << c.hz << " Hz";
    EXPECT_EQ(r.voiced, 1);
    // Several frames in a row keep the same answer (the trend check does not disturb it).
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(yin.Detect(x.data()).period, truePeriod, 1.0);
    }
}

std::vector<ToneCase> ToneCases()
{
    std::vector<ToneCase> cases;
    for (int rate : {8000, 16000, 32000, 44100, 48000}) {
        for (double hz : {100.0, 220.0, 330.0, 600.0}) {
            cases.push_back({rate, hz, false});
        }
    }
    for (int rate : {16000, 48000}) {
        for (double hz : {80.0, 120.0, 200.0, 400.0, 800.0}) {
            cases.push_back({rate, hz, false});
            cases.push_back({rate, hz, true});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Rates, YinTones, ::testing::ValuesIn(ToneCases()),
                         [](const ::testing::TestParamInfo<ToneCase>& i) {
                             return std::to_string(i.param.rate) + "Hz_" +
                                    std::to_string(std::lround(i.param.hz)) + "Hz_" +
                                    (i.param.voice ? "voice" : "tone");
                         });

// Integer-lag resolution: at 8 kHz the nearest lags give 216.2 or 222.2 Hz (still within one lag).
TEST(Yin, Sine220WithinOneHz)
{
    for (int rate : {16000, 32000, 44100, 48000}) {
        VAV::Yin yin;
        ASSERT_EQ(yin.Configure(FrameFor(rate), rate, 0.1f), 0);
        EXPECT_NEAR(yin.Detect(Tone(rate, FrameFor(rate), 220.0).data()).frequency, 220.0, 1.0) << rate;
    }
}

struct SilenceCase {
    int rate;
    double hz;
};

void PrintTo(const SilenceCase& c, std::ostream* os)
{
    *os << c.rate << " Hz";
}

class YinSilence : public ::testing::TestWithParam<SilenceCase> {};

// A silent frame has no dip: lag 4 from the scan start, or at 8 kHz the range rule's lag 24.
TEST_P(YinSilence, FreshDetector)
{
    const auto c = GetParam();
    VAV::Yin yin;
    ASSERT_EQ(yin.Configure(FrameFor(c.rate), c.rate, 0.1f), 0);
    std::vector<float> zero(static_cast<size_t>(FrameFor(c.rate)), 0.0f);
    const auto r = yin.Detect(zero.data());
    EXPECT_NEAR(r.frequency, c.hz, 0.05);
    EXPECT_EQ(r.voiced, 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, YinSilence,
                         ::testing::Values(SilenceCase{16000, 4000.0}, SilenceCase{44100, 11025.0},
                                           SilenceCase{48000, 12000.0}, SilenceCase{8000, 8000.0 / 24}),
                         [](const ::testing::TestParamInfo<SilenceCase>& i) {
                             return std::to_string(i.param.rate) + "Hz";
                         });

// Noise never dips below the threshold: no pitch.
TEST(Yin, NoiseIsUnvoiced)
{
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 3000.0f);
    for (int rate : {16000, 48000}) {
        VAV::Yin yin;
        ASSERT_EQ(yin.Configure(FrameFor(rate), rate, 0.1f), 0);
        std::vector<float> x(static_cast<size_t>(FrameFor(rate)));
        for (int f = 0; f < 10; ++f) {
            for (auto& s : x) {
                s = g(rng);
            }
            EXPECT_EQ(yin.Detect(x.data()).voiced, 0) << rate;
        }
    }
}

// History 80 x 4: a dip at 160 is halved back to 80; a dip falling to W-1 = 239 becomes 79.
TEST(Yin, OctaveCorrectionAgainstTrend)
{
    VAV::Yin yin;
    ASSERT_EQ(yin.Configure(480, 16000, 0.1f), 0);
    const auto tone200 = Tone(16000, 480, 200.0);
    for (int i = 0; i < 4; ++i) {
        ASSERT_FLOAT_EQ(yin.Detect(tone200.data()).period, 80.0f);
    }
    // 100 Hz: first dip below 0.1 at 160.
    EXPECT_FLOAT_EQ(yin.Detect(Tone(16000, 480, 100.0).data()).period, 80.0f);

    VAV::Yin second;
    ASSERT_EQ(second.Configure(480, 16000, 0.1f), 0);
    for (int i = 0; i < 4; ++i) {
        ASSERT_FLOAT_EQ(second.Detect(tone200.data()).period, 80.0f);
    }
    // A 65 Hz tone (period 245 > W): the dip keeps falling to the last lag.
    EXPECT_FLOAT_EQ(second.Detect(Tone(16000, 480, 16000.0 / 245).data()).period, 79.0f);
}

TEST(Yin, DipFallingToEndSelectsLastLag)
{
    VAV::Yin yin;
    ASSERT_EQ(yin.Configure(480, 16000, 0.1f), 0);
    EXPECT_FLOAT_EQ(yin.Detect(Tone(16000, 480, 16000.0 / 245).data()).period, 239.0f);
}

// Same frame size, other rate: bounds and history stay; one FFT init line per rebuild (size 2W).
TEST(Yin, ReconfigureKeepsEngineForSameFrame)
{
    qeptest::LogCapture log;
    VAV::Yin yin;
    ASSERT_EQ(yin.Configure(480, 16000, 0.1f), 0);
    EXPECT_EQ(log.Count("[Info] NEON OPT OPEN, But Arch not suport! FFT Init with C,fft_size=480\n"), 1u);
    EXPECT_EQ(log.Count("NEON OPT Close!"), 0u);
    ASSERT_EQ(yin.Configure(480, 8000, 0.1f), 0);
    EXPECT_EQ(log.Count("fft_size="), 1u);
    std::vector<float> zero(480, 0.0f);
    const auto r = yin.Detect(zero.data());
    EXPECT_FLOAT_EQ(r.period, 4.0f);
    EXPECT_FLOAT_EQ(r.frequency, 2000.0f);

    ASSERT_EQ(yin.Configure(240, 8000, 0.1f), 0);
    EXPECT_EQ(log.Count("FFT Init with C,fft_size=240"), 1u);
    EXPECT_NEAR(yin.Detect(zero.data()).frequency, 8000.0 / 24, 0.05);
}

TEST(Yin, OutOfContractCallsAreSafe)
{
    VAV::Yin yin;
    std::vector<float> x(480, 1.0f);
    const auto before = yin.Detect(x.data());
    EXPECT_EQ(before.frequency, 0.0f);
    EXPECT_EQ(before.period, 0.0f);

    qeptest::LogCapture log;
    EXPECT_EQ(yin.Configure(9, 16000, 0.1f), -1);
    EXPECT_EQ(yin.Configure(480, 0, 0.1f), -1);
    EXPECT_EQ(log.Count("Yin -- bad config"), 2u);
    EXPECT_EQ(yin.Detect(x.data()).period, 0.0f);
    ASSERT_EQ(yin.Configure(10, 16000, 0.1f), 0);
    EXPECT_GT(yin.Detect(x.data()).period, 0.0f);
    EXPECT_EQ(yin.Detect(nullptr).period, 0.0f);
}

}  // namespace
