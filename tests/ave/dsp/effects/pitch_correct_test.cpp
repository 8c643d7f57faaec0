// Pitch correction: pass-through, timing and queueing, note targets per mode and key with the
// hold alternation, per-channel independence and bounded queues.
#include "ave/dsp/effects/pitch_correct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace {

using qeptest::Pcm;

constexpr int kRate = 16000;
constexpr int kCall = 160;   // 10 ms
constexpr int kFrame = 480;  // 30 ms

// Runs mono `input` through in 10 ms calls (in place, as the engine does).
Pcm RunPitchCorrect(VAV::PitchCorrect& pc, const Pcm& input, int call = kCall)
{
    Pcm out = input;
    for (size_t off = 0; off + static_cast<size_t>(call) <= out.size(); off += static_cast<size_t>(call)) {
        pc.Process(out.data() + off, call, 1, out.data() + off);
    }
    return out;
}

std::unique_ptr<VAV::PitchCorrect> MakePitchCorrect(int rate, int channels, int tonal, float mode)
{
    auto pc = std::make_unique<VAV::PitchCorrect>();
    EXPECT_EQ(pc->Init(rate, channels), 0);
    pc->SetMode(true, tonal, mode);
    return pc;
}

// Output pitch over output frames [first, last] (30 ms each, frame k of the output carries
// roughly input frame k - 1).
double OutPitch(const Pcm& out, int rate, int first, int last)
{
    const size_t frame = static_cast<size_t>(rate * 0.03);
    return qeptest::PitchHz(out, rate, 60.0, 1000.0, frame * static_cast<size_t>(first),
                            frame * static_cast<size_t>(last + 1));
}

TEST(PitchCorrect, DisabledCopiesAndInitChecks)
{
    qeptest::LogCapture log;
    VAV::PitchCorrect pc;
    EXPECT_EQ(pc.Init(16000, 3), -1);
    EXPECT_EQ(pc.Init(16000, 0), -1);
    EXPECT_EQ(pc.Init(96000, 1), -1);
    ASSERT_EQ(pc.Init(16000, 1), 0);
    EXPECT_TRUE(log.Contains("[INFO] Pitch Correct Init!-- framesize:480, SR:16000, ch:1\n"));
    const Pcm in = qeptest::Sine(kRate, 0.2, 270.0, -12.0);
    Pcm out(in.size());
    for (size_t off = 0; off < in.size(); off += kCall) {
        pc.Process(in.data() + off, kCall, 1, out.data() + off);
        EXPECT_EQ(pc.LatencyMs(), 0);
    }
    EXPECT_EQ(out, in);

    pc.SetMode(true, 3, 1.0f);
    EXPECT_TRUE(log.Contains("[INFO] Pitch Correct -- set mode[1], tonal:3\n"));
    pc.Process(out.data(), kCall, 1, out.data());
    EXPECT_EQ(pc.LatencyMs(), 40);
    pc.SetMode(false, 0, 0.0f);
    Pcm again = in;
    pc.Process(again.data(), kCall, 1, again.data());
    EXPECT_EQ(pc.LatencyMs(), 0);
    EXPECT_TRUE(std::equal(again.begin(), again.begin() + kCall, in.begin()));
}

