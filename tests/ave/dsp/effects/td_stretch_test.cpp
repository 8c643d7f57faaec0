#include "ave/dsp/effects/td_stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ave/framework/wide_lanes.h"
#include "tests/support/float_pcm.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/tone_fit.h"

namespace {

std::unique_ptr<VAV::TDStretch> MakeTdStretch(bool sse, int rate, int channels, double tempo = 1.0)
{
    std::unique_ptr<VAV::TDStretch> s(sse ? new VAV::TDStretchSSE() : new VAV::TDStretch());
    s->SetSampleRateAndChannels(rate, channels);
    s->SetInit(1);
    s->setTempo(tempo);
    s->putSamples(nullptr, 0);
    return s;
}

struct TdGeometry {
    int rate;
    int a;
    int wide;
};

TEST(TDStretch, WindowGeometryFollowsTheRate)
{
    const TdGeometry cases[] = {{8000, 80, 112}, {16000, 160, 240}, {32000, 320, 480}, {44100, 432, 640}};
    for (const auto& g : cases) {
        auto s = MakeTdStretch(true, g.rate, 1);
        EXPECT_EQ(g.a, s->overlapFrames()) << g.rate;
        EXPECT_EQ(2 * g.a, s->windowFrames()) << g.rate;
        EXPECT_EQ(g.wide, s->wideOverlapFrames()) << g.rate;
        EXPECT_EQ(5 * g.a, s->requiredFrames()) << g.rate;
    }
    qeptest::LogCapture log;
    auto s = MakeTdStretch(true, 32000, 1);
    EXPECT_EQ(
        1u, log.Count("[INFO] VoiceChanger: TDStretch Init: win Len :640, seekWindow Len: 1280, overlap Len: "
                      "320,320,480,  req=1600\n"));
    EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger: wsola set ch:1, RS:32000, mode:1, tempo:1.000000\n"));
}

// The first step takes the window at the first real frame and fades it in along the rising half.
TEST(TDStretch, FirstStepFadesInAfterZeroPriming)
{
    for (int sse : {0, 1}) {
        auto s = MakeTdStretch(sse, 32000, 1);
        const auto in = qeptest::ToFloat(qeptest::WhiteNoise(32000, 0.1, -12.0, 5));
        s->putSamples(in.data(), 1279);
        EXPECT_EQ(0u, s->numSamples());
        s->putSamples(in.data() + 1279, 1);
        ASSERT_EQ(320u, s->numSamples());
        EXPECT_EQ(320, s->nextReferencePosition());
        const float* out = s->ptrBegin();
        for (int i = 0; i < 320; ++i) {
            const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / 640.0);
            ASSERT_NEAR(in[i] * w, out[i], 1.0) << i;
        }
    }
}

struct StretchResult {
    std::vector<int16_t> left;
    double consumed;
};

StretchResult StretchTd(VAV::TDStretch& s, const std::vector<int16_t>& mono, int rate, int channels)
{
    StretchResult r;
    const size_t block = static_cast<size_t>(rate / 100);
    std::vector<float> frame(block * channels);
    std::vector<float> out(16 * block * channels);
    size_t put = 0;
    for (size_t at = 0; at + block <= mono.size(); at += block) {
        for (size_t i = 0; i < block; ++i) {
            for (int c = 0; c < channels; ++c) {
                frame[i * channels + c] = mono[at + i] * (c == 0 ? 1.0f : 0.5f);
            }
        }
        s.putSamples(frame.data(), static_cast<uint32_t>(block));
        put += block;
        uint32_t got;
        while ((got = s.receiveSamples(out.data(), static_cast<uint32_t>(16 * block))) > 0) {
            for (uint32_t i = 0; i < got; ++i) {
                r.left.push_back(static_cast<int16_t>(std::lround(out[i * channels])));
            }
        }
    }
    r.consumed = static_cast<double>(put + s.overlapFrames()) - s.inputFrames();
    return r;
}

