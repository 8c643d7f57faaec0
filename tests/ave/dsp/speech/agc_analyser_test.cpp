// Spectral and pitch analyser of the gain control: harmonic search, voicing and level tracking.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ave/dsp/speech/agc_analyser.h"
#include "ave/framework/pcm/fft.h"
#include "ave/framework/handle_owner.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

// Drives the speech level analyser with synthetic signals in 10 ms blocks and checks its harmonic
// search, its voicing decision and the level it tracks. Vowel builds a voiced signal of known
// energy, FeedAnalyser pushes it through AgcAnalyser_Process and gathers Stats whenever an
// analysis completes, and LevelFor and Db turn the known energy into an expected level and a
// distance in dB. The analyser keeps its state between calls, so feeding one Analyser several
// times continues the same run; an independent signal needs a new one.
constexpr double kPi = 3.14159265358979323846;

// A sustained vowel: harmonics of a pitch gliding from 110 to 220 Hz and back, shaped by two
// formants (700 and 1200 Hz), at `dbfs` RMS.
Pcm Vowel(int rate, double seconds, double dbfs)
{
    const size_t n = static_cast<size_t>(rate * seconds);
    std::vector<double> y(n);
    double phase = 0;
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double f0 = 165.0 + 55.0 * std::sin(2 * kPi * t / 3.0);
        // The phase is summed sample by sample because the pitch changes: each step adds only the
        // current f0, so the glide has no phase jumps, and multiplying by k keeps the harmonics
        // locked to the fundamental.
        phase += 2 * kPi * f0 / rate;
        double v = 0;
        // Stopping below half the sample rate keeps the harmonics from aliasing. A 110 Hz pitch
        // gets 36 of them (up to 3960 Hz), a 220 Hz pitch 18.
        for (int k = 1; k * f0 < std::min(4000.0, rate / 2.0); ++k) {
            const double f = k * f0;
            const double a = 1.0 / (1.0 + std::pow((f - 700.0) / 150.0, 2)) +
                             0.6 / (1.0 + std::pow((f - 1200.0) / 200.0, 2)) + 0.02;
            v += a * std::sin(k * phase);
        }
        y[i] = v;
    }
    double e = 0;
    for (double v : y) e += v * v;
    // Scales the measured RMS to the requested one: -20 dBFS means an RMS of 3276.8, a tenth of
    // 32768.
    const double g = std::pow(10.0, dbfs / 20.0) * 32768.0 / std::sqrt(e / n);
    Pcm out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(y[i] * g));
    return out;
}

struct Analyser {
    // Declared before the analyser state so that it is destroyed after it; the state holds only
    // the raw pointer.
    VAV::HandleOwner<FftWorkspace, FFT_Free> fft = VAV::MakeHandle<FFT_Free>(FFT_Create);
    AgcAnalyser a{};
    explicit Analyser(int rate, int target = 1000000)
    {
        EXPECT_NE(nullptr, fft);
        a.fft = fft.get();
        EXPECT_EQ(0, AgcAnalyser_Init(&a, rate, target));
    }
};

struct Stats {
    int analyses = 0;
    int voiced = 0;
    int correlated = 0;  // c > 0.8
    int32_t lastLevel = 0;
};

Stats FeedAnalyser(AgcAnalyser* a, const Pcm& x, int rate, int logRatio, int hold = 0)
{
    Stats s;
    const int n = rate / 100;
    for (size_t off = 0; off + n <= x.size(); off += n) {
        const int16_t* ch[1] = {x.data() + off};
        s.lastLevel = AgcAnalyser_Process(a, ch, 1, static_cast<int16_t>(n), ch[0], logRatio,
                                          static_cast<int16_t>(hold));
        // A zero count after a call marks the block that completed an analysis. One analysis spans
        // two 10 ms calls, so the voicing results are counted once per analysis.
        if (a->pending2k == 0) {
            ++s.analyses;
            s.voiced += a->lastVoiced;
            s.correlated += a->correlation > 0.8f;
        }
    }
    return s;
}

// The analyser's level for a frame energy E summed over 20 ms.
double LevelFor(double e, int rate)
{
    // At 16 kHz the divisor is 2560. A -20 dBFS signal has 320 samples of mean square 10737418 in
    // 20 ms, which gives a level near 13.4 million.
    return e / (16.0 * rate / 100) * 10.0;
}

double Db(double a, double b)
{
    return 10.0 * std::log10(a / b);
}

}  // namespace

TEST(AgcAnalyser, FindHarmonicsTable)
{
    struct Case {
        const char* name;
        std::vector<int> peaks;
        int expectN;
        std::vector<int> expectH;
    };
    const Case cases[] = {
        {"no candidate", {}, 0, {1}},
        {"single peak", {20}, 4, {20, 20, 20, 20}},
        {"five equal harmonics", {6, 12, 18, 24, 30}, 5, {6, 12, 18, 24, 30}},
        {"two equal peaks", {10, 20}, 2, {10, 20}},
    };
    for (const Case& c : cases) {
        float P[65] = {};
        // The flat floor of 1 lies far below the peaks of 1000, so only the listed bins stand out.
        // With none listed the search returns 0 but still sets the first entry to 1.
        for (int k = 0; k <= 64; ++k) P[k] = 1.0f;
        for (int k : c.peaks) P[k] = 1000.0f;
        int16_t H[kAgcHarmonicsMax] = {};
        const int n = AgcAnalyser_FindHarmonics(P, H);
        EXPECT_EQ(c.expectN, n) << c.name;
        for (size_t i = 0; i < c.expectH.size(); ++i) EXPECT_EQ(c.expectH[i], H[i]) << c.name << " " << i;
    }
    // A dense comb of candidates never writes past the bins' array.
    float P[65];
    for (int k = 0; k <= 64; ++k) P[k] = (k % 4 == 0) ? 100.0f + k : 1.0f;
    int16_t H[kAgcHarmonicsMax] = {};
    const int n = AgcAnalyser_FindHarmonics(P, H);
    EXPECT_GE(n, 2);
    EXPECT_LE(n, kAgcHarmonicsMax);
}

