// Digital half of the gain control against the published routines in Debian's
// libwebrtc-audio-processing, and the fixed path's block handling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "ave/dsp/speech/agc_digital.h"
#include "ave/dsp/speech/agc_level_vad.h"
#include "ave/dsp/speech/spl_routines.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"
#include "tests/support/webrtc_oracle.h"

using namespace qeptest;

namespace {

// Speech with level jumps, loud peaks, pauses and noise: exercises gate, decay and limiting.
Pcm TestSpeech(int rate, double seconds, uint32_t seed)
{
    SpeechLikeOptions o;
    o.seed = seed;
    o.dbfs = -30;
    // Three equal parts at -30, -8 and -45 dBFS, each with its own seed, so the gain has to come
    // down for the loud part and recover for the faint one.
    Pcm quiet = SpeechLike(rate, seconds / 3, o);
    o.dbfs = -8;
    o.seed = seed + 1;
    Pcm loud = SpeechLike(rate, seconds / 3, o);
    o.dbfs = -45;
    o.seed = seed + 2;
    Pcm faint = SpeechLike(rate, seconds / 3, o);
    Pcm x = Concat(Concat(quiet, loud), faint);
    // The noise runs under the whole signal, with its length taken from the joined parts because
    // each third may have been rounded.
    return Mix(x, WhiteNoise(rate, static_cast<double>(x.size()) / rate, -60, seed));
}

Pcm DigitalVoice16k()
{
    Wav w;
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(ReadWav(SourceDir() + "/tests/data/voice_16k.wav", w));
    return w.samples;
}

Pcm Decimate2(const Pcm& x)
{
    Pcm y(x.size() / 2);
    // The two samples are added as int, so a full-scale pair does not overflow before it is
    // halved. An odd last sample is dropped.
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<int16_t>((x[2 * i] + x[2 * i + 1]) / 2);
    return y;
}

void ExpectVadEqual(const AgcLevelVad& a, const OracleAgcVad& b, size_t frame)
{
    // The whole state is compared and not just the result, so a deviation is reported at the frame
    // where it arises, even if the returned value still agrees. A failed ASSERT here leaves only
    // this helper; the calling loop goes on.
    ASSERT_EQ(0, std::memcmp(a.downState, b.downState, sizeof(a.downState))) << frame;
    ASSERT_EQ(a.hpState, b.HPstate) << frame;
    ASSERT_EQ(a.counter, b.counter) << frame;
    ASSERT_EQ(a.logRatio, b.logRatio) << frame;
    ASSERT_EQ(a.meanLongTerm, b.meanLongTerm) << frame;
    ASSERT_EQ(a.varianceLongTerm, b.varianceLongTerm) << frame;
    ASSERT_EQ(a.stdLongTerm, b.stdLongTerm) << frame;
    ASSERT_EQ(a.meanShortTerm, b.meanShortTerm) << frame;
    ASSERT_EQ(a.varianceShortTerm, b.varianceShortTerm) << frame;
    ASSERT_EQ(a.stdShortTerm, b.stdShortTerm) << frame;
}

}  // namespace

