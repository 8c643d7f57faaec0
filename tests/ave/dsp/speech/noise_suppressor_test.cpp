/*
 * Checks the noise suppressor on level, timing and interface. Signals go in as 10 ms float blocks
 * and come back as 16-bit samples that lag by the overlap of the transform, so the level meters
 * are given that lag to line output and clean speech up. Noise-only stretches must fall by the
 * depth of the chosen mode while speech keeps its level. Further tests read fields of the
 * suppressor's record, its tables and an allocation counter. Init has to come before SetMode,
 * because initialising puts the default depth back.
 */
#include "ave/dsp/speech/noise_suppressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "ave/dsp/speech/noise_suppressor_state.h"
#include "ave/dsp/speech/ns_tables.h"
#include "ave/framework/handle_owner.h"
#include "ave/framework/pcm/analysis_window.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/filters.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/suppression_meter.h"
#include "tests/support/wav.h"
#include "tests/support/webrtc_ns_peer.h"

using namespace qeptest;

namespace {

// Smallest power of two that holds one 10 ms block: 80 samples need 128, 160 need 256 and 320 need
// 512. The test of rates and refusals compares these sizes with the record's own.
int FftSize(int rate)
{
    return rate == 8000 ? 128 : rate == 16000 ? 256 : 512;
}
// What a transform holds beyond the newest block: 256 - 160 = 96 samples at 16 kHz, 48 at 8 kHz
// and 192 at 32 kHz, which is 6 ms in each case.
size_t Lag(int rate)
{
    return static_cast<size_t>(FftSize(rate) - rate / 100);
}

// Owns one initialised suppressor. Members are initialised in the order of declaration, so owner
// has to stay above ns, which reads the handle from it.
struct Ns {
    VAV::HandleOwner<NoiseSuppressor, NoiseSuppressor_Free> owner =
        VAV::MakeHandle<NoiseSuppressor_Free>(NoiseSuppressor_Create);
    NoiseSuppressor* ns = owner.get();
    Ns(int rate, int mode)
    {
        EXPECT_NE(nullptr, ns);
        EXPECT_EQ(0, NoiseSuppressor_Init(ns, rate));
        NoiseSuppressor_SetMode(ns, mode);
    }
};

// Feeds a signal in 10 ms blocks and keeps the suppressor's state, so consecutive calls continue
// one stream. With an empty remainder or not, the output covers whole blocks only.
Pcm Feed(NoiseSuppressor* ns, const Pcm& in, int rate, int nsOn = 1)
{
    const size_t b = static_cast<size_t>(rate / 100);
    // Integer division rounds down to whole blocks: at 16 kHz, 1650 samples give 1650 / 160 * 160
    // = 1600.
    Pcm out(in.size() / b * b);
    std::vector<float> near(b);
    for (size_t pos = 0; pos + b <= in.size(); pos += b) {
        for (size_t i = 0; i < b; ++i) {
            // Samples are converted without scaling, so the suppressor sees floats in the 16-bit
            // range, not in -1 to 1.
            near[i] = in[pos + i];
        }
        EXPECT_EQ(0, NoiseSuppressor_Process(ns, near.data(), nullptr, out.data() + pos, static_cast<int>(b),
                                             nsOn, 0, 0, 0, 0));
    }
    return out;
}

// Builds a fresh suppressor per call, so a result does not depend on earlier runs and modes can be
// compared on the same input.
Pcm RunNs(const Pcm& in, int rate, int mode, int nsOn = 1)
{
    Ns ns(rate, mode);
    return Feed(ns.ns, in, rate, nsOn);
}

// Stationary noise as the suppressor meets it in the capture chain: after its 50 Hz high-pass.
Pcm Noise(bool pink, int rate, double seconds, double dbfs, uint32_t seed)
{
    const Pcm raw = pink ? PinkNoise(rate, seconds, dbfs, seed) : WhiteNoise(rate, seconds, dbfs, seed);
    const Pcm filtered = CaptureHighPass(raw, rate);
    // The high-pass takes some level away, so the noise is scaled back to the requested one;
    // otherwise the real SNR would be higher than the test states. Noise asked for at -30 dBFS
    // that comes out at -33 is raised by 3 dB.
    return Scale(filtered, dbfs - RmsDbfs(filtered));
}

// Attenuation of modes 0, 1 and 2, indexed by mode; the special mode 7 has no entry here.
const double kFloorDb[3] = {10.0, 15.0, 20.0};

// How far the level of speech frames may move. Bands at 0 dB local SNR keep about half their
// power under the gain rule, and pink noise at 0 dB SNR covers much of the voice that way: the
// speech-like signal loses up to 3 dB there (in mode 2, 8 kHz), recorded voice 1.5 dB.
double SpeechTolerance(bool pink, double snr, bool recorded)
{
    // Of the SNRs used here only 0 dB falls below the limit; 5 dB already gets the tighter 1.5.
    if (pink && snr < 5.0) {
        return recorded ? 2.0 : 3.5;
    }
    return 1.5;
}

}  // namespace

