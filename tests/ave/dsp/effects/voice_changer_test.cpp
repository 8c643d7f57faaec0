#include "ave/dsp/effects/voice_changer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/tone_fit.h"

namespace {

using qeptest::Pcm;

struct RunResult {
    Pcm out;                     // interleaved
    std::vector<int> zeroCalls;  // indices of calls whose output was all zero
    int firstOutput = -1;        // index of the first call with sound
    // Calls after the first output that came out all zero: gaps in the voice.
    size_t GapCalls() const
    {
        return static_cast<size_t>(
            std::count_if(zeroCalls.begin(), zeroCalls.end(), [&](int c) { return c > firstOutput; }));
    }
};

// Feeds `in` (interleaved) in calls of `callFrames` frames (10 ms by default), in place.
RunResult FeedVoiceChanger(VAV::VoiceChanger& vc, const Pcm& in, int rate, int ch, size_t callFrames = 0)
{
    RunResult r;
    const size_t frame = (callFrames != 0 ? callFrames : static_cast<size_t>(rate / 100)) * ch;
    Pcm buf(frame);
    int call = 0;
    for (size_t at = 0; at + frame <= in.size(); at += frame, ++call) {
        std::copy(in.begin() + at, in.begin() + at + frame, buf.begin());
        vc.Process(buf.data(), static_cast<int>(frame), ch, buf.data());
        if (std::all_of(buf.begin(), buf.end(), [](int16_t v) { return v == 0; })) {
            r.zeroCalls.push_back(call);
        } else if (r.firstOutput < 0) {
            r.firstOutput = call;
        }
        r.out.insert(r.out.end(), buf.begin(), buf.end());
    }
    return r;
}

std::unique_ptr<VAV::VoiceChanger> MakeVoiceChanger(int rate, int ch, int mode, float shift)
{
    auto vc = std::make_unique<VAV::VoiceChanger>();
    vc->Init(rate, ch);
    vc->SetShift(1, static_cast<unsigned>(mode), shift);
    return vc;
}

Pcm Stereo(const Pcm& mono)
{
    return qeptest::Interleave(mono, qeptest::Scale(mono, -6.0));
}

struct ShiftCase {
    int rate;
    int ch;
};

// Pitch shifts of a 200 Hz harmonic tone and a synthesised voice: pitch within 2 % of the target,
// every call returns its own count, and no silent call once the chain has filled.
TEST(VoiceChanger, PitchShiftsHitTheTarget)
{
    const ShiftCase setups[] = {{16000, 1}, {48000, 1}, {32000, 2}, {8000, 1}};
    const float shifts[] = {12.0f, 5.0f, -5.0f, -12.0f, 7.0f};
    for (const auto& setup : setups) {
        qeptest::SpeechLikeOptions voiceOptions;
        voiceOptions.f0Low = voiceOptions.f0High = 200.0;
        voiceOptions.pauseEvery = 0;
        voiceOptions.dbfs = -20.0;
        const Pcm sources[] = {qeptest::HarmonicTone(setup.rate, 1.5, 200.0, -20.0),
                               qeptest::SpeechLike(setup.rate, 1.5, voiceOptions)};
        for (int s = 0; s < 2; ++s) {
            for (int mode : {1, 0}) {
                for (float shift : shifts) {
                    auto vc = MakeVoiceChanger(setup.rate, setup.ch, mode, shift);
                    const Pcm in = setup.ch == 2 ? Stereo(sources[s]) : sources[s];
                    const auto r = FeedVoiceChanger(*vc, in, setup.rate, setup.ch);
                    const std::string what = std::to_string(setup.rate) + " Hz ch " +
                                             std::to_string(setup.ch) + (s ? " voice" : " tone") + " mode " +
                                             std::to_string(mode) + " shift " + std::to_string(shift);
                    ASSERT_EQ(in.size() - in.size() % (setup.rate / 100 * setup.ch), r.out.size()) << what;
                    const Pcm left = setup.ch == 2 ? qeptest::Channel(r.out, 2, 0) : r.out;
                    const double target = 200.0 * std::pow(2.0, shift / 12.0);
                    const double hz =
                        qeptest::PitchHz(left, setup.rate, 60.0, 600.0, setup.rate * 4 / 10, left.size());
                    EXPECT_NEAR(target, hz, 0.02 * target) << what;
                    // Silence only while the chain fills; once the voice has started no call
                    // falls silent.
                    EXPECT_GE(r.firstOutput, 0) << what;
                    EXPECT_LT(r.firstOutput, 20) << what;
                    EXPECT_EQ(0u, r.GapCalls()) << what;
                }
            }
        }
    }
}

// A 1 s burst keeps its duration (within 1 %) after a constant delay, through the WSOLA stretcher
// (mode 1) and the phase vocoder (modes 0 and 2).
TEST(VoiceChanger, BurstKeepsItsDuration)
{
    for (int mode : {1, 0}) {
        for (int rate : {16000, 48000}) {
            for (float shift : {12.0f, 5.0f, -5.0f, -12.0f}) {
                auto vc = MakeVoiceChanger(rate, 1, mode, shift);
                Pcm in = qeptest::Silence(rate, 0.3);
                in = qeptest::Concat(in, qeptest::HarmonicTone(rate, 1.0, 200.0, -20.0));
                in = qeptest::Concat(in, qeptest::Silence(rate, 0.7));
                const auto r = FeedVoiceChanger(*vc, in, rate, 1);
                // Burst edges from the 5 ms RMS envelope at half the steady level.
                const size_t win = static_cast<size_t>(rate / 200);
                const double steady = qeptest::RmsDbfs(r.out, rate * 7 / 10, rate * 9 / 10);
                long first = -1;
                long last = -1;
                for (size_t at = 0; at + win <= r.out.size(); at += win / 5) {
                    if (qeptest::RmsDbfs(r.out, at, at + win) > steady - 6.0) {
                        if (first < 0) first = static_cast<long>(at);
                        last = static_cast<long>(at);
                    }
                }
                ASSERT_GE(first, 0);
                const double seconds = static_cast<double>(last - first) / rate;
                EXPECT_NEAR(1.0, seconds, 0.01) << "mode " << mode << " " << rate << " shift " << shift;
            }
        }
    }
}

// Mode 1 runs the WSOLA stretcher, every other mode the phase vocoder.
TEST(VoiceChanger, ModeSelectsTheTempoChanger)
{
    for (int mode : {1, 0, 2}) {
        qeptest::LogCapture log;
        auto vc = MakeVoiceChanger(32000, 1, mode, 5.0f);
        EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger -- pvoc set Init:1!\n"));
        const auto tone = qeptest::HarmonicTone(32000, 0.5, 200.0, -20.0);
        FeedVoiceChanger(*vc, tone, 32000, 1);
        EXPECT_EQ(mode, vc->activeMode());
        if (mode == 1) {
            EXPECT_EQ(0, vc->vocoder().stepCount());
            EXPECT_FALSE(vc->vocoder().isReady());
        } else {
            EXPECT_GT(vc->vocoder().stepCount(), 10) << mode;
            EXPECT_EQ(2048, vc->vocoder().fftSize());
            EXPECT_NEAR(std::pow(2.0, -5.0 / 12.0), vc->vocoder().appliedTempo(), 1e-6);
            EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger: pvoc Init with SR:32000, ch:1, m_pitchShift:"));
        }
    }
    // Switching from WSOLA to the vocoder mid-stream re-initialises the chain at the next call;
    // after a new lead-in the shifted tone comes out of the vocoder.
    auto vc = MakeVoiceChanger(16000, 1, 1, -5.0f);
    const auto tone = qeptest::HarmonicTone(16000, 1.5, 200.0, -20.0);
    FeedVoiceChanger(*vc, Pcm(tone.begin(), tone.begin() + 8000), 16000, 1);
    vc->SetShift(1, 0, 7.0f);
    EXPECT_TRUE(vc->reinitIsPending());
    const auto r = FeedVoiceChanger(*vc, Pcm(tone.begin() + 8000, tone.end()), 16000, 1);
    EXPECT_EQ(0, vc->activeMode());
    EXPECT_GT(vc->vocoder().stepCount(), 10);
    const double target = 200.0 * std::pow(2.0, 7.0 / 12.0);
    EXPECT_NEAR(target, qeptest::PitchHz(r.out, 16000, 60.0, 600.0, 6400, r.out.size()), 0.02 * target);
    EXPECT_LT(r.firstOutput, 20);
    EXPECT_EQ(0u, r.GapCalls());
}

// The dynamic voice sweeps the pitch along the transposer's curve; the modulated voice lowers it
// by 8 semitones under a 60 ms sine envelope. Both tempo changers.
TEST(VoiceChanger, SpecialVoices)
{
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        qeptest::LogCapture log;
        VAV::VoiceChanger vc;
        vc.Init(32000, 1);
        vc.SetShift(1, static_cast<unsigned>(mode), 55.0f);
        EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger -- set Shift[0.000000], voice changer mode:" +
                                std::to_string(mode) + ", dynshift:1, modulateSig:0\n"));
        EXPECT_DOUBLE_EQ(1.0, vc.pitch());
        // The dynamic voice sweeps a 200 Hz tone between 200 * 2^(-2.79/12) and 200 * 2^(3.198/12).
        const auto tone = qeptest::HarmonicTone(32000, 2.0, 200.0, -20.0);
        const auto r = FeedVoiceChanger(vc, tone, 32000, 1);
        double lo = 1e9;
        double hi = 0;
        for (size_t at = 16000; at + 640 <= r.out.size(); at += 320) {
            const double hz = qeptest::PitchHz(r.out, 32000, 100.0, 400.0, at, at + 640);
            if (hz > 0) {
                lo = std::min(lo, hz);
                hi = std::max(hi, hz);
            }
        }
        EXPECT_NEAR(170.5, lo, 0.03 * 170.5);
        EXPECT_NEAR(240.6, hi, 0.03 * 240.6);
        EXPECT_LT(r.firstOutput, 20);
        EXPECT_EQ(0u, r.GapCalls());

        VAV::VoiceChanger mod;
        mod.Init(32000, 1);
        mod.SetShift(1, static_cast<unsigned>(mode), 66.0f);
        EXPECT_NEAR(std::pow(2.0, -8.0 / 12.0), mod.pitch(), 1e-9);
        const auto m = FeedVoiceChanger(mod, tone, 32000, 1);
        // The 60 ms sine: nulls every 960 frames (30 ms) in the envelope.
        std::vector<double> env;
        for (size_t at = 16000; at + 64 <= m.out.size(); at += 64) {
            env.push_back(qeptest::RmsDbfs(m.out, at, at + 64));
        }
        std::vector<double> sorted = env;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted[sorted.size() / 2];
        // A null: a stretch of the envelope 12 dB below its median.
        int nulls = 0;
        bool inNull = false;
        for (double e : env) {
            const bool low = e < median - 12.0;
            if (low && !inNull) {
                ++nulls;
            }
            inNull = low;
        }
        const double seconds = (m.out.size() - 16000) / 32000.0;
        EXPECT_NEAR(seconds / 0.030, nulls, 3.0);
        // Pitch of the carrier, 126 Hz, away from the nulls: the envelope is |sin| so the
        // autocorrelation over a long stretch still sees the carrier period.
        const double hz = qeptest::PitchHz(m.out, 32000, 90.0, 200.0, 16000, m.out.size());
        EXPECT_NEAR(126.0, hz, 0.03 * 126.0);
    }
}