// 10 ms calls: four calls of queued silence, the third call completes the first frame, and the
// output is the input delayed by a constant lag (a mode without a table leaves the pitch alone).
TEST(PitchCorrect, QueueingAndConstantDelay)
{
    qeptest::LogCapture log;
    auto pc = MakePitchCorrect(kRate, 1, 0, 7.0f);
    qeptest::SpeechLikeOptions voice;
    voice.pauseEvery = 0.0;
    const Pcm in = qeptest::SpeechLike(kRate, 2.0, voice);
    Pcm out = in;
    for (int call = 0; call < 4; ++call) {
        pc->Process(out.data() + call * kCall, kCall, 1, out.data() + call * kCall);
        for (int i = 0; i < kCall; ++i) {
            ASSERT_EQ(out[static_cast<size_t>(call * kCall + i)], 0) << "call " << call;
        }
    }
    for (size_t off = 4 * kCall; off + kCall <= out.size(); off += kCall) {
        pc->Process(out.data() + off, kCall, 1, out.data() + off);
    }
    EXPECT_EQ(log.Count("Not enough output data"), 0u);
    EXPECT_EQ(log.Count("dropped"), 0u);
    const size_t half = in.size() / 2;
    const Pcm in1(in.begin(), in.begin() + static_cast<long>(half)),
        in2(in.begin() + static_cast<long>(half), in.end());
    const Pcm out1(out.begin(), out.begin() + static_cast<long>(half)),
        out2(out.begin() + static_cast<long>(half), out.end());
    const long lag1 = qeptest::CrossCorrelationLag(in1, out1, 2000);
    const long lag2 = qeptest::CrossCorrelationLag(in2, out2, 2000);
    EXPECT_EQ(lag1, lag2);
    EXPECT_GE(lag1, 640);
    EXPECT_LE(lag1, 640 + kFrame);
    EXPECT_GT(qeptest::SnrDb(in2, out2, static_cast<size_t>(lag2)), 20.0);
}

struct NoteCase {
    int rate;
    float mode;
    int tonal;
    double inHz;
    double targetHz;
};

void PrintTo(const NoteCase& c, std::ostream* os)
{
    *os << c.inHz << " Hz at " << c.rate << " Hz, mode " << c.mode << ", key " << c.tonal << " -> "
        << c.targetHz << " Hz";
}

class PitchCorrectNotes : public ::testing::TestWithParam<NoteCase> {};

// A slightly detuned note is pulled to the nearest entry of the chosen table (first 300 ms,
// before the hold alternation).
TEST_P(PitchCorrectNotes, PulledToScaleNote)
{
    const auto c = GetParam();
    auto pc = MakePitchCorrect(c.rate, 1, c.tonal, c.mode);
    const Pcm out = RunPitchCorrect(*pc, qeptest::Sine(c.rate, 0.6, c.inHz, -12.0), c.rate / 100);
    const double hz = OutPitch(out, c.rate, 3, 10);
    EXPECT_NEAR(hz, c.targetHz, 0.01 * c.targetHz) << "in " << c.inHz;
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PitchCorrectNotes,
    ::testing::Values(NoteCase{16000, 2.0f, 0, 225.0, 220.0},   // chromatic
                      NoteCase{16000, 2.0f, 0, 270.0, 277.2},   // chromatic, upward
                      NoteCase{16000, 2.0f, 0, 262.0, 261.6},   // chromatic, nearly in tune
                      NoteCase{16000, 2.0f, 0, 364.0, 367.0},   // the table's F sharp
                      NoteCase{16000, 0.0f, 0, 270.0, 261.6},   // C major skips C sharp
                      NoteCase{16000, 0.0f, 0, 225.0, 220.0},   // C major
                      NoteCase{16000, 1.0f, 0, 160.0, 155.6},   // C minor: E flat
                      NoteCase{16000, 0.0f, 2, 225.0, 220.0},   // D major
                      NoteCase{16000, 1.0f, 9, 250.0, 246.9},   // A minor
                      NoteCase{16000, 0.0f, 1, 225.0, 233.1},   // C sharp major has no A
                      NoteCase{48000, 2.0f, 0, 225.0, 220.0},   // 48 kHz
                      NoteCase{48000, 1.0f, 0, 160.0, 155.6}),  // 48 kHz, C minor
    [](const ::testing::TestParamInfo<NoteCase>& i) {
        return std::to_string(i.param.rate) + "Hz_mode" + std::to_string(std::lround(i.param.mode)) + "_key" +
               std::to_string(i.param.tonal) + "_" + std::to_string(std::lround(i.param.inHz)) + "Hz";
    });

