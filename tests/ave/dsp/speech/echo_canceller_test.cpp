/*
 * Runs the echo canceller on synthetic echoes and measures how far it lowers the near-end level.
 * The echo is mostly a far-end signal convolved with a room response, and the level drop is read
 * in a late window, once the adaptive filter has had time to converge. A handle must be created
 * and initialised before blocks are processed, and its filter state carries over from block to
 * block. The remaining tests check what happens around that path: refused settings, a silent far
 * end, a NaN inside the filter and the earphone route.
 */
#include "ave/dsp/speech/echo_canceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ave/dsp/speech/speech_enhance_verbose.h"
#include "tests/support/echo_path.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

// Owns one canceller for the length of a test. Its state survives between calls of Run, which the
// NaN test relies on to poison a filter that has already converged. The constructor uses EXPECT
// because the ASSERT macros contain a return statement that a constructor cannot hold.
struct Canceller {
    EchoCanceller* ec = nullptr;
    int n;
    Canceller(int rate, int n_, int route = 1) : n(n_)
    {
        EXPECT_EQ(0, EchoCanceller_Create(&ec));
        // The 6 is the number of filter partitions, the value Init checks against
        // kEchoMaxPartitions.
        EXPECT_EQ(0, EchoCanceller_Init(ec, n, 6, rate));
        EchoCanceller_SetRoute(ec, route, 0);
    }
    ~Canceller() { EchoCanceller_Free(&ec); }
    // Runs whole blocks; out and echo are rounded to 16 bits for the meters.
    void Run(const Pcm& near, const Pcm& far, Pcm& out, Pcm* echo = nullptr, int farChannels = 1,
             const Pcm* far1 = nullptr)
    {
        // Zeroing the whole length first means that samples after the last whole block read as
        // silence.
        out.assign(near.size(), 0);
        if (echo != nullptr) {
            echo->assign(near.size(), 0);
        }
        std::vector<float> o(n);
        std::vector<float> e(n);
        // Only the length of near bounds the loop, so far (and far1, if given) must be at least as
        // long.
        for (size_t pos = 0; pos + n <= near.size(); pos += n) {
            // A failed ASSERT leaves only Run, which must therefore return void; the calling test
            // carries on.
            ASSERT_EQ(0, EchoCanceller_Process(ec, &near[pos], &far[pos], far1 ? &(*far1)[pos] : nullptr,
                                               o.data(), e.data(), 0, farChannels));
            for (int i = 0; i < n; ++i) {
                ASSERT_TRUE(std::isfinite(o[i]) && std::isfinite(e[i]));
                // Rounding needs a finite value, hence the check before it. Clamping stops loud
                // samples from wrapping in the 16-bit cast: 40000.0 becomes 32767.
                out[pos + i] = static_cast<int16_t>(std::clamp(std::lround(o[i]), -32768L, 32767L));
                if (echo != nullptr) {
                    (*echo)[pos + i] = static_cast<int16_t>(std::clamp(std::lround(e[i]), -32768L, 32767L));
                }
            }
        }
    }
};

// Echo removed, in dB, as the fall in level from input to output: -26 dBFS in and -46 dBFS out
// give 20. The bounds are sample indices, so callers multiply seconds by the rate. Near-end noise
// counts as residue too.
double ErleDb(const Pcm& near, const Pcm& out, size_t begin, size_t end)
{
    return RmsDbfs(near, begin, end) - RmsDbfs(out, begin, end);
}

TEST(EchoCanceller, ConvergesOnWhiteNoiseAndSpeech)
{
    const int rate = 16000;
    const auto h = RoomResponse(64, -6.0, 1);
    {
        const Pcm far = WhiteNoise(rate, 5.0, -20.0, 2);
        // The canceller cannot predict this independent noise from the far end, so its level
        // limits the ERLE that can be reached.
        const Pcm near = Mix(Convolve(far, h), WhiteNoise(rate, 5.0, -75.0, 3));
        Canceller c(rate, 64);
        Pcm out;
        Pcm echo;
        c.Run(near, far, out, &echo);
        // Only the fifth second counts, which leaves four seconds for convergence.
        const double erle = ErleDb(near, out, 4 * rate, 5 * rate);
        EXPECT_GT(erle, 20.0);
        // The echo output follows the true echo.
        EXPECT_GT(SnrDb(Convolve(far, h), echo), 10.0);
        std::printf("ERLE white noise 4-5 s: %.1f dB\n", erle);
    }
    {
        SpeechLikeOptions o;
        o.dbfs = -20.0;
        const Pcm far = SpeechLike(rate, 10.0, o);
        const Pcm near = Mix(Convolve(far, h), WhiteNoise(rate, 10.0, -75.0, 3));
        Canceller c(rate, 64);
        Pcm out;
        c.Run(near, far, out);
        // Speech has pauses and a changing spectrum, so the window is longer and the required drop
        // smaller than for white noise.
        const double erle = ErleDb(near, out, 3 * rate, 10 * rate);
        std::printf("ERLE speech 3-10 s: %.1f dB\n", erle);
        EXPECT_GT(erle, 15.0);
    }
}