TEST(AgcAnalyser, InitAndGainChange)
{
    for (int rate : {8000, 16000, 32000}) {
        Analyser an(rate, 10 * 672681);
        const int n = rate / 100;
        Pcm z(n, 0);
        const int16_t* ch[1] = {z.data()};
        EXPECT_EQ(10 * 672681, AgcAnalyser_Process(&an.a, ch, 1, static_cast<int16_t>(n), z.data(), 0, 0))
            << rate;
        const float before = an.a.speechLevel;
        // The level is an energy, so the gain ratio counts squared: (2048 / 1024)^2 = 4. With the
        // arguments the other way round the level stays as it is.
        AgcAnalyser_OnGainChange(&an.a, 2048, 1024);
        EXPECT_FLOAT_EQ(before * 4.0f, an.a.speechLevel);
        AgcAnalyser_OnGainChange(&an.a, 1024, 2048);
        EXPECT_FLOAT_EQ(before * 4.0f, an.a.speechLevel);
    }
    auto fft = VAV::MakeHandle<FFT_Free>(FFT_Create);
    ASSERT_NE(nullptr, fft);
    AgcAnalyser a{};
    a.fft = fft.get();
    // A marker value, set before Init, that shows whether a refused rate overwrote the field.
    a.sampleRate = 1234;
    EXPECT_EQ(-1, AgcAnalyser_Init(&a, 44100, 1000));
    EXPECT_EQ(-1, AgcAnalyser_Init(&a, 48000, 1000));
    EXPECT_EQ(1234, a.sampleRate);  // refused: nothing changed
}

TEST(AgcAnalyser, VoicingSeparatesVowelFromNoise)
{
    for (int rate : {8000, 16000, 32000}) {
        Pcm vowel = Vowel(rate, 6.0, -26);
        Analyser v(rate);
        Stats sv = FeedAnalyser(&v.a, vowel, rate, 1000);
        Analyser w(rate);
        Stats sw = FeedAnalyser(&w.a, WhiteNoise(rate, 6.0, -26, 9), rate, 1000);
        Analyser p(rate);
        Stats sp = FeedAnalyser(&p.a, PinkNoise(rate, 6.0, -26, 9), rate, 1000);
        // Six seconds hold about 300 analyses. With none at all, the percentage checks below would
        // pass on 0 >= 0.
        ASSERT_GT(sv.analyses, 250);
        EXPECT_GE(sv.correlated, sv.analyses * 8 / 10) << rate;
        EXPECT_GE(sv.voiced, sv.analyses * 7 / 10) << rate;
        EXPECT_LE(sw.voiced, sw.analyses / 10) << rate;
        EXPECT_LE(sp.voiced, sp.analyses / 10) << rate;
    }
}

TEST(AgcAnalyser, LevelTracking)
{
    const int rate = 16000;
    Pcm vowel = Vowel(rate, 5.0, -20);
    // Expected level: the 20 ms sum of squared samples in the analyser's scale.
    double e = 0;
    for (size_t i = rate; i < vowel.size(); ++i) e += static_cast<double>(vowel[i]) * vowel[i];
    // The first second is left out, so 64000 samples remain, which is 200 windows of 320.
    const double perAnalysis = e / ((vowel.size() - rate) / (rate / 50.0));
    const double expect = LevelFor(perAnalysis, rate);

    // Without speech evidence (logRatio <= 400) the level never moves.
    Analyser quiet(rate, 10 * 672681);
    Stats s = FeedAnalyser(&quiet.a, vowel, rate, 400);
    EXPECT_EQ(10 * 672681, s.lastLevel);

    Analyser an(rate, 10 * 672681);
    s = FeedAnalyser(&an.a, vowel, rate, 1000);
    EXPECT_NEAR(0.0, Db(s.lastLevel, expect), 2.0);

    // A 30 dB drop while voiced (or held): the level first falls in 0.8/0.2 steps, about
    // 1 dB per analysis, then settles on the new level.
    Pcm soft = Scale(Vowel(rate, 2.0, -20), -30);
    Analyser held(rate, 10 * 672681);
    const Stats loud = FeedAnalyser(&held.a, vowel, rate, 1000);
    // Half a second holds 25 analyses, enough at about 1 dB each to fall by more than 15 dB. The
    // split at 8000 samples lies on a block boundary, so no samples are lost between the two runs.
    const Stats fast = FeedAnalyser(&held.a, Pcm(soft.begin(), soft.begin() + rate / 2), rate, 1000, 1);
    EXPECT_LT(Db(fast.lastLevel, loud.lastLevel), -15.0);
    const Stats settled = FeedAnalyser(&held.a, Pcm(soft.begin() + rate / 2, soft.end()), rate, 1000, 1);
    // A drop of 30 dB divides the energy by 1000.
    EXPECT_NEAR(0.0, Db(settled.lastLevel, LevelFor(perAnalysis / 1000.0, rate)), 2.0);
}