namespace {

// Noise-only stretches come down by the mode's floor; speech keeps its level.
void CheckSpeechInNoise(int rate)
{
    for (bool pink : {false, true}) {
        for (double snr : {0.0, 5.0, 15.0}) {
            SpeechLikeOptions o;
            o.dbfs = -26.0;
            o.seed = 11;
            std::vector<bool> mask;
            const Pcm clean = SpeechLikeWithMask(rate, 8.0, o, mask);
            // The noise level follows from the speech level: with speech at -26 dBFS, an SNR of 5
            // dB puts the noise at -31.
            const Pcm noisy = Mix(clean, Noise(pink, rate, 8.0, o.dbfs - snr, 5));
            for (int mode : {0, 1, 2}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, " << (pink ? "pink" : "white") << ", SNR "
                                                << snr << " dB, mode " << mode);
                const auto f =
                    MeasureSuppression(clean, noisy, RunNs(noisy, rate, mode), rate, Lag(rate), 2.0);
                // Without enough frames of both kinds the averages below would mean little, so the
                // test stops here first.
                ASSERT_GT(f.noiseFrames, 40u);
                ASSERT_GT(f.speechFrames, 200u);
                // For mode 2 the two bounds admit 19 to 21.5 dB.
                EXPECT_GE(f.noiseAttenuationDb, kFloorDb[mode] - 1.0);
                EXPECT_LE(f.noiseAttenuationDb, kFloorDb[mode] + 1.5) << "the floor caps the attenuation";
                EXPECT_LT(std::fabs(f.speechLevelChangeDb), SpeechTolerance(pink, snr, false));
            }
        }
    }
}

}  // namespace

TEST(NoiseSuppressor, SpeechLikeInStationaryNoiseAt8k)
{
    CheckSpeechInNoise(8000);
}
TEST(NoiseSuppressor, SpeechLikeInStationaryNoiseAt16k)
{
    CheckSpeechInNoise(16000);
}
TEST(NoiseSuppressor, SpeechLikeInStationaryNoiseAt32k)
{
    CheckSpeechInNoise(32000);
}

TEST(NoiseSuppressor, RecordedVoiceInNoise)
{
    Wav wav;
    ASSERT_TRUE(ReadWav(SourceDir() + "/tests/data/voice_16k.wav", wav));
    // Noise, suppressor and lag are all set up for 16000 Hz below, so a recording at another rate
    // would be measured wrongly.
    ASSERT_EQ(16000, wav.rate);
    // Room for noise-only stretches between two takes.
    const Pcm clean = Concat(Concat(wav.samples, Silence(16000, 1.0)), wav.samples);
    const double seconds = static_cast<double>(clean.size()) / 16000.0;
    for (bool pink : {false, true}) {
        for (double snr : {0.0, 5.0, 15.0}) {
            // The SNR is counted from a speech level of -22 dBFS, so 5 dB puts the noise at -27.
            const Pcm noisy = Mix(clean, Noise(pink, 16000, seconds, -22.0 - snr, 9));
            for (int mode : {0, 1, 2}) {
                SCOPED_TRACE(testing::Message()
                             << (pink ? "pink" : "white") << ", SNR " << snr << " dB, mode " << mode);
                const auto f =
                    MeasureSuppression(clean, noisy, RunNs(noisy, 16000, mode), 16000, Lag(16000), 1.0);
                ASSERT_GT(f.noiseFrames, 40u);
                EXPECT_GE(f.noiseAttenuationDb, kFloorDb[mode] - 1.0);
                EXPECT_LT(std::fabs(f.speechLevelChangeDb), SpeechTolerance(pink, snr, true));
            }
        }
    }
}