TEST(EchoCanceller, RecoversAfterTheEchoPathChanges)
{
    const int rate = 16000;
    const Pcm far = WhiteNoise(rate, 8.0, -20.0, 4);
    const auto h1 = RoomResponse(64, -6.0, 5);
    // Both responses share seed and level; only the last argument differs.
    const auto h2 = RoomResponse(64, -6.0, 5, -1.0);
    const Pcm e1 = Convolve(far, h1);
    const Pcm e2 = Convolve(far, h2);
    Pcm near(far.size());
    for (size_t i = 0; i < near.size(); ++i) {
        // The switch falls at sample 80000. Both echoes are computed over the whole far end, so
        // the samples after the switch already contain the new path's response to earlier input.
        near[i] = i < 5u * rate ? e1[i] : e2[i];
    }
    Canceller c(rate, 64);
    Pcm out;
    c.Run(near, far, out);
    EXPECT_GT(ErleDb(near, out, 4 * rate, 5 * rate), 15.0);
    // The window opens 2 s after the switch, so the filter has to adapt again within that time.
    EXPECT_GT(ErleDb(near, out, 7 * rate, 8 * rate), 15.0);
    std::printf("ERLE before / after the path flips: %.1f / %.1f dB\n", ErleDb(near, out, 4 * rate, 5 * rate),
                ErleDb(near, out, 7 * rate, 8 * rate));
}

TEST(EchoCanceller, DoubleTalkKeepsTheNearTalker)
{
    const int rate = 16000;
    SpeechLikeOptions fo;
    fo.dbfs = -20.0;
    fo.seed = 9;
    // For the first 6 s the far end is alone, so the filter can converge before the near talker
    // starts.
    const Pcm far = SpeechLike(rate, 10.0, fo);
    const auto h = RoomResponse(64, -10.0, 6);
    SpeechLikeOptions no;
    no.dbfs = -26.0;
    // A seed and pitch range of its own keep the near talker from being a copy of the far one,
    // which the filter could cancel.
    no.seed = 10;
    no.f0Low = 180;
    no.f0High = 260;
    Pcm talker = Concat(Silence(rate, 6.0), SpeechLike(rate, 4.0, no));
    const Pcm echoOnly = Convolve(far, h);
    const Pcm near = Mix(echoOnly, talker);
    Canceller c(rate, 64);
    Pcm out;
    c.Run(near, far, out);
    // Output minus remaining echo is the talker: compare levels over the double-talk stretch.
    const double talkerDb = RmsDbfs(talker, 6 * rate, 10 * rate);
    const double outDb = RmsDbfs(out, 6 * rate, 10 * rate);
    std::printf("double talk: talker %.1f dBFS, output %.1f dBFS\n", talkerDb, outDb);
    // The bound works both ways: a lower output means the talker was partly cancelled, a higher
    // one means echo was left in.
    EXPECT_NEAR(talkerDb, outDb, 3.0);
}

// Calls the canceller directly instead of through Run, because rounding to 16 bits would hide
// deviations as small as the 0.1 allowed here.
TEST(EchoCanceller, SilentFarEndLeavesTheNearEndAlone)
{
    const int rate = 16000;
    EchoCanceller* ec = nullptr;
    ASSERT_EQ(0, EchoCanceller_Create(&ec));
    ASSERT_EQ(0, EchoCanceller_Init(ec, 64, 6, rate));
    const Pcm near = SpeechLike(rate, 5.0);
    const Pcm far(near.size(), 0);
    float o[64];
    float e[64];
    float worst = 0.0f;
    for (size_t pos = 0; pos + 64 <= near.size(); pos += 64) {
        ASSERT_EQ(0, EchoCanceller_Process(ec, &near[pos], &far[pos], nullptr, o, e, 0, 1));
        for (int i = 0; i < 64; ++i) {
            // One figure covers both demands: the output must equal the near end, and the echo
            // estimate must stay near zero.
            worst = std::max(worst, std::fabs(o[i] - near[pos + i]));
            worst = std::max(worst, std::fabs(e[i]));
        }
    }
    EXPECT_LT(worst, 0.1f);
    EchoCanceller_Free(&ec);
}

