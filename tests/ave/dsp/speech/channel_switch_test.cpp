#include "ave/dsp/speech/channel_switch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ave/dsp/speech/noise_suppressor.h"
#include "ave/dsp/speech/speech_enhance.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;

namespace {

// The suppressor alone on one plane, 10 ms at a time (what the container does per channel).
Pcm Suppressed(const Pcm& x, int rate)
{
    NoiseSuppressor* ns = nullptr;
    EXPECT_EQ(0, NoiseSuppressor_Create(&ns));
    EXPECT_EQ(0, NoiseSuppressor_Init(ns, rate));
    const int block = rate / 100;
    Pcm out(x.size());
    std::vector<float> f(block);
    for (size_t pos = 0; pos + block <= x.size(); pos += block) {
        for (int i = 0; i < block; ++i) {
            f[i] = x[pos + i];
        }
        NoiseSuppressor_Process(ns, f.data(), nullptr, &out[pos], block, 1, 0, 0, 0, 0);
    }
    NoiseSuppressor_Free(ns);
    return out;
}

struct SwitchRun {
    Pcm out;
    std::vector<int> selected;  // per call, before the call
    int outChannels = 0;
};

SwitchRun RunSwitch(const Pcm& ch0, const Pcm& ch1, int rate)
{
    int32_t error = 0;
    SpeechEnhance* se = SpeechEnhance_Create(&error, 3);
    EXPECT_EQ(0, SpeechEnhance_Init(se, rate, rate, rate, 2));
    const int block = rate / 100;
    SwitchRun r;
    r.out.assign(ch0.size(), 0);
    Pcm in(2 * block);
    Pcm out(2 * block);
    for (size_t pos = 0; pos + block <= ch0.size(); pos += block) {
        std::memcpy(&in[0], &ch0[pos], block * sizeof(int16_t));
        std::memcpy(&in[block], &ch1[pos], block * sizeof(int16_t));
        int32_t n = 0;
        int32_t channels = 0;
        EXPECT_EQ(0, SpeechEnhance_Process(se, in.data(), static_cast<int16_t>(block), 2, out.data(), &n,
                                           &channels, 0, 1, 1, 0, 0));
        r.outChannels = channels;
        std::memcpy(&r.out[pos], &out[0], block * sizeof(int16_t));
    }
    SpeechEnhance_Free(se);
    return r;
}

struct SelectCase {
    const char* name;
    int liveChannel;  // -1: both quiet
    double weakDb;    // level of the other channel relative to the live one (or absolute noise)
};

void PrintTo(const SelectCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChannelSelection : public ::testing::TestWithParam<SelectCase> {};

TEST_P(ChannelSelection, PicksTheLiveMicrophone)
{
    const SelectCase sc = GetParam();
    const int rate = 16000;
    SpeechLikeOptions o;
    o.dbfs = -20.0;
    const Pcm speech = SpeechLike(rate, 4.0, o);
    const Pcm dead = WhiteNoise(rate, 4.0, -80.0, 9);  // |x| stays below 10
    Pcm live = sc.liveChannel < 0 ? WhiteNoise(rate, 4.0, -78.0, 10) : speech;
    const Pcm other = sc.weakDb == 0.0 ? dead : Mix(Scale(speech, sc.weakDb), dead);
    const Pcm& ch0 = sc.liveChannel == 1 ? other : live;
    const Pcm& ch1 = sc.liveChannel == 1 ? live : other;
    LogCapture logs;
    const SwitchRun r = RunSwitch(ch0, ch1, rate);
    EXPECT_EQ(1, r.outChannels);
    const Pcm p0 = Suppressed(ch0, rate);
    const Pcm p1 = Suppressed(ch1, rate);
    if (sc.liveChannel < 0) {
        EXPECT_EQ(0u, logs.Count("ChannelSwitch -- select channel"));
        for (size_t i = 0; i < r.out.size(); ++i) {
            ASSERT_EQ(static_cast<int16_t>((p0[i] + p1[i]) >> 1), r.out[i]);
        }
        return;
    }
    const std::string line = "[Info] ChannelSwitch -- select channel " + std::to_string(sc.liveChannel) +
                             " [another invalid], cnt:";
    ASSERT_EQ(1u, logs.Count(line));
    // The first 10 ms block: the mean of the processed planes.
    for (int i = 0; i < 160; ++i) {
        ASSERT_EQ(static_cast<int16_t>((p0[i] + p1[i]) >> 1), r.out[i]);
    }
    // The last second: the live channel alone.
    const Pcm& want = sc.liveChannel == 0 ? p0 : p1;
    for (size_t i = 3 * rate; i < r.out.size(); ++i) {
        ASSERT_EQ(want[i], r.out[i]) << i;
    }
    EXPECT_TRUE(logs.Contains("[Info] ChannelSwitch -- Stat [0]: snr:["));
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelSelection,
                         ::testing::Values(SelectCase{"Ch1Dead", 0, 0.0}, SelectCase{"Ch0Dead", 1, 0.0},
                                           SelectCase{"Ch1MuchWeaker", 0, -40.0},
                                           SelectCase{"BothQuiet", -1, 0.0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelSwitch, RefusesBadArgumentsAndToleratesNull)
{
    ChannelSwitch* s = ChannelSwitch_Create();
    ASSERT_NE(nullptr, s);
    int16_t block[160] = {};
    float f[160] = {};
    for (int channel : {-1, 2}) {
        const ChannelBlockInfo info{0, channel, block, block, f, f, 160};
        EXPECT_EQ(-1, ChannelSwitch_Process(s, &info));
    }
    EXPECT_EQ(-1, ChannelSwitch_Process(s, nullptr));
    const ChannelBlockInfo missing{0, 1, block, block, nullptr, f, 160};
    EXPECT_EQ(0, ChannelSwitch_Process(s, &missing));
    EXPECT_EQ(-1, ChannelSwitch_GetSelected(s));
    EXPECT_EQ(0, ChannelSwitch_GetState(s));
    ChannelSwitch_Free(s);
    EXPECT_EQ(-1, ChannelSwitch_GetSelected(nullptr));
    EXPECT_EQ(0, ChannelSwitch_GetState(nullptr));
    ChannelSwitch_SetRate(nullptr, 16000);
    ChannelSwitch_Free(nullptr);
}

TEST(ChannelSwitch, UnsupportedAnalyserRateIsLogged)
{
    ChannelSwitch* s = ChannelSwitch_Create();
    LogCapture logs;
    ChannelSwitch_SetRate(s, 44100);
    EXPECT_EQ(2u, logs.Count("ChannelSwitch -- Init FFT failed, samplerate:44100.\n"));
    ChannelSwitch_SetRate(s, 44100);  // same rate: nothing happens
    EXPECT_EQ(2u, logs.Count("ChannelSwitch -- Init FFT failed"));
    ChannelSwitch_Free(s);
}

class EchoPreference : public ::testing::TestWithParam<int> {};

// Both cancellers report echo and one channel carries a tenth of the other's echo. Each block
// votes for the channel with less echo: after 300 blocks that channel is selected, after 1000 the
// preference is settled (not locked while the channel is not known to be valid). When the other
// microphone then falls quiet for 100 blocks it is ruled out for good and the selection locks;
// from then on nothing moves it.
TEST_P(EchoPreference, SelectsTheChannelWithLessEchoAndLocks)
{
    const int preferred = GetParam();
    const int other = 1 - preferred;
    const int rate = 16000;
    const int n = rate / 100;
    ChannelSwitch* s = ChannelSwitch_Create();
    ChannelSwitch_SetRate(s, rate);
    LogCapture logs;
    const Pcm faint = WhiteNoise(rate, 20.0, -60.0, 3);  // peaks well under 200: no level rules
    const Pcm loud = WhiteNoise(rate, 20.0, -20.0, 4);
    const Pcm dead(faint.size(), 0);
    std::vector<float> echo[2] = {std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
    std::vector<float> residual(n, 0.0f);
    size_t at = 0;
    // One block of each channel; the decision runs after channel 1's.
    auto block = [&](const Pcm* in[2], float peakEcho[2]) {
        for (int c = 0; c < 2; ++c) {
            echo[c][n / 2] = peakEcho[c];
            const ChannelBlockInfo info{1, c, &(*in[c])[at], &(*in[c])[at], echo[c].data(), residual.data(),
                                        n};
            ASSERT_EQ(0, ChannelSwitch_Process(s, &info));
        }
        at += n;
    };
    float echoPeaks[2];
    echoPeaks[preferred] = 300.0f;
    echoPeaks[other] = 3000.0f;
    const Pcm* quiet[2] = {&faint, &faint};
    for (int b = 1; b <= 1001; ++b) {
        block(quiet, echoPeaks);
        const int selected = ChannelSwitch_GetSelected(s);
        EXPECT_EQ(b < 300 ? -1 : preferred, selected) << "block " << b;
        if (b == 300) {
            const std::string line =
                "[Info] ChannelSwitch -- echo preferred channel:" + std::to_string(preferred) +
                ", selected:" + std::to_string(preferred) + " prob:";
            EXPECT_EQ(1u, logs.Count(line));
        }
        ASSERT_EQ(0, ChannelSwitch_GetState(s)) << "block " << b;
    }
    const std::string settled =
        "[Info] ChannelSwitch -- [stable] echo preferred channel:" + std::to_string(preferred) +
        ", selected:" + std::to_string(preferred) + ", prob:";
    EXPECT_EQ(1u, logs.Count(settled));
    EXPECT_TRUE(logs.Contains(", cnt:1001\n"));
    // The other microphone goes dead while the preferred one picks up sound.
    const Pcm* oneDead[2];
    oneDead[preferred] = &loud;
    oneDead[other] = &dead;
    float noEcho[2] = {0.0f, 0.0f};
    int lockedAt = 0;
    for (int b = 1; b <= 150 && lockedAt == 0; ++b) {
        block(oneDead, noEcho);
        if (ChannelSwitch_GetState(s) == 1) {
            lockedAt = b;
        }
    }
    EXPECT_EQ(101, lockedAt);
    EXPECT_EQ(preferred, ChannelSwitch_GetSelected(s));
    EXPECT_EQ(1u, logs.Count("[Info] ChannelSwitch -- [stable] select channel " + std::to_string(preferred)));
    // Locked: the preferred microphone going dead changes nothing.
    const Pcm* swapped[2];
    swapped[preferred] = &dead;
    swapped[other] = &loud;
    for (int b = 0; b < 300; ++b) {
        block(swapped, noEcho);
    }
    EXPECT_EQ(preferred, ChannelSwitch_GetSelected(s));
    EXPECT_EQ(1, ChannelSwitch_GetState(s));
    ChannelSwitch_Free(s);
}

INSTANTIATE_TEST_SUITE_P(Channels, EchoPreference, ::testing::Values(0, 1),
                         [](const auto& info) { return "channel" + std::to_string(info.param); });

}  // namespace