// Duration scales by 1/tempo (within 1 %) and the pitch stays (within 1 %), mono and stereo, both engines.
TEST(TDStretch, TempoChangesDurationNotPitch)
{
    const int rate = 32000;
    const auto tone = qeptest::Sine(rate, 3.0, 200.0, -10.0);
    const double inDb = qeptest::RmsDbfs(tone);
    for (int sse : {0, 1}) {
        for (int ch : {1, 2}) {
            for (double tempo : {0.5, 0.75, 1.0, 1.25, 1.5, 2.0}) {
                auto s = MakeTdStretch(sse, rate, ch, tempo);
                const auto r = StretchTd(*s, tone, rate, ch);
                const double expected = r.consumed / tempo;
                const int a = s->overlapFrames();
                EXPECT_NEAR(expected, r.left.size(), 2.0 * a)
                    << "sse " << sse << " ch " << ch << " tempo " << tempo;
                EXPECT_NEAR(expected, r.left.size(), 0.01 * expected);
                const double hz = qeptest::ZeroCrossingHz(r.left, rate, 2 * a, r.left.size());
                EXPECT_NEAR(200.0, hz, 2.0) << "sse " << sse << " ch " << ch << " tempo " << tempo;
                const double pitch = qeptest::PitchHz(r.left, rate, 60.0, 1000.0, 2 * a, r.left.size());
                EXPECT_NEAR(200.0, pitch, 2.0) << "sse " << sse << " ch " << ch << " tempo " << tempo;
                EXPECT_NEAR(inDb, qeptest::RmsDbfs(r.left, 2 * a, r.left.size()), 1.0);
            }
        }
    }
}

TEST(TDStretch, HarmonicVoiceKeepsItsPitch)
{
    const int rate = 16000;
    qeptest::SpeechLikeOptions o;
    o.f0Low = 150.0;
    o.f0High = 150.0;
    o.pauseEvery = 0;
    const auto voice = qeptest::SpeechLike(rate, 2.0, o);
    for (double tempo : {0.5, 0.8, 1.25, 2.0}) {
        auto s = MakeTdStretch(true, rate, 1, tempo);
        const auto r = StretchTd(*s, voice, rate, 1);
        EXPECT_NEAR(r.consumed / tempo, r.left.size(), 0.01 * r.consumed / tempo) << tempo;
        const double inHz = qeptest::PitchHz(voice, rate, 60.0, 500.0);
        const double outHz = qeptest::PitchHz(r.left, rate, 60.0, 500.0, 320, r.left.size());
        EXPECT_NEAR(inHz, outHz, 0.01 * inHz) << tempo;
    }
}

// The forcing rules decide on a correlation normalised by both windows' energies, so a tone
// stretched at any level comes out as the loud one does: the stereo path keeps floats unrounded,
// so the output scaled back to full level has the loud output's THD+N.
TEST(TDStretch, StretchingDoesNotDependOnLevel)
{
    for (int rate : {8000, 16000, 32000}) {
        for (double tempo : {0.749, 1.335}) {
            double loud = 0.0;
            for (double peak : {-6.0, 0.0, -12.0, -24.0, -30.0, -36.0, -48.0, -60.0}) {
                const double gain = std::pow(10.0, peak / 20.0);
                auto s = MakeTdStretch(true, rate, 2, tempo);
                const size_t block = static_cast<size_t>(rate / 100);
                std::vector<float> frame(2 * block);
                std::vector<float> got(32 * block);
                qeptest::Pcm left;
                for (size_t at = 0; at < static_cast<size_t>(2 * rate); at += block) {
                    for (size_t i = 0; i < block; ++i) {
                        const double v = 32767.0 * gain * std::sin(2.0 * M_PI * 200.0 * (at + i) / rate);
                        frame[2 * i] = static_cast<float>(v);
                        frame[2 * i + 1] = static_cast<float>(0.5 * v);
                    }
                    s->putSamples(frame.data(), static_cast<uint32_t>(block));
                    const uint32_t n = s->receiveSamples(got.data(), static_cast<uint32_t>(got.size() / 2));
                    for (uint32_t i = 0; i < n; ++i) {
                        left.push_back(static_cast<int16_t>(std::lround(got[2 * i] / gain)));
                    }
                }
                const double thdn =
                    qeptest::ThdPlusNoiseDb(left, rate, rate / 4, left.size(), rate / 20, 200.0);
                if (peak == -6.0) {
                    loud = thdn;
                    EXPECT_LT(loud, -60.0) << rate << " " << tempo;
                } else {
                    EXPECT_NEAR(loud, thdn, 1.0) << rate << " Hz, tempo " << tempo << ", " << peak << " dBFS";
                }
            }
        }
    }
}

