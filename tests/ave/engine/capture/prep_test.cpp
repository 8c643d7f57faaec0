// Capture pre-processing module, driven as the device drives it: a PCM format record, then
// 10 ms frames into input port 0; the output pin is tapped as the encode module would be.
#include "ave/engine/capture/prep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ave/dsp/speech/speech_enhance.h"
#include "ave/engine/capture/dormant/audio_dump.h"
#include "ave/engine/capture/dormant/delay_line.h"
#include "ave/framework/audio_format_record.h"
#include "ave/framework/config_store.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/pcm/pcm_resampler.h"
#include "ave/framework/ve_native_config.h"
#include "tests/support/config_key.h"
#include "tests/support/filters.h"
#include "tests/support/frame_feed.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/pcm_tap.h"
#include "tests/support/signals.h"
#include "tests/support/suppression_meter.h"
#include "tests/support/wav.h"

using namespace qeptest;

namespace {

// No stored microphone level: gain control starts at 127.
void ForgetMicLevel()
{
    VAV::VENativeConfig::Instance().SetAgcDigitalMicLevel(1, 0, -1);
}

struct PrepHarness {
    std::unique_ptr<VAV::CPrep> prep{new VAV::CPrep};
    PcmTap tap;
    PcmFeed feed;

    explicit PrepHarness(int rate = 16000, int channels = 1, bool ns = false, bool agc = false)
    {
        prep->EnableAec(0);  // as the engine does right after creating the module
        prep->EnableNs(ns);
        prep->EnableAgc(agc);
        prep->SetSink(2, tap.Sink());
        prep->InitModule();
        Format(rate, channels);
    }
    void Format(int rate, int channels)
    {
        feed.rate = rate;
        feed.channels = channels;
        feed.SendFormat(prep->GetSink(0));
    }
    // Feeds `in` and returns what came out for it.
    Pcm Run(const Pcm& in)
    {
        const size_t before = tap.pcm.size();
        feed.Send(prep->GetSink(0), in);
        return Pcm(tap.pcm.begin() + static_cast<long>(before), tap.pcm.end());
    }
};

// The 50 Hz high-pass as specified for the chain: float32, clamped and truncated per sample.
Pcm ReferenceHighPass(const Pcm& in, int rate, int channels)
{
    float g = 0, a1 = 0, a2 = 0;
    switch (rate) {
        case 8000: g = 0.97261387f, a1 = -1.94447768f, a2 = 0.94597793f; break;
        case 16000: g = 0.98621190f, a1 = -1.97223377f, a2 = 0.97261399f; break;
        case 32000: g = 0.99308205f, a1 = -1.98611617f, a2 = 0.98621196f; break;
        default: g = 0.99497539f, a1 = -1.98992550f, a2 = 0.98997599f; break;
    }
    Pcm out(in.size());
    for (int c = 0; c < channels; ++c) {
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (size_t i = static_cast<size_t>(c); i < in.size(); i += static_cast<size_t>(channels)) {
            const float x = static_cast<float>(in[i]);
            const float y = g * (x - 2.0f * x1 + x2) - a1 * y1 - a2 * y2;
            x2 = x1;
            x1 = x;
            y2 = y1;
            y1 = y;
            out[i] = y >= 32767.0f ? 32767 : y <= -32768.0f ? -32768 : static_cast<int16_t>(y);
        }
    }
    return out;
}

double ToneChangeDb(int rate, double hz, bool highPass)
{
    ConfigKey key("prep_high_pass_filter", highPass ? "true" : "false", "true");
    PrepHarness h(rate);
    const Pcm in = Sine(rate, 3.0, hz, -20.0);
    const Pcm out = h.Run(in);
    return ToneDbfs(out, rate, hz, out.size() / 2) - ToneDbfs(in, rate, hz, in.size() / 2);
}

}  // namespace

// The order every frame goes through: speech enhancement before gain control, levels and
// capture volume on the gained signal, the clean frame kept before the first effect, the planar
// effects before the interleave, the spatial stages last before the reports and the hand-off.
// The dormant delay line joins the list in its place from the frame after it is reached for.
TEST(Prep, ChainRunsItsStagesInTheirOrder)
{
    std::vector<std::string> expected = {"input",
                                         "high-pass",
                                         "settings",
                                         "speech-enhance",
                                         "harmonic-enhancer",
                                         "delay-report",
                                         "gain-control",
                                         "transient-suppression",
                                         "levels",
                                         "capture-volume",
                                         "clean-frame",
                                         "equalizer",
                                         "de-esser",
                                         "room-reverb",
                                         "effect-reverb",
                                         "pitch-correction",
                                         "interleave",
                                         "voice-changer",
                                         "virtual-stereo",
                                         "stereo-3d",
                                         "latency-report",
                                         "voice-gate",
                                         "hand-off"};
    PrepHarness h;
    EXPECT_EQ(expected, h.prep->StageNames());
    h.Run(Silence(16000, 0.01));
    EXPECT_EQ(expected, h.prep->StageNames());
    h.prep->Delay();
    EXPECT_EQ(expected, h.prep->StageNames()) << "nothing changes before the next frame";
    h.Run(Silence(16000, 0.01));
    expected.insert(std::find(expected.begin(), expected.end(), "pitch-correction"), "delay-line");
    EXPECT_EQ(expected, h.prep->StageNames());
}

// The audio dump's output tap joins the list after the interleave from the frame after the dump
// starts, and leaves it from the frame after it stops.
TEST(Prep, AudioDumpJoinsTheChainOnlyWhileItRuns)
{
    TempDir dir;
    PrepHarness h;
    h.Run(Silence(16000, 0.01));
    std::vector<std::string> off = h.prep->StageNames();
    EXPECT_EQ(std::find(off.begin(), off.end(), "audio-dump"), off.end());
    ASSERT_EQ(0, h.prep->StartAudioDump(dir.path().c_str()));
    h.Run(Silence(16000, 0.01));
    std::vector<std::string> on = off;
    on.insert(std::find(on.begin(), on.end(), "interleave") + 1, "audio-dump");
    EXPECT_EQ(on, h.prep->StageNames());
    h.prep->StopAudioDump();
    h.Run(Silence(16000, 0.01));
    EXPECT_EQ(off, h.prep->StageNames());
}

TEST(Prep, EverythingOffIsBitExactApartFromTheHighPass)
{
    struct Case {
        int rate, channels;
    };
    for (const Case c : {Case{16000, 1}, Case{32000, 1}, Case{32000, 2}, Case{8000, 2}}) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.channels << " ch");
        const Pcm mono = Mix(SpeechLike(c.rate, 2.0), WhiteNoise(c.rate, 2.0, -30.0, 9));
        const Pcm in = c.channels == 1 ? mono : Interleave(mono, Scale(Sine(c.rate, 2.0, 700.0, -12.0), 0.0));
        {
            ConfigKey off("prep_high_pass_filter", "false", "true");
            PrepHarness h(c.rate, c.channels);
            EXPECT_FALSE(h.prep->HighPassOn());
            EXPECT_EQ(in, h.Run(in)) << "bit-exact without the high-pass";
        }
        PrepHarness h(c.rate, c.channels);
        EXPECT_TRUE(h.prep->HighPassOn());
        EXPECT_EQ(ReferenceHighPass(in, c.rate, c.channels), h.Run(in)) << "only the high-pass";
    }
}

TEST(Prep, HighPassResponse)
{
    struct Case {
        double hz, expectedDb, tolerance;
    };
    for (const Case c : {Case{20.0, -16.0, 0.5}, Case{50.0, -3.0, 0.3}, Case{1000.0, 0.0, 0.1}}) {
        for (int rate : {16000, 32000}) {
            EXPECT_NEAR(c.expectedDb, ToneChangeDb(rate, c.hz, true), c.tolerance)
                << c.hz << " Hz at " << rate;
        }
        EXPECT_NEAR(0.0, ToneChangeDb(16000, c.hz, false), 0.2) << c.hz << " Hz, filter off";
    }
}

