#include "ave/dsp/effects/pvoc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ave/dsp/effects/pvoc_avx512.h"
#include "ave/framework/wide_lanes.h"
#include "tests/support/float_pcm.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace {

using qeptest::Pcm;

// A vocoder initialised for `rate` and `channels` (settings apply at the first putSamples).
std::unique_ptr<VAV::CPvoc> MakePvoc(int rate, int channels, float tempo = 1.0f)
{
    auto p = std::make_unique<VAV::CPvoc>();
    p->SetSampleRateAndChannels(rate, channels);
    p->SetInit(1);
    p->setTempo(tempo);
    p->putSamples(nullptr, 0);
    return p;
}

// Feeds interleaved 16-bit audio in 10 ms blocks the way the voice changer does (onset detector
// first, then the data path) and collects everything the vocoder outputs, as it came. beforeBlock,
// if given, is called with each block's number first.
std::vector<float> StretchPvocFloat(VAV::CPvoc& p, const Pcm& in, int rate, int channels,
                                    const std::function<void(size_t)>& beforeBlock = nullptr)
{
    const size_t frames = static_cast<size_t>(rate / 100);
    std::vector<float> out;
    std::vector<int16_t> plane(frames);
    for (size_t at = 0; at + frames * channels <= in.size(); at += frames * channels) {
        if (beforeBlock) {
            beforeBlock(at / (frames * channels));
        }
        for (int c = 0; c < channels; ++c) {
            for (size_t f = 0; f < frames; ++f) {
                plane[f] = in[at + f * channels + c];
            }
            p.detectTransients(plane.data(), static_cast<int>(frames), c);
        }
        const auto block = qeptest::ToFloat(Pcm(in.begin() + at, in.begin() + at + frames * channels));
        p.putSamples(block.data(), static_cast<uint32_t>(frames));
        const uint32_t ready = p.numSamples();
        if (ready > 0) {
            out.insert(out.end(), p.ptrBegin(), p.ptrBegin() + ready * channels);
            p.receiveSamples(ready);
        }
    }
    return out;
}

// The same as 16-bit samples.
Pcm StretchPvoc(VAV::CPvoc& p, const Pcm& in, int rate, int channels)
{
    const auto out = StretchPvocFloat(p, in, rate, channels);
    return qeptest::ToPcm(out.data(), out.size());
}

struct PvocGeometry {
    int rate;
    int n;
    int d;
    int lowBins;
    float step5;
};

TEST(CPvoc, GeometryFollowsTheRate)
{
    const PvocGeometry cases[] = {{8000, 512, 1, 38, 40.0f},    {16000, 1024, 2, 38, 80.0f},
                                  {32000, 2048, 4, 38, 160.0f}, {44100, 2048, 4, 28, 220.5f},
                                  {48000, 2048, 4, 26, 240.0f}, {22050, 2048, 1, 56, 110.25f}};
    for (const auto& g : cases) {
        auto p = MakePvoc(g.rate, 1);
        ASSERT_TRUE(p->isReady()) << g.rate;
        EXPECT_EQ(g.n, p->fftSize()) << g.rate;
        EXPECT_EQ(g.n / 4, p->synthesisHop()) << g.rate;
        EXPECT_EQ(g.d, p->correlationDecimation()) << g.rate;
        EXPECT_EQ(g.lowBins, p->lowBinCount()) << g.rate;
        EXPECT_FLOAT_EQ(g.step5, p->framesPer5ms()) << g.rate;
    }
    EXPECT_EQ(3392, MakePvoc(32000, 1)->requiredFrames());

    qeptest::LogCapture log;
    auto p = MakePvoc(32000, 2, 0.5f);
    EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger: pvoc Init with SR:32000, ch:2, m_pitchShift:0.500000 \n"));
    EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger: Pvoc set ch:2, RS:32000, tempo:0.500000\n"));
    EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger -- pvoc setTempo:0.500000!\n"));
    EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger -- pvoc set SR:32000, channel:2!\n"));
    EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger -- pvoc set Init:1!\n"));
}

