#include "ave/dsp/speech/speech_enhance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ave/dsp/speech/noise_suppressor.h"
#include "ave/framework/ave_log.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/echo_path.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

struct Container {
    SpeechEnhance* se = nullptr;
    explicit Container(int type = 3)
    {
        int32_t error = -1;
        se = SpeechEnhance_Create(&error, type);
        EXPECT_NE(nullptr, se);
        EXPECT_EQ(-1, error);  // not written on success
    }
    ~Container() { SpeechEnhance_Free(se); }
};

// Runs planar input through the container 10 ms at a time; returns planar output.
Pcm RunContainer(SpeechEnhance* se, const std::vector<Pcm>& planes, int rate, int aecOn, int nsOn,
                 int delayEstOn, int32_t* lastChannels = nullptr)
{
    const int block = rate / 100;
    const int channels = static_cast<int>(planes.size());
    const size_t total = planes[0].size() / block * block;
    std::vector<Pcm> out(channels, Pcm(total));
    Pcm in(static_cast<size_t>(block) * channels);
    Pcm result(static_cast<size_t>(block) * channels);
    for (size_t pos = 0; pos < total; pos += block) {
        for (int c = 0; c < channels; ++c) {
            std::memcpy(&in[c * block], &planes[c][pos], block * sizeof(int16_t));
        }
        int32_t outSamples = 0;
        int32_t outChannels = 0;
        EXPECT_EQ(0,
                  SpeechEnhance_Process(se, in.data(), static_cast<int16_t>(block), channels, result.data(),
                                        &outSamples, &outChannels, aecOn, nsOn, 0, delayEstOn, 0));
        EXPECT_EQ(block, outSamples);
        EXPECT_EQ(channels, outChannels);
        if (lastChannels != nullptr) {
            *lastChannels = outChannels;
        }
        for (int c = 0; c < channels; ++c) {
            std::memcpy(&out[c][pos], &result[c * block], block * sizeof(int16_t));
        }
    }
    Pcm joined;
    for (const Pcm& p : out) {
        joined.insert(joined.end(), p.begin(), p.end());
    }
    return joined;
}

struct RateCase {
    int rate;
    int channels;
};

void PrintTo(const RateCase& c, std::ostream* os)
{
    *os << c.rate << " Hz, " << c.channels << " channel(s)";
}

class ContainerRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(ContainerRates, AllSwitchesOffPassesInputThrough)
{
    const RateCase rc = GetParam();
    Container c;
    ASSERT_EQ(0, SpeechEnhance_Init(c.se, rc.rate, rc.rate, rc.rate, rc.channels));
    std::vector<Pcm> planes;
    for (int ch = 0; ch < rc.channels; ++ch) {
        planes.push_back(WhiteNoise(rc.rate, 0.3, -20.0, 3 + ch));
    }
    const Pcm out = RunContainer(c.se, planes, rc.rate, 0, 0, 0);
    Pcm joined;
    for (const Pcm& p : planes) {
        joined.insert(joined.end(), p.begin(), p.end());
    }
    EXPECT_EQ(joined, out);
}

// With only delay estimation on, the output is the input re-framed through the echo-canceller
// block: 16 (32 at 32 kHz) zeros, two repeated fragments, then a fixed lag of three fragments.
TEST_P(ContainerRates, ReframingStartsWithZerosThenHoldsAFixedLag)
{
    const RateCase rc = GetParam();
    Container c;
    ASSERT_EQ(0, SpeechEnhance_Init(c.se, rc.rate, rc.rate, rc.rate, rc.channels));
    std::vector<Pcm> planes;
    for (int ch = 0; ch < rc.channels; ++ch) {
        planes.push_back(WhiteNoise(rc.rate, 0.5, -20.0, 11 + ch));
    }
    const Pcm out = RunContainer(c.se, planes, rc.rate, 0, 0, 1);
    const int fragment = rc.rate == 32000 ? 32 : 16;
    const int sub = rc.rate == 32000 ? 160 : 80;
    const size_t lag = 3 * fragment;
    const size_t n = planes[0].size();
    for (int ch = 0; ch < rc.channels; ++ch) {
        const int16_t* o = &out[ch * n];
        for (int i = 0; i < fragment; ++i) {
            ASSERT_EQ(0, o[i]) << i;
        }
        // Second sub-block starts with a repeat of the fragment before it.
        const int aec = sub - fragment;
        for (int i = 0; i < fragment; ++i) {
            ASSERT_EQ(planes[ch][aec - fragment + i], o[sub + i]);
        }
        for (size_t t = 3 * sub; t < n; ++t) {
            ASSERT_EQ(planes[ch][t - lag], o[t]) << "channel " << ch << " sample " << t;
        }
    }
}