TEST(VoiceChanger, LatencyTable)
{
    struct Case {
        int mode;
        float shift;
        int ms;
    };
    const Case cases[] = {{1, 12.0f, 25},   {1, -12.0f, 50}, {1, 0.0f, 40},   {1, 10.0f, 30}, {0, 0.0f, 90},
                          {0, -12.0f, 120}, {0, 12.0f, 70},  {0, 66.0f, 110}, {1, 66.0f, 50}, {2, 0.0f, 0}};
    for (const auto& c : cases) {
        auto vc = MakeVoiceChanger(16000, 1, c.mode, c.shift);
        Pcm frame(160, 100);
        vc->Process(frame.data(), 160, 1, frame.data());
        EXPECT_EQ(c.ms, vc->GetLatency()) << c.mode << " " << c.shift;
    }
}

TEST(VoiceChanger, StateAndRefusals)
{
    qeptest::LogCapture log;
    VAV::VoiceChanger vc;
    Pcm frame(320, 1234);
    Pcm out(320, 0);
    EXPECT_EQ(-1, vc.Process(frame.data(), 320, 1, out.data()));
    EXPECT_EQ(frame, out);
    EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger : Sample rate not defined\n"));

    vc.Init(48000, 2);
    EXPECT_EQ(1u,
              log.Count("[INFO] VoiceChanger -- Init set dowmSamplerate [48000] to samplerate_:[32000]\n"));
    EXPECT_EQ(32000, vc.processSampleRate());
    vc.Init(16000, 3);
    EXPECT_EQ(1u, log.Count("[ERROR] VoiceChanger: Error: Illegal number of channels\n"));
    EXPECT_EQ(32000, vc.processSampleRate());

    VAV::VoiceChanger first;
    first.Init(32000, 1);
    first.SetShift(1, 1, 0.0f);
    log.Clear();
    Pcm ten(320, 3000);
    first.Process(ten.data(), 320, 1, ten.data());
    EXPECT_TRUE(std::all_of(ten.begin(), ten.end(), [](int16_t v) { return v == 0; }));
    EXPECT_EQ(1u, log.Count("[INFO] VoiceChanger: no enough data! samples="));

    // Disabling only clears the flag; enabling again marks a re-initialisation.
    first.SetShift(0, 1, 0.0f);
    EXPECT_FALSE(first.isEnabled());
    EXPECT_FALSE(first.reinitIsPending());
    first.SetShift(1, 1, 0.0f);
    EXPECT_TRUE(first.reinitIsPending());

    // Oversize calls pass through with one error line.
    Pcm big(1922, 77);
    Pcm bigOut(1922, 0);
    EXPECT_EQ(-1, first.Process(big.data(), 1922, 1, bigOut.data()));
    EXPECT_EQ(big, bigOut);
}