// Against WebRTC's suppressor at its strongest level, on the same noisy input where speech is
// hardest to keep: at least as much noise removed (within 1 dB) and less speech lost.
TEST(NoiseSuppressor, KeepsMoreSpeechThanWebRtcAtZeroDbSnr)
{
    for (int rate : {8000, 16000, 32000}) {
        for (bool pink : {false, true}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, " << (pink ? "pink" : "white"));
            SpeechLikeOptions o;
            o.seed = 11;
            std::vector<bool> mask;
            const Pcm clean = SpeechLikeWithMask(rate, 8.0, o, mask);
            // Noise at the same level as the speech, which is an SNR of 0 dB.
            const Pcm noisy = Mix(clean, Noise(pink, rate, 8.0, o.dbfs, 5));
            WebRtcNsPeer peer(rate);
            const Pcm theirs = peer.Run(noisy);
            // The peer's delay is measured rather than assumed, as the meter must line up its
            // output too. A negative result has to stop the test, since the cast to size_t would
            // turn it into a huge lag.
            const long peerLag = CrossCorrelationLag(noisy, theirs, 1000);
            ASSERT_GE(peerLag, 0);
            const auto p = MeasureSuppression(clean, noisy, theirs, rate, static_cast<size_t>(peerLag), 2.0);
            const auto f = MeasureSuppression(clean, noisy, RunNs(noisy, rate, 2), rate, Lag(rate), 2.0);
            EXPECT_GE(f.noiseAttenuationDb, p.noiseAttenuationDb - 1.0);
            // Level changes are signed and a loss is negative: -1.5 dB against the peer's -3.0
            // passes, because -1.5 is greater than -2.0.
            EXPECT_GT(f.speechLevelChangeDb, p.speechLevelChangeDb + 1.0);
        }
    }
}

TEST(NoiseSuppressor, DigitalSilenceStaysSilent)
{
    for (int rate : {8000, 16000, 32000}) {
        for (int mode : {0, 1, 2, 7}) {
            Ns ns(rate, mode);
            // Noise first, so the estimator is running, then silence.
            Feed(ns.ns, WhiteNoise(rate, 1.0, -40.0, 2), rate);
            // The output of this second call still begins with the end of the noise, held back by
            // the lag. At 16 kHz the check therefore skips 96 + 256 = 352 samples.
            const Pcm out = Feed(ns.ns, Silence(rate, 1.0), rate);
            // Past the lag and one transform of smearing of the last noisy block.
            EXPECT_EQ(0, PeakAbs(Pcm(out.begin() + static_cast<long>(Lag(rate)) + FftSize(rate), out.end())))
                << rate << " Hz mode " << mode;
        }
        // A suppressor that has never met a signal must be silent from its first sample.
        const Pcm fresh = RunNs(Silence(rate, 0.5), rate, 1);
        EXPECT_EQ(0, PeakAbs(fresh));
    }
}

TEST(NoiseSuppressor, WithoutTheEstimatorTheOutputIsTheDelayedInput)
{
    for (int rate : {8000, 16000, 32000}) {
        SCOPED_TRACE(rate);
        const Pcm in = Mix(SpeechLike(rate, 2.0), WhiteNoise(rate, 2.0, -30.0, 4));
        // With suppression off the signal still passes through with the same lag, so switching it
        // does not shift the timing.
        const Pcm out = RunNs(in, rate, 1, /*nsOn=*/0);
        const size_t lag = Lag(rate);
        EXPECT_EQ(static_cast<long>(lag), CrossCorrelationLag(in, out, 400));
        for (size_t i = 0; i < lag; ++i) {
            // ASSERT stops at the first wrong sample instead of reporting thousands of them.
            ASSERT_EQ(0, out[i]);
        }
        for (size_t i = lag; i < out.size(); ++i) {
            // One step of tolerance covers the rounding from float back to 16 bits.
            ASSERT_NEAR(in[i - lag], out[i], 1) << "sample " << i;
        }
    }
}