// Noise suppression through the container is the suppressor alone, channel by channel.
TEST_P(ContainerRates, NoiseSuppressionEqualsTheSuppressorAlone)
{
    const RateCase rc = GetParam();
    Container c;
    ASSERT_EQ(0, SpeechEnhance_Init(c.se, rc.rate, rc.rate, rc.rate, rc.channels));
    ASSERT_EQ(0, SpeechEnhance_SetNsMode(c.se, 2));
    std::vector<Pcm> planes;
    for (int ch = 0; ch < rc.channels; ++ch) {
        SpeechLikeOptions o;
        o.seed = 5 + ch;
        planes.push_back(Mix(SpeechLike(rc.rate, 2.0, o), WhiteNoise(rc.rate, 2.0, -40.0, 21 + ch)));
    }
    const Pcm out = RunContainer(c.se, planes, rc.rate, 0, 1, 0);
    const int block = rc.rate / 100;
    const size_t n = planes[0].size();
    for (int ch = 0; ch < rc.channels; ++ch) {
        NoiseSuppressor* ns = nullptr;
        ASSERT_EQ(0, NoiseSuppressor_Create(&ns));
        ASSERT_EQ(0, NoiseSuppressor_Init(ns, rc.rate));
        NoiseSuppressor_SetMode(ns, 2);
        Pcm alone(n);
        std::vector<float> x(block);
        for (size_t pos = 0; pos < n; pos += block) {
            for (int i = 0; i < block; ++i) {
                x[i] = planes[ch][pos + i];
            }
            ASSERT_EQ(0, NoiseSuppressor_Process(ns, x.data(), nullptr, &alone[pos], block, 1, 0, 0, 0, 0));
        }
        NoiseSuppressor_Free(ns);
        EXPECT_TRUE(std::equal(alone.begin(), alone.end(), out.begin() + ch * n)) << "channel " << ch;
        EXPECT_LT(RmsDbfs(out, ch * n, ch * n + n), RmsDbfs(planes[ch]) + 0.5);
    }
}

INSTANTIATE_TEST_SUITE_P(RatesAndChannels, ContainerRates,
                         ::testing::Values(RateCase{8000, 1}, RateCase{16000, 1}, RateCase{32000, 1},
                                           RateCase{8000, 2}, RateCase{16000, 2}, RateCase{32000, 2}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz_" +
                                    std::to_string(info.param.channels) + "ch";
                         });

TEST(SpeechEnhance, InitRefusesBadRatesAndChannelCounts)
{
    Container c;
    struct Case {
        int r1, r2, r3, channels, expected;
    } cases[] = {
        {44100, 44100, 44100, 1, 1}, {16000, 16000, 8000, 1, 1}, {48000, 48000, 48000, 1, 1},
        {16000, 16000, 16000, 3, 8}, {8000, 8000, 8000, 2, 0},   {32000, 32000, 32000, 1, 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.expected, SpeechEnhance_Init(c.se, k.r1, k.r2, k.r3, k.channels))
            << k.r1 << " " << k.channels;
    }
    EXPECT_EQ(2, SpeechEnhance_Init(nullptr, 16000, 16000, 16000, 1));
}

TEST(SpeechEnhance, UninitialisedContainerCopiesInputThrough)
{
    Container c;
    ASSERT_EQ(1, SpeechEnhance_Init(c.se, 44100, 44100, 44100, 1));
    const Pcm in = WhiteNoise(44100, 0.01, -20.0);
    Pcm out(in.size(), 7);
    int32_t outSamples = 0;
    int32_t outChannels = 0;
    EXPECT_EQ(0, SpeechEnhance_Process(c.se, in.data(), 441, 1, out.data(), &outSamples, &outChannels, 1, 1,
                                       0, 1, 0));
    EXPECT_EQ(in, out);
    EXPECT_EQ(441, outSamples);
    EXPECT_EQ(1, outChannels);
}

TEST(SpeechEnhance, NullContainerCopiesInputThrough)
{
    const Pcm in = WhiteNoise(16000, 0.02, -20.0);
    Pcm out(in.size());
    int32_t outSamples = 0;
    int32_t outChannels = 0;
    EXPECT_EQ(0, SpeechEnhance_Process(nullptr, in.data(), 160, 2, out.data(), &outSamples, &outChannels, 0,
                                       1, 0, 0, 0));
    EXPECT_EQ(in, out);
    EXPECT_EQ(2, outChannels);
}

