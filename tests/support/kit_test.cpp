// Checks of the shared test kit itself: every audio test leans on these meters.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/thread_probe.h"
#include "tests/support/wav.h"

using namespace qeptest;

TEST(TestKit, LevelsOfGeneratedSignals)
{
    EXPECT_NEAR(RmsDbfs(Sine(16000, 1.0, 1000, -20)), -20.0, 0.05);
    EXPECT_NEAR(PeakDbfs(Sine(16000, 1.0, 1000, -20)), -20.0 + 3.01, 0.05);
    EXPECT_NEAR(RmsDbfs(WhiteNoise(16000, 1.0, -30)), -30.0, 0.1);
    EXPECT_NEAR(RmsDbfs(PinkNoise(16000, 1.0, -30)), -30.0, 0.1);
    EXPECT_LE(RmsDbfs(Silence(16000, 1.0)), -199.0);
    EXPECT_NEAR(ToneDbfs(Sine(48000, 0.5, 440, -12), 48000, 440), -12.0, 0.1);
    EXPECT_LT(ToneDbfs(Sine(48000, 0.5, 440, -12), 48000, 1000), -60.0);
}

TEST(TestKit, PinkNoiseFallsThreeDbPerOctave)
{
    const Pcm pink = PinkNoise(32000, 8.0, -20, 3);
    // Average band levels around 500 Hz and 4 kHz: three octaves apart, about 9 dB.
    double low = 0, high = 0;
    for (int k = -5; k <= 5; ++k) {
        low += std::pow(10.0, ToneDbfs(pink, 32000, 500 + 7 * k) / 10);
        high += std::pow(10.0, ToneDbfs(pink, 32000, 4000 + 7 * k) / 10);
    }
    EXPECT_NEAR(10 * std::log10(low / high), 9.0, 2.0);
}

TEST(TestKit, SpeechLikeHasPitchPausesAndLevel)
{
    std::vector<bool> active;
    SpeechLikeOptions o;
    o.f0Low = o.f0High = 150.0;
    const Pcm speech = SpeechLikeWithMask(16000, 6.0, o, active);
    EXPECT_NEAR(MaskedRmsDbfs(speech, active, true), o.dbfs, 0.2);
    EXPECT_LE(MaskedRmsDbfs(speech, active, false), -45.0);
    // 2.5 s of talk, then a 0.6 s pause.
    EXPECT_LE(RmsDbfs(speech, 16000 * 26 / 10, 16000 * 30 / 10), -90.0);
    EXPECT_NEAR(PitchHz(speech, 16000, 60, 500, 16000, 16000 + 2048), 150.0, 3.0);
}

TEST(TestKit, SnrLagAndWavRoundTrip)
{
    const Pcm ref = WhiteNoise(16000, 1.0, -20, 5);
    const Pcm noisy = Mix(ref, WhiteNoise(16000, 1.0, -40, 6));
    EXPECT_NEAR(SnrDb(ref, noisy), 20.0, 0.3);
    EXPECT_NEAR(SegmentalSnrDb(ref, noisy, 160), 20.0, 1.0);
    Pcm delayed = Concat(Silence(16000, 0.005), ref);  // 80 samples later
    EXPECT_EQ(CrossCorrelationLag(ref, delayed, 200), 80);
    EXPECT_GT(SnrDb(ref, delayed, 80), 100.0);

    TempDir dir;
    const Pcm stereo = Interleave(ref, noisy);
    ASSERT_TRUE(WriteWav(dir.File("x.wav"), stereo, 16000, 2));
    Wav wav;
    ASSERT_TRUE(ReadWav(dir.File("x.wav"), wav));
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.samples, stereo);
    EXPECT_EQ(Channel(wav.samples, 2, 1), noisy);
    EXPECT_FALSE(ReadWav(dir.File("missing.wav"), wav));
}

// The probes thread tests lean on to tell a blocked call from a slow one.
TEST(TestKit, BlockingCallTellsABlockedCallFromOneThatReturned)
{
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    BlockingCall held([&] {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return open; });
    });
    EXPECT_TRUE(held.Blocked());
    EXPECT_FALSE(held.Returned());
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
    }
    cv.notify_all();
    EXPECT_TRUE(held.Join());
    EXPECT_TRUE(held.Returned());

    BlockingCall quick([] {});
    EXPECT_FALSE(quick.Blocked());
    EXPECT_TRUE(quick.Returned());
}

TEST(TestKit, VoluntarySwitchesCountWaitsNotWork)
{
    // Work alone leaves the count as it was, however often a busy machine takes the core away
    // (those switches are not voluntary), and reading it waits for nothing.
    const long start = VoluntarySwitches();
    ASSERT_GE(start, 0);
    volatile double x = 0;
    for (int i = 0; i < 200000; ++i) x = x + i;
    EXPECT_EQ(VoluntarySwitches(), start);
    const long before = VoluntarySwitches();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(VoluntarySwitches(), before);
}
