/*
 * Feeds synthetic echo scenes through the SpeechEnhance container and checks the delay it reports
 * for estimator types 1, 2 and 3. Far and near end go in as 10 ms blocks, far first, and the delay
 * read after each block is appended to a trace, so a trace index counts hundredths of a second.
 * The tests judge the most frequent report in a late stretch of the trace, which leaves the
 * estimator time to settle and tolerates brief stray values. One suite keeps the echo delay fixed,
 * the other moves it in mid-stream.
 */
#include "ave/dsp/speech/delay_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>
#include <string>
#include <vector>

#include "ave/dsp/speech/fft_delay_estimator.h"
#include "ave/dsp/speech/speech_enhance.h"
#include "ave/dsp/speech/speech_enhance_verbose.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

// Far end: a talker with pauses. Near end: the far end delayed, 6 dB down, with noise 20 dB
// below the echo.
struct EchoScene {
    Pcm far;
    Pcm near;
};

EchoScene MakeScene(int rate, double seconds, int delayMs, uint32_t seed = 3)
{
    SpeechLikeOptions o;
    o.seed = seed;
    o.dbfs = -20.0;
    EchoScene s;
    s.far = SpeechLike(rate, seconds, o);
    // Multiplying before dividing keeps the precision: 120 ms at 16000 Hz gives 120 * 16000 / 1000
    // = 1920 samples.
    const size_t d = static_cast<size_t>(delayMs) * rate / 1000;
    Pcm echo(s.far.size(), 0);
    // Starting at d keeps the unsigned i - d from wrapping; the first d samples of the echo stay
    // zero.
    for (size_t i = d; i < s.far.size(); ++i) {
        echo[i] = static_cast<int16_t>(s.far[i - d] / 2);
    }
    s.near = Mix(echo, WhiteNoise(rate, seconds, -20.0 - 6.0 - 20.0 - 3.0, seed + 100));
    return s;
}

// Runs far and near through the container in lockstep (delay estimation only) and returns the
// delay reported at the end.
int ReportedDelayMs(int type, int rate, const EchoScene& scene, std::vector<int>* trace = nullptr)
{
    int32_t error = 0;
    SpeechEnhance* se = SpeechEnhance_Create(&error, type);
    EXPECT_NE(nullptr, se);
    EXPECT_EQ(0, SpeechEnhance_Init(se, rate, rate, rate, 1));
    const int block = rate / 100;
    Pcm out(block);
    // Stands for "no report yet". It lives outside the loop, so a block that brings no new value
    // repeats the previous one in the trace.
    int delayMs = -1;
    // A remainder shorter than one block is dropped, which keeps the reads inside both buffers.
    for (size_t pos = 0; pos + block <= scene.far.size(); pos += block) {
        EXPECT_EQ(0, SpeechEnhance_FarEnd(se, &scene.far[pos], static_cast<int16_t>(block), 1, -2.0f));
        int32_t n = 0;
        int32_t ch = 0;
        EXPECT_EQ(0, SpeechEnhance_Process(se, &scene.near[pos], static_cast<int16_t>(block), 1, out.data(),
                                           &n, &ch, 0, 0, 0, 1, 0));
        int second = 0;
        SpeechEnhance_GetDelay(se, &delayMs, &second, 0);
        if (trace != nullptr) {
            trace->push_back(delayMs);
        }
    }
    SpeechEnhance_Free(se);
    return delayMs;
}