TEST(SpeechEnhance, RefusedCallsLeaveTheOutputUntouched)
{
    Container c;
    ASSERT_EQ(0, SpeechEnhance_Init(c.se, 16000, 16000, 16000, 1));
    const Pcm in = WhiteNoise(16000, 0.1, -20.0);
    Pcm out(in.size(), 1234);
    int32_t outSamples = -5;
    int32_t outChannels = -5;
    struct Case {
        const int16_t* in;
        int16_t n;
        int channels;
        int16_t* out;
        int32_t* outSamples;
        int expected;
    } cases[] = {
        {in.data(), 100, 1, out.data(), &outSamples, 4}, {in.data(), 0, 1, out.data(), &outSamples, 4},
        {nullptr, 160, 1, out.data(), &outSamples, 2},   {in.data(), 160, 1, nullptr, &outSamples, 2},
        {in.data(), 160, 1, out.data(), nullptr, 2},     {in.data(), 160, 3, out.data(), &outSamples, 8},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.expected, SpeechEnhance_Process(c.se, k.in, k.n, k.channels, k.out, k.outSamples,
                                                    &outChannels, 0, 1, 0, 0, 0));
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t v) { return v == 1234; }));
        EXPECT_EQ(-5, outSamples);
    }
}

TEST(SpeechEnhance, ATwoChannelCallAfterAOneChannelInitReinitialisesAndProcessesBothPlanes)
{
    Container c;
    ASSERT_EQ(0, SpeechEnhance_Init(c.se, 16000, 16000, 16000, 1));
    ASSERT_EQ(0, SpeechEnhance_SetNsMode(c.se, 2));
    std::vector<Pcm> planes = {WhiteNoise(16000, 3.0, -30.0, 1), WhiteNoise(16000, 3.0, -30.0, 2)};
    int32_t lastChannels = 0;
    const Pcm out = RunContainer(c.se, planes, 16000, 0, 1, 0, &lastChannels);
    EXPECT_EQ(2, lastChannels);
    const size_t n = planes[0].size();
    // Both planes are suppressed with the mode set before the re-initialisation (20 dB floor).
    for (int ch = 0; ch < 2; ++ch) {
        const double drop = RmsDbfs(planes[ch], n / 2, n) - RmsDbfs(out, ch * n + n / 2, ch * n + n);
        EXPECT_GT(drop, 17.0) << ch;
    }
}

TEST(SpeechEnhance, SettersAndGettersHandleNullAndRange)
{
    EXPECT_EQ(2, SpeechEnhance_Free(nullptr));
    EXPECT_EQ(2, SpeechEnhance_SetNsMode(nullptr, 1));
    EXPECT_EQ(2, SpeechEnhance_SetAecMode(nullptr, 1));
    EXPECT_EQ(-1, SpeechEnhance_SetDeviceLatency(nullptr, 100));
    EXPECT_EQ(-1, SpeechEnhance_SetAudioRoute(nullptr, 1, 0));
    int ms = 5;
    int second = 5;
    EXPECT_EQ(-1, SpeechEnhance_GetDelay(nullptr, &ms, &second, 0));
    Container c;
    EXPECT_EQ(-1, SpeechEnhance_GetDelay(c.se, &ms, &second, 0));  // not initialised yet
    ASSERT_EQ(0, SpeechEnhance_Init(c.se, 16000, 16000, 16000, 1));
    EXPECT_EQ(0, SpeechEnhance_GetDelay(c.se, &ms, &second, 0));
    EXPECT_EQ(-1, ms);
    EXPECT_EQ(-1, SpeechEnhance_GetDelay(c.se, &ms, &second, 2));
    EXPECT_EQ(0, SpeechEnhance_SetAudioRoute(c.se, 0, 1));
    EXPECT_EQ(0, SpeechEnhance_SetDeviceLatency(c.se, 120));
    EXPECT_EQ(0, SpeechEnhance_Reset(c.se));
    EXPECT_EQ(0, SpeechEnhance_FarEnd(c.se, WhiteNoise(16000, 0.01, -20).data(), 160, 1, -2.0f));
    EXPECT_EQ(4, SpeechEnhance_FarEnd(c.se, WhiteNoise(16000, 0.01, -20).data(), 0, 1, -2.0f));
    EXPECT_EQ(2, SpeechEnhance_FarEnd(nullptr, nullptr, 160, 1, -2.0f));
}

}  // namespace