TEST(CPvoc, PassesSamplesThroughBeforeInit)
{
    VAV::CPvoc p;
    const auto in = qeptest::ToFloat(qeptest::WhiteNoise(16000, 0.05, -10.0, 3));
    p.putSamples(in.data(), static_cast<uint32_t>(in.size()));
    ASSERT_EQ(in.size(), p.numSamples());
    EXPECT_TRUE(std::equal(in.begin(), in.end(), p.ptrBegin()));
    EXPECT_FALSE(p.isReady());
}

// At 32 kHz a step needs 3392 buffered frames; the first 1536 are the zeros put in front, so the
// first step runs at 1856 real frames. The first two steps output nothing, the third H frames,
// and at tempo 1 every step skips exactly H.
TEST(CPvoc, FirstTwoStepsOutputNothing)
{
    auto p = MakePvoc(32000, 1);
    const auto in = qeptest::ToFloat(qeptest::HarmonicTone(32000, 0.2, 200.0, -20.0));
    p->putSamples(in.data(), 1855);
    EXPECT_EQ(0, p->stepCount());
    p->putSamples(in.data() + 1855, 1);
    EXPECT_EQ(1, p->stepCount());
    EXPECT_EQ(512, p->lastSkip());
    EXPECT_EQ(0u, p->numSamples());
    p->putSamples(in.data() + 1856, 512);
    EXPECT_EQ(2, p->stepCount());
    EXPECT_EQ(0u, p->numSamples());
    p->putSamples(in.data() + 2368, 512);
    EXPECT_EQ(3, p->stepCount());
    EXPECT_EQ(512, p->lastSkip());
    ASSERT_EQ(512u, p->numSamples());
    // Synchronisation starts once more than H + N/2 frames have been consumed: after step 4.
    EXPECT_FALSE(p->isSynchronised());
    p->putSamples(in.data() + 2880, 512);
    EXPECT_TRUE(p->isSynchronised());
}

struct TempoCase {
    int rate;
    float tempo;
};

// Tone and voice at tempo 0.5, 1 and 2: duration scales by 1/tempo, pitch and level stay.
TEST(CPvoc, TempoChangesDurationNotPitch)
{
    const TempoCase cases[] = {{16000, 1.0f}, {16000, 0.5f}, {16000, 2.0f}, {32000, 1.0f},  {32000, 0.5f},
                               {32000, 2.0f}, {8000, 0.5f},  {8000, 2.0f},  {44100, 0.75f}, {48000, 1.5f}};
    for (const auto& c : cases) {
        for (int voice : {0, 1}) {
            qeptest::SpeechLikeOptions opt;
            opt.f0Low = opt.f0High = 300.0;
            opt.pauseEvery = 0;
            opt.dbfs = -20.0;
            const Pcm in =
                voice ? qeptest::SpeechLike(c.rate, 3.0, opt) : qeptest::Sine(c.rate, 3.0, 300.0, -20.0);
            auto p = MakePvoc(c.rate, 1, c.tempo);
            const Pcm out = StretchPvoc(*p, in, c.rate, 1);
            const std::string what = std::to_string(c.rate) + " Hz tempo " + std::to_string(c.tempo) +
                                     (voice ? " voice" : " tone");
            // Output so far = input consumed (with the zeros put in front) / tempo, less the two
            // silent steps.
            const double consumed =
                static_cast<double>(in.size()) - p->inputFrames() + p->fftSize() / 2 + p->synthesisHop();
            const double expected = consumed / c.tempo - 2.0 * p->synthesisHop();
            EXPECT_NEAR(expected, static_cast<double>(out.size()), p->synthesisHop()) << what;
            const size_t from = static_cast<size_t>(c.rate) / 2;
            const size_t to = out.size() - static_cast<size_t>(c.rate) / 10;
            ASSERT_GT(to, from + c.rate / 2) << what;
            EXPECT_NEAR(300.0, qeptest::PitchHz(out, c.rate, 150.0, 600.0, from, to), 3.0) << what;
            // The output is aligned with the input: output frame t carries input frame t * tempo.
            const size_t inFrom = static_cast<size_t>(from * c.tempo);
            const size_t inTo = std::min(in.size(), static_cast<size_t>(to * c.tempo));
            EXPECT_NEAR(qeptest::RmsDbfs(in, inFrom, inTo), qeptest::RmsDbfs(out, from, to), 1.0) << what;
        }
    }
}