TEST(AgcSplRoutines, MatchPublishedRoutines)
{
    std::mt19937 rng(5);
    std::uniform_int_distribution<int32_t> any32(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int> any16(-32768, 32767);
    std::vector<int32_t> nums = {0, 1, -1, 7, -7, INT32_MAX, INT32_MIN, 65535, -65536, 1 << 30};
    // Zero is among the divisors on purpose: both versions must return the same value for a
    // division by zero.
    std::vector<int16_t> dens = {0, 1, -1, 3, -3, 2, 32767, -32768};
    // Full-range random values are nearly all huge, so every second one is shifted right by up to
    // 30 bits. A shift of 30 leaves just -2 to 1, and the sizes in between get covered too.
    for (int i = 0; i < 2000; ++i) nums.push_back(i % 2 ? any32(rng) : any32(rng) >> (i % 31));
    for (int i = 0; i < 50; ++i) dens.push_back(static_cast<int16_t>(any16(rng)));
    for (int32_t n : nums) {
        for (int16_t d : dens) {
            // The true quotient, 2147483648, does not fit in 32 bits. It wraps to INT32_MIN, whose
            // low 16 bits are 0, hence the two expected results.
            if (n == INT32_MIN && d == -1) {
                // The published routine traps here; ours wraps.
                EXPECT_EQ(INT32_MIN, speech::DivW32W16(n, d));
                EXPECT_EQ(0, speech::DivW32W16ResW16(n, d));
                continue;
            }
            ASSERT_EQ(speech::DivW32W16(n, d), WebRtcSpl_DivW32W16(n, d)) << n << "/" << d;
            ASSERT_EQ(speech::DivW32W16ResW16(n, d), WebRtcSpl_DivW32W16ResW16(n, d)) << n << "/" << d;
        }
        ASSERT_EQ(speech::Sqrt(n), WebRtcSpl_Sqrt(n)) << n;
    }
    // Steps through small inputs to just beyond 65536, a range that the random values above seldom
    // reach.
    for (int32_t v = 0; v < 70000; v += 7) ASSERT_EQ(speech::Sqrt(v), WebRtcSpl_Sqrt(v)) << v;

    Pcm a(333), b(333);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<int16_t>(any16(rng));
        b[i] = static_cast<int16_t>(any16(rng));
    }
    for (int scale : {0, 2, 4, 8}) {
        // Covers an empty input, a single sample, a round length and 333, which leaves a remainder
        // for a loop that works in groups of 4 or 8.
        for (size_t len : {0u, 1u, 16u, 333u})
            EXPECT_EQ(speech::DotProductWithScale(a.data(), b.data(), len, scale),
                      WebRtcSpl_DotProductWithScale(a.data(), b.data(), len, scale));
    }

    // Decimator state carried over many blocks of a full-scale, noisy signal.
    Pcm x = Mix(Sine(16000, 1.0, 700, -1), WhiteNoise(16000, 1.0, -6, 3));
    // Two neighbouring samples at opposite ends of the range make the largest step that 16 bits
    // allow.
    x[100] = 32767;
    x[101] = -32768;
    // Each version keeps its own filter state. It starts at zero and is never reset between
    // blocks, so an error in one block would carry into the next.
    int32_t s1[8] = {}, s2[8] = {};
    for (size_t off = 0; off + 160 <= x.size(); off += 160) {
        int16_t o1[80], o2[80];
        speech::DownsampleBy2(x.data() + off, 160, o1, s1);
        WebRtcSpl_DownsampleBy2(x.data() + off, 160, o2, s2);
        ASSERT_EQ(0, std::memcmp(o1, o2, sizeof(o1))) << off;
        ASSERT_EQ(0, std::memcmp(s1, s2, sizeof(s1))) << off;
    }
}

TEST(AgcLevelStatistics, MatchPublishedUpdateEveryFrame)
{
    // 80-sample frames at 8 kHz and 160-sample frames at 16 kHz, speech with silence and
    // noise, plus a stretch of digital silence and a full-scale burst.
    for (int rate : {8000, 16000}) {
        Pcm x = Concat(Concat(TestSpeech(rate, 12.0, 11), Silence(rate, 3.0)),
                       Concat(WhiteNoise(rate, 1.0, -1, 4), TestSpeech(rate, 6.0, 21)));
        const int n = rate / 100;
        AgcLevelVad ours;
        OracleAgcVad ref;
        AgcLevelVad_Init(&ours);
        WebRtcAgc_InitVad(&ref);
        // Compares the states before any audio, so that a difference in Init is not mistaken for
        // one in the update.
        ExpectVadEqual(ours, ref, 0);
        for (size_t f = 0; (f + 1) * n <= x.size(); ++f) {
            const int16_t r1 = AgcLevelVad_Process(&ours, x.data() + f * n, n);
            const int16_t r2 = WebRtcAgc_ProcessVad(&ref, x.data() + f * n, n);
            ASSERT_EQ(r1, r2) << "rate " << rate << " frame " << f;
            ExpectVadEqual(ours, ref, f);
        }
    }
}

