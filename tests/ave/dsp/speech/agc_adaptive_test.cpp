// Adaptive gain control in the engine's call pattern: virtual microphone, then the digital
// stage and level adaptation, every 10 ms, on speech, noise and loud speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "ave/dsp/speech/agc.h"
#include "ave/dsp/speech/agc_internal.h"
#include "ave/dsp/speech/agc_tables.h"
#include "ave/framework/pcm/limiter.h"
#include "ave/framework/handle_owner.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

using namespace qeptest;

namespace {

struct EngineRun {
    Pcm out;                  // interleaved when stereo
    std::vector<int> levels;  // reported level after every frame
    int maxJump = 0;
};

// The capture module's pattern on planar frames; `in` is interleaved with `channels` channels.
EngineRun RunEngine(const Pcm& in, int rate, int channels, AgcConfig cfg = {3, 14, 0, 1, 1, 127, 0, 0},
                    int maxLevel = 205)
{
    auto agcOwner = VAV::MakeHandle<Agc_Free>(Agc_Create);
    AgcState* agc = agcOwner.get();
    EXPECT_NE(nullptr, agc);
    EXPECT_EQ(0, Agc_Init(agc, 0, maxLevel, 2, rate, &cfg));
    auto limiterOwner = VAV::MakeHandle<Limiter_Free>(Limiter_Create);
    Limiter* limiter = limiterOwner.get();
    const int n = rate / 100;
    EngineRun r;
    r.out.resize(in.size());
    std::vector<int16_t> planar(2 * n), downmix(n);
    int32_t level = 0;
    const size_t frames = in.size() / (n * channels);
    for (size_t f = 0; f < frames; ++f) {
        const int16_t* src = in.data() + f * n * channels;
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) planar[c * n + i] = src[i * channels + c];
        for (int i = 0; i < n; ++i)
            downmix[i] = channels == 2 ? static_cast<int16_t>((planar[i] + planar[n + i]) >> 1) : planar[i];
        int16_t* ch[2] = {planar.data(), planar.data() + n};
        const int16_t* vad = channels == 2 ? downmix.data() : planar.data();
        EXPECT_EQ(0, Agc_VirtualMic(agc, limiter, ch, static_cast<int16_t>(channels), static_cast<int16_t>(n),
                                    vad, 0, &level, 0));
        uint8_t warn = 0;
        EXPECT_EQ(0, Agc_Process(agc, ch, static_cast<int16_t>(channels), static_cast<int16_t>(n), vad, ch,
                                 level, &level, 0, &warn, 0));
        r.levels.push_back(level);
        int16_t* dst = r.out.data() + f * n * channels;
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c) dst[i * channels + c] = planar[c * n + i];
    }
    return r;
}

// Active-speech level of out over [from, to) seconds, relative to the input's.
double RiseDb(const Pcm& in, const Pcm& out, const std::vector<bool>& mask, int rate, double from, double to)
{
    Pcm a(in.begin() + static_cast<long>(from * rate), in.begin() + static_cast<long>(to * rate));
    Pcm b(out.begin() + static_cast<long>(from * rate), out.begin() + static_cast<long>(to * rate));
    std::vector<bool> m(mask.begin() + static_cast<long>(from * rate),
                        mask.begin() + static_cast<long>(to * rate));
    return MaskedRmsDbfs(b, m) - MaskedRmsDbfs(a, m);
}

Pcm Voice16k()
{
    Wav w;
    EXPECT_TRUE(ReadWav(SourceDir() + "/tests/data/voice_16k.wav", w));
    return w.samples;
}

// Sample-to-sample jumps larger than the input's (scaled by the largest gain) would show a
// wrap-around or a hard step.
int MaxJumpExcess(const Pcm& in, const Pcm& out, int channels, double gain)
{
    int excess = 0;
    for (size_t i = channels; i < in.size(); ++i) {
        const double din = std::abs(in[i] - in[i - channels]) * gain;
        const double dout = std::abs(out[i] - out[i - channels]);
        excess = std::max(excess, static_cast<int>(dout - din));
    }
    return excess;
}

}  // namespace