TEST(Prep, NoiseSuppressionModesReachTheSuppressorsFloorWithSpeechKept)
{
    const double floorDb[3] = {10.0, 15.0, 20.0};
    for (int rate : {16000, 32000}) {
        SpeechLikeOptions o;
        o.dbfs = -26.0;
        o.seed = 11;
        std::vector<bool> mask;
        const Pcm clean = SpeechLikeWithMask(rate, 8.0, o, mask);
        const Pcm noisy = Mix(clean, WhiteNoise(rate, 8.0, o.dbfs - 10.0, 5));
        // What reaches the suppressor inside the chain has passed the high-pass.
        const Pcm cleanHp = CaptureHighPass(clean, rate), noisyHp = CaptureHighPass(noisy, rate);
        for (int mode : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, mode " << mode);
            PrepHarness h(rate, 1, true);
            ASSERT_EQ(0, h.prep->SetNsMode(static_cast<unsigned>(mode)));
            const Pcm out = h.Run(noisy);
            const auto f =
                MeasureSuppression(cleanHp, noisyHp, out, rate, static_cast<size_t>(rate * 6 / 1000), 2.0);
            ASSERT_GT(f.noiseFrames, 40u);
            EXPECT_GE(f.noiseAttenuationDb, floorDb[mode] - 1.0);
            EXPECT_LE(f.noiseAttenuationDb, floorDb[mode] + 1.5);
            EXPECT_LT(std::fabs(f.speechLevelChangeDb), 1.5);
        }
    }
}

TEST(Prep, NsModeSwitchMidStreamTakesEffectWithoutReset)
{
    LogCapture log;
    PrepHarness h(16000, 1, true);
    ASSERT_EQ(0, h.prep->SetNsMode(0));
    const Pcm noise = WhiteNoise(16000, 3.0, -40.0, 2);
    const Pcm a = h.Run(noise);
    ASSERT_EQ(0, h.prep->SetNsMode(2));
    const Pcm b = h.Run(Pcm(noise.begin(), noise.begin() + 16000));
    const double before = RmsDbfs(a, a.size() - 8000);
    const double after = RmsDbfs(b, 8000);  // from 0.5 s after the switch
    EXPECT_LT(after, before - 5.0);
    EXPECT_EQ(0u, log.Count("speech enhance process Reset."));
}

TEST(Prep, AgcRaisesQuietVoiceWithoutClipping)
{
    SpeechLikeOptions o;
    o.dbfs = -40.0;
    const Pcm quiet = SpeechLike(16000, 20.0, o);
    ForgetMicLevel();
    PrepHarness off(16000);
    const Pcm plain = off.Run(quiet);
    PrepHarness on(16000, 1, false, true);
    const Pcm raised = on.Run(quiet);
    const size_t tail = raised.size() - 16000 * 5;
    EXPECT_GE(RmsDbfs(raised, tail) - RmsDbfs(plain, tail), 8.0);
    EXPECT_LE(PeakDbfs(raised), -0.5);
    EXPECT_GT(on.prep->MicLevel(), 127);

    // A loud talker is held, not raised.
    ForgetMicLevel();
    o.dbfs = -6.0;
    const Pcm loud = SpeechLike(16000, 20.0, o);
    PrepHarness loudOff(16000);
    const Pcm loudPlain = loudOff.Run(loud);
    PrepHarness loudOn(16000, 1, false, true);
    const Pcm loudOut = loudOn.Run(loud);
    EXPECT_LT(PeakAbs(loudOut), 32767);
    EXPECT_LE(RmsDbfs(loudOut, tail) - RmsDbfs(loudPlain, tail), 1.0);
    ForgetMicLevel();
}

TEST(Prep, AgcKeepsTheMicrophoneLevelAcrossStarts)
{
    LogCapture log;
    SpeechLikeOptions o;
    o.dbfs = -40.0;
    const Pcm quiet = SpeechLike(16000, 10.0, o);
    VAV::VENativeConfig& native = VAV::VENativeConfig::Instance();

    // Gain control off: nothing is stored.
    native.SetAgcDigitalMicLevel(1, 0, 99);
    {
        PrepHarness h(16000);
        h.Run(quiet);
    }
    EXPECT_EQ(99, native.GetAgcDigitalMicLevel(1, 0));

    ForgetMicLevel();
    int reached = 0;
    {
        PrepHarness h(16000, 1, false, true);
        h.Run(quiet);
        reached = h.prep->MicLevel();
    }
    EXPECT_GT(reached, 127);
    EXPECT_EQ(reached, native.GetAgcDigitalMicLevel(1, 0));

    // The next start begins where the last one ended.
    log.Clear();
    VAV::CPrep next;
    next.InitModule();
    EXPECT_EQ(1u, log.Count(":" + std::to_string(reached) + "! maxLevel:205"));
    ForgetMicLevel();
}

TEST(Prep, AgcTargetLevelKey)
{
    SpeechLikeOptions o;
    o.dbfs = -40.0;
    const Pcm quiet = SpeechLike(16000, 20.0, o);
    const size_t tail = quiet.size() - 16000 * 5;
    auto levelWith = [&](const char* target, LogCapture& log) {
        ConfigKey key("agc_target_level", target, "-1");
        ForgetMicLevel();
        log.Clear();
        PrepHarness h(16000, 1, false, true);
        return RmsDbfs(h.Run(quiet), tail);
    };
    LogCapture log;
    const double standard = levelWith("-1", log);
    EXPECT_EQ(0u, log.Count("AgcTagetLevel"));
    const double target20 = levelWith("20", log);
    EXPECT_TRUE(log.Contains("[INFO] config set AgcTagetLevel:20!"));
    EXPECT_GE(standard - target20, 3.0);
    EXPECT_LE(standard - target20, 9.0);
    const double target31 = levelWith("31", log);
    EXPECT_EQ(0u, log.Count("AgcTagetLevel"));
    EXPECT_NEAR(standard, target31, 0.01);
    ForgetMicLevel();
}

TEST(Prep, VoiceMarkReachesTheFrames)
{
    PrepHarness h(16000);
    h.feed.voiceMark = 1;
    h.Run(Silence(16000, 0.1));
    h.feed.voiceMark = 0;
    h.Run(Silence(16000, 0.1));
    ASSERT_EQ(20u, h.tap.frames.size());
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(i < 10 ? 1 : 0, h.tap.frames[i].voiceMark) << i;

    // With the output detector gated in, silence is marked and speech keeps its mark.
    PrepHarness g(16000);
    g.prep->SetOutputVadGate(true);
    g.feed.voiceMark = 1;
    g.Run(Silence(16000, 1.0));
    SpeechLikeOptions o;
    o.pauseEvery = 0.0;
    g.Run(SpeechLike(16000, 1.0, o));
    int silentMarked = 0, speechMarked = 0;
    for (size_t i = 0; i < 100; ++i) silentMarked += g.tap.frames[i].voiceMark == 0;
    for (size_t i = 100; i < 200; ++i) speechMarked += g.tap.frames[i].voiceMark == 1;
    EXPECT_GE(silentMarked, 95);
    EXPECT_GE(speechMarked, 70);
}

TEST(Prep, FormatChangeReinitialisesAndLosesNoFrame)
{
    LogCapture log;
    PrepHarness h(16000, 1, true);
    ASSERT_EQ(0, h.prep->SetNsMode(2));
    const Pcm in16 = WhiteNoise(16000, 1.0, -40.0, 3);
    const Pcm out16 = h.Run(in16);
    h.Format(32000, 1);
    const Pcm in32 = WhiteNoise(32000, 1.0, -40.0, 4);
    const Pcm out32 = h.Run(in32);
    h.Format(32000, 2);
    const Pcm in32s = Interleave(WhiteNoise(32000, 1.0, -40.0, 5), WhiteNoise(32000, 1.0, -40.0, 6));
    const Pcm out32s = h.Run(in32s);

    EXPECT_EQ(300u, h.tap.frames.size());
    EXPECT_EQ(in16.size(), out16.size());
    EXPECT_EQ(in32.size(), out32.size());
    EXPECT_EQ(in32s.size(), out32s.size());
    ASSERT_EQ(3u, h.tap.formats.size());
    const int rates[3] = {16000, 32000, 32000}, channels[3] = {1, 1, 2};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(4097, h.tap.formats[i].codec);
        EXPECT_EQ(rates[i], h.tap.formats[i].rate);
        EXPECT_EQ(channels[i], h.tap.formats[i].channels);
        EXPECT_EQ(rates[i] / 100, h.tap.formats[i].samplesPerFrame);
        EXPECT_EQ(100 * i, h.tap.formats[i].beforeFrame);
    }
    for (size_t i = 1; i < h.tap.frames.size(); ++i) {
        EXPECT_EQ(h.tap.frames[i - 1].pts + 100000, h.tap.frames[i].pts);
    }
    EXPECT_EQ(3u, log.Count("[INFO] DeEsser: Config changed! Inited!"));
    EXPECT_EQ(4u, log.Count("[INFO] AGC inited Successful!"));
    EXPECT_EQ(2u, log.Count("Init Fixed AGC! SR:32000")) << "one per format record";
    // Noise suppression works in every format.
    EXPECT_LT(RmsDbfs(out16, out16.size() / 2), RmsDbfs(in16) - 15.0);
    EXPECT_LT(RmsDbfs(out32, out32.size() / 2), RmsDbfs(in32) - 15.0);
    EXPECT_LT(RmsDbfs(out32s, out32s.size() / 2), RmsDbfs(in32s) - 15.0);
}