// THD+N of a 200 Hz tone shifted by `shift` through the WSOLA chain, fed at `peakDbfs`.
double ShiftedToneThdN(int rate, double peakDbfs, float shift)
{
    auto vc = MakeVoiceChanger(rate, 1, 1, shift);
    const Pcm tone = qeptest::Sine(rate, 2.0, 200.0, peakDbfs - 3.0103);
    const auto r = FeedVoiceChanger(*vc, tone, rate, 1);
    const double hz = 200.0 * std::pow(2.0, shift / 12.0);
    return qeptest::ThdPlusNoiseDb(r.out, rate, rate / 2, r.out.size(), rate / 20, hz);
}

// A quiet voice is shifted as cleanly as a loud one. The unshifted chain at the same level is the
// 16-bit floor (at -60 dBFS a tone of 33 LSB carries -33 dB of rounding noise); what the shift
// adds above that floor stays within 3 dB of what it adds to a loud tone, where the interpolated
// output's own truncation to 16 bits (which the unshifted chain never needs) may count 3 dB.
TEST(VoiceChanger, QuietVoicesAreShiftedAsCleanlyAsLoudOnes)
{
    for (int rate : {8000, 16000, 32000, 48000}) {
        const double loudExcess = ShiftedToneThdN(rate, -6.0, 5.0f) - ShiftedToneThdN(rate, -6.0, 0.0f);
        for (double peak : {0.0, -12.0, -24.0, -30.0, -36.0, -48.0, -60.0}) {
            const double shifted = ShiftedToneThdN(rate, peak, 5.0f);
            const double floor = ShiftedToneThdN(rate, peak, 0.0f);
            EXPECT_LE(shifted - floor, std::max(loudExcess, 3.0) + 3.0)
                << rate << " Hz at " << peak << " dBFS: " << shifted << " dB over a floor of " << floor;
            EXPECT_LT(shifted, -25.0) << rate << " Hz at " << peak << " dBFS";
        }
    }
}