TEST(AgcGainTable, MatchesPublishedTable)
{
    // Up to the largest gain whose table look-ups stay inside the published function table.
    for (int c = -1; c <= 186; ++c) {
        for (int t = 0; t <= 31; ++t) {
            for (int lim = 0; lim <= 1; ++lim) {
                // The analog target takes three fixed values and the gain itself, which is what a
                // handle in fixed mode passes.
                for (int a : {4, 9, 14, c}) {
                    int32_t ours[32], ref[32];
                    // Both tables start with the same pattern. If a combination is refused, the
                    // comparison then also shows that both versions left the same entries
                    // unwritten.
                    std::memset(ours, 0x55, sizeof(ours));
                    std::memset(ref, 0x55, sizeof(ref));
                    const int r1 = AgcDigital_CalculateGainTable(ours, c, t, lim, a);
                    const int r2 = WebRtcAgc_CalculateGainTable(ref, c, t, lim, a);
                    ASSERT_EQ(r1, r2) << c << " " << t << " " << lim << " " << a;
                    ASSERT_EQ(0, std::memcmp(ours, ref, sizeof(ours)))
                        << c << " " << t << " " << lim << " " << a;
                }
            }
        }
    }
    int32_t table[32];
    std::memset(table, 0x55, sizeof(table));
    EXPECT_EQ(-1, AgcDigital_CalculateGainTable(table, -2, 3, 1, 4));
    // The accepted gains end at 191: 192 is refused here, and the last check of this test builds
    // the table for 191.
    EXPECT_EQ(-1, AgcDigital_CalculateGainTable(table, 192, 3, 1, 4));
    EXPECT_EQ(0x55555555, table[0]);  // a refused build leaves the table alone
    EXPECT_EQ(0, AgcDigital_CalculateGainTable(table, 191, 3, 1, 4));
}