// A clean tone through the vocoder at tempo 1 comes out as the tone again (high SNR after the
// two-step lead-in, which the output starts with: the output is aligned with the input).
TEST(CPvoc, TempoOneReproducesATone)
{
    for (int rate : {8000, 16000, 32000}) {
        const Pcm in = qeptest::Sine(rate, 1.0, 440.0, -12.0);
        auto p = MakePvoc(rate, 1);
        const Pcm out = StretchPvoc(*p, in, rate, 1);
        ASSERT_GT(out.size(), static_cast<size_t>(rate / 2));
        const Pcm ref(in.begin(), in.begin() + out.size());
        const size_t from = static_cast<size_t>(rate / 10);
        const Pcm a(ref.begin() + from, ref.end());
        const Pcm b(out.begin() + from, out.end());
        EXPECT_GT(qeptest::SnrDb(a, b), 30.0) << rate;
    }
}

// The onset detector: a 5 ms burst after at least 10 quiet blocks sets one mark, two blocks after
// it (the test looks at the middle of its last five energies); steady noise sets none; marks are
// at least 10 blocks apart. At 8 kHz the detector runs on a 64-point transform.
TEST(CPvoc, OnsetDetectorMarksABurst)
{
    for (int rate : {8000, 16000, 32000}) {
        auto p = MakePvoc(rate, 1);
        ASSERT_EQ(2, p->onsetMarkCount(0)) << rate;  // Init's 10 ms of zeros
        const Pcm quiet = qeptest::WhiteNoise(rate, 0.1, -70.0, 1);
        const Pcm burst = qeptest::WhiteNoise(rate, 0.005, -10.0, 2);
        const Pcm steady = qeptest::WhiteNoise(rate, 0.15, -30.0, 3);
        const Pcm in = qeptest::Concat(qeptest::Concat(quiet, burst), qeptest::Concat(quiet, steady));
        p->detectTransients(in.data(), static_cast<int>(in.size()), 0);
        const int blocks = p->onsetMarkCount(0);
        ASSERT_EQ(2 + static_cast<int>(in.size()) / (rate / 200), blocks) << rate;
        std::vector<int> marks;
        for (int i = 0; i < blocks; ++i) {
            if (p->onsetMark(0, i) != 0) {
                marks.push_back(i);
            }
        }
        ASSERT_EQ(1u, marks.size()) << rate;
        // The burst is block 2 + 20.
        EXPECT_GE(marks[0], 22) << rate;
        EXPECT_LE(marks[0], 25) << rate;
    }
    // Clicks every 30 ms: marks never closer than 10 blocks (50 ms).
    auto p = MakePvoc(16000, 1);
    const Pcm clicks = qeptest::Clicks(16000, 0.35, 33.3, -6.0, 8, 4);
    p->detectTransients(clicks.data(), static_cast<int>(clicks.size()), 0);
    int last = -100;
    int count = 0;
    for (int i = 0; i < p->onsetMarkCount(0); ++i) {
        if (p->onsetMark(0, i) != 0) {
            EXPECT_GE(i - last, 10);
            last = i;
            ++count;
        }
    }
    EXPECT_GE(count, 2);
    // Without steps to consume them the list keeps the newest 80 marks and no more.
    const Pcm more = qeptest::WhiteNoise(16000, 1.0, -30.0, 5);
    p->detectTransients(more.data(), static_cast<int>(more.size()), 0);
    EXPECT_EQ(VAV::CPvoc::kMaxMarks, p->onsetMarkCount(0));
}