TEST(EchoCanceller, InitChecksTheBlockAndMetricsStartAtTheBlockLength)
{
    EchoCanceller* ec = nullptr;
    ASSERT_EQ(0, EchoCanceller_Create(&ec));
    // The expected headroom is the block length in milliseconds: 64 samples last 4 ms at 16 kHz
    // and 8 ms at 8 kHz, and 128 last 4 ms at 32 kHz. The refused rows try blocks of 256 and 32
    // samples and partition counts just outside 1 to kEchoMaxPartitions.
    struct Case {
        int n, m, rate, result;
        float headroom;
    } cases[] = {
        {64, 6, 16000, 0, 4.0f},
        {128, 6, 32000, 0, 4.0f},
        {64, 6, 8000, 0, 8.0f},
        {256, 6, 16000, -1, 0},
        {32, 6, 16000, -1, 0},
        {64, 0, 16000, -1, 0},
        {64, kEchoMaxPartitions + 1, 16000, -1, 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.result, EchoCanceller_Init(ec, k.n, k.m, k.rate)) << k.n << " " << k.m;
        if (k.result == 0) {
            float ratio = 0;
            float headroom = 0;
            EchoCanceller_GetMetrics(ec, &ratio, &headroom);
            EXPECT_FLOAT_EQ(0.01f, ratio);
            EXPECT_FLOAT_EQ(k.headroom, headroom);
            EXPECT_EQ(k.n, EchoCanceller_GetBlockLen(ec));
        }
    }
    // A refused Init leaves the state unusable rather than half set up.
    int16_t block[64] = {};
    float o[64];
    float e[64];
    // This depends on the last row of the table being a refused one; a valid row added at the end
    // would leave the canceller ready and break the check.
    EXPECT_EQ(-1, EchoCanceller_Process(ec, block, block, nullptr, o, e, 0, 1));
    ASSERT_EQ(0, EchoCanceller_Init(ec, 64, 6, 16000));
    EXPECT_EQ(-1, EchoCanceller_Process(ec, block, block, block, o, e, 0, 3));  // three far channels refused
    // Two far channels need the second far pointer, so null is refused here while the next call,
    // which passes one, succeeds.
    EXPECT_EQ(-1, EchoCanceller_Process(ec, block, block, nullptr, o, e, 0, 2));
    EXPECT_EQ(0, EchoCanceller_Process(ec, block, block, block, o, e, 0, 2));
    EchoCanceller_Free(&ec);
    // Free takes the address of the handle and clears it, which makes a second Free harmless.
    EXPECT_EQ(nullptr, ec);
    EXPECT_EQ(0, EchoCanceller_Free(&ec));
}

TEST(EchoCanceller, ANanInTheFilterResetsItAndOutputsStayFinite)
{
    const int rate = 16000;
    const auto h = RoomResponse(64, -6.0, 1);
    const Pcm far = WhiteNoise(rate, 4.0, -20.0, 2);
    const Pcm near = Convolve(far, h);
    LogCapture logs;
    gSpeechEnhanceVerbose = 1;
    Canceller c(rate, 64);
    Pcm out;
    c.Run(Pcm(near.begin(), near.begin() + 2 * rate), Pcm(far.begin(), far.begin() + 2 * rate), out);
    ASSERT_EQ(0, EchoCanceller_PoisonForTest(c.ec));
    // The signals start over from the beginning while the poisoned filter stays, so the first
    // blocks have to cope with the NaN.
    c.Run(near, far, out);  // asserts every output is finite
    gSpeechEnhanceVerbose = 0;
    // Exactly one message means that a single reset cleared the NaN and it did not come back in
    // later blocks.
    EXPECT_EQ(1, logs.Count("[AEC] The echo canceller reset.\n"));
    // Measured in the fourth second of the second run, so the filter must have learned the path
    // again after the reset.
    EXPECT_GT(ErleDb(near, out, 3 * rate, 4 * rate), 15.0);
}

TEST(EchoCanceller, EarphoneRouteWithAFoundDelayIsNotBypassed)
{
    LogCapture logs;
    gSpeechEnhanceVerbose = 1;
    EchoCanceller* ec = nullptr;
    ASSERT_EQ(0, EchoCanceller_Create(&ec));
    ASSERT_EQ(0, EchoCanceller_Init(ec, 64, 6, 16000));
    EchoCanceller_SetRoute(ec, 0, 1);
    const Pcm far = WhiteNoise(16000, 0.1, -20.0);
    const Pcm near = Scale(far, -6.0);
    float o[64];
    float e[64];
    for (int b = 0; b < 10; ++b) {
        // The next-to-last argument is 1 here and 0 in the other tests; it is what marks the delay
        // as found.
        ASSERT_EQ(0, EchoCanceller_Process(ec, &near[b * 64], &far[b * 64], nullptr, o, e, 1, 1));
    }
    gSpeechEnhanceVerbose = 0;
    // Ten blocks yield one message, so the log reports entering the state and not each block spent
    // in it.
    EXPECT_EQ(1, logs.Count("[AEC] Earphone EchoState DelayStabled! Echo. cnt:"));
    EXPECT_EQ(1, EchoCanceller_GetEchoDetected(ec));
    EchoCanceller_Free(&ec);
}

}  // namespace