TEST(NoiseSuppressor, OutputLagsBySixMilliseconds)
{
    for (int rate : {8000, 16000, 32000}) {
        const Pcm in = Mix(SpeechLike(rate, 4.0), WhiteNoise(rate, 4.0, -40.0, 4));
        // The search range of 400 samples has to exceed the largest lag, 192 at 32 kHz.
        EXPECT_EQ(static_cast<long>(Lag(rate)), CrossCorrelationLag(in, RunNs(in, rate, 2), 400)) << rate;
        EXPECT_EQ(static_cast<size_t>(rate * 6 / 1000), Lag(rate));
    }
}

TEST(NoiseSuppressor, ModeTableFloorsAndReinitialisation)
{
    const int rate = 16000;
    const Pcm noise = WhiteNoise(rate, 4.0, -30.0, 6);
    // Compares levels from 3 s on, when the noise estimate has settled. The noise is stationary,
    // so the lag between input and output needs no correction.
    auto attenuation = [&](NoiseSuppressor* ns) {
        const Pcm out = Feed(ns, noise, rate);
        return RmsDbfs(noise, 3 * rate) - RmsDbfs(out, 3 * rate);
    };
    struct Case {
        std::vector<int> modes;  // applied in order after Init
        double expected;
        double tolerance;
    } cases[] = {
        {{0}, 10.0, 1.0},    {{1}, 15.0, 1.0}, {{2}, 20.0, 1.5},
        {{7}, 0.0, 1.0},     {{}, 15.0, 1.0},  // Init alone is mode 1
        {{2, 5}, 20.0, 1.5},                   // an unknown mode keeps the floor
        {{0, 9}, 10.0, 1.0},
    };
    for (const auto& c : cases) {
        Ns ns(rate, 1);
        for (int m : c.modes) {
            NoiseSuppressor_SetMode(ns.ns, m);
        }
        EXPECT_NEAR(c.expected, attenuation(ns.ns), c.tolerance)
            << "modes " << testing::PrintToString(c.modes);
    }
    // Initialising again brings back -15 dB until the mode is applied again.
    Ns ns(rate, 2);
    ASSERT_EQ(0, NoiseSuppressor_Init(ns.ns, rate));
    // The record still says mode 2 although the depth is back at 15 dB, so the field alone does
    // not tell which floor is in force.
    EXPECT_EQ(2, ns.ns->mode);
    EXPECT_NEAR(15.0, attenuation(ns.ns), 1.0);
    NoiseSuppressor_SetMode(ns.ns, 2);
    EXPECT_NEAR(0.08f, ns.ns->decisionWeight, 1e-6);
    // Mode 5 is unknown and leaves the weight of mode 2 in place. After mode 0 the same call
    // leaves 0.1, which shows that the previous setting is kept rather than a fixed default.
    NoiseSuppressor_SetMode(ns.ns, 5);
    EXPECT_NEAR(0.08f, ns.ns->decisionWeight, 1e-6);
    NoiseSuppressor_SetMode(ns.ns, 0);
    NoiseSuppressor_SetMode(ns.ns, 5);
    EXPECT_NEAR(0.1f, ns.ns->decisionWeight, 1e-6);
}