// Identical loud channels are near-mono: both outputs are the same. A left-only stream keeps the
// right channel silent.
TEST(CPvoc, StereoChannelsStayCoherent)
{
    for (float tempo : {0.8f, 1.25f}) {
        const Pcm mono = qeptest::HarmonicTone(32000, 1.0, 200.0, -12.0);
        auto p = MakePvoc(32000, 2, tempo);
        const Pcm out = StretchPvoc(*p, qeptest::Interleave(mono, mono), 32000, 2);
        ASSERT_GT(out.size(), 20000u);
        EXPECT_EQ(qeptest::Channel(out, 2, 0), qeptest::Channel(out, 2, 1)) << tempo;

        auto q = MakePvoc(32000, 2, tempo);
        const Pcm silent(mono.size(), 0);
        const Pcm lr = StretchPvoc(*q, qeptest::Interleave(mono, silent), 32000, 2);
        EXPECT_LE(qeptest::PeakAbs(qeptest::Channel(lr, 2, 1)), 1) << tempo;
        EXPECT_GT(qeptest::RmsDbfs(qeptest::Channel(lr, 2, 0), 8000), -20.0) << tempo;
    }
}

// Each lane of the sixteen-lag kernel is the sum a lane of the four-lane search makes, to the bit,
// for each decimation, with data at any alignment; without squares the products come out the same.
TEST(CPvoc, WideLagSumsMatchLaneByLane)
{
    if (!VAV::wide::Available()) {
        GTEST_SKIP() << "no sixteen-lane path on this processor";
    }
#if defined(QEP_WIDE_LANES)
    const int n = 512;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-32768.0f, 32767.0f);
    std::vector<float> x(n + 64 + 8);
    std::vector<float> w(n);
    std::vector<float> wy(n);
    for (auto& v : x) v = u(rng);
    for (auto& v : w) v = u(rng) / 32768.0f;
    for (auto& v : wy) v = u(rng);
    for (int d : {1, 2, 4}) {
        for (int off : {0, 1, 3}) {
            float xy[64];
            float xx[64];
            float xyAlone[64];
            VAV::wide::LagSumsLanes(x.data() + off, w.data(), wy.data(), n, d, xy, xx);
            VAV::wide::LagSumsLanes(x.data() + off, w.data(), wy.data(), n, d, xyAlone, nullptr);
            EXPECT_EQ(0, std::memcmp(xy, xyAlone, sizeof(xy))) << d << " " << off;
            for (int k = 0; k < 16; ++k) {
                for (int j = 0; j < 4; ++j) {
                    float sxy = 0.0f;
                    float sxx = 0.0f;
                    for (int i = 0; i < n; i += 4 * d) {
                        const float xv = x[static_cast<size_t>(off + k * d + i + j)];
                        const float a = w[static_cast<size_t>(i + j)] * xv;
                        sxy += xv * wy[static_cast<size_t>(i + j)];
                        sxx += a * a;
                    }
                    EXPECT_EQ(sxy, xy[4 * k + j]) << d << " " << off << " " << k << " " << j;
                    EXPECT_EQ(sxx, xx[4 * k + j]) << d << " " << off << " " << k << " " << j;
                }
            }
        }
    }
#endif
}

