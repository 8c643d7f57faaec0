// The in-ear monitor end to end over the simulated OHAudio layer: what the microphone delivers
// reaches the speaker through the device's loopback, at its target latency, and stops when the
// monitor is switched off. Manual pacing: the test makes every delivery and every pull, one
// 10 ms capture then one 10 ms render, so latencies are counted in whole steps.
#include <gtest/gtest.h>

#include <vector>

#include "ave/framework/config_store.h"
#include "tests/support/config_key.h"
#include "tests/support/device_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/speaker_tap.h"

namespace devtest {
namespace {

using qeptest::Pcm;

constexpr int kRate = 16000;  // the device's capture and render rate without the helper
constexpr int kFrame = kRate / 100;

class DeviceLoopbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qepsim_reset();
        qepsim_set_manual(1);
        qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
        qepsim_set_chunk_ms(QEPSIM_RENDERER, 10);
        mic_ = qeptest::WhiteNoise(kRate, 12.0, -20.0, 17);
        ASSERT_EQ(qepsim_set_capture_pcm(mic_.data(), static_cast<int>(mic_.size()), kRate, 1), 0);
        speaker_.Install();
    }
    void TearDown() override
    {
        qeptest::SpeakerTap::Remove();
        qepsim_reset();
    }
    void Capture(int n)
    {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(qepsim_step(QEPSIM_CAPTURER, 1), 1) << "no running capturer";
            ++captured_;
        }
    }
    void Render(int n)
    {
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1) << "no running renderer";
            ++rendered_;
        }
    }
    // n steps of one capture and one render.
    void Run(int n)
    {
        for (int i = 0; i < n; ++i) {
            Capture(1);
            Render(1);
        }
    }
    // Latency, in samples, of the last `frames` rendered frames: how far behind the microphone
    // the speaker played them (the capturer being `captured_ - rendered_` frames ahead).
    long LatencyOfLast(int frames)
    {
        const size_t end = static_cast<size_t>(rendered_) * kFrame;
        const size_t begin = end - static_cast<size_t>(frames) * kFrame;
        const Pcm played = speaker_.Take(begin, end);
        const size_t ahead = static_cast<size_t>(captured_ - rendered_) * kFrame;
        const size_t from = (begin + ahead) % mic_.size();
        if (from + played.size() > mic_.size()) return -1;
        const Pcm heard(mic_.begin() + static_cast<long>(from),
                        mic_.begin() + static_cast<long>(from + played.size()));
        // played[i + lag] ~ heard[i]: the speaker is lag samples behind the microphone.
        return qeptest::CrossCorrelationLag(heard, played, 4800);
    }
    // The speaker's level over the last `frames` rendered frames.
    double LevelOfLast(int frames)
    {
        const size_t end = static_cast<size_t>(rendered_) * kFrame;
        return qeptest::RmsDbfs(speaker_.Take(end - static_cast<size_t>(frames) * kFrame, end));
    }
    void StartRecording(DeviceHarness& h)
    {
        h.Start();
        h.StartRecord();
        ASSERT_TRUE(h.Device()->IsCaptureRunning() || h.Device()->CaptureState().nativeStatus == 0);
    }

    Pcm mic_;
    qeptest::SpeakerTap speaker_;
    int captured_ = 0;
    int rendered_ = 0;
};

// On a route other than the built-in speaker, the microphone reaches the speaker in the same
// 10 ms step, at the monitor's volume (60 %, -12 dB); switched off, the speaker falls silent.
TEST_F(DeviceLoopbackTest, CapturedVoiceReachesTheSpeakerUntilSwitchedOff)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.proxy.SetSpeakerphoneOn(false);  // the receiver: the monitor may run
    h.proxy.SetLoopbackEnable(true);
    StartRecording(h);
    Run(1);  // the first pull on the receiver route switches it on
    EXPECT_TRUE(h.Device()->Loopback().Enabled());
    EXPECT_TRUE(log.Contains("[INFO] audio loopback -- enable:1."));
    Run(100);
    ASSERT_EQ(speaker_.rate, kRate);
    EXPECT_EQ(0, LatencyOfLast(50)) << "heard in the step it was spoken: the target latency (0)";
    EXPECT_NEAR(-20.0 - 12.0, LevelOfLast(50), 1.0);

    log.Clear();
    h.proxy.EnableLoopback(false);
    h.Sync();
    EXPECT_TRUE(log.Contains("[INFO] device -- enable loop back:0"));
    EXPECT_FALSE(h.Device()->Loopback().Enabled());
    EXPECT_EQ(0, h.Device()->Loopback().QueuedFrames());
    Run(20);
    EXPECT_EQ(0, qeptest::PeakAbs(speaker_.Take(static_cast<size_t>(rendered_ - 20) * kFrame,
                                                static_cast<size_t>(rendered_) * kFrame)))
        << "silence once it is off";

    h.proxy.EnableLoopback(true);
    h.Sync();
    Run(50);
    EXPECT_EQ(0, LatencyOfLast(40));
    h.StopRecord();
    h.Stop();
}