TEST(NoiseSuppressor, RatesRefusalsAndUninitialisedRecords)
{
    NoiseSuppressor* ns = nullptr;
    ASSERT_EQ(0, NoiseSuppressor_Create(&ns));
    float near[320] = {};
    int16_t out[320];
    // The marker value 7 shows whether a refused Process wrote to the output.
    std::fill(out, out + 320, int16_t{7});
    EXPECT_EQ(-1, NoiseSuppressor_Process(ns, near, nullptr, out, 160, 1, 0, 0, 0, 0)) << "before Init";
    EXPECT_EQ(7, out[0]);
    for (int rate : {44100, 48000, 0, -16000, 22050}) {
        EXPECT_EQ(-1, NoiseSuppressor_Init(ns, rate)) << rate;
    }
    // A refused Init on a fresh record does not make it usable.
    EXPECT_EQ(-1, NoiseSuppressor_Process(ns, near, nullptr, out, 160, 1, 0, 0, 0, 0));
    struct Case {
        int rate, block, fft;
    } cases[] = {{8000, 80, 128}, {16000, 160, 256}, {32000, 320, 512}};
    for (const auto& c : cases) {
        ASSERT_EQ(0, NoiseSuppressor_Init(ns, c.rate));
        EXPECT_EQ(c.block, ns->blockSize);
        EXPECT_EQ(c.fft, ns->fftSize);
        // A real transform of N points has N / 2 + 1 distinct bins, 129 for 256.
        EXPECT_EQ(c.fft / 2 + 1, ns->bins);
        // Unlike the echo canceller, which is unusable after a refused Init, the suppressor keeps
        // its earlier setup and goes on processing.
        EXPECT_EQ(-1, NoiseSuppressor_Init(ns, 48000));
        EXPECT_EQ(c.block, ns->blockSize) << "a refused rate leaves the record alone";
        EXPECT_EQ(0, NoiseSuppressor_Process(ns, near, nullptr, out, c.block, 1, 0, 0, 0, 0));
    }
    EXPECT_EQ(-1, NoiseSuppressor_Process(nullptr, near, nullptr, out, 160, 1, 0, 0, 0, 0));
    EXPECT_EQ(-1, NoiseSuppressor_Create(nullptr));
    // Free takes the handle by value, so ns still holds the old address afterwards and must not be
    // used again.
    EXPECT_EQ(0, NoiseSuppressor_Free(ns));
    EXPECT_EQ(0, NoiseSuppressor_Free(nullptr));
}

TEST(NoiseSuppressor, EstimatorStartsOnLoudBlocksOrAtTheThirtiethBlock)
{
    const int rate = 16000;
    std::vector<float> quiet(160, 0.0f);
    std::vector<float> loud(160);
    for (size_t i = 0; i < loud.size(); ++i) {
        // Alternating signs give a block with zero mean and an RMS of 3000.
        loud[i] = (i % 2 == 0) ? 3000.0f : -3000.0f;
    }
    int16_t out[160];
    {
        Ns ns(rate, 1);
        // 29 silent blocks leave the estimator waiting; the 30th, 300 ms into the stream, starts
        // it whatever its level.
        for (int block = 1; block <= 29; ++block) {
            NoiseSuppressor_Process(ns.ns, quiet.data(), nullptr, out, 160, 1, 0, 0, 0, 0);
            ASSERT_EQ(0, ns.ns->startedCounter) << "block " << block;
        }
        NoiseSuppressor_Process(ns.ns, quiet.data(), nullptr, out, 160, 1, 0, 0, 0, 0);
        EXPECT_EQ(1, ns.ns->startedCounter);
    }
    {
        Ns ns(rate, 1);
        NoiseSuppressor_Process(ns.ns, quiet.data(), nullptr, out, 160, 1, 0, 0, 0, 0);
        EXPECT_EQ(0, ns.ns->startedCounter);
        // Here the loud block is only the second one, so its level and not the block count starts
        // the estimator.
        NoiseSuppressor_Process(ns.ns, loud.data(), nullptr, out, 160, 1, 0, 0, 0, 0);
        EXPECT_EQ(1, ns.ns->startedCounter);
    }
}