TEST(Prep, NsModeAndRouteSetters)
{
    VAV::CPrep prep;
    EXPECT_EQ(1, prep.NsMode());
    EXPECT_EQ(-1, prep.SetNsMode(3));
    EXPECT_EQ(-1, prep.SetNsMode(5));
    EXPECT_EQ(1, prep.NsMode()) << "a refused mode changes nothing";
    EXPECT_EQ(0, prep.SetNsMode(1));
    EXPECT_EQ(0, prep.SetNsMode(2));
    EXPECT_EQ(2, prep.NsMode());

    struct Case {
        int route, flag;
    };
    for (const Case c :
         {Case{0, 1}, Case{1, 0}, Case{2, 1}, Case{3, 0}, Case{4, 1}, Case{5, 1}, Case{6, 1}, Case{7, 0}}) {
        prep.SetAudioRoute(c.route);
        EXPECT_EQ(c.flag, prep.RouteFlag()) << c.route;
    }
}

TEST(Prep, RouteChangeAndEchoSwitchResetOnce)
{
    LogCapture log;
    PrepHarness h(16000);
    h.Run(Silence(16000, 0.05));
    EXPECT_EQ(0u, log.Count("speech enhance process Reset."));
    h.prep->SetAudioRoute(2);
    h.Run(Silence(16000, 0.1));
    EXPECT_EQ(1u, log.Count("[INFO] CPrep -- speech enhance process Reset."));
    EXPECT_EQ(1, h.prep->RouteFlag());
    EXPECT_EQ(3u, log.Count("[INFO] AGC inited Successful!")) << "initialisation, format, route change";

    log.Clear();
    h.prep->EnableAec(0);
    h.prep->EnableAec(1);
    h.prep->EnableAec(1);
    h.Run(Silence(16000, 0.1));
    EXPECT_EQ(1u, log.Count("speech enhance process Reset."));
    EXPECT_EQ(0u, log.Count("AGC inited")) << "no route change: gain control keeps its state";
}

TEST(Prep, ConfigurationKeys)
{
    struct Row {
        const char* key;
        const char* value;
        const char* defaultValue;
        const char* effect;
        std::function<void(PrepHarness&, LogCapture&)> check;
    };
    auto tone20 = [](PrepHarness& h) {
        const Pcm in = Sine(16000, 3.0, 20.0, -20.0);
        const Pcm out = h.Run(in);
        return ToneDbfs(out, 16000, 20.0, out.size() / 2) - ToneDbfs(in, 16000, 20.0, in.size() / 2);
    };
    auto farEnd = [](PrepHarness& h) {
        VAV::CDataBufferImpl f;
        int16_t pcm[160] = {};
        f.plane[0] = reinterpret_cast<uint8_t*>(pcm);
        f.planeLength[0] = sizeof(pcm);
        f.externalMemory = 1;
        h.prep->GetSink(1).data(&f, 0);  // before capture: ignored
        h.Run(Silence(16000, 0.01));
        h.prep->GetSink(1).data(&f, 0);
        f.FreeMemory();
        return h.prep->FarEndFrames();
    };
    const Row rows[] = {
        {"prep_high_pass_filter", "true", "true", "20 Hz tone -16 dB",
         [&](PrepHarness& h, LogCapture& log) {
             EXPECT_TRUE(log.Contains("[INFO] CPrep -- config high pass filter: 1"));
             EXPECT_NEAR(-16.0, tone20(h), 0.5);
         }},
        {"prep_high_pass_filter", "false", "true", "20 Hz tone passes",
         [&](PrepHarness& h, LogCapture& log) {
             EXPECT_TRUE(log.Contains("[INFO] CPrep -- config high pass filter: 0"));
             EXPECT_NEAR(0.0, tone20(h), 0.2);
         }},
        {"agc_target_level", "20", "-1", "analog target 20, logged",
         [](PrepHarness& h, LogCapture& log) {
             EXPECT_TRUE(log.Contains("[INFO] config set AgcTagetLevel:20!"));
             AgcConfig c{};
             Agc_GetConfig(h.prep->GainControl().m_pAgc, &c);
             EXPECT_EQ(20, c.analogTargetLevel);
         }},
        {"agc_target_level", "31", "-1", "out of range: target 14, not logged",
         [](PrepHarness& h, LogCapture& log) {
             EXPECT_FALSE(log.Contains("AgcTagetLevel"));
             AgcConfig c{};
             Agc_GetConfig(h.prep->GainControl().m_pAgc, &c);
             EXPECT_EQ(14, c.analogTargetLevel);
         }},
        {"agc_with_music", "true", "false", "gain control keeps adapting on music",
         [](PrepHarness& h, LogCapture&) {
             EXPECT_EQ(1, h.prep->GainControl().m_pAgc->agcWithMusic);
             EXPECT_EQ(1, h.prep->GainControl().m_pAgcAnalyzer->agcWithMusic);
         }},
        {"agc_with_music", "false", "false", "no music adaptation",
         [](PrepHarness& h, LogCapture&) { EXPECT_EQ(0, h.prep->GainControl().m_pAgc->agcWithMusic); }},
        {"delay_est_mode", "1", "0", "far end fed once capture runs",
         [&](PrepHarness& h, LogCapture&) { EXPECT_EQ(1, farEnd(h)); }},
        {"delay_est_mode", "2", "0", "far end ignored",
         [&](PrepHarness& h, LogCapture&) { EXPECT_EQ(0, farEnd(h)); }},
        {"delay_est_mode", "0", "0", "far end ignored",
         [&](PrepHarness& h, LogCapture&) { EXPECT_EQ(0, farEnd(h)); }},
        {"aux_callback_skip_compensation", "true", "false", "logged (stored inverted)",
         [](PrepHarness&, LogCapture& log) { EXPECT_TRUE(log.Contains("aux:0-0")); }},
        {"aux_callback_skip_mute_mic", "true", "false", "logged",
         [](PrepHarness&, LogCapture& log) { EXPECT_TRUE(log.Contains("aux:1-1")); }},
        {"audio_loopback_after_prep", "true", "false", "no loopback object here: frames unchanged",
         [](PrepHarness& h, LogCapture&) {
             const Pcm in = Sine(16000, 0.2, 1000.0, -20.0);
             EXPECT_EQ(ReferenceHighPass(in, 16000, 1), h.Run(in));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.key << "=" << row.value << ": " << row.effect);
        ConfigKey key(row.key, row.value, row.defaultValue);
        LogCapture log;
        PrepHarness h(16000);
        EXPECT_TRUE(log.Contains("[INFO] CPrep -- init native config delay:"));
        row.check(h, log);
    }
}

TEST(Prep, NativeConfigLineHasItsFullWidthComma)
{
    LogCapture log;
    VAV::CPrep prep;
    prep.InitModule();
    EXPECT_TRUE(log.Contains("api:2 aux:1-0 es:0\xEF\xBC\x8C md_mode:0"));
}

TEST(Prep, OversizeFramesAreRefusedWithOneLogLine)
{
    LogCapture log;
    PrepHarness h(48000, 2);
    auto send = [&](Pcm pcm) {
        VAV::CDataBufferImpl f;
        f.plane[0] = reinterpret_cast<uint8_t*>(pcm.data());
        f.planeLength[0] = static_cast<int32_t>(pcm.size() * 2);
        f.externalMemory = 1;
        const int ret = h.prep->GetSink(0).data(&f, 0);
        f.FreeMemory();
        return ret;
    };
    // One frame of 1920 samples in all still fits.
    const Pcm fits = Interleave(Sine(48000, 0.02, 1000.0, -20.0), Sine(48000, 0.02, 500.0, -20.0));
    ASSERT_EQ(1920u, fits.size());
    EXPECT_EQ(0, send(fits));
    ASSERT_EQ(1u, h.tap.frames.size());
    EXPECT_EQ(3840, h.tap.frames[0].bytes);

    EXPECT_EQ(-1, send(Pcm(1924, 5)));
    EXPECT_EQ(-1, send(Pcm(4000, 5)));
    EXPECT_EQ(1u, h.tap.frames.size());
    EXPECT_EQ(1u, log.Count("capture frame too long"));
}

TEST(Prep, NonPcmFormatPassesThroughAndEventsReachTheOutput)
{
    PrepHarness h(16000);
    VAV::AudioFormatRecord other;
    other.Init();
    other.SetAudio(4100, 44100, 2, 1024, nullptr, 0, 1);
    h.prep->GetSink(0).format(&other);
    ASSERT_EQ(1u, h.tap.formats.size());
    EXPECT_EQ(4100, h.tap.formats[0].codec);
    const Pcm in = Sine(16000, 0.05, 30.0, -10.0);
    EXPECT_EQ(in, h.Run(in)) << "untouched";

    EXPECT_EQ(0, SendEvent(h.prep->GetSink(0), 11));
    EXPECT_EQ(std::vector<int32_t>{11}, h.tap.events);
}

TEST(Prep, SkipEffectsDeliversTheProcessedFrame)
{
    PrepHarness h(16000);
    h.prep->SetSkipEffects(true);
    const Pcm in = Sine(16000, 0.5, 1000.0, -20.0);
    EXPECT_EQ(ReferenceHighPass(in, 16000, 1), h.Run(in));
    EXPECT_EQ(50u, h.tap.frames.size());
}

TEST(Prep, CaptureLevelIsTheLoudestPeakSinceTheLastQuery)
{
    PrepHarness h(16000);
    EXPECT_EQ(0.0f, h.prep->TakeCaptureLevel());
    Pcm in(160, 0);
    in[80] = 10000;
    h.Run(in);
    EXPECT_NEAR(10000 * 0.00305f, h.prep->TakeCaptureLevel(), 1.0f);
    EXPECT_EQ(0.0f, h.prep->TakeCaptureLevel());
}

namespace {

struct Reports {
    std::vector<int> delays, classes;
    int OnDelay(int delay, int zero)
    {
        EXPECT_EQ(0, zero);
        delays.push_back(delay);
        return 0;
    }
    int OnClass(int levelClass)
    {
        classes.push_back(levelClass);
        return 0;
    }
};

}  // namespace

TEST(Prep, LevelClassAndDelayReports)
{
    struct Case {
        int peak, levelClass;
    };
    for (const Case c : {Case{0, 2}, Case{100, 1}, Case{5000, 0}}) {
        ConfigKey off("prep_high_pass_filter", "false", "true");
        PrepHarness h(16000);
        Reports r;
        h.prep->levelClassDelegate = VAV::CPrep::LevelClassDelegate::Bind(&r, &Reports::OnClass);
        h.prep->delayReportDelegate = VAV::CPrep::DelayReportDelegate::Bind(&r, &Reports::OnDelay);
        h.prep->RequestLevelClass();
        Pcm frame(160, 0);
        frame[3] = static_cast<int16_t>(c.peak);
        for (int i = 0; i < 200; ++i) h.Run(frame);
        EXPECT_TRUE(r.classes.empty()) << "not before the 201st frame";
        h.Run(frame);
        EXPECT_EQ(std::vector<int>{c.levelClass}, r.classes) << c.peak;
        h.Run(frame);
        EXPECT_EQ(1u, r.classes.size()) << "one report per request";
        // Without delay estimation the delay is unknown: reported once.
        EXPECT_EQ(std::vector<int>{-1}, r.delays);
    }
}

TEST(Prep, VoiceGateAndDelayLineRunWhenSwitchedOn)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    PrepHarness h(16000);
    h.prep->EnableVoiceGate(true);
    h.Run(Silence(16000, 0.1));
    EXPECT_EQ(1, h.prep->VoiceGateResult());
    h.Run(Silence(16000, 3.0));
    EXPECT_EQ(0, h.prep->VoiceGateResult());

    const int32_t ms[1] = {5};
    const float gains[1] = {0.5f};
    h.prep->Delay().SetTaps(1, ms, gains, 1.0f, 1.0f);
    h.prep->Delay().SetEnable(true);
    Pcm impulse(160, 0);
    impulse[0] = 1000;
    const Pcm out = h.Run(impulse);
    EXPECT_EQ(1000, out[0]);
    EXPECT_EQ(500, out[80]);
}