namespace {

// The container's output lags its input by the re-framing (three fragments) and the
// suppressor's overlap.
size_t OutputLag(int rate)
{
    return rate == 32000 ? 96 + 192 : rate == 16000 ? 48 + 96 : 48 + 48;
}

double EnhanceErleDb(const Pcm& near, const Pcm& out, int rate, double from, double to)
{
    const size_t lag = OutputLag(rate);
    return RmsDbfs(near, static_cast<size_t>(from * rate), static_cast<size_t>(to * rate)) -
           RmsDbfs(out, static_cast<size_t>(from * rate) + lag, static_cast<size_t>(to * rate) + lag);
}

struct EchoSetup {
    int rate = 16000;
    int type = 3;
    int channels = 1;
    int nsOn = 0;
    double ppm = 0.0;  // far end rendered this much faster than the near end is captured
};

struct EchoRun {
    Pcm out;   // channel 0
    Pcm out1;  // channel 1, when there is one
    int delayMs = -1;
};

// 10 ms at a time, the far end first (rendered audio precedes its echo), then the near end on
// every channel; returns channel 0 of the output.
EchoRun RunEcho(SpeechEnhance* se, const EchoSetup& s, const Pcm& far, const Pcm& near)
{
    const int block = s.rate / 100;
    EchoRun r;
    r.out.assign(near.size(), 0);
    r.out1.assign(s.channels > 1 ? near.size() : 0, 0);
    Pcm in(static_cast<size_t>(block) * s.channels);
    Pcm res(static_cast<size_t>(block) * s.channels);
    size_t farFed = 0;
    for (size_t pos = 0; pos + block <= near.size(); pos += block) {
        const size_t farEnd = std::min(far.size(), FarSamplesBy(pos + block, s.ppm));
        if (farEnd > farFed) {
            EXPECT_EQ(
                0, SpeechEnhance_FarEnd(se, &far[farFed], static_cast<int16_t>(farEnd - farFed), 1, -2.0f));
            farFed = farEnd;
        }
        for (int ch = 0; ch < s.channels; ++ch) {
            std::copy(&near[pos], &near[pos] + block, &in[ch * block]);
        }
        int32_t n = 0;
        int32_t outCh = 0;
        EXPECT_EQ(0, SpeechEnhance_Process(se, in.data(), static_cast<int16_t>(block), s.channels, res.data(),
                                           &n, &outCh, 1, s.nsOn, 0, 1, 0));
        std::copy(res.begin(), res.begin() + block, &r.out[pos]);
        if (s.channels > 1) {
            std::copy(res.begin() + block, res.begin() + 2 * block, &r.out1[pos]);
        }
    }
    int second = 0;
    SpeechEnhance_GetDelay(se, &r.delayMs, &second, 0);
    return r;
}

EchoRun RunEcho(const EchoSetup& s, const Pcm& far, const Pcm& near)
{
    Container c(s.type);
    EXPECT_EQ(0, SpeechEnhance_Init(c.se, s.rate, s.rate, s.rate, s.channels));
    SpeechEnhance_SetAudioRoute(c.se, 1, 0);
    return RunEcho(c.se, s, far, near);
}

EchoRun RunEcho(int rate, const Pcm& far, const Pcm& near, int nsOn, int channels = 1)
{
    EchoSetup s;
    s.rate = rate;
    s.nsOn = nsOn;
    s.channels = channels;
    return RunEcho(s, far, near);
}

Pcm Talker(int rate, double seconds, uint32_t seed = 7, double dbfs = -20.0)
{
    SpeechLikeOptions o;
    o.dbfs = dbfs;
    o.seed = seed;
    return SpeechLike(rate, seconds, o);
}

// A far-end talker through a 64-tap room response behind 80 ms of bulk delay.
TEST(SpeechEnhanceEcho, CancelsADelayedEchoEndToEnd)
{
    for (int rate : {16000, 32000}) {
        SpeechLikeOptions o;
        o.dbfs = -20.0;
        const Pcm far = SpeechLike(rate, 12.0, o);
        const Pcm echo =
            Convolve(far, RoomResponse(64 * rate / 16000, -6.0, 4), static_cast<size_t>(rate) * 80 / 1000);
        const Pcm near = Mix(echo, WhiteNoise(rate, 12.0, -70.0, 5));
        for (int channels : {1, 2}) {
            const EchoRun r = RunEcho(rate, far, near, 0, channels);
            const size_t lag = rate == 32000 ? 96 + 192 : 48 + 96;  // re-framing and suppressor lags
            const double erle =
                RmsDbfs(near, 3 * rate, 12 * rate) - RmsDbfs(r.out, 3 * rate + lag, 12 * rate);
            std::printf("%d Hz, %d ch: ERLE after 3 s %.1f dB, delay %d ms\n", rate, channels, erle,
                        r.delayMs);
            EXPECT_GT(erle, 15.0);
            EXPECT_NEAR(80, r.delayMs, 8);
        }
    }
}

struct TypeRate {
    int type;
    int rate;
};

void PrintTo(const TypeRate& c, std::ostream* os)
{
    *os << "type " << c.type << ", " << c.rate << " Hz";
}

class EchoEveryTypeAndRate : public ::testing::TestWithParam<TypeRate> {};

// A far-end talker through a room response behind 80 ms: with every estimator type at every rate
// the canceller gets whole far blocks (at 8 kHz a type-2 estimator block is half of one) and the
// echo falls by more than 30 dB after 3 s.
TEST_P(EchoEveryTypeAndRate, IsCancelled)
{
    const TypeRate tr = GetParam();
    const int rate = tr.rate;
    const Pcm far = Talker(rate, 12.0);
    const Pcm near =
        Mix(Convolve(far, RoomResponse(64 * rate / 16000, -6.0, 4), static_cast<size_t>(rate) * 80 / 1000),
            WhiteNoise(rate, 12.0, -70.0, 5));
    EchoSetup s;
    s.rate = rate;
    s.type = tr.type;
    const EchoRun r = RunEcho(s, far, near);
    const double erle = EnhanceErleDb(near, r.out, rate, 3.0, 12.0);
    std::printf("type %d, %d Hz: ERLE after 3 s %.1f dB, delay %d ms\n", tr.type, rate, erle, r.delayMs);
    EXPECT_GT(erle, 30.0);
    EXPECT_NEAR(80, r.delayMs, 8);
}

INSTANTIATE_TEST_SUITE_P(Types, EchoEveryTypeAndRate,
                         ::testing::Values(TypeRate{1, 8000}, TypeRate{1, 16000}, TypeRate{1, 32000},
                                           TypeRate{2, 8000}, TypeRate{2, 16000}, TypeRate{2, 32000},
                                           TypeRate{3, 8000}, TypeRate{3, 16000}, TypeRate{3, 32000}),
                         [](const auto& info) {
                             return "type" + std::to_string(info.param.type) + "_" +
                                    std::to_string(info.param.rate) + "Hz";
                         });

class ShortEchoDelay : public ::testing::TestWithParam<EchoCase> {};

// An echo only 4 ms behind the far end, the far end played in step with the capture, faster or
// slower: the cancellation holds past the periodic offset check (block 2001, at 8 s with 4 ms
// blocks, 16 s with 8 ms blocks) to the end of the run.
TEST_P(ShortEchoDelay, StaysCancelledPastThePeriodicOffsetCheck)
{
    const EchoCase sc = GetParam();
    const int rate = sc.rate;
    const double check = rate == 8000 && sc.type != 2 ? 16.0 : 8.0;
    const double seconds = check + 8.0;
    const size_t count = static_cast<size_t>(seconds * rate);
    const Pcm far = Talker(rate, seconds + 1.0);
    const Pcm near =
        Mix(DriftedEcho(far, RoomResponse(64 * rate / 16000, -6.0, 4), 0.004 * rate, sc.ppm, count),
            WhiteNoise(rate, seconds, -70.0, 5));
    EchoSetup s;
    s.rate = rate;
    s.type = sc.type;
    s.ppm = sc.ppm;
    const EchoRun r = RunEcho(s, far, near);
    const double before = EnhanceErleDb(near, r.out, rate, 3.0, check);
    const double after = EnhanceErleDb(near, r.out, rate, check + 1.0, seconds - 0.1);
    std::printf("type %d, %d Hz, %+.0f ppm: ERLE %.1f dB before the periodic check, %.1f dB after\n", sc.type,
                rate, sc.ppm, before, after);
    EXPECT_GT(before, 30.0);
    EXPECT_GT(after, 30.0);
}

INSTANTIATE_TEST_SUITE_P(TypesRatesDrift, ShortEchoDelay,
                         ::testing::Values(EchoCase{1, 16000, 0}, EchoCase{1, 8000, 0},
                                           EchoCase{1, 16000, 300}, EchoCase{1, 16000, -300},
                                           EchoCase{2, 16000, 0}, EchoCase{2, 8000, 0}, EchoCase{2, 32000, 0},
                                           EchoCase{2, 16000, -300}, EchoCase{3, 16000, 0},
                                           EchoCase{3, 16000, 300}, EchoCase{3, 16000, -300}),
                         [](const auto& info) { return EchoCaseName(info.param); });

class EchoAfterDoubleTalkAndJump : public ::testing::TestWithParam<int> {};

// Far-end talk throughout; a near-end talker from 5 to 7 s (double talk); at 11 s the echo path
// moves from 80 to 160 ms. The near talker comes through the double talk, and the echo is
// cancelled again after it and after the jump.
TEST_P(EchoAfterDoubleTalkAndJump, IsCancelledAgain)
{
    const int rate = 16000;
    const int type = GetParam();
    const double seconds = 22.0;
    const Pcm far = Talker(rate, seconds);
    const auto h = RoomResponse(64, -6.0, 4);
    const Pcm early = Convolve(far, h, static_cast<size_t>(rate) * 80 / 1000);
    const Pcm late = Convolve(far, h, static_cast<size_t>(rate) * 160 / 1000);
    Pcm echo(far.size());
    for (size_t i = 0; i < echo.size(); ++i) {
        echo[i] = i < 11u * rate ? early[i] : late[i];
    }
    Pcm talker(far.size(), 0);
    const Pcm words = Talker(rate, 2.0, 21, -26.0);
    std::copy(words.begin(), words.end(), talker.begin() + 5 * rate);
    const Pcm near = Mix(Mix(echo, talker), WhiteNoise(rate, seconds, -70.0, 5));
    EchoSetup s;
    s.type = type;
    const EchoRun r = RunEcho(s, far, near);
    const double settled = EnhanceErleDb(near, r.out, rate, 3.0, 5.0);
    const double afterTalk = EnhanceErleDb(near, r.out, rate, 8.0, 11.0);
    const double afterJump = EnhanceErleDb(near, r.out, rate, 17.0, 22.0);
    // The near talker against what is left of the echo while both talk.
    const size_t lag = OutputLag(rate);
    Pcm during(r.out.begin() + 5 * rate + lag, r.out.begin() + 7 * rate + lag);
    const Pcm spoken(talker.begin() + 5 * rate, talker.begin() + 7 * rate);
    const double talkerSnr = SnrDb(spoken, during);
    std::printf(
        "type %d: ERLE %.1f dB before the double talk, %.1f dB after it, %.1f dB after the jump; near "
        "talker kept at %.1f dB SNR, delay %d ms\n",
        type, settled, afterTalk, afterJump, talkerSnr, r.delayMs);
    EXPECT_GT(settled, 25.0);
    EXPECT_GT(afterTalk, 25.0);
    EXPECT_GT(afterJump, 25.0);
    EXPECT_GT(talkerSnr, 10.0);
    EXPECT_NEAR(160, r.delayMs, 8);
}

INSTANTIATE_TEST_SUITE_P(Types, EchoAfterDoubleTalkAndJump, ::testing::Values(1, 2, 3),
                         [](const auto& info) { return "type" + std::to_string(info.param); });

// A call refused for its channel count changes nothing: the container goes on cancelling and
// suppressing exactly as one that never saw the call, and later calls are checked as before.
TEST(SpeechEnhance, ARefusedCallChangesNoState)
{
    const int rate = 16000;
    const int block = rate / 100;
    const Pcm far = Talker(rate, 4.0);
    const Pcm near = Mix(Convolve(far, RoomResponse(64, -6.0, 4), 1280), WhiteNoise(rate, 4.0, -50.0, 5));
    Container refused;
    Container plain;
    Pcm outs[2] = {Pcm(near.size()), Pcm(near.size())};
    SpeechEnhance* both[2] = {refused.se, plain.se};
    for (SpeechEnhance* se : both) {
        ASSERT_EQ(0, SpeechEnhance_Init(se, rate, rate, rate, 1));
    }
    for (size_t pos = 0; pos + block <= near.size(); pos += block) {
        if (pos == 150u * block) {
            Pcm wide(3 * block, 100);
            Pcm untouched(3 * block, 1234);
            int32_t n = -5;
            int32_t ch = -5;
            EXPECT_EQ(8, SpeechEnhance_Process(refused.se, wide.data(), static_cast<int16_t>(block), 3,
                                               untouched.data(), &n, &ch, 1, 1, 0, 1, 0));
            EXPECT_TRUE(std::all_of(untouched.begin(), untouched.end(), [](int16_t v) { return v == 1234; }));
            EXPECT_EQ(-5, n);
            // Still initialised: a bad count is refused, a far end is taken.
            EXPECT_EQ(4, SpeechEnhance_Process(refused.se, &near[pos], 100, 1, untouched.data(), &n, &ch, 1,
                                               1, 0, 1, 0));
            int delayMs = 0;
            int second = 0;
            EXPECT_EQ(0, SpeechEnhance_GetDelay(refused.se, &delayMs, &second, 0));
        }
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(0, SpeechEnhance_FarEnd(both[k], &far[pos], static_cast<int16_t>(block), 1, -2.0f));
            int32_t n = 0;
            int32_t ch = 0;
            ASSERT_EQ(0, SpeechEnhance_Process(both[k], &near[pos], static_cast<int16_t>(block), 1,
                                               &outs[k][pos], &n, &ch, 1, 1, 0, 1, 0));
        }
    }
    EXPECT_EQ(outs[1], outs[0]);
    EXPECT_GT(EnhanceErleDb(near, outs[0], rate, 3.0, 4.0), 20.0);
}

