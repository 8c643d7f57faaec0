/*
 * Exercises the noise suppressor's echo path on synthetic 16 kHz signals, with an echo estimate
 * passed beside the near-end signal. A suppressor is configured, fed one 160-sample block after
 * another, and then judged by the level of its output or by fields read straight from its state.
 * The suppressor carries state from block to block, so the comparisons run fresh instances over
 * the same signals. Output lags input by 96 samples, and level measurements that line the two up
 * have to allow for that.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ave/dsp/speech/noise_suppressor.h"
#include "ave/dsp/speech/noise_suppressor_state.h"
#include "ave/framework/handle_owner.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

constexpr int kRate = 16000;
constexpr size_t kBlock = 160;

// Owns a configured suppressor for the length of a test. The owner must stay declared before the
// raw pointer, because members initialise in declaration order and ns is read from it. Route and
// AEC mode go in ahead of Init, which keeps the AEC mode; the suppression mode follows Init.
struct EchoNs {
    VAV::HandleOwner<NoiseSuppressor, NoiseSuppressor_Free> owner =
        VAV::MakeHandle<NoiseSuppressor_Free>(NoiseSuppressor_Create);
    NoiseSuppressor* ns = owner.get();
    EchoNs(int mode = 1, int aecMode = 0, int route = 1)
    {
        EXPECT_NE(nullptr, ns);
        NoiseSuppressor_SetRoute(ns, route);
        NoiseSuppressor_SetAecMode(ns, aecMode);
        EXPECT_EQ(0, NoiseSuppressor_Init(ns, kRate));
        NoiseSuppressor_SetMode(ns, mode);
    }
};

struct Options {
    bool aecOn = true;
    bool startupMute = false;
    // No block index reaches SIZE_MAX, so by default no block is flagged as a delay change.
    size_t delayChangedBlock = SIZE_MAX;
};

// near: the echo canceller's output; echo: its echo estimate.
Pcm FeedWithEcho(NoiseSuppressor* ns, const Pcm& near, const Pcm& echo, const Options& o = {})
{
    // Only whole blocks are processed, so a trailing partial block is missing from the output. The
    // echo signal must be at least as long as the near one, since both are indexed by the same
    // position.
    Pcm out(near.size() / kBlock * kBlock);
    std::vector<float> n(kBlock), e(kBlock);
    for (size_t pos = 0, block = 0; pos + kBlock <= near.size(); pos += kBlock, ++block) {
        for (size_t i = 0; i < kBlock; ++i) {
            // Samples keep their 16-bit scale when converted to float; they are not normalised to
            // 1.
            n[i] = near[pos + i];
            e[i] = echo[pos + i];
        }
        EXPECT_EQ(0, NoiseSuppressor_Process(ns, n.data(), e.data(), out.data() + pos,
                                             static_cast<int>(kBlock), 1, o.aecOn ? 1 : 0,
                                             block == o.delayChangedBlock ? 1 : 0, o.startupMute ? 1 : 0, 0));
    }
    return out;
}

// Talk-only level (the speech-like signal pauses every 2.5 s) from `from` seconds on.
double TalkDbfs(const Pcm& x, const std::vector<bool>& mask, double from, size_t lag = 96)
{
    std::vector<bool> m(x.size(), false);
    for (size_t i = static_cast<size_t>(from * kRate); i < x.size(); ++i) {
        // The mask describes the input, so it is shifted by the lag to match the output: with lag
        // 96, output sample 16000 is judged by mask entry 15904. Testing i >= lag first keeps the
        // unsigned subtraction from wrapping. Undelayed signals are measured with lag 0.
        m[i] = i >= lag && mask[i - lag];
    }
    return MaskedRmsDbfs(x, m);
}

}  // namespace

TEST(NsEchoEstimator, AecModeSetterLogsAndRollsBack)
{
    LogCapture log;
    auto owner = VAV::MakeHandle<NoiseSuppressor_Free>(NoiseSuppressor_Create);
    NoiseSuppressor* ns = owner.get();
    ASSERT_NE(nullptr, ns);
    struct Step {
        int mode;
        std::vector<std::string> lines;
        // The steps run on one instance and depend on their order. The second number in the
        // SetAECMode line is the mode stored before the call: 0 at first, then 2 left by the
        // rollback, and so on. A request for 4 is logged as 3, and both 3 and 4 end up stored as
        // 2.
        int stored;
    } steps[] = {
        {4, {"NS -- SetAECMode:3,0.\n", "NS -- Init AIAEC not Compiled, rollback to soft.\n"}, 2},
        {2, {"NS -- SetAECMode:2,2.\n"}, 2},
        {3, {"NS -- SetAECMode:3,2.\n", "NS -- Init AIAEC not Compiled, rollback to soft.\n"}, 2},
        {1, {"NS -- SetAECMode:1,2.\n"}, 1},
        {6, {"NS -- SetAECMode:6,1.\n"}, 6},
    };
    for (const auto& s : steps) {
        log.Clear();
        EXPECT_EQ(0, NoiseSuppressor_SetAecMode(ns, s.mode));
        const auto lines = log.Lines();
        ASSERT_EQ(s.lines.size(), lines.size()) << "mode " << s.mode;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(s.lines[i], lines[i].text);
            EXPECT_EQ(3u, lines[i].level);
        }
        EXPECT_EQ(s.stored, ns->aecMode);
    }
    ASSERT_EQ(0, NoiseSuppressor_Init(ns, kRate));
    EXPECT_EQ(6, ns->aecMode) << "Init keeps the AEC mode";
}

TEST(NsEchoEstimator, LatencyBecomesWholeBlocksWithinTheHistory)
{
    EchoNs ns;
    struct Case {
        float ms;
        int blocks;
    } cases[] = {{35.0f, 4}, {0.0f, 0}, {10.0f, 1},    {10.5f, 2},    {-5.0f, 0},
                 {NAN, 0},   {1e9f, 4}, {INFINITY, 4}, {-INFINITY, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(0, NoiseSuppressor_SetLatency(ns.ns, 0.5f, c.ms));
        EXPECT_EQ(c.blocks, ns.ns->echoDelayBlocks) << c.ms;
    }
    EXPECT_FLOAT_EQ(0.5f, ns.ns->lateEchoWeight);
}

TEST(NsEchoEstimator, EchoReferenceRemovesResidualEchoAndLeavesComfortNoise)
{
    std::vector<bool> mask;
    SpeechLikeOptions o;
    o.dbfs = -16.0;
    const Pcm echo = SpeechLikeWithMask(kRate, 6.0, o, mask);
    // The residual is the echo estimate 20 dB down, an exact scaled copy, so everything in the
    // near signal is explained by the reference.
    const Pcm residual = Scale(echo, -20.0);
    const double residualDb = TalkDbfs(residual, mask, 1.0, 0);
    struct Case {
        int aecMode;
        float latencyMs;
    } cases[] = {{0, 0.0f}, {1, 0.0f}, {2, 0.0f}, {2, 35.0f}, {2, 20.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "AEC mode " << c.aecMode << " latency " << c.latencyMs);
        EchoNs with(1, c.aecMode);
        NoiseSuppressor_SetLatency(with.ns, 0.6f, c.latencyMs);
        const Pcm out = FeedWithEcho(with.ns, residual, echo);
        const double withDb = TalkDbfs(out, mask, 1.0);
        // Levels are taken from one second on, which leaves the start-up phase out of the
        // comparison.
        EXPECT_LE(withDb, residualDb - 25.0);

        // The control run differs only in the AEC switch. Without it, ordinary noise suppression
        // could account for the drop.
        EchoNs without(1, c.aecMode);
        Options off;
        off.aecOn = false;
        const double withoutDb = TalkDbfs(FeedWithEcho(without.ns, residual, echo, off), mask, 1.0);
        EXPECT_GT(withoutDb, withDb + 10.0) << "the reference must make the difference";

        // No background here, so the comfort noise stays far below one step.
        const Pcm tail(out.begin() + kRate, out.end());
        // Converts dBFS back to an RMS in 16-bit sample steps; the limit of 2 steps is about -84
        // dBFS.
        EXPECT_LE(32768.0 * std::pow(10.0, RmsDbfs(tail) / 20.0), 2.0);
    }
}

TEST(NsEchoEstimator, ComfortNoiseLevelFollowsTheQuietBackground)
{
    // Expected per-bin power of white noise through the analysis window and the 2/N transform.
    const double sigma = 32768.0 * std::pow(10.0, -55.0 / 20.0);
    // The expected level uses the suppressor's own window, so it follows if that window changes.
    const float* w = NsAnalysisWindow(kRate);
    double windowEnergy = 0.0;
    for (int i = 0; i < 256; ++i) {
        windowEnergy += static_cast<double>(w[i]) * w[i];
    }
    // The transform scales amplitude by 2/256, hence power by 4/(256*256). For white noise the
    // power in a bin is that factor times the variance times the sum of the squared window values.
    const double expectedDb = 10.0 * std::log10(4.0 / (256.0 * 256.0) * sigma * sigma * windowEnergy);
    auto meanLevelDb = [](const NoiseSuppressor* ns) {
        double sum = 0.0;
        // Averages power, not decibels, over the 112 bins from 8 to 119, leaving out both ends of
        // the spectrum.
        for (int k = 8; k < 120; ++k) {
            sum += ns->comfortLevel[k];
        }
        return 10.0 * std::log10(sum / 112.0);
    };

    std::vector<bool> mask;
    SpeechLikeOptions o;
    o.dbfs = -16.0;
    const double seconds = 6.0;
    const Pcm echo = SpeechLikeWithMask(kRate, seconds, o, mask);
    const Pcm background = WhiteNoise(kRate, seconds, -55.0, 12);
    const Pcm zeros(echo.size(), 0);
    for (int aecMode : {0, 1, 2}) {
        SCOPED_TRACE(aecMode);
        EchoNs quiet(1, aecMode);
        FeedWithEcho(quiet.ns, background, zeros);
        // Accepts a mean from 4 dB below the expected level to 1 dB above it.
        EXPECT_NEAR(expectedDb - 1.5, meanLevelDb(quiet.ns), 2.5)
            << "tracks the background from its initial 100";

        EchoNs talking(1, aecMode);
        // The echo residual is well above the -55 dBFS background here, so an estimate that
        // followed the loud input would break the upper limit below.
        FeedWithEcho(talking.ns, Mix(Scale(echo, -20.0), background), echo);
        EXPECT_LE(meanLevelDb(talking.ns), expectedDb + 1.0) << "loud echo does not raise the comfort noise";
        EXPECT_GE(meanLevelDb(talking.ns), expectedDb - 12.0)
            << "dips while echo hides the background, never collapses";
    }
}

TEST(NsEchoEstimator, StartupMuteSilencesApartFromComfortNoise)
{
    const Pcm speech = SpeechLike(kRate, 2.0, {-10.0, 4.0, 0.0, 0.6, 95.0, 210.0, 7});
    const Pcm echo = Scale(speech, -10.0);
    EchoNs ns;
    Options o;
    o.startupMute = true;
    const Pcm out = FeedWithEcho(ns.ns, speech, echo, o);
    // Skips the first 512 samples so that the onset does not count towards the peak.
    const Pcm tail(out.begin() + 512, out.end());
    EXPECT_LE(PeakAbs(tail), 200);
    // An RMS of 50 steps is about -56 dBFS, far below the speech fed in.
    EXPECT_LE(32768.0 * std::pow(10.0, RmsDbfs(tail) / 20.0), 50.0);
    EXPECT_GT(PeakAbs(tail), 0) << "comfort noise";

    // Without the echo path the flag is ignored.
    EchoNs plain;
    o.aecOn = false;
    EXPECT_GT(RmsDbfs(FeedWithEcho(plain.ns, speech, echo, o)), -20.0);
}

TEST(NsEchoEstimator, DelayChangeHoldsTheStrongestOverEstimation)
{
    // Near talker 10 dB above the echo estimate: normally kept, but for 50 blocks after a delay
    // change the loudspeaker route over-estimates the echo by 64.
    SpeechLikeOptions o;
    o.dbfs = -20.0;
    // Pauses are switched off so that the two windows compared below both contain continuous talk.
    o.pauseEvery = 0.0;
    const Pcm nearTalker = SpeechLike(kRate, 4.0, o);
    // A different seed makes the echo a separate signal from the near talker, which gives real
    // double talk.
    o.seed = 99;
    o.dbfs = -30.0;
    const Pcm echo = SpeechLike(kRate, 4.0, o);
    for (int aecMode : {0, 1}) {
        EchoNs ns(1, aecMode);
        Options opt;
        opt.delayChangedBlock = 200;
        const Pcm out = FeedWithEcho(ns.ns, nearTalker, echo, opt);
        // The change is flagged at input sample 32000, which leaves the suppressor at 32096. The
        // held window covers the next 50 blocks (8000 samples) and the second window the 50 after
        // that, each measured against the near talker 96 samples earlier.
        const size_t at = 200 * kBlock + 96;
        const double held =
            RmsDbfs(out, at, at + 50 * kBlock) - RmsDbfs(nearTalker, at - 96, at - 96 + 50 * kBlock);
        const double after = RmsDbfs(out, at + 50 * kBlock, at + 100 * kBlock) -
                             RmsDbfs(nearTalker, at - 96 + 50 * kBlock, at - 96 + 100 * kBlock);
        EXPECT_LT(held, after - 3.0) << "AEC mode " << aecMode;
        EXPECT_GT(after, -4.0) << "double talk keeps the near talker";
        // The run has 400 blocks, so the hold that began at block 200 must have run out by the
        // end.
        EXPECT_EQ(0, ns.ns->holdCounter);
    }
}

TEST(NsEchoEstimator, ZeroEchoEstimateConvergesToPlainSuppression)
{
    std::vector<bool> mask;
    const Pcm speech = SpeechLikeWithMask(kRate, 5.0, {}, mask);
    const Pcm near = Mix(speech, WhiteNoise(kRate, 5.0, -40.0, 8));
    const Pcm zeros(near.size(), 0);
    EchoNs echoPath;
    EchoNs plain;
    Options off;
    off.aecOn = false;
    const Pcm a = FeedWithEcho(echoPath.ns, near, zeros);
    const Pcm b = FeedWithEcho(plain.ns, near, zeros, off);
    // Only the part after 2 s is compared, since the two paths need to converge first. The overall
    // level also covers the pauses, while the talk-only level checks that speech itself is treated
    // alike.
    EXPECT_NEAR(RmsDbfs(b, 2 * kRate), RmsDbfs(a, 2 * kRate), 1.0);
    EXPECT_NEAR(TalkDbfs(b, mask, 2.0), TalkDbfs(a, mask, 2.0), 1.0);
}

TEST(NsEchoEstimator, HeadphoneRouteCapsTheOverEstimation)
{
    // On a headphone route mode 0 acts as mode 2 (factor 1..4): far less suppression of the same
    // residual than on the loudspeaker route (factor 2..64).
    std::vector<bool> mask;
    SpeechLikeOptions o;
    o.dbfs = -16.0;
    const Pcm echo = SpeechLikeWithMask(kRate, 4.0, o, mask);
    const Pcm nearTalker = Scale(SpeechLike(kRate, 4.0, {-30.0, 3.0, 0.0, 0.6, 95.0, 210.0, 3}), 0.0);
    const Pcm near = Mix(Scale(echo, -20.0), nearTalker);
    // The last argument is the route, 1 for the loudspeaker and 0 for headphones; suppression mode
    // and AEC mode are the same in both.
    EchoNs speaker(1, 0, 1);
    EchoNs headphone(1, 0, 0);
    const double speakerDb = RmsDbfs(FeedWithEcho(speaker.ns, near, echo), kRate);
    const double headphoneDb = RmsDbfs(FeedWithEcho(headphone.ns, near, echo), kRate);
    EXPECT_GT(headphoneDb, speakerDb + 1.0);
}