// A held note: 11 frames on its entry, then 10 frames on the entry above, and back.
TEST(PitchCorrect, HeldNoteAlternatesEvery300ms)
{
    auto pc = MakePitchCorrect(kRate, 1, 0, 2.0f);
    const Pcm out = RunPitchCorrect(*pc, qeptest::Sine(kRate, 2.0, 270.0, -12.0));
    EXPECT_NEAR(OutPitch(out, kRate, 2, 10), 277.2, 2.772);
    EXPECT_NEAR(OutPitch(out, kRate, 14, 20), 293.6, 2.936);
    EXPECT_NEAR(OutPitch(out, kRate, 24, 30), 277.2, 2.772);
    EXPECT_NEAR(OutPitch(out, kRate, 34, 40), 293.6, 2.936);
}

// Planar stereo: each channel is corrected on its own.
TEST(PitchCorrect, StereoChannelsIndependent)
{
    auto pc = MakePitchCorrect(kRate, 2, 0, 2.0f);
    const Pcm left = qeptest::Sine(kRate, 0.6, 270.0, -12.0);
    const Pcm right = qeptest::Sine(kRate, 0.6, 160.0, -12.0);
    Pcm outLeft(left.size()), outRight(right.size());
    Pcm block(2 * kCall);
    for (size_t off = 0; off + kCall <= left.size(); off += kCall) {
        std::copy(left.begin() + static_cast<long>(off), left.begin() + static_cast<long>(off + kCall),
                  block.begin());
        std::copy(right.begin() + static_cast<long>(off), right.begin() + static_cast<long>(off + kCall),
                  block.begin() + kCall);
        pc->Process(block.data(), 2 * kCall, 2, block.data());
        std::copy(block.begin(), block.begin() + kCall, outLeft.begin() + static_cast<long>(off));
        std::copy(block.begin() + kCall, block.end(), outRight.begin() + static_cast<long>(off));
    }
    EXPECT_NEAR(OutPitch(outLeft, kRate, 3, 10), 277.2, 2.772);
    EXPECT_NEAR(OutPitch(outRight, kRate, 3, 10), 155.6, 1.556);
}

// Unvoiced or silent input keeps its pitch alone; a silent input stays silent.
TEST(PitchCorrect, SilenceStaysSilent)
{
    auto pc = MakePitchCorrect(kRate, 1, 0, 2.0f);
    const Pcm out = RunPitchCorrect(*pc, qeptest::Silence(kRate, 1.0));
    EXPECT_EQ(qeptest::PeakAbs(out), 0);
}

// Out-of-contract calls: calls longer than a frame, a channel count the effect cannot take,
// a changed channel count (re-initialises), voices at 48 kHz; no overrun, counts preserved.
TEST(PitchCorrect, BoundsAndOddCalls)
{
    qeptest::LogCapture log;
    auto pc = MakePitchCorrect(48000, 1, 0, 2.0f);
    qeptest::SpeechLikeOptions voice;
    voice.f0Low = 80.0;
    voice.f0High = 700.0;
    const Pcm in = qeptest::SpeechLike(48000, 3.0, voice);
    Pcm out = in;
    // 100 ms calls: split into frames internally.
    for (size_t off = 0; off + 4800 <= out.size(); off += 4800) {
        pc->Process(out.data() + off, 4800, 1, out.data() + off);
    }
    EXPECT_EQ(log.Count("dropped"), 0u);
    EXPECT_GT(qeptest::RmsDbfs(out, 48000), -40.0);

    Pcm three(480 * 3, 1234);
    pc->Process(three.data(), static_cast<int>(three.size()), 3, three.data());
    EXPECT_EQ(three, Pcm(480 * 3, 1234));

    log.Clear();
    Pcm stereo(2 * 480, 0);
    pc->Process(stereo.data(), static_cast<int>(stereo.size()), 2, stereo.data());
    EXPECT_TRUE(log.Contains("framesize:1440, SR:48000, ch:2"));
    EXPECT_EQ(pc->LatencyMs(), 40);

    VAV::PitchCorrect fresh;
    fresh.SetMode(true, 0, 2.0f);
    Pcm raw(160, 77);
    fresh.Process(raw.data(), 160, 1, raw.data());  // never initialised: copied through
    EXPECT_EQ(raw, Pcm(160, 77));
}

