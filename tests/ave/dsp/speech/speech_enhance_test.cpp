#include "ave/dsp/speech/speech_enhance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ave/dsp/speech/noise_suppressor.h"
#include "ave/framework/ave_log.h"
#include "tests/support/alloc_counter.h"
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

std::vector<double> RoomPath(int taps, double gainDb, uint32_t seed)
{
    std::vector<double> h(taps);
    uint32_t state = seed;
    double energy = 0.0;
    for (int k = 0; k < taps; ++k) {
        state = state * 1664525u + 1013904223u;
        const double r = (static_cast<double>(state >> 8) / 16777216.0) * 2.0 - 1.0;
        h[k] = r * std::exp(-k / (taps / 5.0));
        energy += h[k] * h[k];
    }
    for (double& v : h) {
        v *= std::pow(10.0, gainDb / 20.0) / std::sqrt(energy);
    }
    return h;
}

Pcm Echo(const Pcm& far, const std::vector<double>& h, size_t bulk)
{
    Pcm y(far.size(), 0);
    for (size_t i = bulk; i < far.size(); ++i) {
        double acc = 0.0;
        for (size_t k = 0; k < h.size() && k + bulk <= i; ++k) {
            acc += h[k] * far[i - bulk - k];
        }
        y[i] = static_cast<int16_t>(std::clamp(std::lround(acc), -32768L, 32767L));
    }
    return y;
}

struct EchoRun {
    Pcm out;
    int delayMs = -1;
};

EchoRun RunEcho(int rate, const Pcm& far, const Pcm& near, int nsOn, int channels = 1)
{
    Container c;
    EXPECT_EQ(0, SpeechEnhance_Init(c.se, rate, rate, rate, channels));
    SpeechEnhance_SetAudioRoute(c.se, 1, 0);
    const int block = rate / 100;
    EchoRun r;
    r.out.assign(near.size(), 0);
    Pcm in(block * channels);
    Pcm res(block * channels);
    for (size_t pos = 0; pos + block <= near.size(); pos += block) {
        EXPECT_EQ(0, SpeechEnhance_FarEnd(c.se, &far[pos], static_cast<int16_t>(block), 1, -2.0f));
        for (int ch = 0; ch < channels; ++ch) {
            std::copy(&near[pos], &near[pos] + block, &in[ch * block]);
        }
        int32_t n = 0;
        int32_t outCh = 0;
        EXPECT_EQ(0, SpeechEnhance_Process(c.se, in.data(), static_cast<int16_t>(block), channels, res.data(),
                                           &n, &outCh, 1, nsOn, 0, 1, 0));
        std::copy(res.begin(), res.begin() + block, &r.out[pos]);
    }
    int second = 0;
    SpeechEnhance_GetDelay(c.se, &r.delayMs, &second, 0);
    return r;
}

// A far-end talker through a 64-tap room response behind 80 ms of bulk delay.
TEST(SpeechEnhanceEcho, CancelsADelayedEchoEndToEnd)
{
    for (int rate : {16000, 32000}) {
        SpeechLikeOptions o;
        o.dbfs = -20.0;
        const Pcm far = SpeechLike(rate, 12.0, o);
        const Pcm echo =
            Echo(far, RoomPath(64 * rate / 16000, -6.0, 4), static_cast<size_t>(rate) * 80 / 1000);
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
    const Pcm echo = Mix(Echo(left, RoomPath(64, -9.0, 4), 960), Echo(right, RoomPath(64, -9.0, 7), 960));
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