TEST(AgcAdaptive, RaisesQuietVoice)
{
    struct Case {
        const char* name;
        int rate;
        int channels;
        bool fixture;
    };
    const Case cases[] = {
        {"speech-like 16 kHz mono", 16000, 1, false},   {"voice fixture 16 kHz mono", 16000, 1, true},
        {"speech-like 8 kHz mono", 8000, 1, false},     {"speech-like 32 kHz mono", 32000, 1, false},
        {"speech-like 16 kHz stereo", 16000, 2, false}, {"speech-like 8 kHz stereo", 8000, 2, false},
        {"speech-like 32 kHz stereo", 32000, 2, false},
    };
    for (const Case& c : cases) {
        Pcm mono;
        std::vector<bool> mask;
        if (c.fixture) {
            Pcm v = Voice16k();
            while (mono.size() < 30u * 16000) mono = Concat(mono, v);
            mono.resize(30 * 16000);
            mono = Scale(mono, -42.0 - RmsDbfs(mono));
            for (int16_t s : mono) mask.push_back(std::abs(s) > 30);
        } else {
            SpeechLikeOptions o;
            o.dbfs = -42;
            mono = SpeechLikeWithMask(c.rate, 30.0, o, mask);
        }
        const Pcm in = c.channels == 2 ? Interleave(mono, Scale(mono, -1)) : mono;
        EngineRun r = RunEngine(in, c.rate, c.channels);
        const Pcm left = c.channels == 2 ? Channel(r.out, 2, 0) : r.out;
        const double at10 = RiseDb(mono, left, mask, c.rate, 8.0, 10.0);
        const double at20 = RiseDb(mono, left, mask, c.rate, 18.0, 20.0);
        printf("%-28s rise %.1f dB at 10 s, %.1f dB at 20 s, level %d at 10 s\n", c.name, at10, at20,
               r.levels[999]);
        EXPECT_GE(at10, 10.0) << c.name;
        EXPECT_GE(at20, 12.0) << c.name;
        EXPECT_LT(PeakAbs(r.out), 32767) << c.name;
        for (int level : r.levels) ASSERT_LE(level, 205) << c.name;
        // No wrap-around: no jump beyond the input's own, scaled by the largest gain (+17 dB).
        EXPECT_LE(MaxJumpExcess(in, r.out, c.channels, 7.1), 200) << c.name;
        if (c.channels == 2) {
            // Both channels get the same gain (the right one is 1 dB quieter going in).
            EXPECT_NEAR(1.0, RmsDbfs(Channel(r.out, 2, 0)) - RmsDbfs(Channel(r.out, 2, 1)), 0.05) << c.name;
        }
    }
}

TEST(AgcAdaptive, LowersLoudVoiceWithoutClipping)
{
    SpeechLikeOptions o;
    o.dbfs = -10;
    std::vector<bool> mask;
    Pcm synth = SpeechLikeWithMask(16000, 20.0, o, mask);
    Pcm v = Voice16k();
    Pcm fixture = Concat(v, v);
    fixture = Scale(fixture, -10.0 - RmsDbfs(fixture));
    for (const Pcm* x : {&synth, &fixture}) {
        EngineRun r = RunEngine(*x, 16000, 1);
        ASSERT_GE(PeakAbs(*x), 30290);  // the saturation test can fire
        const auto below = std::find_if(r.levels.begin(), r.levels.end(), [](int l) { return l < 120; });
        EXPECT_LT(below - r.levels.begin(), 500);  // within 5 s
        EXPECT_LT(r.levels.back(), 100);
        EXPECT_LT(RmsDbfs(r.out, 10 * 16000), RmsDbfs(*x, 10 * 16000) - 6.0);
        EXPECT_LT(PeakAbs(r.out), 32767);
        // Never louder than the input by more than 1 dB in any second, and no sign flips.
        for (size_t s = 0; s + 16000 <= x->size(); s += 16000)
            EXPECT_LE(RmsDbfs(r.out, s, s + 16000), RmsDbfs(*x, s, s + 16000) + 1.0) << s / 16000;
        for (size_t i = 0; i < x->size(); ++i) ASSERT_GE(static_cast<long>((*x)[i]) * r.out[i], 0) << i;
    }
}

TEST(AgcAdaptive, LeavesNoiseAlone)
{
    const Pcm noises[] = {WhiteNoise(16000, 20.0, -40, 3), PinkNoise(16000, 20.0, -40, 4),
                          PinkNoise(16000, 20.0, -55, 5), WhiteNoise(16000, 20.0, -25, 6)};
    for (const Pcm& x : noises) {
        EngineRun r = RunEngine(x, 16000, 1);
        for (int level : r.levels) ASSERT_EQ(127, level);
        EXPECT_LE(RmsDbfs(r.out, 15 * 16000) - RmsDbfs(x, 15 * 16000), 3.0);
    }
}

TEST(AgcAdaptive, LevelLimitModesAndEcho)
{
    SpeechLikeOptions o;
    o.dbfs = -42;
    Pcm quiet = SpeechLike(16000, 12.0, o);
    o.dbfs = -8;
    Pcm loud = SpeechLike(16000, 12.0, o);
    EngineRun up = RunEngine(quiet, 16000, 1, {3, 14, 0, 1, 2, 127, 0, 0});
    for (int level : up.levels) ASSERT_LE(level, 127);
    EngineRun down = RunEngine(loud, 16000, 1, {3, 14, 0, 1, 0, 127, 0, 0});
    for (int level : down.levels) ASSERT_GE(level, 127);

    // With the echo flag the reported level never rises within the frame.
    auto agcOwner = VAV::MakeHandle<Agc_Free>(Agc_Create);
    AgcState* agc = agcOwner.get();
    ASSERT_NE(nullptr, agc);
    AgcConfig cfg = {3, 14, 0, 1, 1, 127, 0, 0};
    ASSERT_EQ(0, Agc_Init(agc, 0, 205, 2, 16000, &cfg));
    int32_t level = 0;
    int rises = 0;
    for (size_t off = 0; off + 160 <= quiet.size(); off += 160) {
        Pcm frame(quiet.begin() + off, quiet.begin() + off + 160);
        int16_t* ch[1] = {frame.data()};
        ASSERT_EQ(0, Agc_VirtualMic(agc, nullptr, ch, 1, 160, frame.data(), 0, &level, 0));
        const int32_t before = level;
        uint8_t warn = 0;
        const int16_t echo = (off / 160) % 2;
        ASSERT_EQ(0, Agc_Process(agc, ch, 1, 160, frame.data(), ch, level, &level, echo, &warn, 0));
        if (echo) {
            ASSERT_LE(level, before);
        } else {
            rises += level > before;
        }
    }
    EXPECT_GT(rises, 0);  // the level did climb on the frames without echo
}