// Settings the stretcher cannot process are refused and leave it working as before: a third
// channel (its buffers hold two), tempo 0 (a step would never advance), tempos whose skip outruns
// the reference or that make unbounded output. The ends of the tempo range are taken.
TEST(TDStretch, UnprocessableSettingsAreRefused)
{
    const int rate = 16000;
    const auto tone = qeptest::Sine(rate, 1.0, 200.0, -10.0);
    {
        qeptest::LogCapture log;
        auto s = MakeTdStretch(false, rate, 1, 0.75);
        s->SetSampleRateAndChannels(rate, 3);
        EXPECT_EQ(1u, log.Count("[ERROR] VoiceChanger: Error: Illegal number of channels\n"));
        s->SetSampleRateAndChannels(-8000, 1);
        s->SetSampleRateAndChannels(1000000, 1);
        EXPECT_EQ(2u, log.Count("[ERROR] VoiceChanger -- wsola sample rate refused:"));
        s->SetInit(1);
        const auto r = StretchTd(*s, tone, rate, 1);
        EXPECT_NEAR(r.consumed / 0.75, r.left.size(), 0.01 * r.consumed / 0.75);
        EXPECT_LT(qeptest::ThdPlusNoiseDb(r.left, rate, rate / 4, r.left.size(), rate / 20, 200.0), -60.0);
    }
    const double nan = std::nan("");
    for (double bad : {0.0, -1.0, nan, HUGE_VAL, 1e-9, 0.2, 3.5, 1e12}) {
        qeptest::LogCapture log;
        auto s = MakeTdStretch(true, rate, 1, bad);
        EXPECT_EQ(1u, log.Count("[ERROR] VoiceChanger -- TDStretch tempo refused:")) << bad;
        const auto r = StretchTd(*s, tone, rate, 1);
        EXPECT_DOUBLE_EQ(1.0, s->appliedTempo()) << bad;
        EXPECT_NEAR(r.consumed, r.left.size(), 0.01 * r.consumed) << bad;
    }
    for (double good : {0.25, 3.0}) {
        auto s = MakeTdStretch(true, rate, 1, good);
        const auto r = StretchTd(*s, tone, rate, 1);
        EXPECT_DOUBLE_EQ(good, s->appliedTempo());
        EXPECT_NEAR(r.consumed / good, r.left.size(), 0.02 * r.consumed / good) << good;
        EXPECT_NEAR(200.0,
                    qeptest::PitchHz(r.left, rate, 60.0, 1000.0, 2 * s->overlapFrames(), r.left.size()), 2.0)
            << good;
    }
}

// With tempo 2 a step that takes the natural position 0 leaves nextRefPos = -a and keeps the
// frames the skip passes over as the start of the next reference.
TEST(TDStretch, NegativeReferencePositionSavesSkippedFrames)
{
    const int rate = 16000;
    auto s = MakeTdStretch(false, rate, 1, 2.0);
    const int a = s->overlapFrames();
    // Quiet noise: the correlation score stays below the forcing threshold, so the natural
    // position is taken at every step.
    const auto in = qeptest::ToFloat(qeptest::WhiteNoise(rate, 0.5, -60.0, 3));
    std::vector<float> stream(a, 0.0f);  // the zero priming
    stream.insert(stream.end(), in.begin(), in.end());
    s->putSamples(in.data(), static_cast<uint32_t>(5 * a - a));  // first step: pos a, skip 2a
    EXPECT_EQ(0, s->nextReferencePosition());
    s->putSamples(in.data() + 4 * a, static_cast<uint32_t>(2 * a));  // second step: offset 0
    ASSERT_EQ(-a, s->nextReferencePosition());
    const float* ref = s->reference();
    for (int i = 0; i < a; ++i) {
        ASSERT_EQ(stream[2 * a + a + i], ref[i]) << i;
    }
}

// A silent reference against a loud candidate keeps the natural position.
TEST(TDStretch, SilentReferenceForcesTheNaturalPosition)
{
    const int rate = 16000;
    auto s = MakeTdStretch(true, rate, 1, 1.0);
    const int a = s->overlapFrames();
    std::vector<float> in(3 * a, 0.0f);
    const auto noise = qeptest::ToFloat(qeptest::WhiteNoise(rate, 1.0, -6.0, 8));
    in.insert(in.end(), noise.begin(), noise.end());
    s->putSamples(in.data(), static_cast<uint32_t>(4 * a));  // first step
    EXPECT_EQ(a, s->nextReferencePosition());
    s->putSamples(in.data() + 4 * a, static_cast<uint32_t>(a));  // reference silent, candidates loud
    EXPECT_EQ(a, s->nextReferencePosition());
}

