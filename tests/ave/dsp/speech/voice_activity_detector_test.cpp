/*
 * Checks that a voice activity detector answers 100 for voice and 0 for its absence on 16-bit PCM.
 * Classify cuts a signal into 10 ms frames, passes them in order to Process and tallies the
 * answers on the frames a predicate selects, so a test can bound the share called voice. The
 * expected answers come from an activity mask for generated speech and from frame levels for the
 * recorded fixture. A detector carries state from frame to frame, so tests that compare detectors
 * start each from new and feed both the same sequence. Frames that cannot be processed must read
 * as voice and leave one warning in the log.
 */
#include "ave/dsp/speech/voice_activity_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace {

using qeptest::Pcm;

// Each rate divides by 100 without remainder, 44100 giving 441 samples, so a 10 ms frame is exact
// at all of them.
const int kRates[] = {8000, 16000, 32000, 44100, 48000};

struct Tally {
    int voice = 0;
    int frames = 0;
    // An empty tally yields 0, which fails a lower bound but would satisfy an upper one.
    double Fraction() const { return frames ? double(voice) / frames : 0.0; }
};

// Classifies x (mono, at `rate`) in 10 ms frames, sent as `channels` channels; frames whose
// index passes `want` are tallied.
template <typename Want>
Tally Classify(VoiceActivityDetector& vad, const Pcm& x, int rate, int channels, Want want)
{
    Tally t;
    const int n = rate / 100;
    // A trailing partial frame is left out: 1000 samples at 16000 Hz make six frames of 160, and
    // the last 40 samples go unused.
    for (size_t f = 0; (f + 1) * n <= x.size(); ++f) {
        const Pcm mono(x.begin() + f * n, x.begin() + (f + 1) * n);
        // Both stereo channels carry the same samples, so a mask made for the mono signal holds
        // for either layout.
        const Pcm frame = channels == 2 ? qeptest::Interleave(mono, mono) : mono;
        const int r = vad.Process(frame.data(), static_cast<int>(frame.size() * 2), rate, channels, nullptr);
        EXPECT_TRUE(r == 0 || r == 100);
        // Rejected frames have still gone through the detector, which therefore sees an unbroken
        // signal; they are only kept out of the count.
        if (want(f)) {
            t.voice += r == 100;
            ++t.frames;
        }
    }
    return t;
}

// Frames that lie wholly inside speech according to a per-sample activity mask.
std::vector<bool> FramesInsideSpeech(const std::vector<bool>& active, int n)
{
    // The division drops a partial last frame just as Classify does, so a mask as long as the
    // signal has an entry for each index Classify asks about.
    std::vector<bool> inside(active.size() / n);
    for (size_t f = 0; f < inside.size(); ++f) {
        // One inactive sample rules the whole frame out, which keeps onsets and endings, where
        // either answer is reasonable, away from the 0.8 limit.
        bool all = true;
        for (int i = 0; i < n; ++i) {
            all = all && active[f * n + i];
        }
        inside[f] = all;
    }
    return inside;
}

Pcm Resample(const Pcm& x, int from, int to)
{
    PcmResampler r;
    PcmResampler::Reset(&r);
    // Multiplying before dividing keeps the scaled length accurate; 16000 samples going from 16000
    // to 44100 Hz get room for 44100 + 64.
    Pcm y(x.size() * to / from + 64);
    // Goes in as the room in y, in bytes, and is read afterwards as the length produced, which is
    // what y is trimmed to.
    int bytes = static_cast<int>(y.size() * 2);
    EXPECT_EQ(0, PcmResampler::Process(&r, x.data(), static_cast<int>(x.size() * 2), from, 1, y.data(),
                                       &bytes, to, 1));
    y.resize(bytes / 2);
    return y;
}