// A muted microphone sends no voice: the gate says so while muted, and speech counts again after.
TEST(Prep, VoiceGateReportsNoVoiceWhileMuted)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    PrepHarness h(16000);
    h.prep->EnableVoiceGate(true);
    const Pcm speech = SpeechLike(16000, 0.2);
    h.Run(speech);
    EXPECT_EQ(1, h.prep->VoiceGateResult());
    h.prep->SetMicMute(true);
    h.Run(speech);
    EXPECT_EQ(0, h.prep->VoiceGateResult());
    h.prep->SetMicMute(false);
    h.Run(speech);
    EXPECT_EQ(1, h.prep->VoiceGateResult());
}

TEST(Prep, FarEndOnItsOwnThreadIsSerialisedWithTheCaptureChain)
{
    ConfigKey mode("delay_est_mode", "1", "0");
    PrepHarness h(16000, 1, true);
    const Pcm near = Mix(SpeechLike(16000, 2.0), WhiteNoise(16000, 2.0, -40.0, 8));
    h.Run(Silence(16000, 0.01));  // capture has started: the far-end pin is open
    std::atomic<bool> done{false};
    std::atomic<int> farCalls{0};
    std::thread render([&] {
        const Pcm far = SpeechLike(16000, 0.01);
        VAV::CDataBufferImpl f;
        f.plane[0] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(far.data()));
        f.planeLength[0] = static_cast<int32_t>(far.size() * 2);
        f.externalMemory = 1;
        const VAV::SinkRecord pin = h.prep->GetSink(1);
        while (!done.load()) {
            pin.data(&f, 0);
            ++farCalls;
        }
        f.FreeMemory();
    });
    // The far end is running before the capture chain starts (a busy machine may otherwise run
    // the whole near signal before the render thread is scheduled).
    while (farCalls.load() == 0) std::this_thread::yield();
    const Pcm out = h.Run(near);
    done = true;
    render.join();
    EXPECT_EQ(near.size(), out.size());
    EXPECT_GT(h.prep->FarEndFrames(), 0);
}

TEST(Prep, AFrameSpeechEnhancementRefusesIsPassedNotReplacedByTheLastOne)
{
    LogCapture log;
    ConfigKey off("prep_high_pass_filter", "false", "true");
    PrepHarness h(16000, 1, true);
    h.Run(Sine(16000, 0.1, 1000.0, -20.0));
    // 15 ms is no whole number of 10 ms blocks: the container refuses it.
    const Pcm odd = Sine(16000, 0.015, 300.0, -10.0, 1.0);
    VAV::CDataBufferImpl f;
    f.plane[0] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(odd.data()));
    f.planeLength[0] = static_cast<int32_t>(odd.size() * 2);
    f.externalMemory = 1;
    EXPECT_EQ(0, h.prep->GetSink(0).data(&f, 0));
    f.FreeMemory();
    EXPECT_EQ(odd, Pcm(h.tap.pcm.end() - static_cast<long>(odd.size()), h.tap.pcm.end()));
    EXPECT_EQ(1u, log.Count("[Error] prep -- speech enhance process error."));
    EXPECT_EQ(240, h.tap.formats.back().samplesPerFrame) << "the new frame length is announced";
}

TEST(Prep, RatesWithoutWholeSampleFramesSetTheFixedGainUpOnce)
{
    LogCapture log;
    for (int rate : {22050, 11025}) {
        PrepHarness h(rate);
        const Pcm in = Sine(rate, 0.5, 1000.0, -20.0);
        h.Run(in);
        EXPECT_EQ(1u, log.Count("Init Fixed AGC! SR:" + std::to_string(rate))) << rate;
        EXPECT_EQ(in.size(), h.tap.pcm.size()) << "every sample delivered";
    }
    // A rate the fixed gain refuses is tried once per format, not per frame.
    log.Clear();
    PrepHarness h(12000);
    h.Run(Sine(12000, 0.5, 1000.0, -20.0));
    EXPECT_EQ(1u, log.Count("OnCapFormat: AgcFixedInit ERROR!"));
    EXPECT_EQ(0u, log.Count("SetCaptureVolume: AgcFixedInit ERROR!"));
}