namespace {

void ExpectDigitalEqual(const AgcDigital& a, const OracleDigitalAgc& b, size_t frame)
{
    // The envelope followers, the gain and the gate carry over from frame to frame, so equal
    // output with unequal state would still drift apart later.
    ASSERT_EQ(a.capacitorSlow, b.capacitorSlow) << frame;
    ASSERT_EQ(a.capacitorFast, b.capacitorFast) << frame;
    ASSERT_EQ(a.gain, b.gain) << frame;
    ASSERT_EQ(a.gatePrevious, b.gatePrevious) << frame;
    ExpectVadEqual(a.nearVad, b.vadNearend, frame);
}

// One parameter set for the comparison. fixedPath selects AgcDigital_ProcessFixed over
// AgcDigital_Process; compression is the effective gain handed to the table builder, so the target
// is already included where a fixed-mode handle would add it.
struct OracleCase {
    int rate;
    int mode;
    bool fixedPath;
    int compression;
    int target;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay in the
// same namespace as OracleCase. It makes a failing parameter readable.
void PrintTo(const OracleCase& c, std::ostream* os)
{
    *os << c.rate << " Hz, mode " << c.mode << (c.fixedPath ? ", fixed path" : "") << ", gain "
        << c.compression << ", target " << c.target;
}

}  // namespace

class AgcDigitalOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(AgcDigitalOracle, BitExactOnSpeech)
{
    const OracleCase p = GetParam();
    // The recording exists at 16 kHz only; for 8 kHz it is halved by Decimate2.
    Pcm x = p.rate == 16000 ? Concat(DigitalVoice16k(), TestSpeech(16000, 15.0, 31))
                            : Concat(Decimate2(DigitalVoice16k()), TestSpeech(8000, 15.0, 31));
    const int n = p.rate / 100;
    AgcDigital ours;
    OracleDigitalAgc ref;
    AgcDigital_Init(&ours, static_cast<int16_t>(p.mode));
    WebRtcAgc_InitDigital(&ref, static_cast<int16_t>(p.mode));
    // The gain table of a handle: analog target equal to the gain in fixed mode.
    const int analog = p.mode == 3 ? p.compression : 4 + (5 * p.compression + 7) / 14;
    ASSERT_EQ(0, AgcDigital_CalculateGainTable(ours.gainTable, p.compression, p.target, 1, analog));
    ASSERT_EQ(0, WebRtcAgc_CalculateGainTable(ref.gainTable, p.compression, p.target, 1, analog));
    Pcm a(n), b(n);
    for (size_t f = 0; (f + 1) * n <= x.size(); ++f) {
        const int16_t* src = x.data() + f * n;
        // The reference gets an output buffer that already holds the frame. Ours still holds the
        // previous output, so a sample that our routine failed to write would show up as a
        // difference.
        std::memcpy(b.data(), src, n * 2);
        int16_t* outB[1] = {b.data()};
        const int16_t* inB[1] = {src};
        ASSERT_EQ(0, WebRtcAgc_ProcessDigital(&ref, inB, 1, outB, p.rate, 0));
        int16_t* outA[1] = {a.data()};
        const int16_t* inA[1] = {src};
        // Both entry points are held to the same reference, so with whole 10 ms blocks the fixed
        // path has to match the frame path bit for bit.
        if (p.fixedPath) {
            ASSERT_EQ(0, AgcDigital_ProcessFixed(&ours, inA, 1, n, src, outA, p.rate));
        } else {
            ASSERT_EQ(0, AgcDigital_Process(&ours, inA, 1, src, outA, p.rate));
        }
        ASSERT_EQ(a, b) << "frame " << f;
        ExpectDigitalEqual(ours, ref, f);
    }
}

// Gain 9 is the effective value for 6 dB with a target of 3, and 28 the one for microphone level
// 255, which gives 25 + 3.
INSTANTIATE_TEST_SUITE_P(Rates, AgcDigitalOracle,
                         ::testing::Values(OracleCase{8000, 3, true, 9, 3}, OracleCase{16000, 3, true, 9, 3},
                                           OracleCase{16000, 3, true, 28, 3},
                                           OracleCase{8000, 0, false, 9, 3},
                                           OracleCase{16000, 0, false, 9, 3},
                                           OracleCase{16000, 3, false, 15, 0},
                                           OracleCase{16000, 2, false, 0, 3}),
                         [](const ::testing::TestParamInfo<OracleCase>& info) {
                             const OracleCase& c = info.param;
                             // Test names may contain only letters, digits and underscores and
                             // must be unique, so each field of the case goes in, as in
                             // rate8000_mode3_fixed_gain9_target3.
                             return "rate" + std::to_string(c.rate) + "_mode" + std::to_string(c.mode) +
                                    (c.fixedPath ? "_fixed" : "_frame") + "_gain" +
                                    std::to_string(c.compression) + "_target" + std::to_string(c.target);
                         });

namespace {

// Fixed path on a mono signal in blocks of `block` samples; returns the output.
Pcm RunFixed(const Pcm& x, int rate, int block, int compression, int target)
{
    AgcDigital d;
    AgcDigital_Init(&d, 3);
    // A fixed-mode handle builds its table from the effective gain, with the analog target
    // equal to it.
    const int effective = compression + target;
    EXPECT_EQ(0, AgcDigital_CalculateGainTable(d.gainTable, effective, target, 1, effective));
    Pcm y(x.size());
    for (size_t off = 0; off < x.size(); off += block) {
        // The last block may be shorter than the others, so the whole signal is processed and y
        // has no unprocessed tail.
        const int len = static_cast<int>(std::min<size_t>(block, x.size() - off));
        const int16_t* in[1] = {x.data() + off};
        int16_t* out[1] = {y.data() + off};
        EXPECT_EQ(0, AgcDigital_ProcessFixed(&d, in, 1, len, x.data() + off, out, rate));
    }
    return y;
}

double GainDb(const Pcm& in, const Pcm& out, size_t begin)
{
    // Both levels are taken from the same starting sample, which the callers place after the gain
    // has settled.
    return RmsDbfs(out, begin) - RmsDbfs(in, begin);
}

}  // namespace

TEST(AgcFixedPath, BlockLengthsGiveTheTenMillisecondGain)
{
    struct Case {
        int rate;
        int block;
    };
    // (Blocks of at most half a subframe never move the gain; see ShortBlocksAndPartialSubframes.)
    const Case cases[] = {{16000, 12},  {16000, 20},  {16000, 24},  {16000, 26}, {16000, 160}, {44100, 441},
                          {11025, 110}, {22050, 220}, {48000, 480}, {8000, 80},  {32000, 320}};
    Pcm ref16 = Sine(16000, 5.0, 1000, -30);
    // The 10 ms result at 16 kHz is first checked against an absolute value, because all other
    // rates and block lengths are then compared with it.
    const double refGain = GainDb(ref16, RunFixed(ref16, 16000, 160, 6, 3), 4 * 16000);
    EXPECT_NEAR(5.2, refGain, 0.5);
    for (const Case& c : cases) {
        Pcm x = Sine(c.rate, 5.0, 1000, -30);
        Pcm y = RunFixed(x, c.rate, c.block, 6, 3);
        // At 11025 Hz the statistics drop 3 of every 11 samples; a pure tone's band energy is
        // then less steady and the stationary-signal gate takes a little less gain.
        const double tolerance = c.rate == 11025 ? 1.0 : 0.5;
        EXPECT_NEAR(refGain, GainDb(x, y, 4 * c.rate), tolerance) << c.rate << "/" << c.block;
        // No step at block joins beyond the signal's own slope (scaled by the gain).
        int maxIn = 0, maxOut = 0;
        for (size_t i = 2 * c.rate; i + 1 < y.size(); ++i) {
            maxIn = std::max(maxIn, std::abs(x[i + 1] - x[i]));
            maxOut = std::max(maxOut, std::abs(y[i + 1] - y[i]));
        }
        // A gain of 5.2 dB is a factor of 1.82, so twice the input's steepest step leaves a small
        // margin, and the added 2 covers rounding. A jump in gain at a block join would exceed it.
        EXPECT_LE(maxOut, maxIn * 2 + 2) << c.rate << "/" << c.block;
    }
}

TEST(AgcFixedPath, ShortBlocksAndPartialSubframes)
{
    AgcDigital d;
    AgcDigital_Init(&d, 3);
    ASSERT_EQ(0, AgcDigital_CalculateGainTable(d.gainTable, 6, 3, 1, 6));
    // The gain has 16 fractional bits, so 65536 is unity and this is 1.5.
    d.gain = 3 * 65536 / 2;
    AgcDigital before = d;
    int16_t buf[5] = {1000, -1000, 20000, -32768, 7};
    const int16_t* in[1] = {buf};
    int16_t out5[5];
    int16_t* out[1] = {out5};
    ASSERT_EQ(0, AgcDigital_ProcessFixed(&d, in, 1, 5, buf, out, 16000));
    // At a gain of 1.5, 20000 becomes 30000, -32768 would become -49152 and is held at -32768, and
    // 7 gives 10.5, which is cut to 10.
    const int16_t expect[5] = {1500, -1500, 30000, -32768, 10};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(expect[i], out5[i]) << i;
    // Five samples are too few to move the gain, so the block is scaled with the stored value and
    // the state stays as it was.
    EXPECT_EQ(before.gain, d.gain);
    EXPECT_EQ(before.capacitorFast, d.capacitorFast);
    EXPECT_EQ(before.capacitorSlow, d.capacitorSlow);

    // Bad lengths are refused before anything is touched.
    int16_t big[481] = {};
    const int16_t* bi[1] = {big};
    int16_t* bo[1] = {big};
    EXPECT_EQ(-1, AgcDigital_ProcessFixed(&d, bi, 1, 0, big, bo, 16000));
    // At 16 kHz one sample more than 10 ms is already too long.
    EXPECT_EQ(-1, AgcDigital_ProcessFixed(&d, bi, 1, 161, big, bo, 16000));
    EXPECT_EQ(-1, AgcDigital_ProcessFixed(&d, bi, 1, 100, big, bo, 12000));
    // The frame function refuses 11025 Hz, a rate that the fixed path accepts.
    EXPECT_EQ(-1, AgcDigital_Process(&d, bi, 1, big, bo, 11025));
}

TEST(AgcFixedPath, StatisticsBacklogStaysBounded)
{
    for (int rate : {11025, 22050, 44100}) {
        AgcDigital d;
        AgcDigital_Init(&d, 3);
        ASSERT_EQ(0, AgcDigital_CalculateGainTable(d.gainTable, 9, 3, 1, 9));
        Pcm x = WhiteNoise(rate, 0.2, -20, 2);
        const int n = rate / 100;
        // A block at 11025 Hz has 110 samples, a quarter sample short of 10 ms. Such small
        // remainders take long to add up, so this rate runs for about ten minutes of audio.
        const int calls = rate == 11025 ? 60000 : 6000;
        int maxCount = 0;
        for (int i = 0; i < calls; ++i) {
            // Cycles through the first 15 blocks of the noise, which has 20, so the read stays
            // inside the buffer.
            const int16_t* in[1] = {x.data() + (i % 15) * n};
            int16_t out[480];
            int16_t* o[1] = {out};
            ASSERT_EQ(0, AgcDigital_ProcessFixed(&d, in, 1, n, in[0], o, rate));
            maxCount = std::max<int>(maxCount, d.vadBufferCount);
        }
        // The bound is ten times the whole samples per millisecond: 110 at 11025 Hz, 220 at 22050
        // and 440 at 44100. A backlog that grew a little with every call would pass it during the
        // run.
        EXPECT_LE(maxCount, 10 * (rate / 1000)) << rate;
        // Runs per 441 samples: 4 at 11025, 2 at 22050, 1 at 44100.
        const double perBlock = static_cast<double>(d.blockCounter) / calls;
        EXPECT_NEAR(rate == 11025 ? 441.0 / 441.0 : 1.0, perBlock, 0.01) << rate;
    }
}

TEST(AgcDigitalStage, FractionalRatesMatchSixteenKilohertzGain)
{
    // The float step at 44.1 and 48 kHz and the 441st sample give the same gain as 16 kHz.
    auto run = [](int rate) {
        Pcm x = Sine(rate, 4.0, 1000, -30);
        AgcDigital d;
        AgcDigital_Init(&d, 3);
        EXPECT_EQ(0, AgcDigital_CalculateGainTable(d.gainTable, 9, 3, 1, 9));
        const int n = rate == 44100 ? 441 : rate / 100;
        Pcm y(x.size());
        for (size_t off = 0; off + n <= x.size(); off += n) {
            const int16_t* in[1] = {x.data() + off};
            int16_t* out[1] = {y.data() + off};
            EXPECT_EQ(0, AgcDigital_Process(&d, in, 1, x.data() + off, out, rate));
        }
        // Uses the last of the four seconds only, when the gain no longer moves.
        return GainDb(x, y, 3 * rate);
    };
    const double g16 = run(16000);
    // Makes sure that a real gain is being compared; without it, rates that all left the signal
    // unchanged would agree as well.
    EXPECT_GT(g16, 3.0);
    for (int rate : {8000, 32000, 44100, 48000}) EXPECT_NEAR(g16, run(rate), 0.5) << rate;
}

TEST(AgcDigitalStage, StereoSharesOneGainFromTheLouderChannel)
{
    // Identical channels behave like the published mono stage on each; a louder second
    // channel drives the envelope, so both channels get less gain than the first alone would.
    Pcm left = TestSpeech(16000, 6.0, 41);
    Pcm loud = Scale(left, 12);
    for (int variant = 0; variant < 2; ++variant) {
        // The first pass uses the same signal in both channels, the second a right channel that is
        // 12 dB louder.
        const Pcm& right = variant == 0 ? left : loud;
        AgcDigital ours;
        OracleDigitalAgc ref;
        AgcDigital_Init(&ours, 3);
        WebRtcAgc_InitDigital(&ref, 3);
        ASSERT_EQ(0, AgcDigital_CalculateGainTable(ours.gainTable, 15, 3, 1, 15));
        ASSERT_EQ(0, WebRtcAgc_CalculateGainTable(ref.gainTable, 15, 3, 1, 15));
        Pcm l(160), r(160), m(160);
        double oursEnergy = 0, refEnergy = 0;
        for (size_t off = 0; off + 160 <= left.size(); off += 160) {
            const int16_t* in[2] = {left.data() + off, right.data() + off};
            int16_t* out[2] = {l.data(), r.data()};
            ASSERT_EQ(0, AgcDigital_Process(&ours, in, 2, left.data() + off, out, 16000));
            const int16_t* inM[1] = {left.data() + off};
            int16_t* outM[1] = {m.data()};
            // The reference processes the left channel alone in both passes, so in the second one
            // any difference on the left comes from the louder right channel.
            ASSERT_EQ(0, WebRtcAgc_ProcessDigital(&ref, inM, 1, outM, 16000, 0));
            if (variant == 0) {
                EXPECT_EQ(m, l) << off;
                EXPECT_EQ(m, r) << off;
            }
            for (int i = 0; i < 160; ++i) {
                oursEnergy += static_cast<double>(l[i]) * l[i];
                refEnergy += static_cast<double>(m[i]) * m[i];
            }
        }
        if (variant == 1) {
            // Only the left output is compared. Its total energy must lie at least 1 dB below that
            // of the mono run, as the shared gain follows the louder channel.
            EXPECT_LT(10 * std::log10(oursEnergy / refEnergy), -1.0);
        }
    }
}