TEST(VoiceActivityDetector, MarksSpeechAndNotSilenceOrLowNoiseAtEveryRate)
{
    qeptest::SpeechLikeOptions options;
    options.dbfs = -20.0;
    for (int rate : kRates) {
        std::vector<bool> active;
        const Pcm speech = qeptest::SpeechLikeWithMask(rate, 5.0, options, active);
        const auto inside = FramesInsideSpeech(active, rate / 100);
        for (int channels : {1, 2}) {
            VoiceActivityDetector vad;
            const Tally s = Classify(vad, speech, rate, channels, [&](size_t f) { return inside[f]; });
            EXPECT_GE(s.Fraction(), 0.8)
                << rate << " Hz, " << channels << " ch: " << s.voice << "/" << s.frames;

            // A new detector, so that nothing learned from the speech above affects the silence
            // result.
            VoiceActivityDetector quiet;
            // The first five frames, 50 ms, are processed but not counted, leaving the detector
            // time to settle before zero voice is demanded.
            const Tally z =
                Classify(quiet, qeptest::Silence(rate, 2.0), rate, channels, [](size_t f) { return f >= 5; });
            EXPECT_EQ(0, z.voice) << rate << " Hz, " << channels << " ch";
            // The noise follows the silence on the same detector and counts from its first frame;
            // of 300 frames at most 30 may be called voice.
            const Tally n = Classify(quiet, qeptest::WhiteNoise(rate, 3.0, -70.0, 3), rate, channels,
                                     [](size_t) { return true; });
            EXPECT_LE(n.Fraction(), 0.1) << rate << " Hz, " << channels << " ch";
        }
    }
}

TEST(VoiceActivityDetector, SynthesisedVoiceFixture)
{
    qeptest::Wav wav;
    ASSERT_TRUE(qeptest::ReadWav(qeptest::SourceDir() + "/tests/data/voice_16k.wav", wav));
    // The 160-sample frames below last 10 ms only at this rate, so another rate has to stop the
    // test.
    ASSERT_EQ(16000, wav.rate);
    ASSERT_EQ(1, wav.channels);
    // Speech frames: 10 ms frames within 15 dB of the loudest frame's level.
    std::vector<double> level;
    for (size_t f = 0; (f + 1) * 160 <= wav.samples.size(); ++f) {
        level.push_back(qeptest::RmsDbfs(wav.samples.data() + f * 160, 160));
    }
    const double loudest = *std::max_element(level.begin(), level.end());
    for (int rate : kRates) {
        const Pcm x = rate == 16000 ? wav.samples : Resample(wav.samples, 16000, rate);
        VoiceActivityDetector vad;
        // Frame f covers the same 10 ms at whatever rate x has, so levels measured at 16000 Hz
        // still apply. The size check covers a resampled signal that runs a frame longer than the
        // original.
        const Tally t =
            Classify(vad, x, rate, 1, [&](size_t f) { return f < level.size() && level[f] > loudest - 15; });
        // Requires more than one second of speech frames, so that the fraction below rests on a
        // real sample.
        ASSERT_GT(t.frames, 100);
        EXPECT_GE(t.Fraction(), 0.8) << rate << " Hz: " << t.voice << "/" << t.frames;
    }
}