TEST(Prep, TransientSuppressionIsSetUpAlwaysAndRunsOnlyWhenSwitchedOn)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    const int rate = 16000;
    std::vector<size_t> starts;
    const Pcm clicks = KeyClicks(rate, 6.0, 0.15, -6.0, starts);
    SpeechLikeOptions quiet;
    quiet.dbfs = -30.0;
    const Pcm voice = Mix(SpeechLike(rate, 6.0, quiet), WhiteNoise(rate, 6.0, -60.0));
    const Pcm in = Mix(voice, clicks);
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on);
        LogCapture log;
        PrepHarness h(rate);
        EXPECT_EQ(1u, log.Count("[INFO] TNS Init Ok!! sr:16000, channeles:1\n"));
        EXPECT_TRUE(h.prep->TransientSuppression().Initialised());
        h.prep->EnableTransientSuppression(on);
        const Pcm out = h.Run(in);
        if (!on) {
            EXPECT_EQ(in, out) << "skipped when off";
            continue;
        }
        // The step lags the chain by 26 ms and takes the clicks down.
        const size_t lag = static_cast<size_t>(h.prep->TransientSuppression().Delay());
        EXPECT_EQ(416u, lag);
        double clickIn = 0.0, clickOut = 0.0;
        for (size_t s : starts) {
            if (s < static_cast<size_t>(rate)) continue;
            for (size_t i = s - 160; i < s + 160 && i + lag < out.size(); ++i) {
                const double a = static_cast<double>(in[i]) - voice[i];
                const double b = static_cast<double>(out[i + lag]) - voice[i];
                clickIn += a * a;
                clickOut += b * b;
            }
        }
        EXPECT_GE(10.0 * std::log10(clickIn / clickOut), 10.0);
    }
}

// The voice changer is off in the shipped configuration (skipped: the capture path stays as it
// was); switched on, the step raises the pitch and reports its latency.
TEST(Prep, VoiceChangerStepRunsOnlyWhenSwitchedOn)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    const Pcm tone = HarmonicTone(16000, 1.0, 200.0, -20.0);
    PrepHarness h(16000);
    EXPECT_FALSE(h.prep->VoiceChangerStage().isEnabled());
    EXPECT_TRUE(h.prep->VoiceChangerStage().isInitialised());
    Reports reports;
    std::vector<int>& latencies = reports.classes;  // the latency report shares the int face
    h.prep->latencyReportDelegate = VAV::CPrep::LatencyReportDelegate::Bind(&reports, &Reports::OnClass);
    EXPECT_EQ(tone, h.Run(tone)) << "off means skipped";
    EXPECT_TRUE(latencies.empty());

    h.prep->SetVoiceChanger(true, 12.0f, 1);
    const Pcm out = h.Run(tone);
    ASSERT_EQ(tone.size(), out.size());
    EXPECT_NEAR(400.0, PitchHz(out, 16000, 60.0, 600.0, 6400, out.size()), 8.0);
    EXPECT_EQ(std::vector<int>{25}, latencies);

    h.prep->SetVoiceChanger(false, 12.0f, 1);
    EXPECT_EQ(tone, h.Run(tone)) << "off again: skipped";
    EXPECT_EQ((std::vector<int>{25, 0}), latencies);
}

TEST(Prep, HarmonicEnhancerRunsOnlyWhenSwitchedOn)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    LogCapture log;
    const Pcm tone = Sine(16000, 1.0, 3200.0, -20.0);
    PrepHarness h(16000);
    EXPECT_EQ(16000, h.prep->HarmonicEnhancerStage().rate) << "initialised with the effects";
    EXPECT_EQ(tone, h.Run(tone)) << "off means skipped";

    // Mode 10: the presence equaliser lifts 3.2 kHz by about 6 dB.
    h.prep->SetHarmonicEnhance(true, 10);
    const Pcm out = h.Run(tone);
    ASSERT_EQ(tone.size(), out.size());
    EXPECT_NEAR(6.0, ToneDbfs(out, 16000, 3200.0, 8000) - ToneDbfs(tone, 16000, 3200.0, 8000), 0.7);
    EXPECT_TRUE(log.Contains("[INFO] CPrep --  SetHarmonicEnhanceEQMode : 10\n"));

    // An earphone-type route switches it off.
    h.prep->SetAudioRoute(1);
    h.Run(Silence(16000, 0.05));
    EXPECT_EQ(1u, log.Count("[info] engine prep -- speech enhance change to close! harmonic_enhance_on:0\n"));
    EXPECT_EQ(tone, h.Run(tone)) << "skipped again";
}

TEST(Prep, GraphicEqualizerPassesThroughUntilGivenGains)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    const Pcm tone = Sine(16000, 1.0, 1000.0, -20.0);
    PrepHarness h(16000);
    EXPECT_TRUE(h.prep->GraphicEqualizer().Initialised());
    EXPECT_EQ(tone, h.Run(tone)) << "no gains: pass-through";
    ASSERT_EQ(0, h.prep->GraphicEqualizer().SetBandGain(15, 30, 6.0f));
    const Pcm out = h.Run(tone);
    EXPECT_NEAR(6.0, ToneDbfs(out, 16000, 1000.0, 8000) - ToneDbfs(tone, 16000, 1000.0, 8000), 1.0);
}

// The spatial steps are off in the shipped configuration (skipped, though set up for every
// format); switched on, a mono capture leaves the module as stereo.
TEST(Prep, SpatialStepsRunOnlyWhenSwitchedOn)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    const Pcm noise = WhiteNoise(16000, 1.0, -20.0, 12);
    PrepHarness h(16000);
    EXPECT_TRUE(h.prep->VirtualStereoStage().Initialised());
    EXPECT_FALSE(h.prep->VirtualStereoStage().Enabled());
    EXPECT_TRUE(h.prep->Stereo3DStage().Initialised());
    EXPECT_FALSE(h.prep->Stereo3DStage().Enabled());
    Reports reports;
    std::vector<int>& latencies = reports.classes;  // the latency report shares the int face
    h.prep->latencyReportDelegate = VAV::CPrep::LatencyReportDelegate::Bind(&reports, &Reports::OnClass);
    EXPECT_EQ(noise, h.Run(noise)) << "off means skipped";
    EXPECT_EQ(1, h.tap.formats.back().channels);

    h.prep->EnableVirtualStereo(true);
    Pcm out = h.Run(noise);
    ASSERT_EQ(2 * noise.size(), out.size());
    EXPECT_EQ(2, h.tap.formats.back().channels);
    // Left + right is the input times 1.414, one 256-sample block late.
    double worst = 0;
    for (size_t i = 256; i < noise.size(); ++i) {
        worst = std::max(
            worst, std::fabs(static_cast<double>(out[2 * i]) + out[2 * i + 1] - 1.414 * noise[i - 256]));
    }
    EXPECT_LE(worst, 3.0);
    EXPECT_EQ(std::vector<int>{20}, latencies);

    h.prep->EnableVirtualStereo(false);
    EXPECT_EQ(-1, h.prep->SetStereo3D(true, -5, 90));
    EXPECT_EQ(0, h.prep->SetStereo3D(true, 0, 0));
    out = h.Run(noise);
    ASSERT_EQ(2 * noise.size(), out.size());
    const Pcm left = Channel(out, 2, 0), right = Channel(out, 2, 1);
    EXPECT_GT(RmsDbfs(right, 1600) - RmsDbfs(left, 1600), 10.0) << "the source sits at channel 1's side";
    EXPECT_EQ((std::vector<int>{20, 4}), latencies);

    EXPECT_EQ(0, h.prep->SetStereo3D(false, 0, 0));
    EXPECT_EQ(noise, h.Run(noise)) << "off again: skipped";
    EXPECT_EQ(1, h.tap.formats.back().channels);
    EXPECT_EQ((std::vector<int>{20, 4, 0}), latencies);
}