// At 44.1 and 48 kHz the chain runs at 32 kHz; whatever frame size the caller uses, every call
// after the first output comes out whole and the shifted tone stays clean.
TEST(VoiceChanger, EveryCallSizeComesOutWhole)
{
    for (int rate : {44100, 48000}) {
        for (int ch : {1, 2}) {
            const Pcm mono = qeptest::Sine(rate, 1.5, 200.0, -20.0);
            const Pcm in = ch == 2 ? Stereo(mono) : mono;
            for (size_t frames : {static_cast<size_t>(rate / 100), size_t{256}, size_t{160}, size_t{333},
                                  size_t{64}, size_t{7}, static_cast<size_t>(1920 / ch)}) {
                for (int mode : {1, 0}) {
                    auto vc = MakeVoiceChanger(rate, ch, mode, 5.0f);
                    const auto r = FeedVoiceChanger(*vc, in, rate, ch, frames);
                    const std::string what = std::to_string(rate) + " Hz ch " + std::to_string(ch) +
                                             " frames " + std::to_string(frames) + " mode " +
                                             std::to_string(mode);
                    ASSERT_EQ(in.size() - in.size() % (frames * ch), r.out.size()) << what;
                    EXPECT_GE(r.firstOutput, 0) << what;
                    EXPECT_EQ(0u, r.GapCalls()) << what;
                    const Pcm left = ch == 2 ? qeptest::Channel(r.out, 2, 0) : r.out;
                    const double hz = 200.0 * std::pow(2.0, 5.0 / 12.0);
                    EXPECT_LT(qeptest::ThdPlusNoiseDb(left, rate, rate / 2, left.size(), rate / 20, hz),
                              -30.0)
                        << what;
                }
            }
        }
    }
}