// The capture module sets the device latency before Init. The hint then holds from Init on,
// exactly as when set after it (the output is the same to the bit), also for a second channel
// that a later call initialises; until the echo delay is measured it aligns the far end in place
// of the 200 ms fallback. A near talker in the first 3 s makes the canceller's part count.
TEST(SpeechEnhanceEcho, DeviceLatencySetBeforeInitTakesEffectAtInit)
{
    const int rate = 16000;
    const double seconds = 3.0;
    const Pcm far = Talker(rate, seconds);
    Pcm talker(far.size(), 0);
    const Pcm words = Talker(rate, 1.5, 21, -26.0);
    std::copy(words.begin(), words.end(), talker.begin() + rate);
    const Pcm near =
        Mix(Mix(Convolve(far, RoomResponse(64, -6.0, 4), static_cast<size_t>(rate) * 112 / 1000), talker),
            WhiteNoise(rate, seconds, -70.0, 5));
    auto run = [&](int latencyBeforeInit, int latencyAfterInit, int channels) {
        Container c;
        if (latencyBeforeInit > 0) {
            EXPECT_EQ(0, SpeechEnhance_SetDeviceLatency(c.se, latencyBeforeInit));
        }
        EXPECT_EQ(0, SpeechEnhance_Init(c.se, rate, rate, rate, 1));
        if (latencyAfterInit > 0) {
            EXPECT_EQ(0, SpeechEnhance_SetDeviceLatency(c.se, latencyAfterInit));
        }
        SpeechEnhance_SetAudioRoute(c.se, 1, 0);
        EchoSetup s;
        s.rate = rate;
        s.channels = channels;  // two channels re-initialise the container on the first call
        return RunEcho(c.se, s, far, near);
    };
    const EchoRun before = run(112, 0, 1);
    const EchoRun after = run(0, 112, 1);
    const EchoRun none = run(0, 0, 1);
    EXPECT_EQ(after.out, before.out);
    EXPECT_NE(none.out, before.out);
    // Both channels' estimators take the hint when the second call re-initialises for two.
    for (int beforeInit : {1, 0}) {
        const EchoRun stereo = run(beforeInit ? 112 : 0, beforeInit ? 0 : 112, 2);
        EXPECT_EQ(stereo.out, stereo.out1) << (beforeInit ? "set before Init" : "set after Init");
    }
}