// Extreme ratios (octave up and down from the detector) at 48 kHz with 10 ms calls: the queue
// stays within its bounds and the stream stays continuous.
TEST(PitchCorrect, ExtremeRatiosStayBounded)
{
    qeptest::LogCapture log;
    for (double hz : {82.0, 98.0, 690.0}) {
        auto pc = MakePitchCorrect(48000, 1, 0, 0.0f);
        const Pcm out = RunPitchCorrect(*pc, qeptest::Sine(48000, 1.5, hz, -12.0), 480);
        EXPECT_GT(qeptest::RmsDbfs(out, 48000), -25.0) << hz;
    }
    EXPECT_EQ(log.Count("dropped"), 0u);
}

// Semitones from `hz` to the nearest note of the equal-tempered chromatic scale (A = 440 Hz).
double OffNote(double hz)
{
    const double st = 12.0 * std::log2(hz / 440.0);
    return std::fabs(st - std::round(st));
}

// Recorded speech, chromatic mode: the voiced frames that come out sit on notes (the input's
// are spread over the whole semitone), the voice keeps its level and its length, and the
// correction never leaves a hole where the talker spoke.
TEST(PitchCorrect, RecordedSpeechLandsOnNotes)
{
    qeptest::Wav wav;
    ASSERT_TRUE(qeptest::ReadWav(qeptest::SourceDir() + "/tests/data/voice_16k.wav", wav));
    ASSERT_EQ(kRate, wav.rate);
    auto pc = MakePitchCorrect(kRate, 1, 0, 2.0f);
    const Pcm& in = wav.samples;
    const Pcm out = RunPitchCorrect(*pc, in);
    ASSERT_EQ(in.size(), out.size());
    // Constant delay of the correction, measured on the whole message.
    const long lag = qeptest::CrossCorrelationLag(in, out, 2000);
    ASSERT_GT(lag, 0);
    double inOff = 0;
    double outOff = 0;
    int voiced = 0;
    int holes = 0;
    int inNear = 0;
    int outNear = 0;
    const size_t frame = kFrame;
    for (size_t at = 0; at + frame + static_cast<size_t>(lag) <= in.size(); at += frame) {
        const size_t o = at + static_cast<size_t>(lag);
        if (qeptest::RmsDbfs(in, at, at + frame) < -40.0) continue;
        // A hole: nothing around where the input spoke (the grains may move an onset by up to
        // a frame, so the neighbouring frames count too).
        if (qeptest::RmsDbfs(out, o - std::min(o, frame), o + 2 * frame) < -60.0) ++holes;
        const double fin = qeptest::PitchHz(in, kRate, 70.0, 500.0, at, at + frame);
        const double fout = qeptest::PitchHz(out, kRate, 70.0, 500.0, o, o + frame);
        if (fin <= 0 || fout <= 0) continue;
        inOff += OffNote(fin);
        outOff += OffNote(fout);
        inNear += OffNote(fin) < 0.15;
        outNear += OffNote(fout) < 0.15;
        ++voiced;
    }
    ASSERT_GT(voiced, 50);
    inOff /= voiced;
    outOff /= voiced;
    // A natural voice sits about a quarter of a semitone off a note on average, and within 0.15
    // of one in about a third of its frames; corrected, most frames are within 0.15 (the rest is
    // the pitch moving inside a 30 ms frame).
    EXPECT_GT(inOff, 0.2);
    EXPECT_LT(outOff, 0.7 * inOff);
    EXPECT_GT(outNear, voiced / 2);
    EXPECT_GT(outNear, 3 * inNear / 2);
    EXPECT_EQ(0, holes);
    EXPECT_NEAR(qeptest::RmsDbfs(in), qeptest::RmsDbfs(out), 1.5);
}

}  // namespace