// Shift changes mid-stream (special voices included) neither open a gap nor put a step into the
// voice, in both tempo changers. A step is a jump between neighbouring samples of twice the
// steepest slope of the highest tone the sequence asks for.
TEST(VoiceChanger, ShiftChangesLeaveNoGap)
{
    const float shifts[] = {5.0f, -5.0f, 12.0f, -12.0f, 7.0f, 0.0f, 55.0f, -3.0f, 66.0f, 12.0f, -7.0f};
    for (int mode : {1, 0}) {
        for (int rate : {8000, 16000, 32000, 48000}) {
            auto vc = MakeVoiceChanger(rate, 1, mode, shifts[0]);
            const double amplitude = 4000.0;
            const Pcm tone = qeptest::Sine(rate, 4.0, 200.0, 20.0 * std::log10(amplitude / 32768.0) - 3.0103);
            const size_t call = static_cast<size_t>(rate / 100);
            const double steepest = 2.0 * 2.0 * M_PI * 400.0 / rate * amplitude;
            Pcm buf(call);
            Pcm out;
            int firstOutput = -1;
            int gaps = 0;
            int steps = 0;
            size_t k = 0;
            bool modulated = false;
            bool wasModulated = false;
            for (size_t at = 0, c = 0; at + call <= tone.size(); at += call, ++c) {
                if (c > 0 && c % 33 == 0) {
                    k = (k + 1) % (sizeof(shifts) / sizeof(shifts[0]));
                    vc->SetShift(1, static_cast<unsigned>(mode), shifts[k]);
                }
                wasModulated = modulated;
                modulated = shifts[k] == 66.0f;
                std::copy(tone.begin() + at, tone.begin() + at + call, buf.begin());
                vc->Process(buf.data(), static_cast<int>(call), 1, buf.data());
                const bool zero = std::all_of(buf.begin(), buf.end(), [](int16_t v) { return v == 0; });
                if (!zero && firstOutput < 0) {
                    firstOutput = static_cast<int>(c);
                } else if (zero && firstOutput >= 0) {
                    ++gaps;
                }
                // The 60 ms sine of the modulated voice starts and ends where the call does.
                if (firstOutput >= 0 && !modulated && !wasModulated && !out.empty()) {
                    int16_t prev = out.back();
                    for (int16_t v : buf) {
                        if (std::abs(v - prev) > steepest) {
                            ++steps;
                        }
                        prev = v;
                    }
                }
                out.insert(out.end(), buf.begin(), buf.end());
            }
            EXPECT_GE(firstOutput, 0) << "mode " << mode << " " << rate;
            EXPECT_EQ(0, gaps) << "mode " << mode << " " << rate;
            EXPECT_EQ(0, steps) << "mode " << mode << " " << rate;
        }
    }
}