TEST(TDStretch, MonoAccumulatorStaysIn16Bits)
{
    const int rate = 16000;
    auto s = MakeTdStretch(true, rate, 1, 1.3);
    std::vector<float> in(rate);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = ((i / 20) % 2) ? 32767.0f : -32768.0f;  // full-scale square wave
    }
    std::vector<float> out(4096);
    for (size_t at = 0; at + 160 <= in.size(); at += 160) {
        s->putSamples(in.data() + at, 160);
        for (int i = 0; i < s->windowFrames(); ++i) {
            ASSERT_GE(s->accumulator()[i], -32768.0f);
            ASSERT_LE(s->accumulator()[i], 32767.0f);
        }
        const uint32_t got = s->receiveSamples(out.data(), 4096);
        for (uint32_t i = 0; i < got; ++i) {
            ASSERT_EQ(std::trunc(out[i]), out[i]);
        }
    }
}

// The SSE correlation agrees with the plain one within float tolerance, mono and stereo.
TEST(TDStretch, SseCorrelationMatchesPlain)
{
    for (int ch : {1, 2}) {
        auto plain = MakeTdStretch(false, 16000, ch);
        auto fast = MakeTdStretch(true, 16000, ch);
        const int L = plain->windowFrames() * ch;
        std::mt19937 rng(ch);
        std::uniform_real_distribution<float> d(-30000.0f, 30000.0f);
        std::vector<float> x(L + 64);
        // 16-byte aligned reference
        std::vector<float> refStore(L + 8);
        float* ref =
            reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(refStore.data()) + 15) & ~uintptr_t{15});
        for (auto& v : x) {
            v = d(rng);
        }
        for (int i = 0; i < L; ++i) {
            ref[i] = d(rng) * 0.5f + 0.5f * x[i + 3];
        }
        for (int off = 0; off < 8; ++off) {
            double n1 = 0;
            double n2 = 0;
            const double c1 = plain->calcCrossCorr(x.data() + off, ref, n1);
            const double c2 = fast->calcCrossCorr(x.data() + off, ref, n2);
            EXPECT_NEAR(c1, c2, 1e-4 * std::fabs(c1) + 1e-2) << ch << " " << off;
            EXPECT_NEAR(n1, n2, 1e-4 * n1);
        }
    }
}

// Windows correlated together give each window's own result to the bit, for both stretchers, mono
// and stereo, any count and alignment, on the four-lane path and (where the processor has it) the
// sixteen-lane one.
TEST(TDStretch, ManyCorrelationsAtOnceMatchOneAtATime)
{
    for (bool wideLanes : {false, true}) {
        VAV::wide::SetAllowed(wideLanes);
        for (bool sse : {false, true}) {
            for (int ch : {1, 2}) {
                auto s = MakeTdStretch(sse, 16000, ch);
                const int L = s->windowFrames() * ch;
                std::mt19937 rng(static_cast<unsigned>(7 * ch + (sse ? 1 : 0)));
                std::uniform_real_distribution<float> d(-30000.0f, 30000.0f);
                std::vector<float> x(static_cast<size_t>(L) + 128);
                std::vector<float> refStore(static_cast<size_t>(L) + 8);
                float* ref = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(refStore.data()) + 15) &
                                                      ~uintptr_t{15});
                for (auto& v : x) {
                    v = d(rng);
                }
                for (int i = 0; i < L; ++i) {
                    ref[i] = d(rng) * 0.5f + 0.5f * x[static_cast<size_t>(i) + 5];
                }
                // Four apart (one load a four on the wide path), any other spacing, repeats, short
                // lists and a full batch.
                const std::vector<std::vector<int>> offsets = {
                    {0, 4, 8, 12},
                    {1, 2, 3, 5},
                    {7, 7, 0, 33},
                    {60, 13, 2, 9},
                    {3},
                    {4, 8, 12, 16, 20, 24},
                    {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60},
                    {1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 45, 49, 53, 57, 62},
                    {9, 8, 7, 6, 5, 4, 3, 2, 1}};
                for (const auto& at : offsets) {
                    std::vector<const float*> pos;
                    for (int o : at) {
                        pos.push_back(x.data() + o);
                    }
                    // Alone, and within a search over the whole buffer.
                    for (bool search : {false, true}) {
                        if (search) {
                            s->beginSearch(x.data(), x.data() + x.size());
                        }
                        std::vector<double> many(at.size());
                        s->calcCrossCorrMany(pos.data(), static_cast<int>(at.size()), ref, many.data());
                        s->clearCrossCorrState();
                        for (size_t k = 0; k < at.size(); ++k) {
                            double norm = 0;
                            EXPECT_EQ(s->calcCrossCorr(pos[k], ref, norm), many[k])
                                << wideLanes << " " << sse << " " << ch << " " << search << " " << at[k];
                        }
                    }
                }
            }
        }
    }
    VAV::wide::SetAllowed(true);
}