// The sixteen-lane path (lag search and per-bin phase loops) gives the four-lane one's output to
// the bit: mono and stereo, every decimation of the search (8 kHz: every lag, 16 kHz: every second,
// 32 to 48 kHz: every fourth), stretching and compressing. Signals: speech and clicks (onsets and
// their phase resets), and a full-scale square wave, digital silence and speech the same in both
// channels (near-mono locking). The same again when the path changes every few blocks (the wide
// search takes sums of the last step again, only when that step kept them).
TEST(CPvoc, BothLanePathsStretchAlike)
{
    if (!VAV::wide::Available()) {
        GTEST_SKIP() << "no sixteen-lane path on this processor";
    }
    for (int rate : {8000, 16000, 32000, 44100, 48000}) {
        const Pcm speech = qeptest::SpeechLike(rate, 1.5);
        Pcm square(static_cast<size_t>(rate) * 6 / 10);
        for (size_t i = 0; i < square.size(); ++i) {
            square[i] = (i / 40) % 2 ? 32767 : -32768;
        }
        const Pcm loud = qeptest::Concat(qeptest::Concat(square, qeptest::Silence(rate, 0.3)),
                                         Pcm(speech.begin(), speech.begin() + rate * 6 / 10));
        const std::pair<Pcm, Pcm> signals[] = {
            {qeptest::Mix(speech, qeptest::Clicks(rate, 1.5, 4.0, -6.0, 8, 1)),
             qeptest::Mix(qeptest::Scale(speech, -4.0), qeptest::Clicks(rate, 1.5, 3.0, -9.0, 8, 2))},
            {loud, loud}};
        for (size_t sig = 0; sig < 2; ++sig) {
            for (int ch : {1, 2}) {
                const Pcm& left = signals[sig].first;
                const Pcm in = ch == 1 ? left : qeptest::Interleave(left, signals[sig].second);
                for (float tempo : {0.8f, 1.25f}) {
                    std::vector<float> out[3];
                    for (int pass = 0; pass < 3; ++pass) {
                        VAV::wide::SetAllowed(pass == 1);
                        auto p = MakePvoc(rate, ch, tempo);
                        out[pass] = StretchPvocFloat(*p, in, rate, ch, [pass](size_t block) {
                            if (pass == 2) {
                                VAV::wide::SetAllowed(block % 5 != 2);
                            }
                        });
                    }
                    VAV::wide::SetAllowed(true);
                    ASSERT_GT(out[0].size(), static_cast<size_t>(rate / 2 * ch));
                    for (int pass = 1; pass < 3; ++pass) {
                        ASSERT_EQ(out[0].size(), out[pass].size());
                        EXPECT_EQ(0,
                                  std::memcmp(out[0].data(), out[pass].data(), sizeof(float) * out[0].size()))
                            << rate << " Hz, signal " << sig << ", " << ch << " channels, tempo " << tempo
                            << ", pass " << pass;
                    }
                }
            }
        }
    }
}

// Full-scale square waves never leave the 16-bit range in the output.
// A NaN or an infinity in one block costs at most that block: the output matches (within a
// rounding step) a run where the bad sample was silent, except over at most one block's worth of
// frames. A finite value far outside the 16-bit range counts as the rail it lies beyond.
TEST(CPvoc, BadSampleCostsAtMostItsBlock)
{
    const int rate = 32000;
    const size_t block = static_cast<size_t>(rate / 100);
    const Pcm tone = qeptest::HarmonicTone(rate, 1.5, 200.0, -20.0);
    const size_t at = 50 * block + 100;
    struct Case {
        float bad;
        int16_t standIn;
    };
    for (const Case& c : {Case{std::nanf(""), 0}, Case{HUGE_VALF, 0}, Case{-HUGE_VALF, 0}, Case{1e30f, 32767},
                          Case{-1e30f, -32768}}) {
        Pcm reference = tone;
        reference[at] = c.standIn;
        auto run = [&](bool withBad) {
            auto p = MakePvoc(rate, 1, 0.8f);
            std::vector<float> out;
            for (size_t pos = 0; pos + block <= reference.size(); pos += block) {
                p->detectTransients(reference.data() + pos, static_cast<int>(block), 0);
                auto frame = qeptest::ToFloat(Pcm(reference.begin() + pos, reference.begin() + pos + block));
                if (withBad && at >= pos && at < pos + block) {
                    frame[at - pos] = c.bad;
                }
                p->putSamples(frame.data(), static_cast<uint32_t>(block));
                const uint32_t ready = p->numSamples();
                out.insert(out.end(), p->ptrBegin(), p->ptrBegin() + ready);
                p->receiveSamples(ready);
            }
            return out;
        };
        const auto clean = run(false);
        const auto hit = run(true);
        ASSERT_EQ(clean.size(), hit.size()) << c.bad;
        long first = -1;
        long last = -1;
        for (size_t i = 0; i < clean.size(); ++i) {
            if (!(std::fabs(clean[i] - hit[i]) <= 1.0f)) {
                if (first < 0) first = static_cast<long>(i);
                last = static_cast<long>(i);
            }
        }
        EXPECT_LT(last - first, static_cast<long>(block)) << c.bad;
    }
}