// Shifts beyond an octave are clamped, so the stretcher's tempo never exceeds 2.
TEST(VoiceChanger, ShiftIsClampedToAnOctave)
{
    for (float shift : {-40.0f, -19.5f, 30.0f, NAN}) {
        auto vc = MakeVoiceChanger(16000, 1, 1, shift);
        EXPECT_LE(std::fabs(vc->appliedShift()), 12.0f) << shift;
        const auto tone = qeptest::HarmonicTone(16000, 1.0, 200.0, -20.0);
        const auto r = FeedVoiceChanger(*vc, tone, 16000, 1);
        EXPECT_EQ(tone.size(), r.out.size());
    }
}

// A shift set from a control thread between two calls applies at the next call, in both tempo
// changers.
TEST(VoiceChanger, SettingsFromAnotherThreadApplyAtTheNextCall)
{
    for (int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        auto vc = MakeVoiceChanger(16000, 1, mode, 0.0f);
        const auto tone = qeptest::HarmonicTone(16000, 0.5, 200.0, -20.0);
        FeedVoiceChanger(*vc, tone, 16000, 1);
        std::thread control([&] { vc->SetShift(1, static_cast<unsigned>(mode), 12.0f); });
        control.join();
        EXPECT_DOUBLE_EQ(1.0, vc->transposer().transposer().rate);
        EXPECT_DOUBLE_EQ(1.0, mode == 1 ? vc->stretcher().appliedTempo() : vc->vocoder().appliedTempo());
        Pcm frame(tone.begin(), tone.begin() + 160);
        vc->Process(frame.data(), 160, 1, frame.data());
        EXPECT_DOUBLE_EQ(2.0, vc->transposer().transposer().rate);
        EXPECT_DOUBLE_EQ(0.5, mode == 1 ? vc->stretcher().appliedTempo() : vc->vocoder().appliedTempo());
        // Concurrent changes while processing stay consistent.
        std::atomic<bool> stop{false};
        std::thread hammer([&] {
            int i = 0;
            while (!stop) {
                vc->SetShift(1, static_cast<unsigned>(mode), static_cast<float>(i++ % 25 - 12));
            }
        });
        for (int k = 0; k < 300; ++k) {
            Pcm f(tone.begin() + (k % 40) * 160, tone.begin() + (k % 40) * 160 + 160);
            ASSERT_EQ(0, vc->Process(f.data(), 160, 1, f.data()));
        }
        stop = true;
        hammer.join();
    }
}

}  // namespace