// The whole stretch gives the same samples on either lane path in every setting that reaches the
// sixteen-lane kernels: both modes (the forcing rule's energies run on them in mode 1 with 16-bit
// input), mono (whose candidates' energies are kept between searches, and line up when the skip is a
// multiple of four) and stereo, float and 16-bit input, at each rate, across a clear and a new tempo.
TEST(TDStretch, BothLanePathsStretchAlike)
{
    if (!VAV::wide::Available()) {
        GTEST_SKIP() << "no sixteen-lane path on this processor";
    }
    struct Case {
        int mode;
        bool whole;  // 16-bit input, as the voice changer gives it
        int rate;
        int ch;
        double tempo;  // from the clear on: 0.8
    };
    const Case cases[] = {
        {1, false, 16000, 1, 1.25}, {1, false, 16000, 2, 1.25}, {1, false, 32000, 1, 1.25},
        {1, false, 32000, 2, 1.25}, {1, false, 48000, 1, 1.25}, {1, false, 48000, 2, 1.25},
        {1, true, 16000, 1, 1.25},  {1, true, 32000, 1, 0.75},  {1, true, 44100, 2, 1.25},
        {1, true, 8000, 1, 2.0},    {1, true, 48000, 1, 1.5},   {0, true, 16000, 1, 1.25},
        {0, true, 48000, 2, 0.75},  {0, false, 32000, 1, 2.0},  {0, false, 22050, 2, 1.25},
    };
    for (const Case& c : cases) {
        std::vector<float> out[2];
        for (int pass = 0; pass < 2; ++pass) {
            VAV::wide::SetAllowed(pass == 1);
            auto s = MakeTdStretch(true, c.rate, c.ch);
            s->SetMode(c.mode);
            s->setTempo(c.tempo);
            std::mt19937 rng(static_cast<unsigned>(c.rate + c.ch));
            std::normal_distribution<float> noise(0.0f, 300.0f);
            const int frames = c.rate / 100;
            std::vector<float> block(static_cast<size_t>(frames * c.ch));
            std::vector<float> got(static_cast<size_t>(8 * frames * c.ch));
            for (int b = 0; b < 100; ++b) {
                if (b == 12) {
                    // Start again at another tempo: nothing learnt before may carry over to the frames counted anew.
                    s->clear();
                    s->setTempo(0.8);
                }
                for (int i = 0; i < frames; ++i) {
                    const double t = static_cast<double>(b * frames + i) / c.rate;
                    const float v = static_cast<float>(
                        8000.0 * std::sin(2 * M_PI * (140.0 + 60.0 * std::sin(3 * t)) * t));
                    for (int k = 0; k < c.ch; ++k) {
                        const float x = v * (k == 0 ? 1.0f : 0.7f) + noise(rng);
                        block[static_cast<size_t>(i * c.ch + k)] = c.whole ? std::nearbyint(x) : x;
                    }
                }
                s->putSamples(block.data(), static_cast<uint32_t>(frames));
                const uint32_t n = s->receiveSamples(got.data(), static_cast<uint32_t>(8 * frames));
                out[pass].insert(out[pass].end(), got.begin(), got.begin() + n * c.ch);
            }
        }
        ASSERT_GT(out[0].size(), static_cast<size_t>(c.rate * c.ch / 2));
        EXPECT_TRUE(out[0] == out[1]) << "mode " << c.mode << (c.whole ? ", 16-bit, " : ", float, ") << c.rate
                                      << " Hz, " << c.ch << " channels, tempo " << c.tempo;
    }
    VAV::wide::SetAllowed(true);
}

TEST(TDStretch, NewInstanceIsTheSseStretcher)
{
    const auto s = VAV::TDStretch::newInstance();
    EXPECT_NE(nullptr, dynamic_cast<VAV::TDStretchSSE*>(s.get()));
}

TEST(TDStretch, TempoFromAnotherThreadAppliesAtTheNextCall)
{
    auto s = MakeTdStretch(true, 16000, 1);
    std::vector<float> in(160, 100.0f);
    s->putSamples(in.data(), 160);
    std::thread setter([&] { s->setTempo(1.5); });
    setter.join();
    EXPECT_DOUBLE_EQ(1.0, s->appliedTempo());
    s->putSamples(in.data(), 160);
    EXPECT_DOUBLE_EQ(1.5, s->appliedTempo());
}

}  // namespace