// A talker who starts 100 ms after the capture keeps the first words: the noise suppressor's
// start-up does not take them for noise (before, the first 300 ms lost 5-20 dB).
TEST(Prep, SpeechThatStartsAtOnceKeepsItsFirstWords)
{
    Wav voice;
    ASSERT_TRUE(ReadWav(SourceDir() + "/tests/data/voice_16k.wav", voice));
    const Pcm voice16(voice.samples.begin() + 480, voice.samples.begin() + 480 + 3 * 16000);
    for (int rate : {16000, 32000}) {
        Pcm speech = voice16;
        if (rate != 16000) {
            PcmResampler resampler = {};
            speech.assign(voice16.size() * 2 + 64, 0);
            int bytes = static_cast<int>(speech.size() * 2);
            ASSERT_EQ(0,
                      PcmResampler::Process(&resampler, voice16.data(), static_cast<int>(voice16.size() * 2),
                                            16000, 1, speech.data(), &bytes, rate, 1));
            speech.resize(static_cast<size_t>(bytes / 2));
        }
        for (double gainDb : {0.0, -10.0, -20.0}) {
            Pcm in = Concat(Silence(rate, 0.1), Scale(speech, gainDb));
            in = Mix(in, PinkNoise(rate, static_cast<double>(in.size()) / rate, -55.0, 3));
            for (int mode : {0, 1, 2}) {
                for (bool agc : {false, true}) {
                    SCOPED_TRACE(testing::Message() << rate << " Hz, voice " << gainDb << " dB, mode " << mode
                                                    << (agc ? ", gain control" : ""));
                    ForgetMicLevel();
                    PrepHarness h(rate, 1, true, agc);
                    ASSERT_EQ(0, h.prep->SetNsMode(static_cast<unsigned>(mode)));
                    const Pcm out = h.Run(in);
                    const size_t ms = static_cast<size_t>(rate) / 1000, on = 100 * ms, d = 6 * ms;
                    const double first =
                        RmsDbfs(out, on + d, on + d + 300 * ms) - RmsDbfs(in, on, on + 300 * ms);
                    const double next = RmsDbfs(out, on + d + 300 * ms, on + d + 900 * ms) -
                                        RmsDbfs(in, on + 300 * ms, on + 900 * ms);
                    if (agc) {
                        EXPECT_GT(first - next, -3.0) << "first 300 ms against the next 600";
                    } else {
                        EXPECT_GT(first, -3.0);
                        EXPECT_GT(next, -3.0);
                    }
                }
            }
        }
    }
}

namespace {

// A noise burst and then silence: what follows the burst is the reverberation alone.
Pcm BurstThenSilence(int rate)
{
    return Concat(WhiteNoise(rate, 0.3, -20.0, 21), Silence(rate, 0.7));
}

// Level of the stretch from 50 ms to 400 ms after the burst.
double TailDbfs(const Pcm& out, int rate)
{
    const size_t end = static_cast<size_t>(rate * 0.3);
    return RmsDbfs(out, end + static_cast<size_t>(rate / 20), end + static_cast<size_t>(rate * 0.4));
}

}  // namespace

// The room reverb is off in the shipped configuration (skipped, though set up for every format);
// switched on, it leaves the dry signal alone up to its shortest comb delay and adds a tail whose
// length follows the preset. At a rate it has no delay set for (48 kHz) it passes frames through.
TEST(Prep, RoomReverbRunsOnlyWhenSwitchedOn)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    const Pcm in = BurstThenSilence(16000);
    PrepHarness h(16000);
    EXPECT_TRUE(h.prep->RoomReverbStage().initialised);
    Reports reports;
    h.prep->latencyReportDelegate = VAV::CPrep::LatencyReportDelegate::Bind(&reports, &Reports::OnClass);
    EXPECT_EQ(in, h.Run(in)) << "off means skipped";

    h.prep->SetRoomReverb(true, 0);
    const Pcm room = h.Run(in);
    ASSERT_EQ(in.size(), room.size());
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + 560, room.begin())) << "dry until the first comb delay";
    const double tail = TailDbfs(room, 16000);
    EXPECT_GT(tail, -70.0) << "a reverberation tail after the burst";
    EXPECT_TRUE(reports.classes.empty()) << "no latency of its own";

    h.prep->SetRoomReverb(true, 3);  // the longest preset
    h.Run(Silence(16000, 2.0));      // the old tail dies away
    const Pcm hall = h.Run(in);
    EXPECT_GT(TailDbfs(hall, 16000), tail + 3.0);

    h.prep->SetRoomReverb(false, 3);
    EXPECT_EQ(in, h.Run(in)) << "off again: skipped";

    PrepHarness high(48000);
    EXPECT_FALSE(high.prep->RoomReverbStage().initialised);
    high.prep->SetRoomReverb(true, 0);
    const Pcm in48 = BurstThenSilence(48000);
    EXPECT_EQ(in48, high.Run(in48)) << "no delay set at 48 kHz: frames pass";
}

// The effect reverb is off in the shipped configuration (skipped, though set up for every
// format); switched on with its default parameters it adds a tail to mono and stereo captures,
// and new parameters reach it at the next frame.
TEST(Prep, EffectReverbRunsOnlyWhenSwitchedOn)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    for (int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " ch");
        const Pcm mono = BurstThenSilence(32000);
        const Pcm in = channels == 1 ? mono : Interleave(mono, mono);
        PrepHarness h(32000, channels);
        EXPECT_EQ(in, h.Run(in)) << "off means skipped";
        VAV::EffectReverbParams bad;
        bad.RoomSize = 150.0f;
        EXPECT_EQ(-1, h.prep->SetEffectReverb(true, bad)) << "refused whole";
        EXPECT_EQ(in, h.Run(in)) << "still off";
        EXPECT_EQ(0, h.prep->SetEffectReverb(true, VAV::EffectReverbParams{}));
        const Pcm out = h.Run(in);
        ASSERT_EQ(in.size(), out.size());
        const Pcm left = channels == 1 ? out : Channel(out, 2, 0);
        const double tail = TailDbfs(left, 32000);
        EXPECT_GT(tail, -60.0);
        if (channels == 2) {
            EXPECT_NEAR(tail, TailDbfs(Channel(out, 2, 1), 32000), 3.0);
        }

        VAV::EffectReverbParams dry;
        dry.WetOnly = true;  // the wet part off: the dry signal alone
        h.prep->SetEffectReverb(true, dry);
        h.Run(Silence(32000, 0.02));
        EXPECT_EQ(in, h.Run(in));
        h.prep->SetEffectReverb(false, VAV::EffectReverbParams{});
        EXPECT_EQ(in, h.Run(in)) << "off again: skipped";
    }
}

// Pitch correction is off in the shipped configuration (skipped, though set up for every
// format); switched on (chromatic), a 270 Hz voice is pulled onto the notes of the table, in both
// channels of a stereo capture, and its 40 ms latency is reported.
TEST(Prep, PitchCorrectionRunsOnlyWhenSwitchedOn)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    for (int channels : {1, 2}) {
        SCOPED_TRACE(testing::Message() << channels << " ch");
        const Pcm tone = HarmonicTone(16000, 2.0, 270.0, -20.0);
        const Pcm in = channels == 1 ? tone : Interleave(tone, tone);
        PrepHarness h(16000, channels);
        Reports reports;
        h.prep->latencyReportDelegate = VAV::CPrep::LatencyReportDelegate::Bind(&reports, &Reports::OnClass);
        EXPECT_EQ(in, h.Run(in)) << "off means skipped";

        h.prep->SetPitchCorrection(true, 0, 2);
        const Pcm out = h.Run(in);
        ASSERT_EQ(in.size(), out.size());
        EXPECT_EQ(std::vector<int>{40}, reports.classes);
        for (int ch = 0; ch < channels; ++ch) {
            const Pcm plane = channels == 1 ? out : Channel(out, 2, ch);
            // 100 ms windows: a held note alternates between its entry and the next every 300 ms,
            // so most windows sit on one of the two and none keeps the input's pitch.
            int windows = 0, onNote = 0;
            for (size_t begin = 3200; begin + 1600 <= plane.size(); begin += 800, ++windows) {
                const double hz = PitchHz(plane, 16000, 150.0, 500.0, begin, begin + 1600);
                onNote += std::fabs(hz - 277.2) < 3.0 || std::fabs(hz - 293.6) < 3.0 ? 1 : 0;
                EXPECT_GT(std::fabs(hz - 270.0), 3.0) << "channel " << ch << " at " << begin;
            }
            EXPECT_GE(onNote, windows * 6 / 10) << "channel " << ch;
        }

        h.prep->SetPitchCorrection(false, 0, 2);
        EXPECT_EQ(in, h.Run(in)) << "off again: skipped";
        EXPECT_EQ((std::vector<int>{40, 0}), reports.classes);
    }
}