struct DelayCase {
    int type;
    int rate;
    int delayMs;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of DelayCase.
void PrintTo(const DelayCase& c, std::ostream* os)
{
    *os << "type " << c.type << ", " << c.rate << " Hz, " << c.delayMs << " ms";
}

class KnownDelay : public ::testing::TestWithParam<DelayCase> {};

// The value reported for the longest time within [from, to) of a per-10 ms trace (-1 ignored).
int DominantReport(const std::vector<int>& trace, size_t from, size_t to)
{
    // The map iterates in ascending order and the comparison below is strict, so a tie goes to the
    // smaller delay: 300 reports each of 80 and 84 give 80. Without any valid report the result is
    // -1.
    std::map<int, int> counts;
    for (size_t i = from; i < to && i < trace.size(); ++i) {
        if (trace[i] >= 0) {
            counts[trace[i]] += 1;
        }
    }
    int best = -1;
    int bestCount = 0;
    for (const auto& [value, count] : counts) {
        if (count > bestCount) {
            best = value;
            bestCount = count;
        }
    }
    return best;
}

TEST_P(KnownDelay, IsFoundWithinOneBlock)
{
    const DelayCase dc = GetParam();
    const EchoScene scene = MakeScene(dc.rate, 12.0, dc.delayMs);
    std::vector<int> trace;
    ReportedDelayMs(dc.type, dc.rate, scene, &trace);
    // One echo-canceller block: 8 ms at 8 kHz, 4 ms above.
    const int blockMs = dc.rate == 8000 ? 8 : 4;
    // Entry 600 is 6 s into the 12 s scene, so reports from the settling phase do not count.
    const int found = DominantReport(trace, 600, trace.size());
    std::printf(
        "type %d, %d Hz, echo at %d ms: reported %d ms (first report after %.2f s)\n", dc.type, dc.rate,
        dc.delayMs, found,
        (std::find_if(trace.begin(), trace.end(), [](int v) { return v >= 0; }) - trace.begin()) / 100.0);
    // The bound is inclusive: an echo at 120 ms passes with 116 to 124 at 16 kHz and with 112 to
    // 128 at 8 kHz.
    EXPECT_NEAR(dc.delayMs, found, blockMs) << "type " << dc.type;
    // No estimate before there is enough data.
    EXPECT_EQ(-1, trace[100]);
}

class DelayChange : public ::testing::TestWithParam<int> {};

// The echo path's delay moves from 80 to 200 ms half way: the report follows. The matched
// filter restarts on every applied offset, so its report settles within two blocks.
TEST_P(DelayChange, IsFollowed)
{
    const DelayCase dc{GetParam(), 16000, 200};
    const int tolerance = dc.type == 2 ? 8 : 4;
    // The two scenes use different seeds, so the second half is not a repeat of the first talker.
    EchoScene first = MakeScene(dc.rate, 12.0, 80, 3);
    const EchoScene second = MakeScene(dc.rate, 14.0, 200, 4);
    first.far.insert(first.far.end(), second.far.begin(), second.far.end());
    first.near.insert(first.near.end(), second.near.begin(), second.near.end());
    std::vector<int> trace;
    ReportedDelayMs(dc.type, dc.rate, first, &trace);
    // The change comes at entry 1200. The first window ends right there, and the second opens at
    // 20 s, which gives the estimator 8 s to move to the new delay.
    EXPECT_NEAR(80, DominantReport(trace, 600, 1200), tolerance);
    EXPECT_NEAR(200, DominantReport(trace, 2000, trace.size()), tolerance);
}

INSTANTIATE_TEST_SUITE_P(Types, DelayChange, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "type" + std::to_string(info.param); });

// Types 1, 2 and 3 run the same five combinations: 40, 120 and 300 ms at 16 kHz, and 120 ms at 8
// and 32 kHz.
INSTANTIATE_TEST_SUITE_P(
    Types, KnownDelay,
    ::testing::Values(DelayCase{3, 16000, 40}, DelayCase{3, 16000, 120}, DelayCase{3, 16000, 300},
                      DelayCase{3, 8000, 120}, DelayCase{3, 32000, 120}, DelayCase{1, 16000, 40},
                      DelayCase{1, 16000, 120}, DelayCase{1, 16000, 300}, DelayCase{1, 8000, 120},
                      DelayCase{1, 32000, 120}, DelayCase{2, 16000, 40}, DelayCase{2, 16000, 120},
                      DelayCase{2, 16000, 300}, DelayCase{2, 8000, 120}, DelayCase{2, 32000, 120}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores here and needs unique names,
        // hence forms like type3_16000Hz_40ms.
        return "type" + std::to_string(info.param.type) + "_" + std::to_string(info.param.rate) + "Hz_" +
               std::to_string(info.param.delayMs) + "ms";
    });

}  // namespace