TEST(SpeechEnhanceEcho, SilentFarEndSkipsTheCanceller)
{
    const int rate = 16000;
    const Pcm near = SpeechLike(rate, 2.0);
    const Pcm far(near.size(), 0);
    const EchoRun r = RunEcho(rate, far, near, 0);
    // The residual-echo stage sees no echo: the near talker comes through at its level.
    EXPECT_NEAR(RmsDbfs(near, rate, 2 * rate), RmsDbfs(r.out, rate, 2 * rate), 1.0);
}

}  // namespace

namespace {

// A stereo far end (interleaved): the canceller uses both far channels.
TEST(SpeechEnhanceEcho, StereoFarEndIsCancelled)
{
    const int rate = 16000;
    SpeechLikeOptions o;
    o.dbfs = -20.0;
    const Pcm left = SpeechLike(rate, 10.0, o);
    const Pcm right = Scale(left, -3.0);
    const Pcm far = Interleave(left, right);
    const Pcm echo =
        Mix(Convolve(left, RoomResponse(64, -9.0, 4), 960), Convolve(right, RoomResponse(64, -9.0, 7), 960));
    const Pcm near = Mix(echo, WhiteNoise(rate, 10.0, -70.0, 5));
    Container c;
    ASSERT_EQ(0, SpeechEnhance_Init(c.se, rate, rate, rate, 1));
    const int block = rate / 100;
    Pcm out(near.size());
    for (size_t pos = 0; pos + block <= near.size(); pos += block) {
        ASSERT_EQ(0, SpeechEnhance_FarEnd(c.se, &far[2 * pos], static_cast<int16_t>(block), 2, -2.0f));
        int32_t n = 0;
        int32_t ch = 0;
        ASSERT_EQ(0, SpeechEnhance_Process(c.se, &near[pos], static_cast<int16_t>(block), 1, &out[pos], &n,
                                           &ch, 1, 0, 0, 1, 0));
    }
    const double erle = RmsDbfs(near, 3 * rate, 10 * rate) - RmsDbfs(out, 3 * rate + 144, 10 * rate);
    std::printf("stereo far end: ERLE after 3 s %.1f dB\n", erle);
    EXPECT_GT(erle, 15.0);
}

// A loud far end on the loudspeaker route before the delay is stable mutes at most 60 blocks.
TEST(SpeechEnhanceEcho, StartUpMuteCoversAtMostSixHundredMilliseconds)
{
    const int rate = 16000;
    const Pcm far = WhiteNoise(rate, 3.0, -10.0, 2);
    const Pcm near = WhiteNoise(rate, 3.0, -30.0, 3);  // no echo of the far end: a near talker
    Container c;
    ASSERT_EQ(0, SpeechEnhance_Init(c.se, rate, rate, rate, 1));
    SpeechEnhance_SetAudioRoute(c.se, 1, 0);
    const int block = rate / 100;
    Pcm out(near.size());
    // Everything in one call per 200 ms: the grant is counted in blocks across calls.
    const int perCall = 20 * block;
    for (size_t pos = 0; pos + perCall <= near.size(); pos += perCall) {
        for (int b = 0; b < 20; ++b) {
            SpeechEnhance_FarEnd(c.se, &far[pos + b * block], static_cast<int16_t>(block), 1, -2.0f);
        }
        int32_t n = 0;
        int32_t ch = 0;
        ASSERT_EQ(0, SpeechEnhance_Process(c.se, &near[pos], static_cast<int16_t>(perCall), 1, &out[pos], &n,
                                           &ch, 1, 0, 0, 1, 0));
    }
    const double during = RmsDbfs(out, rate / 10, rate / 2);
    const double after = RmsDbfs(out, 2 * rate, 3 * rate);
    std::printf("start-up: %.1f dBFS while muted, %.1f dBFS afterwards\n", during, after);
    EXPECT_LT(during, after - 20.0);
    EXPECT_NEAR(RmsDbfs(near, 2 * rate, 3 * rate), after, 3.0);
}

TEST(SpeechEnhance, ProcessingAllocatesNothing)
{
    const int rate = 16000;
    const Pcm far = SpeechLike(rate, 3.0);
    const Pcm near = Mix(Scale(far, -6.0), WhiteNoise(rate, 3.0, -40.0));
    Container c;
    ASSERT_EQ(0, SpeechEnhance_Init(c.se, rate, rate, rate, 2));
    const int block = rate / 100;
    Pcm in(2 * block);
    Pcm out(2 * block);
    // Warm up once (first calls of lazily set-up library code), then count. The channel switch's
    // log lines go to a receiver that stores nothing (the test log sink itself allocates).
    SetAveLogCallback([](unsigned, const char*) {});
    size_t allocations = 0;
    for (int pass = 0; pass < 2; ++pass) {
        AllocationCounter counter;
        for (size_t pos = 0; pos + block <= near.size(); pos += block) {
            std::copy(&near[pos], &near[pos] + block, in.begin());
            std::copy(&near[pos], &near[pos] + block, in.begin() + block);
            SpeechEnhance_FarEnd(c.se, &far[pos], static_cast<int16_t>(block), 1, -2.0f);
            int32_t n = 0;
            int32_t ch = 0;
            SpeechEnhance_Process(c.se, in.data(), static_cast<int16_t>(block), 2, out.data(), &n, &ch, 1, 1,
                                  1, 1, 0);
        }
        allocations = counter.Count();
    }
    SetAveLogCallback(nullptr);
    EXPECT_EQ(0u, allocations);
}

}  // namespace
