/*
 * Checks the delay estimation code from the bottom up. Fixed-point helpers are compared with the
 * library's own routines, then three estimator cores are driven directly with a far end and a
 * delayed copy of it, and finally the front end is tested, which buffers far blocks and hands back
 * the one that lines up with the near end. In the block loops the far block goes in before the
 * near block is processed. Delays count blocks of samples, with negative values standing for no
 * estimate or a refusal. Signals come from fixed seeds, so a failure repeats on the same build.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ave/dsp/speech/delay_estimator.h"
#include "ave/dsp/speech/delay_estimator_cores.h"
#include "ave/dsp/speech/fft_delay_estimator.h"
#include "ave/dsp/speech/matched_filter_kernel.h"
#include "ave/dsp/speech/speech_enhance_verbose.h"
#include "ave/dsp/speech/spl_delay_routines.h"
#include "tests/support/echo_path.h"
#include "tests/support/log_capture.h"
#include "tests/support/signals.h"

using namespace qeptest;

// Debian's libwebrtc-audio-processing exports these routines without a header.
extern "C" {
// These declarations have to agree with the library by hand. C linkage carries no parameter types,
// so a wrong signature would still link and then misread its arguments at run time.
int32_t WebRtcSpl_SqrtFloor(int32_t value);
int16_t WebRtcSpl_MaxAbsValueW16C(const int16_t* vector, size_t length);
void WebRtcSpl_ComplexBitReverse(int16_t* complexData, int stages);
int WebRtcSpl_ComplexFFT(int16_t* vector, int stages, int mode);
void WebRtcSpl_AnalysisQMF(const int16_t* in, size_t length, int16_t* low, int16_t* high, int32_t* state1,
                           int32_t* state2);
}

namespace {

// Samples are drawn from -range - 1 to range inclusive, so the default covers the whole int16 span
// and a range of 49 gives -50 to 49. A range above 32767 would wrap in the cast.
std::vector<int16_t> RandomPcm(size_t n, uint32_t seed, int range = 32767)
{
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-range - 1, range);
    std::vector<int16_t> v(n);
    for (int16_t& x : v) {
        x = static_cast<int16_t>(d(rng));
    }
    return v;
}

TEST(SplDelayRoutines, MatchThePublishedRoutinesBitForBit)
{
    std::mt19937 rng(1);
    std::uniform_int_distribution<int32_t> any(0, INT32_MAX);
    for (int i = 0; i < 20000; ++i) {
        // The first hundred passes cover 0 to 99 exactly, because a draw from the full range would
        // almost never land on such small values.
        const int32_t v = i < 100 ? i : any(rng);
        ASSERT_EQ(WebRtcSpl_SqrtFloor(v), SplSqrtFloor(v)) << v;
    }
    // Upper edge of the input range. 1 << 30 is 32768 squared, so its root is one more than an
    // int16 can hold.
    for (int32_t v : {INT32_MAX, 1 << 30, 0x7FFE0001}) {
        EXPECT_EQ(WebRtcSpl_SqrtFloor(v), SplSqrtFloor(v));
    }
    for (uint32_t seed = 1; seed < 50; ++seed) {
        auto x = RandomPcm(128, seed, seed % 3 == 0 ? 32767 : 300);
        // Seed 7 takes the small range, so the planted -32768 is certain to be the peak. Its
        // magnitude has no int16 counterpart, which makes it the edge case for an absolute
        // maximum.
        if (seed == 7) {
            x[5] = -32768;
        }
        EXPECT_EQ(WebRtcSpl_MaxAbsValueW16C(x.data(), x.size()), SplMaxAbsW16(x.data(), 128));
        for (int stages : {5, 7, 8, 10}) {
            for (int mode : {0, 1}) {
                // The transform works on 2^stages complex values stored as real and imaginary
                // pairs, hence 2 << stages samples: 256 for 7 stages. The seed's parity switches
                // between full-scale and quiet input, so scaling inside the transform is exercised
                // at both levels.
                auto a = RandomPcm(2 << stages, seed * 31 + stages, seed % 2 ? 32767 : 2000);
                auto b = a;
                // Reordering runs first because the transform expects its input in bit-reversed
                // order. Both steps work in place, so the first comparison also proves that the
                // two transforms start from equal data.
                WebRtcSpl_ComplexBitReverse(a.data(), stages);
                SplComplexBitReverse(b.data(), stages);
                ASSERT_EQ(a, b) << "bit reversal, stages " << stages;
                ASSERT_EQ(WebRtcSpl_ComplexFFT(a.data(), stages, mode),
                          SplComplexFft(b.data(), stages, mode));
                ASSERT_EQ(a, b) << "fft, stages " << stages << " mode " << mode;
            }
        }
    }
    EXPECT_EQ(-1, SplMaxAbsW16(nullptr, 4));
    EXPECT_EQ(-1, SplMaxAbsW16(RandomPcm(4, 1).data(), 0));
    // Eleven stages must be refused. The buffer still holds the full 2 << 11 samples, so a version
    // that accepted the call would fail the check rather than run off the end.
    EXPECT_EQ(-1, SplComplexFft(RandomPcm(4096, 1).data(), 11, 1));
}

TEST(SplDelayRoutines, QmfSplitMatchesAcrossCalls)
{
    // Filter state is carried from block to block, with a separate pair for each implementation.
    // Comparing the states as well as the outputs shows a divergence in the block where it starts,
    // even if the samples still agree there.
    int32_t s1[6] = {}, s2[6] = {}, r1[6] = {}, r2[6] = {};
    for (uint32_t block = 0; block < 40; ++block) {
        const auto x = RandomPcm(128, 100 + block, block % 4 == 0 ? 32767 : 5000);
        int16_t lowA[64], highA[64], lowB[64], highB[64];
        WebRtcSpl_AnalysisQMF(x.data(), 128, lowA, highA, r1, r2);
        SplAnalysisQmf(x.data(), 128, lowB, highB, s1, s2);
        ASSERT_EQ(0, std::memcmp(lowA, lowB, sizeof(lowA))) << block;
        ASSERT_EQ(0, std::memcmp(highA, highB, sizeof(highA))) << block;
        ASSERT_EQ(0, std::memcmp(r1, s1, sizeof(r1)));
        ASSERT_EQ(0, std::memcmp(r2, s2, sizeof(r2)));
    }
}

TEST(SplDelayRoutines, TablesHaveThePublishedShape)
{
    // The window has 65 entries, 0 to 64, and must rise strictly from 0 to 16384, which is 1.0 in
    // Q14.
    const int16_t* w = SplSqrtHanningQ14();
    EXPECT_EQ(0, w[0]);
    EXPECT_EQ(399, w[1]);
    EXPECT_EQ(798, w[2]);
    EXPECT_EQ(1196, w[3]);
    EXPECT_EQ(16354, w[62]);
    EXPECT_EQ(16373, w[63]);
    EXPECT_EQ(16384, w[64]);
    for (int i = 1; i <= 64; ++i) {
        EXPECT_GT(w[i], w[i - 1]);
    }
    // Index 256 of a 1024-step sine is a quarter turn, so it holds the peak. Entry 1 is 32767 *
    // sin(2 * pi / 1024), about 201.
    const int16_t* s = SplSinTable1024();
    EXPECT_EQ(0, s[0]);
    EXPECT_EQ(201, s[1]);
    EXPECT_EQ(402, s[2]);
    EXPECT_EQ(603, s[3]);
    EXPECT_EQ(32767, s[256]);
}

// Feeds a core-3 object directly: the near end repeats the far end `lag` blocks later.
struct Core3 {
    FftDelayEstimator* core = DelayEstimator3_Create(150, 0);
    // Googletest's ASSERT macros return from the enclosing function and cannot be used in a
    // constructor, so a failed Init is recorded with EXPECT and the test carries on.
    Core3() { EXPECT_EQ(0, DelayEstimator3_Init(core, 16000)); }
    ~Core3() { DelayEstimator3_Free(core); }
    // Step b feeds far block b + lag and near block b. With lag 7, step 10 feeds far block 17, and
    // near block 10 is what went in as far at step 3. The first `lag` near blocks of a call match
    // nothing that call fed as far. The core keeps its state between calls, so confidence builds
    // up over several of them, although the same seed replays the same signal.
    int Run(int blocks, int lag, int* stable, uint32_t seed = 5)
    {
        const auto far = RandomPcm(static_cast<size_t>(blocks + lag) * 64, seed, 8000);
        int delay = -1;
        for (int b = 0; b < blocks; ++b) {
            DelayEstimator3_Advance(core);
            DelayEstimator3_AddFar(core, &far[static_cast<size_t>(b + lag) * 64]);
            delay = DelayEstimator3_Process(core, &far[static_cast<size_t>(b) * 64], stable);
        }
        return delay;
    }
};

TEST(FftDelayEstimator, FindsALagAndDeclaresItStableOnce)
{
    LogCapture logs;
    Core3 c;
    // Starts at a value the core should not report, so the 0 expected below proves that Process
    // writes the flag even while it has no estimate.
    int stable = 9;
    EXPECT_EQ(-2, c.Run(20, 7, &stable));
    EXPECT_EQ(0, stable);
    EXPECT_EQ(7, c.Run(20, 7, &stable));  // 26 confident decisions reached
    EXPECT_EQ(0, stable);
    EXPECT_EQ(7, c.Run(300, 7, &stable));
    EXPECT_EQ(1, stable);
    EXPECT_EQ(1u, logs.Count("[AEC] delay is stable. delay:7 cnt:["));
}

TEST(FftDelayEstimator, OffsetsShiftTheDelayWithinTheHistory)
{
    {
        Core3 c;
        int stable = 0;
        ASSERT_EQ(7, c.Run(60, 7, &stable));
        // The offset moves the delay and the fill in opposite directions: 7 + 30 = 37 and 150 - 30
        // = 120. The next offset, -40, would give -3 and 160, and both stop at their limits of 0
        // and 150.
        EXPECT_EQ(0, DelayEstimator3_ApplyOffset(c.core, 30));
        EXPECT_EQ(37, DelayEstimator3_Delay(c.core));
        EXPECT_EQ(120, DelayEstimator3_Fill(c.core));
        DelayEstimator3_ApplyOffset(c.core, -40);
        EXPECT_EQ(0, DelayEstimator3_Delay(c.core));
        EXPECT_EQ(150, DelayEstimator3_Fill(c.core));
        DelayEstimator3_ApplyOffset(c.core, 1000);  // clamped to the history
        EXPECT_EQ(149, DelayEstimator3_Delay(c.core));
        EXPECT_EQ(0, DelayEstimator3_Fill(c.core));
    }
    {
        Core3 c;
        DelayEstimator3_ApplyOffset(c.core, 5);  // "no estimate" is not shifted
        EXPECT_EQ(-2, DelayEstimator3_Delay(c.core));
        DelayEstimator3_ApplyOffset(c.core, -5);
        EXPECT_EQ(-2, DelayEstimator3_Delay(c.core));
    }
    {
        // Full history, nothing waiting: the imbalance leans negative, the offset stays 0.
        Core3 c;
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(0, DelayEstimator3_QueryOffset(c.core, 1, 0));
        }
        EXPECT_LT(DelayEstimator3_Imbalance(c.core), -480);
    }
}

// Offsets beyond the history, down to INT_MIN and up to INT_MAX, move it by the whole history
// and no further; the core then finds the lag again.
TEST(FftDelayEstimator, ExtremeOffsetsAreClampedToTheHistory)
{
    Core3 c;
    int stable = 0;
    ASSERT_EQ(7, c.Run(60, 7, &stable));
    // Kept as the reference for both clamped moves: up by 150 blocks at 512 per block takes 76800
    // off the imbalance, and down by 150 puts the same amount back.
    const int imbalance = DelayEstimator3_Imbalance(c.core);
    EXPECT_EQ(0, DelayEstimator3_ApplyOffset(c.core, INT_MAX));
    EXPECT_EQ(149, DelayEstimator3_Delay(c.core));
    EXPECT_EQ(0, DelayEstimator3_Fill(c.core));
    EXPECT_EQ(imbalance - 150 * 512, DelayEstimator3_Imbalance(c.core));
    // INT_MIN has no positive counterpart in an int, so negating it before clamping would
    // overflow. This end of the range therefore needs its own check.
    EXPECT_EQ(0, DelayEstimator3_ApplyOffset(c.core, INT_MIN));
    EXPECT_EQ(0, DelayEstimator3_Delay(c.core));
    EXPECT_EQ(150, DelayEstimator3_Fill(c.core));
    EXPECT_EQ(imbalance, DelayEstimator3_Imbalance(c.core));
    // The lag comes back.
    EXPECT_EQ(7, c.Run(400, 7, &stable));
    EXPECT_EQ(150, DelayEstimator3_Fill(c.core));
}

TEST(BinaryDelayEstimator, RefusesBadShapesAndStartsWithoutAnEstimate)
{
    // The order of these calls matters. Init on this core changes what a later Create of another
    // core accepts: 42 bins are refused after Init at 8000 and accepted after Init at 16000.
    BinaryDelayCore* init8k = DelayEstimator1_Create(65, 150, 0, 0);
    ASSERT_NE(nullptr, init8k);
    DelayEstimator1_Init(init8k, 8000);
    EXPECT_EQ(nullptr, DelayEstimator1_Create(42, 150, 0, 0));
    EXPECT_EQ(nullptr, DelayEstimator1_Create(65, -1, 0, 0));
    EXPECT_EQ(nullptr, DelayEstimator1_Create(65, 1, 0, 0));
    DelayEstimator1_Init(init8k, 16000);  // wide band: 40 bins suffice
    BinaryDelayCore* wide = DelayEstimator1_Create(42, 150, 0, 0);
    EXPECT_NE(nullptr, wide);
    DelayEstimator1_Free(wide);
    EXPECT_EQ(1, DelayEstimator1_GetOffset(init8k));
    // The core was created for 65 bins, so passing 64 is refused with -1, as is a last argument of
    // 16. A valid call on an emptied history gives -2 instead, which keeps "no estimate" apart
    // from a refusal.
    uint16_t mags[65] = {};
    EXPECT_EQ(-1, DelayEstimator1_Process(init8k, mags, 65, 16));
    EXPECT_EQ(-1, DelayEstimator1_Process(init8k, mags, 64, 3));
    DelayEstimator1_ApplyOffset(init8k, 150);  // history empty
    EXPECT_EQ(-2, DelayEstimator1_Process(init8k, mags, 65, 3));
    EXPECT_EQ(0, DelayEstimator1_Advance(init8k, 0));
    DelayEstimator1_Free(init8k);
}

TEST(MatchedFilterDelayEstimator, FindsAHundredMillisecondLag)
{
    // 1600 samples are exactly 25 blocks of 64 and the expected delay is 23, two blocks less. 120
    // samples are just under two blocks, and there the expected result is 0.
    for (int lagSamples : {1600, 120}) {  // 400 and 30 samples at 4 kHz
        MatchedFilterDelayEstimator* core = DelayEstimator2_Create(0);
        ASSERT_EQ(0, DelayEstimator2_Init(core, 16000));
        const Pcm far = WhiteNoise(16000, 6.0, -20.0, 3);
        int delay = -1;
        bool sawNoEstimate = false;
        for (size_t b = 0; (b + 1) * 64 + lagSamples <= far.size(); ++b) {
            DelayEstimator2_Advance(core, 1);
            DelayEstimator2_AddFar(core, &far[b * 64 + lagSamples], 64);
            delay = DelayEstimator2_Process(core, &far[b * 64], 64);
            // Looks at the very first block alone: the core must say -2 before it has seen enough,
            // rather than start from a made-up delay.
            sawNoEstimate = sawNoEstimate || (b == 0 && delay == -2);
        }
        EXPECT_TRUE(sawNoEstimate);
        EXPECT_EQ(lagSamples == 1600 ? 23 : 0, delay) << lagSamples;
        DelayEstimator2_Free(core);
    }
}

TEST(MatchedFilterDelayEstimator, VectorKernelMatchesThePlainOne)
{
    std::mt19937 rng(3);
    std::normal_distribution<float> g(0.0f, 3000.0f);
    std::vector<float> history(2128);
    for (float& v : history) {
        v = g(rng);
    }
    // Positions 0 and 2127 are the two ends of the history, so a walk over the taps has to wrap
    // around the buffer from at least one of them. The other two starts lie well inside.
    for (int start : {0, 500, 2127, 1400}) {
        std::vector<float> tapsA(kMatchedFilterTaps, 0.0f);
        std::vector<float> y(16);
        for (float& v : y) {
            v = g(rng);
        }
        for (int i = 0; i < kMatchedFilterTaps; ++i) {
            tapsA[i] = 1e-3f * g(rng) / 3000.0f;
        }
        // The kernels adapt the taps in place, so each gets its own copy. Without the redirected
        // pointer below, the second kernel would start from taps the first had already changed.
        std::vector<float> tapsB = tapsA;
        MatchedFilterPass a{history.data(), 2128, start, y.data(), 16, tapsA.data(), 1e-5f, 307200.0f, 0.7f};
        MatchedFilterPass b = a;
        b.taps = tapsB.data();
        const MatchedFilterResult ra = MatchedFilterRunScalar(a);
        const MatchedFilterResult rb = MatchedFilterRunSse2(b);
        EXPECT_EQ(ra.updated, rb.updated);
        // Vector code adds floats in a different order, so rounding differs and exact equality
        // cannot be asked for. The error sum gets a relative tolerance because its size depends on
        // the signal, while the taps get an absolute one.
        EXPECT_NEAR(ra.errorSum, rb.errorSum, 1e-4f * ra.errorSum);
        for (int i = 0; i < kMatchedFilterTaps; ++i) {
            ASSERT_NEAR(tapsA[i], tapsB[i], 1e-6f) << start << " " << i;
        }
    }
}

struct FrontEnd {
    DelayEstimator* de = nullptr;
    // A rate of 0 skips Init, which lets tests check how the front end behaves before it is
    // initialised. The destructor frees the estimator on every way out of a test, including a
    // failed ASSERT.
    FrontEnd(int type, int rate)
    {
        EXPECT_EQ(0, DelayEstimator_Create(&de, 0, type));
        if (rate > 0) {
            EXPECT_EQ(0, DelayEstimator_Init(de, rate));
        }
    }
    ~FrontEnd() { DelayEstimator_Free(de); }
};

TEST(DelayEstimatorFrontEnd, DeviceLatencyIsKeptOnlyInRange)
{
    FrontEnd fe(3, 0);
    EXPECT_EQ(-1, setDeviceLatency(fe.de, 100));  // before Init
    EXPECT_EQ(-1, fe.de->deviceLatencyMs);
    ASSERT_EQ(0, DelayEstimator_Init(fe.de, 16000));
    // Values from 1 to 599 are stored and others reset the field to -1, although the call still
    // returns 0. The order of the cases matters: -5 follows a stored 1, which shows that a bad
    // value replaces the old one instead of leaving it.
    const struct {
        int ms, stored;
    } cases[] = {{0, -1}, {600, -1}, {599, 599}, {1, 1}, {-5, -1}, {120, 120}};
    for (const auto& k : cases) {
        EXPECT_EQ(0, setDeviceLatency(fe.de, k.ms));
        EXPECT_EQ(k.stored, fe.de->deviceLatencyMs) << k.ms;
    }
    EXPECT_EQ(-1, setDeviceLatency(nullptr, 100));
}

TEST(DelayEstimatorFrontEnd, FallbackDelayBeforeAnEstimate)
{
    // No far end is supplied, so the target comes from the fallback. At 16 kHz a block of 64
    // samples lasts 4 ms, so a latency of 120 ms becomes 30 blocks, and the target sits two blocks
    // lower at 28.
    const struct {
        int type, latencyMs, target;
    } cases[] = {{3, -1, 48}, {1, -1, 48}, {2, -1, 50}, {3, 120, 28}};
    for (const auto& k : cases) {
        FrontEnd fe(k.type, 16000);
        setDeviceLatency(fe.de, k.latencyMs);
        const Pcm near = WhiteNoise(16000, 0.01, -30.0);
        DelayEstimator_Process(fe.de, near.data(), 64, nullptr);
        EXPECT_EQ(k.target, fe.de->targetDelay) << "type " << k.type;
        if (k.latencyMs > 0) {
            EXPECT_EQ(30, fe.de->fallbackDelay);
        }
    }
}

TEST(DelayEstimatorFrontEnd, GetDelayConvertsBlocksToMilliseconds)
{
    FrontEnd wide(3, 16000);
    int ms = 0;
    int second = 7;
    // The fields are set directly, so the conversion is tested without running an estimator. 25
    // blocks of 64 samples are 100 ms at 16 kHz and 200 ms at 8 kHz.
    wide.de->reportedDelay = 25;
    wide.de->lastOffset = 3;
    EXPECT_EQ(0, DelayEstimator_GetDelay(wide.de, &ms, &second));
    EXPECT_EQ(100, ms);
    EXPECT_EQ(3, second);
    FrontEnd narrow(1, 8000);
    narrow.de->reportedDelay = 25;
    DelayEstimator_GetDelay(narrow.de, &ms, &second);
    EXPECT_EQ(200, ms);
    FrontEnd uninitialised(3, 0);
    // A known value before the refused call, to show that a failing GetDelay leaves the output
    // alone.
    ms = 5;
    EXPECT_EQ(-1, DelayEstimator_GetDelay(uninitialised.de, &ms, &second));
    EXPECT_EQ(5, ms);
}

TEST(DelayEstimatorFrontEnd, StereoFarEndIsMixedWithFloorRounding)
{
    FrontEnd fe(3, 16000);
    // Two interleaved frames, (-3, 0) and (7, 2). The first sums to -3 and halves to -2 when
    // rounded down, where integer division would give -1; the second sums to 9 and gives 4.
    const int16_t stereo[4] = {-3, 0, 7, 2};
    LogCapture logs;
    EXPECT_EQ(0, DelayEstimator_AddFarend(fe.de, stereo, 2, 2));
    EXPECT_EQ(1u, logs.Count("[INfo] DelayEst -- farend channels changed: 2.\n"));
    int16_t scratch[2];
    void* p = nullptr;
    ASSERT_EQ(2u, RingBuffer_Read(fe.de->farMix, &p, scratch, 2));
    EXPECT_EQ(-2, static_cast<int16_t*>(p)[0]);
    EXPECT_EQ(4, static_cast<int16_t*>(p)[1]);
    ASSERT_EQ(2u, RingBuffer_Read(fe.de->farRight, &p, scratch, 2));
    EXPECT_EQ(0, static_cast<int16_t*>(p)[0]);
    EXPECT_EQ(-1, DelayEstimator_AddFarend(fe.de, nullptr, 2, 2));
}

TEST(DelayEstimatorFrontEnd, UnknownTypePassesTheFarEndThrough)
{
    // Types 0 and 4 lie just outside the three cores. The far end must still come back block by
    // block, with the delay reported as -1.
    for (int type : {0, 4}) {
        FrontEnd fe(type, 16000);
        const Pcm far = WhiteNoise(16000, 0.1, -20.0, 2);
        const Pcm near = WhiteNoise(16000, 0.1, -20.0, 3);
        for (int b = 0; b < 10; ++b) {
            DelayEstimator_AddFarend(fe.de, &far[b * 64], 64, 1);
            const int16_t* aligned = DelayEstimator_Process(fe.de, &near[b * 64], 64, nullptr);
            ASSERT_NE(nullptr, aligned);
            EXPECT_EQ(0, std::memcmp(aligned, &far[b * 64], 64 * sizeof(int16_t)));
        }
        // No far block waiting: the block returned last time.
        const int16_t* again = DelayEstimator_Process(fe.de, near.data(), 64, nullptr);
        EXPECT_EQ(0, std::memcmp(again, &far[9 * 64], 64 * sizeof(int16_t)));
        int ms = 0;
        int second = 0;
        DelayEstimator_GetDelay(fe.de, &ms, &second);
        EXPECT_EQ(-1, ms);
    }
}

TEST(DelayEstimatorFrontEnd, SilentFarEndKeepsTypesOneAndTwoUnreported)
{
    for (int type : {1, 2}) {
        FrontEnd fe(type, 16000);
        const Pcm far = RandomPcm(96000, 2, 49);  // |x| <= 50
        Pcm near(far.size());
        // The near end is a true copy of the far end, 640 samples or 10 blocks late. A lag is
        // there to be found, so it is the far end's low level that keeps the delay unreported.
        for (size_t i = 640; i < near.size(); ++i) {
            near[i] = far[i - 640];
        }
        for (size_t b = 0; b + 1 < far.size() / 64; ++b) {
            DelayEstimator_AddFarend(fe.de, &far[b * 64], 64, 1);
            DelayEstimator_Process(fe.de, &near[b * 64], 64, nullptr);
        }
        EXPECT_EQ(1, fe.de->farSilent);
        int ms = 0;
        int second = 0;
        DelayEstimator_GetDelay(fe.de, &ms, &second);
        EXPECT_EQ(-1, ms) << type;
    }
}

TEST(DelayEstimatorFrontEnd, VerboseLinesOnlyWhileTheFlagIsSet)
{
    // Capture starts before the front end is built because the Create line is expected even with
    // the flag clear.
    LogCapture logs;
    {
        FrontEnd quiet(3, 16000);
        setDeviceLatency(quiet.de, 80);
    }
    EXPECT_EQ(1u, logs.Count("[AEC0] DelayEstimator_Create type[3]\n"));
    EXPECT_EQ(0u, logs.Count("DelayEstimator_Init. sr:"));
    EXPECT_EQ(0u, logs.Count("setDeviceLatency"));
    gSpeechEnhanceVerbose = 1;
    {
        FrontEnd loud(3, 16000);
        setDeviceLatency(loud.de, 80);
    }
    // The flag is global to the process, so it has to be cleared again or later tests would log as
    // well. No ASSERT stands between setting and clearing it, so this line is reached even when a
    // check fails.
    gSpeechEnhanceVerbose = 0;
    EXPECT_EQ(1u, logs.Count("[AEC0] DelayEstimator_Init. sr:16000\n"));
    EXPECT_EQ(1u, logs.Count("[AEC0] setDeviceLatency: 80 ms\n"));
}

TEST(DelayEstimatorFrontEnd, InitRefusesOtherRates)
{
    FrontEnd fe(3, 0);
    // A refused rate leaves the object uninitialised. The calls that follow must then fail
    // cleanly: a null block, -1, and "not stable".
    EXPECT_EQ(-1, DelayEstimator_Init(fe.de, 44100));
    EXPECT_EQ(nullptr, DelayEstimator_Process(fe.de, RandomPcm(64, 1).data(), 64, nullptr));
    EXPECT_EQ(-1, DelayEstimator_AddFarend(fe.de, RandomPcm(64, 1).data(), 64, 1));
    EXPECT_EQ(0, DelayEstimator_IsStable(fe.de));
    EXPECT_EQ(-1, DelayEstimator_Free(nullptr));
}

}  // namespace

namespace {

// Far blocks are buffered and handed back aligned: with the near end 7 blocks behind the far
// end, the aligned block is the far block targetDelay (5 or 6) blocks before the newest.
TEST(DelayEstimatorFrontEnd, HandsBackTheFarBlockAlignedWithTheNearEnd)
{
    FrontEnd fe(3, 16000);
    const int lag = 7;
    const auto far = RandomPcm(64 * 700, 9, 8000);
    Pcm near(far.size(), 0);
    for (size_t i = 64 * lag; i < near.size(); ++i) {
        near[i] = far[i - 64 * lag];
    }
    int checked = 0;
    for (int b = 0; b < 700; ++b) {
        ASSERT_EQ(0, DelayEstimator_AddFarend(fe.de, &far[b * 64], 64, 1));
        const int16_t* aligned = DelayEstimator_Process(fe.de, &near[b * 64], 64, nullptr);
        ASSERT_NE(nullptr, aligned);
        // The first 601 blocks give the estimate time to settle. Blocks 601 to 699 are then
        // checked, which is the 99 expected at the end and guards against a loop that checks
        // nothing.
        if (b > 600) {
            const int target = fe.de->targetDelay;
            ASSERT_GE(target, lag - 3);
            ASSERT_LE(target, lag - 1);
            // Far block b has just been added, so the aligned block is number b - target. At b =
            // 650 with target 5 that is block 645, while the near end holds block 643: the far end
            // handed over runs ahead of its echo.
            ASSERT_EQ(0, std::memcmp(aligned, &far[(b - target) * 64], 64 * sizeof(int16_t))) << b;
            const int16_t* left = nullptr;
            const int16_t* right = nullptr;
            const int16_t* mix = nullptr;
            int channels = 0;
            DelayEstimator_GetAlignedFarend(fe.de, &left, &right, &mix, &channels);
            // The mix must be the very block Process returned, hence the pointer comparison. For
            // mono input the left channel only has to hold the same samples.
            ASSERT_EQ(aligned, mix);
            ASSERT_EQ(1, channels);
            ASSERT_EQ(0, std::memcmp(left, aligned, 64 * sizeof(int16_t)));
            ++checked;
        }
    }
    EXPECT_EQ(99, checked);
    EXPECT_EQ(1, DelayEstimator_IsStable(fe.de));
}

class AlignedFarBlock : public ::testing::TestWithParam<EchoCase> {};

// An echo 4 ms behind the far end, played slightly faster or slower than it is captured, run
// well past the first periodic offset check (block 2001): every far block handed to the
// canceller is one already stored, no older than the delay applied (and a little jitter) asks
// for; never a slot that still holds audio from a whole history earlier, and at 8 kHz (type 2)
// both halves of the canceller's block.
TEST_P(AlignedFarBlock, IsAlwaysARecentStoredBlock)
{
    const EchoCase ac = GetParam();
    const int rate = ac.rate;
    const int sub = rate == 32000 ? 160 : 80;
    const int a = rate == 32000 ? 128 : 64;
    // The run must pass 2400 counted blocks. At 8 kHz, 12 s give just 1500 blocks of 64, so 20 s
    // are used for 2500. Type 2 works in half blocks there and reaches 3000 in 12 s.
    const double seconds = rate == 8000 && ac.type != 2 ? 20.0 : 12.0;
    const size_t count = static_cast<size_t>(seconds * rate);
    const auto far = RandomPcm(FarSamplesBy(count, ac.ppm) + rate, 11, 8000);
    const Pcm near = DriftedEcho(far, {0.5}, rate * 0.004, ac.ppm, count);
    FrontEnd fe(ac.type, rate);
    const int bl = fe.de->blockLength;
    size_t farFed = 0;
    int checked = 0;
    int16_t scratch[128];
    for (size_t pos = 0; pos + sub <= count; pos += sub) {
        // Far samples are counted from the start of the run rather than per step, so fractions are
        // not lost. At 500 ppm, 80 samples drift by 0.04, so a chunk differs by one sample about
        // every 25 steps.
        const size_t farEnd = FarSamplesBy(pos + sub, ac.ppm);
        ASSERT_EQ(0, DelayEstimator_AddFarend(fe.de, &far[farFed], static_cast<int16_t>(farEnd - farFed), 1));
        farFed = farEnd;
        // The container's re-framing: sub-blocks in, canceller blocks out.
        RingBuffer_Write(fe.de->nearRingA, &near[pos], static_cast<size_t>(sub));
        // Sub-blocks of 80 do not divide into blocks of 64. The remainder grows by 16 a step, so
        // the fourth step yields two blocks, making five for every four sub-blocks; 160 and 128
        // behave the same way.
        while (static_cast<int>(RingBuffer_AvailableRead(fe.de->nearRingA)) >= a) {
            int16_t block[128];
            void* p = nullptr;
            RingBuffer_Read(fe.de->nearRingA, &p, block, static_cast<size_t>(a));
            ASSERT_NE(nullptr, DelayEstimator_Process(fe.de, static_cast<const int16_t*>(p), a, scratch));
            const int16_t* left = nullptr;
            const int16_t* right = nullptr;
            const int16_t* mix = nullptr;
            int channels = 0;
            DelayEstimator_GetAlignedFarend(fe.de, &left, &right, &mix, &channels);
            if (fe.de->blockCounter < 100) {
                continue;  // start-up: the fallback delay reaches past the far end delivered so far
            }
            // Whole blocks already moved out of the mix ring: the samples fed so far less those
            // still waiting, divided by the block length. The newest stored block is therefore
            // number stored - 1.
            const long stored = static_cast<long>(farFed - RingBuffer_AvailableRead(fe.de->farMix)) / bl;
            for (int part = 0; part < a / bl; ++part) {
                const int16_t* got = mix + part * bl;
                long age = -1;
                // The search runs back from the newest stored block, so a target of 5 allows ages
                // 0 to 9. The far end is random, so equal samples identify one block. A negative
                // target counts as 0, and the second loop condition stops at the start of the
                // signal.
                const long oldest = std::max(0, fe.de->targetDelay) + 4;
                for (long k = 0; k <= oldest && stored - 1 - k >= 0; ++k) {
                    if (std::memcmp(got, &far[static_cast<size_t>(stored - 1 - k) * bl],
                                    bl * sizeof(int16_t)) == 0) {
                        age = k;
                        break;
                    }
                }
                ASSERT_GE(age, 0) << "block " << fe.de->blockCounter << " part " << part << ", target "
                                  << fe.de->targetDelay;
            }
            ++checked;
        }
    }
    EXPECT_GT(fe.de->blockCounter, 2400);
    // Makes sure the start-up skip did not swallow the run. At 16 kHz, 192000 samples make 3000
    // blocks, and more than 2700 of them must have been checked.
    EXPECT_GT(checked, static_cast<int>(count) / a * 9 / 10);
}

// Each type runs without drift at all three rates. Drift in both directions is added at 16 kHz
// only, which limits the number of long runs.
INSTANTIATE_TEST_SUITE_P(TypesRatesDrift, AlignedFarBlock,
                         ::testing::Values(EchoCase{1, 8000, 0}, EchoCase{1, 16000, 0},
                                           EchoCase{1, 16000, 500}, EchoCase{1, 16000, -500},
                                           EchoCase{1, 32000, 0}, EchoCase{2, 8000, 0}, EchoCase{2, 16000, 0},
                                           EchoCase{2, 16000, 500}, EchoCase{2, 16000, -500},
                                           EchoCase{2, 32000, 0}, EchoCase{3, 8000, 0}, EchoCase{3, 16000, 0},
                                           EchoCase{3, 16000, 500}, EchoCase{3, 16000, -500},
                                           EchoCase{3, 32000, 0}),
                         [](const auto& info) { return EchoCaseName(info.param); });

}  // namespace