// On the built-in speaker the request is kept but the monitor stays off; the next pull after a
// change to another route switches it on.
TEST_F(DeviceLoopbackTest, BuiltInSpeakerKeepsTheMonitorOffUntilTheRouteChanges)
{
    DeviceHarness h;
    h.proxy.SetLoopbackEnable(true);
    StartRecording(h);
    EXPECT_FALSE(h.Device()->Loopback().Enabled());
    Run(30);
    EXPECT_EQ(0, qeptest::PeakAbs(speaker_.Take(0, static_cast<size_t>(rendered_) * kFrame)));

    h.proxy.SetSpeakerphoneOn(false);
    h.Sync();
    EXPECT_FALSE(h.Device()->Loopback().Enabled()) << "a route change turns it off";
    Run(1);
    EXPECT_TRUE(h.Device()->Loopback().Enabled()) << "the next pull turns it on";
    Run(60);
    // (The route change may rebuild the capturer, which starts its source again: only the
    // level is compared here.)
    EXPECT_NEAR(-20.0 - 12.0, LevelOfLast(50), 1.0);
    h.StopRecord();
    h.Stop();
}

// A microphone that runs ahead of the speaker (200 ms here) is brought back to the target
// latency within a few seconds by dropping whole captured frames.
TEST_F(DeviceLoopbackTest, LatencyReturnsToTheTargetByDroppingFrames)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.proxy.SetSpeakerphoneOn(false);
    h.proxy.SetLoopbackEnable(true);
    StartRecording(h);
    Run(10);
    Capture(20);
    Run(50);
    EXPECT_NEAR(20 * kFrame, LatencyOfLast(40), kFrame) << "the backlog is heard late";
    Run(250);
    EXPECT_LE(LatencyOfLast(50), kFrame);
    EXPECT_GE(LatencyOfLast(50), 0);
    EXPECT_GE(log.Count("-- drop push frame "), 15u);
    EXPECT_LE(h.Device()->Loopback().QueuedFrames(), 1);
    h.StopRecord();
    h.Stop();
}

// With "enable_audio_loopback_apa" the backlog is played faster instead: no frame is dropped,
// and the latency still comes back to within the time scaler's own block.
TEST_F(DeviceLoopbackTest, TimeScalerModeCatchesUpWithoutDropping)
{
    qeptest::LogCapture log;
    qeptest::ConfigKey apa("enable_audio_loopback_apa", "true", "false");
    DeviceHarness h;
    h.proxy.SetSpeakerphoneOn(false);
    h.proxy.SetLoopbackEnable(true);
    StartRecording(h);
    EXPECT_TRUE(h.Device()->Loopback().ApaEnabled());
    Run(10);
    Capture(20);
    Run(190);  // a whole measuring window (1 s of pushes) has seen the backlog
    EXPECT_GE(h.Device()->Loopback().QueuedFrames(), 15) << "nothing dropped";
    EXPECT_EQ(80, h.Device()->Loopback().ApaSpeed()) << "played faster";
    Run(400);
    EXPECT_TRUE(h.Device()->Loopback().ApaReady());
    EXPECT_EQ(0, h.Device()->Loopback().DroppedTimeUs());
    EXPECT_EQ(0u, log.Count("-- drop push frame "));
    EXPECT_GE(log.Count("[INFO] audio loopback -- level:"), 3u);
    EXPECT_LE(h.Device()->Loopback().QueuedFrames(), 2) << "the backlog was played off";
    EXPECT_EQ(100, h.Device()->Loopback().ApaSpeed()) << "back to normal speed";
    // The voice keeps coming through at the monitor's volume.
    EXPECT_NEAR(-20.0 - 12.0, LevelOfLast(50), 2.0);
    h.StopRecord();
    h.Stop();
}

}  // namespace
}  // namespace devtest