TEST(VoiceActivityDetector, BadFramesAreErrorsReportedAsVoice)
{
    qeptest::LogCapture log;
    VoiceActivityDetector vad;
    // 400 samples are 800 bytes, the largest length in the table.
    const Pcm silence(400, 0);
    struct Case {
        const char* name;
        int bytes, rate, channels;
        const char* line;
    } cases[] = {
        {"50 ms at 8 kHz mono", 800, 8000, 1, "[WARN] vad -- process error: -1\n"},
        {"unsupported rate", 320, 1000, 1, "[WARN] vad -- process error: -1\n"},
        {"rate above 192 kHz", 640, 192001, 1, "[WARN] vad -- process error: -1\n"},
        {"three channels", 480, 16000, 3, "[WARN] vad -- process error: -1\n"},
        {"empty", 0, 8000, 1, "[WARN] vad -- process error: -1\n"},
        {"conversion too large", 400 * 2, 4000, 1, "[WARN] vad -- process error: -1\n"},
    };
    // One detector takes all the cases in turn, so each failure must also leave it able to report
    // the next one.
    for (const auto& c : cases) {
        log.Clear();
        EXPECT_EQ(100, vad.Process(silence.data(), c.bytes, c.rate, c.channels, nullptr)) << c.name;
        const auto lines = log.Lines();
        ASSERT_EQ(1u, lines.size()) << c.name;
        EXPECT_EQ(c.line, lines[0].text) << c.name;
        EXPECT_EQ(3u, lines[0].level) << c.name;
    }
    log.Clear();
    // The length is a valid 10 ms at 8000 Hz mono, which leaves the null pointer as the only
    // reason to fail.
    EXPECT_EQ(100, vad.Process(nullptr, 160, 8000, 1, nullptr));
    EXPECT_EQ(1u, log.Lines().size());

    // After failed conversions the detector still classifies real frames: 10 ms of 16 kHz
    // stereo silence (640 bytes) becomes 160 bytes at 8 kHz and reads as silence.
    log.Clear();
    const Pcm stereo(320, 0);
    int result = -1;
    // Only the last of ten answers is checked, which gives the detector 100 ms of silence to
    // settle.
    for (int i = 0; i < 10; ++i) {
        result = vad.Process(stereo.data(), 640, 16000, 2, nullptr);
    }
    EXPECT_EQ(0, result);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(VoiceActivityDetector, ReportsThePreviousResult)
{
    VoiceActivityDetector vad;
    const Pcm silence(160, 0);
    int previous = -1;
    EXPECT_EQ(0, vad.Process(silence.data(), 320, 16000, 1, &previous));
    // The output holds the result of the call before this one, and before any call that counts as
    // 100.
    EXPECT_EQ(100, previous);
    EXPECT_EQ(0, vad.Process(silence.data(), 320, 16000, 1, &previous));
    EXPECT_EQ(0, previous);
    EXPECT_EQ(100, vad.Process(silence.data(), 800, 8000, 1, &previous));  // an error
    EXPECT_EQ(0, previous);
    EXPECT_EQ(0, vad.Process(silence.data(), 320, 16000, 1, &previous));
    // The failed call's 100 was stored like an ordinary result and shows up here.
    EXPECT_EQ(100, previous);
    EXPECT_EQ(0, vad.Reset());
    EXPECT_EQ(0, vad.Process(silence.data(), 320, 16000, 1, &previous));
    // Without the Reset this would be 0, the result of the preceding silent frame.
    EXPECT_EQ(100, previous);
    EXPECT_EQ(0, vad.Process(silence.data(), 320, 16000, 1, nullptr));
}

TEST(VoiceActivityDetector, ModesAndResetKeepStatistics)
{
    qeptest::SpeechLikeOptions options;
    options.dbfs = -30.0;
    const Pcm speech =
        qeptest::Mix(qeptest::SpeechLike(16000, 6.0, options), qeptest::PinkNoise(16000, 6.0, -40.0, 5));
    // Keeps each answer in order, so two detectors are compared frame by frame and not merely by
    // their totals.
    auto run = [&](VoiceActivityDetector& vad) {
        std::vector<int> out;
        for (size_t f = 0; (f + 1) * 160 <= speech.size(); ++f) {
            out.push_back(vad.Process(speech.data() + f * 160, 320, 16000, 1, nullptr));
        }
        return out;
    };
    VoiceActivityDetector mode1, invalid;
    // Out-of-range modes return 0 as well, and the detector must then behave like one whose mode
    // was never set.
    EXPECT_EQ(0, invalid.SetMode(7));
    EXPECT_EQ(0, invalid.SetMode(-1));
    EXPECT_EQ(run(mode1), run(invalid));

    // More aggressive modes flag no more frames of noise as voice.
    const Pcm babble =
        qeptest::Mix(qeptest::PinkNoise(16000, 6.0, -30.0, 8), qeptest::WhiteNoise(16000, 6.0, -40.0, 9));
    // Larger than the 600 frames that can be counted, so mode 0 passes and only sets the limit for
    // mode 1.
    int previousCount = 1 << 30;
    for (int mode = 0; mode <= 3; ++mode) {
        VoiceActivityDetector vad;
        EXPECT_EQ(0, vad.SetMode(mode));
        int count = 0;
        for (size_t f = 0; (f + 1) * 160 <= babble.size(); ++f) {
            count += vad.Process(babble.data() + f * 160, 320, 16000, 1, nullptr) == 100;
        }
        EXPECT_LE(count, previousCount) << "mode " << mode;
        previousCount = count;
    }

    // Reset only restores the reported previous result: the same detector, reset midway,
    // classifies exactly like one that was never reset.
    VoiceActivityDetector a, b;
    const auto full = run(a);
    std::vector<int> split;
    for (size_t f = 0; (f + 1) * 160 <= speech.size(); ++f) {
        // Frame 300 is 3 s into the 6 s signal, late enough for the detector to have built up
        // state that a full reset would lose.
        if (f == 300) {
            b.Reset();
        }
        split.push_back(b.Process(speech.data() + f * 160, 320, 16000, 1, nullptr));
    }
    EXPECT_EQ(full, split);
}

}  // namespace