TEST(NoiseSuppressor, TablesHaveTheirDefiningProperties)
{
    for (int rate : {8000, 16000, 32000}) {
        const float* w = NsAnalysisWindow(rate);
        ASSERT_NE(nullptr, w);
        const int n = FftSize(rate);
        const int b = rate / 100;
        // Over the overlap the squared window and its copy one block later add up to 1. A window
        // applied before and again after the transform then gives back the input when no gain
        // acts, as in the test without the estimator.
        for (int i = 0; i < n - b; ++i) {
            ASSERT_NEAR(1.0, w[i] * w[i] + w[i + b] * w[i + b], 1e-6) << rate << " entry " << i;
        }
        EXPECT_EQ(0.0f, w[0]);
        EXPECT_EQ(1.0f, w[b]);
        const NsBandTable* t = NsBandTableFor(rate);
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(0, t->lower[0]);
        EXPECT_EQ(1.0f, t->lowerWeight[0]);
        double previous = -1.0;
        for (int k = 0; k <= n / 2; ++k) {
            // A bin is shared between two neighbouring bands, and weights that add up to 1 keep
            // its value whole.
            EXPECT_NEAR(1.0, t->lowerWeight[k] + t->upperWeight[k], 1e-6);
            EXPECT_EQ(t->lower[k] + 1, t->upper[k]);
            // Turns band and weight into one fractional position: lower band 3 with weight 0.25 is
            // 3.75. Positions may not fall as the bins rise.
            const double pos = t->lower[k] + (1.0 - t->lowerWeight[k]);
            EXPECT_GE(pos, previous);
            previous = pos;
        }
        EXPECT_GT(previous, 22.8);
        EXPECT_LE(previous, 23.0);
    }
    // Bark-warped positions of bins 1 and 2 are near the system's own (0.6593 and 1.3277 at 16 kHz).
    const NsBandTable* t16 = NsBandTableFor(16000);
    // The position of bin 1 is written with lower band 0 and that of bin 2 with lower band 1.
    EXPECT_NEAR(0.6593, 1.0 - t16->lowerWeight[1], 0.16);
    EXPECT_NEAR(1.3277, 1.0 + (1.0 - t16->lowerWeight[2]), 0.16);
    EXPECT_EQ(nullptr, NsAnalysisWindow(48000));
    for (int rate : {8000, 16000, 32000, 48000}) {
        // Compares addresses, not contents, so a second table with equal values would fail.
        EXPECT_EQ(AnalysisWindow_ForRate(rate), NsWindowTable(rate)) << rate;  // one table, shared
    }
    // Inputs 0 and 0.01 give the same factor, so the curve is held constant at its low end; from 6
    // upwards, infinity included, it is exactly 1.
    EXPECT_NEAR(7.5305f, NsLsaFactor(0.0f), 1e-3);
    EXPECT_NEAR(7.5305f, NsLsaFactor(0.01f), 1e-3);
    EXPECT_EQ(1.0f, NsLsaFactor(6.0f));
    EXPECT_EQ(1.0f, NsLsaFactor(INFINITY));
    // In between it follows exp(E1(x) / 2), where E1(x) equals -expint(-x): at 1 that is
    // exp(0.2194 / 2), about 1.116.
    EXPECT_NEAR(std::exp(-std::expint(-1.0) / 2.0), NsLsaFactor(1.0f), 1e-4);
    EXPECT_EQ(NsPhaseCos(0), NsPhaseCos(127));
}

TEST(NoiseSuppressor, NoAllocationAfterInit)
{
    {
        AllocationCounter probe;
        // The volatile pointer keeps the compiler from removing the malloc and free pair, which
        // would leave the probe at zero.
        void* volatile p = std::malloc(16);
        std::free(p);
        ASSERT_EQ(1u, probe.Count()) << "the counter must see allocations";
    }
    for (int rate : {8000, 16000, 32000}) {
        Ns ns(rate, 2);
        const Pcm in = Mix(SpeechLike(rate, 1.0), WhiteNoise(rate, 1.0, -35.0, 3));
        const size_t b = static_cast<size_t>(rate / 100);
        std::vector<float> near(b);
        std::vector<float> echo(b, 10.0f);
        Pcm out(b);
        // Counting starts only after the suppressor and the buffers exist, because their
        // allocations are allowed.
        AllocationCounter counter;
        for (size_t pos = 0; pos + b <= in.size(); pos += b) {
            for (size_t i = 0; i < b; ++i) {
                near[i] = in[pos + i];
            }
            // The second half passes the echo flag, so processing with and without echo is covered
            // in one run.
            const bool echoBlocks = pos > in.size() / 2;
            NoiseSuppressor_Process(ns.ns, near.data(), echo.data(), out.data(), static_cast<int>(b), 1,
                                    echoBlocks ? 1 : 0, 0, 0, 0);
        }
        // The setters fall under the counter as well, since they too must work without allocating.
        NoiseSuppressor_SetMode(ns.ns, 1);
        NoiseSuppressor_SetRoute(ns.ns, 0);
        NoiseSuppressor_SetLatency(ns.ns, 0.5f, 20.0f);
        EXPECT_EQ(0u, counter.Count()) << rate;
    }
}