TEST(CPvoc, OutputStaysWithinSixteenBits)
{
    Pcm square(32000);
    for (size_t i = 0; i < square.size(); ++i) {
        square[i] = (i / 40) % 2 ? 32767 : -32768;
    }
    auto p = MakePvoc(16000, 1, 0.7f);
    p->putSamples(nullptr, 0);
    const auto f = qeptest::ToFloat(square);
    p->putSamples(f.data(), static_cast<uint32_t>(f.size()));
    ASSERT_GT(p->numSamples(), 0u);
    const float* out = p->ptrBegin();
    for (uint32_t i = 0; i < p->numSamples(); ++i) {
        ASSERT_GE(out[i], -32768.0f);
        ASSERT_LE(out[i], 32767.0f);
        ASSERT_EQ(out[i], std::trunc(out[i]));
    }
}

// A tempo set from another thread is held pending and applied by the next putSamples.
TEST(CPvoc, TempoFromAnotherThreadAppliesAtTheNextCall)
{
    auto p = MakePvoc(16000, 1);
    std::thread control([&] { p->setTempo(1.5f); });
    control.join();
    EXPECT_FLOAT_EQ(1.0f, p->appliedTempo());
    const auto in = qeptest::ToFloat(qeptest::Sine(16000, 0.5, 300.0, -20.0));
    p->putSamples(in.data(), 160);
    EXPECT_FLOAT_EQ(1.5f, p->appliedTempo());
    p->putSamples(in.data() + 160, static_cast<uint32_t>(in.size() - 160));
    EXPECT_EQ(384, p->lastSkip());
    // Out-of-range tempos are held within a quarter to four.
    p->setTempo(100.0f);
    p->putSamples(in.data(), 160);
    EXPECT_FLOAT_EQ(4.0f, p->appliedTempo());
    // A NaN is no change of tempo.
    p->setTempo(NAN);
    p->putSamples(in.data(), 160);
    EXPECT_FLOAT_EQ(4.0f, p->appliedTempo());
}

// A change of rate or channels re-initialises at the next call; a refused rate passes through.
TEST(CPvoc, ReinitialisesOnAChangeOfFormat)
{
    auto p = MakePvoc(16000, 1);
    EXPECT_EQ(1024, p->fftSize());
    p->SetSampleRateAndChannels(8000, 2);
    const auto in = qeptest::ToFloat(qeptest::Sine(8000, 0.5, 300.0, -20.0));
    p->putSamples(in.data(), 80);
    EXPECT_EQ(512, p->fftSize());
    EXPECT_TRUE(p->isReady());
    qeptest::LogCapture log;
    p->SetSampleRateAndChannels(100, 1);
    p->putSamples(in.data(), 80);
    EXPECT_FALSE(p->isReady());
    EXPECT_EQ(1u, log.Count("[ERROR] VoiceChanger -- pvoc Init refused SR:100, ch:1\n"));
    EXPECT_EQ(80u, p->numSamples());
}

}  // namespace