namespace {

AgcConfig DigitalConfig(const VAV::CPrep& prep)
{
    AgcConfig config{};
    EXPECT_EQ(0, Agc_GetConfig(prep.GainControl().m_pAgc, &config));
    return config;
}

}  // namespace

// The gain-control target override is off in the shipped configuration; set, it reaches the
// digital instance at the next frame and stays in force through every later set-up of gain
// control (format change, route change, InitModule) until it is switched off.
TEST(Prep, AgcTargetOverrideHoldsUntilSwitchedOff)
{
    LogCapture log;
    SpeechLikeOptions o;
    o.dbfs = -40.0;
    const Pcm quiet = SpeechLike(16000, 20.0, o);
    const size_t tail = quiet.size() - 16000 * 5;
    ForgetMicLevel();
    PrepHarness plain(16000, 1, false, true);
    const double standard = RmsDbfs(plain.Run(quiet), tail);
    EXPECT_EQ(0u, log.Count("set AGC targetLevel"));
    EXPECT_EQ(14, DigitalConfig(*plain.prep).analogTargetLevel);

    ForgetMicLevel();
    PrepHarness h(16000, 1, false, true);
    h.prep->SetAgcTargetOverride(true, 3, 20);
    EXPECT_EQ(14, DigitalConfig(*h.prep).analogTargetLevel) << "applied by the chain, not the setter";
    const double overridden = RmsDbfs(h.Run(quiet), tail);
    EXPECT_TRUE(
        log.Contains("[Info] prep -- agc config changed: AgcInit Success! AgcOn:1, init mic vol: -1,"));
    EXPECT_EQ(1u,
              log.Count("[Info] agc config changed -- set AGC targetLevel: digital[3->3], analog[14->20]\n"));
    EXPECT_EQ(20, DigitalConfig(*h.prep).analogTargetLevel);
    EXPECT_GE(standard - overridden, 3.0) << "a lower target: a quieter voice";
    EXPECT_LE(standard - overridden, 9.0);

    h.Format(32000, 1);
    EXPECT_EQ(1u,
              log.Count("[Info] prep -- OnCapFormat: set AGC targetLevel: digital[3->3], analog[14->20]\n"));
    EXPECT_EQ(20, DigitalConfig(*h.prep).analogTargetLevel) << "kept through a format change";
    h.prep->SetAudioRoute(2);
    h.Run(Silence(32000, 0.01));
    EXPECT_EQ(
        1u,
        log.Count("[Info] prep -- SpeechEnhanceReset: set AGC targetLevel: digital[3->3], analog[14->20]\n"));
    EXPECT_EQ(20, DigitalConfig(*h.prep).analogTargetLevel) << "kept through a route change";
    h.prep->InitModule();
    EXPECT_EQ(1u, log.Count("[Info] agc Init -- set AGC targetLevel: digital[3->3], analog[14->20]\n"));
    EXPECT_EQ(20, DigitalConfig(*h.prep).analogTargetLevel) << "kept through InitModule";

    h.prep->SetAgcTargetOverride(false, 3, 20);
    h.Run(Silence(32000, 0.01));
    EXPECT_EQ(14, DigitalConfig(*h.prep).analogTargetLevel) << "off: the configured target again";
    EXPECT_EQ(1u, log.Count("[Info] agc config changed -- set AGC targetLevel"));
    ForgetMicLevel();
}

// The frame in which a new target takes effect fades from the old setting's result to the new
// one's: it starts as the unchanged chain would have and ends at the new gain. With gain control
// off, neither setting touches the frame.
TEST(Prep, AgcTargetOverrideFadesTheFrameItArrivesIn)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    const Pcm tone = Sine(16000, 1.1, 500.0, -30.0);
    const Pcm warm(tone.begin(), tone.begin() + 16000);
    const Pcm frame(tone.begin() + 16000, tone.begin() + 16160);
    const Pcm next(tone.begin() + 16160, tone.begin() + 16320);
    ForgetMicLevel();
    PrepHarness a(16000, 1, false, true);
    ForgetMicLevel();
    PrepHarness b(16000, 1, false, true);
    ASSERT_EQ(a.Run(warm), b.Run(warm));
    b.prep->SetAgcTargetOverride(true, 3, 0);
    const Pcm fa = a.Run(frame), fb = b.Run(frame), na = a.Run(next), nb = b.Run(next);
    // The gain of the new setting, from the frame after the switch.
    double newGain = 0;
    int counted = 0;
    for (size_t i = 0; i < na.size(); ++i) {
        if (std::abs(na[i]) > 400) {
            newGain += static_cast<double>(nb[i]) / na[i];
            ++counted;
        }
    }
    ASSERT_GT(counted, 0);
    newGain /= counted;
    ASSERT_GT(newGain, 1.1) << "the new target raises the gain at once";
    for (size_t i = 0; i < fa.size(); ++i) {
        if (std::abs(fa[i]) <= 400) continue;
        const double w = (1.0 - std::cos(M_PI * static_cast<double>(i) / 160.0)) / 2.0;
        const double expected = 1.0 + w * (newGain - 1.0);
        EXPECT_NEAR(expected, static_cast<double>(fb[i]) / fa[i], 0.03) << "sample " << i;
    }

    PrepHarness c(16000), d(16000);  // gain control off
    ASSERT_EQ(c.Run(warm), d.Run(warm));
    d.prep->SetAgcTargetOverride(true, 3, 0);
    EXPECT_EQ(c.Run(frame), d.Run(frame)) << "nothing to fade";
    ForgetMicLevel();
}

namespace {

// Far end and capture frame by frame, as the device hands them over: each 10 ms far-end frame
// goes to input 1 right before the capture frame of the same call.
void RunWithFarEnd(PrepHarness& h, const Pcm& far, const Pcm& near)
{
    const size_t n = static_cast<size_t>(h.feed.rate / 100);
    VAV::CDataBufferImpl f;
    f.externalMemory = 1;
    const VAV::SinkRecord pin = h.prep->GetSink(1);
    for (size_t off = 0; off + n <= near.size() && off + n <= far.size(); off += n) {
        f.plane[0] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(far.data() + off));
        f.planeLength[0] = static_cast<int32_t>(n * 2);
        pin.data(&f, 0);
        h.Run(Pcm(near.begin() + static_cast<long>(off), near.begin() + static_cast<long>(off + n)));
    }
    f.plane[0] = nullptr;
}

struct LevelQuery {
    float answer = -2.0f;
    std::vector<float> args;
    float Level(float arg)
    {
        args.push_back(arg);
        return answer;
    }
};

}  // namespace

// The render-level query (unbound in the shipped configuration) is asked with -2 for every
// far-end frame and every capture frame; an answer inside (-0.5, 19) says the far end is
// silent, and the delay report then gives the device latency (unknown here: -1) instead of the
// estimate.
TEST(Prep, RenderLevelQueryFeedsTheDelayReport)
{
    ConfigKey mode("delay_est_mode", "1", "0");
    const Pcm far = SpeechLike(16000, 12.0);
    Pcm near = Concat(Silence(16000, 0.08), Scale(far, -6.0));  // an echo 80 ms late
    near.resize(far.size());
    auto delaysWith = [&](LevelQuery* query) {
        PrepHarness h(16000);
        Reports r;
        h.prep->delayReportDelegate = VAV::CPrep::DelayReportDelegate::Bind(&r, &Reports::OnDelay);
        if (query != nullptr) {
            h.prep->renderLevelDelegate = VAV::CPrep::RenderLevelDelegate::Bind(query, &LevelQuery::Level);
        }
        RunWithFarEnd(h, far, near);
        return r.delays;
    };
    const std::vector<int> estimated = delaysWith(nullptr);
    ASSERT_FALSE(estimated.empty());
    EXPECT_NEAR(80, estimated.back(), 12) << "the estimator finds the echo";

    LevelQuery loud;
    loud.answer = 25.0f;
    EXPECT_EQ(estimated, delaysWith(&loud)) << "a far end above the silence band changes nothing";
    const size_t frames = far.size() / 160;
    EXPECT_GE(loud.args.size(), 2 * frames - 1) << "asked per far-end frame and per capture frame";
    EXPECT_TRUE(std::all_of(loud.args.begin(), loud.args.end(), [](float a) { return a == -2.0f; }));

    LevelQuery silent;
    silent.answer = 5.0f;
    EXPECT_EQ(std::vector<int>{-1}, delaysWith(&silent)) << "the device latency, which is unknown";
}