TEST(AgcAdaptive, VirtualMicCrossFade)
{
    auto agcOwner = VAV::MakeHandle<Agc_Free>(Agc_Create);
    AgcState* agc = agcOwner.get();
    ASSERT_NE(nullptr, agc);
    AgcConfig cfg = {3, 14, 0, 1, 1, 180, 0, 0};
    ASSERT_EQ(0, Agc_Init(agc, 0, 205, 2, 16000, &cfg));
    auto limiterOwner = VAV::MakeHandle<Limiter_Free>(Limiter_Create);
    Limiter* limiter = limiterOwner.get();
    Pcm x = Sine(16000, 0.01, 300, -30);
    ASSERT_LT(PeakAbs(x) * 3372 / 1024, 6000);  // the limiter stays transparent
    auto gainOf = [](int16_t v, int g) { return (v * g) >> 10; };

    // The configured level is in place from the start: 180 reported, full gain, no fade.
    Pcm a = x;
    int16_t* ch[1] = {a.data()};
    int32_t level = -1;
    ASSERT_EQ(0, Agc_VirtualMic(agc, limiter, ch, 1, 160, a.data(), 0, &level, 0));
    EXPECT_EQ(180, level);
    for (int n = 0; n < 160; ++n) ASSERT_EQ(gainOf(x[n], 3372), a[n]) << n;

    // A level change (as the adaptation makes) fades from the old gain to the new one.
    agc->micVol = 127;
    Pcm b = x;
    ch[0] = b.data();
    ASSERT_EQ(0, Agc_VirtualMic(agc, limiter, ch, 1, 160, b.data(), 0, &level, 0));
    EXPECT_EQ(127, level);
    for (int n = 0; n < 160; ++n) {
        const double w = n / 160.0;
        const double expect = gainOf(x[n], 3372) * (1 - w) + x[n] * w;
        ASSERT_NEAR(expect, b[n], 1.0) << n;
    }
    // Same level again: no fade.
    Pcm c = x;
    ch[0] = c.data();
    ASSERT_EQ(0, Agc_VirtualMic(agc, limiter, ch, 1, 160, c.data(), 0, &level, 0));
    EXPECT_EQ(x, c);
    // Up again to 180: the analyser's level rises with the squared gain ratio.
    const float before = agc->analyser.speechLevel;
    agc->micVol = 180;
    ASSERT_EQ(0, Agc_VirtualMic(agc, limiter, ch, 1, 160, c.data(), 0, &level, 0));
    EXPECT_NEAR(before * (3372.0 / 1024) * (3372.0 / 1024), agc->analyser.speechLevel, before * 1e-4);
    // A frame that does not fit the rate is still gained, but not analysed.
    EXPECT_EQ(-1, Agc_VirtualMic(agc, limiter, ch, 1, 100, c.data(), 0, &level, 0));
}

TEST(AgcAdaptive, SaturationLowersTheLevel)
{
    auto agcOwner = VAV::MakeHandle<Agc_Free>(Agc_Create);
    AgcState* agc = agcOwner.get();
    ASSERT_NE(nullptr, agc);
    ASSERT_EQ(0, Agc_Init(agc, 0, 205, 2, 16000, nullptr));
    Pcm square(160);
    for (int i = 0; i < 160; ++i) square[i] = (i / 20) % 2 ? 32767 : -32767;
    int32_t out = 0;
    uint8_t warn = 0;
    int frames = 0;
    do {
        // Analysis of the full-scale frame as it stands, then the adaptation at level 100.
        int16_t* ch[1] = {square.data()};
        Pcm copy = square;
        int16_t* cc[1] = {copy.data()};
        ASSERT_EQ(0, AgcAnalyseFrame(agc, ch, 1, 160, square.data(), 0));
        ASSERT_EQ(0, Agc_Process(agc, ch, 1, 160, square.data(), cc, 100, &out, 0, &warn, 0));
        ++frames;
    } while (out == 100 && frames < 10);
    EXPECT_EQ(3, frames);  // the envelope sum passes its threshold on the third frame
    EXPECT_EQ(94, out);    // 100 x 31129 / 32768, below 100 - 2
    EXPECT_EQ(0, warn);
    EXPECT_EQ(1, agc->saturatedFlag);
}