// The unprocessed capture reaches the raw-capture delegate (unbound in the shipped
// configuration) before the chain changes it, in the capture's format or converted.
TEST(Prep, RawCaptureDelegateGetsTheUnprocessedCapture)
{
    struct Raw {
        Pcm pcm;
        int rate = 0, channels = 0, calls = 0;
        int On(const uint8_t* payload, int bytes, int r, int c)
        {
            const int16_t* s = reinterpret_cast<const int16_t*>(payload);
            pcm.insert(pcm.end(), s, s + bytes / 2);
            rate = r;
            channels = c;
            ++calls;
            return 0;
        }
    };
    const Pcm tone = Mix(Sine(16000, 1.0, 1000.0, -20.0), WhiteNoise(16000, 1.0, -40.0, 4));
    {
        PrepHarness h(16000, 1, true);  // noise suppression changes what the encoder gets
        Raw raw;
        h.prep->SetRawCaptureDelegate(VAV::CPrep::RawCaptureDelegate::Bind(&raw, &Raw::On), 0, 0);
        const Pcm out = h.Run(tone);
        EXPECT_EQ(tone, raw.pcm);
        EXPECT_NE(tone, out);
        EXPECT_EQ(100, raw.calls);
        EXPECT_EQ(16000, raw.rate);
        EXPECT_EQ(1, raw.channels);
    }
    PrepHarness h(16000, 2, true);
    Raw raw;
    h.prep->SetRawCaptureDelegate(VAV::CPrep::RawCaptureDelegate::Bind(&raw, &Raw::On), 8000, 1);
    h.Run(Interleave(tone, tone));
    EXPECT_EQ(8000, raw.rate);
    EXPECT_EQ(1, raw.channels);
    EXPECT_NEAR(8000.0, static_cast<double>(raw.pcm.size()), 80.0);
    EXPECT_NEAR(ToneDbfs(tone, 16000, 1000.0, 1600), ToneDbfs(raw.pcm, 8000, 1000.0, 800), 0.5);
}

// Steps of the chain that only setters raise (none does in the shipped configuration) apply at
// the next frame: a delay report sent again, the echo-canceller mode, the effects' channel
// count, and a device-latency fallback for speech enhancement.
TEST(Prep, GuardedChainStepsApplyAtTheNextFrame)
{
    LogCapture log;
    PrepHarness h(16000, 2);
    Reports r;
    h.prep->delayReportDelegate = VAV::CPrep::DelayReportDelegate::Bind(&r, &Reports::OnDelay);
    const Pcm frame(320, 0);
    h.Run(frame);
    h.Run(frame);
    EXPECT_EQ(std::vector<int>{-1}, r.delays);
    h.prep->ResetDelayReport();
    h.Run(frame);
    h.Run(frame);
    EXPECT_EQ((std::vector<int>{-1, -1}), r.delays) << "reported again once";

    h.prep->SetAecMode(3);
    h.prep->SetAudioRoute(2);
    h.Run(frame);
    EXPECT_EQ(1u, log.Count("prep -- echo_shape changed. [1 -> 0].!\n"));

    EXPECT_EQ(2, h.prep->HarmonicEnhancerStage().channels);
    h.prep->SetEffectChannelMode(0);
    EXPECT_EQ(2, h.prep->HarmonicEnhancerStage().channels) << "set up by the chain, not the setter";
    h.Run(frame);
    EXPECT_EQ(1, h.prep->HarmonicEnhancerStage().channels);
    h.prep->SetEffectChannelMode(1);
    h.Run(frame);
    EXPECT_EQ(2, h.prep->HarmonicEnhancerStage().channels);

    SpeechEnhance_SetVerbose(nullptr, 1);  // the delay estimators log their latency hint
    h.prep->SetDeviceLatencyFallback(200);
    h.Run(frame);
    h.Run(frame);
    SpeechEnhance_SetVerbose(nullptr, 0);
    EXPECT_EQ(1u, log.Count("[AEC0] setDeviceLatency: 200 ms"));
}

// The audio dump is off in the shipped configuration; started, it writes what the chain took in,
// its far end and what it gave out as WAV files, until it is stopped or the module uninitialised.
TEST(Prep, AudioDumpWritesWhatTheChainTookAndGave)
{
    ConfigKey mode("delay_est_mode", "1", "0");  // the far-end pin takes frames without echo cancelling
    LogCapture log;
    TempDir dir;
    const Pcm far = SpeechLike(16000, 1.0);
    const Pcm near = Mix(Scale(far, -10.0), WhiteNoise(16000, 1.0, -40.0, 6));
    PrepHarness h(16000, 1, true);
    EXPECT_FALSE(h.prep->Dump().Enabled());
    EXPECT_EQ(-1, h.prep->StartAudioDump((dir.path() + "/missing").c_str()));
    RunWithFarEnd(h, far, near);  // not dumped: not started
    ASSERT_EQ(0, h.prep->StartAudioDump(dir.path().c_str()));
    EXPECT_EQ(-1, h.prep->StartAudioDump(dir.path().c_str())) << "already running";
    const size_t before = h.tap.pcm.size();
    RunWithFarEnd(h, far, near);
    h.prep->SetAudioRoute(2);  // a speech-enhancement reset is marked in the dump
    RunWithFarEnd(h, far, near);
    const Pcm out(h.tap.pcm.begin() + static_cast<long>(before), h.tap.pcm.end());
    h.prep->UninitModule();
    EXPECT_FALSE(h.prep->Dump().Enabled());
    EXPECT_EQ(1u, log.Count("[INFO] audio dump -- speech enhance reset at 1000 ms of output\n"));

    Wav raw, farEnd, output;
    ASSERT_TRUE(ReadWav(dir.File(VAV::AudioDump::FileName(VAV::AudioDump::kRawInput)), raw));
    ASSERT_TRUE(ReadWav(dir.File(VAV::AudioDump::FileName(VAV::AudioDump::kFarEnd)), farEnd));
    ASSERT_TRUE(ReadWav(dir.File(VAV::AudioDump::FileName(VAV::AudioDump::kOutput)), output));
    EXPECT_EQ(Concat(near, near), raw.samples);
    EXPECT_EQ(16000, raw.rate);
    EXPECT_EQ(1, raw.channels);
    EXPECT_EQ(Concat(far, far), farEnd.samples);
    EXPECT_EQ(out, output.samples);
    EXPECT_NE(raw.samples, output.samples);
}

// The capture volume is unity in the shipped configuration (the samples pass untouched); below
// unity it scales the samples, above it the fixed digital gain raises them by the compression
// gain last set, which reaches the gain at the next frame.
TEST(Prep, CaptureVolumeScalesBelowUnityAndRaisesAboveIt)
{
    ConfigKey off("prep_high_pass_filter", "false", "true");
    LogCapture log;
    const Pcm tone = Sine(16000, 1.0, 1000.0, -30.0);
    PrepHarness h(16000);
    EXPECT_EQ(tone, h.Run(tone)) << "unity";
    h.prep->SetCaptureVolumeLevel(4096);
    const Pcm half = h.Run(tone);
    ASSERT_EQ(tone.size(), half.size());
    for (size_t i = 0; i < tone.size(); ++i) ASSERT_EQ((tone[i] * 4096) >> 13, half[i]) << i;

    h.prep->SetCaptureVolumeLevel(16384);
    const double plain = ToneDbfs(h.Run(tone), 16000, 1000.0, 8000);
    h.prep->SetCaptureCompressionGain(12);
    const double raised = ToneDbfs(h.Run(tone), 16000, 1000.0, 8000);
    EXPECT_EQ(1u,
              log.Count("[Info] prep -- SetCaptureVolume: set agc config actually compressionGaindB [12]\n"));
    EXPECT_NEAR(-30.0, plain, 1.0);
    EXPECT_NEAR(12.0, raised - plain, 2.0);
}
