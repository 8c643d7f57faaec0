// The main road's first stretch: the simulated microphone through the device proxy into the
// capture pre-processing module, wired as the engine wires them (proxy port 0 to prep input
// 0, proxy port 1 to prep input 1).
#include <gtest/gtest.h>

#include "ave/engine/capture/prep.h"
#include "tests/support/device_harness.h"
#include "tests/support/meters.h"
#include "tests/support/wav.h"

namespace devtest {
namespace {

TEST(DevicePrepTest, RecordedVoiceReachesPreProcessingAsTenMillisecondFrames)
{
    qepsim_reset();
    qepsim_set_manual(1);
    qeptest::Wav wav;
    ASSERT_TRUE(qeptest::ReadWav(qeptest::SourceDir() + "/tests/data/voice_16k.wav", wav));
    ASSERT_EQ(qepsim_set_capture_pcm(wav.samples.data(), static_cast<int>(wav.samples.size()), 16000, 1), 0);
    qepsim_set_chunk_random(QEPSIM_CAPTURER, 100, 2000, 3);
    {
        VAV::CPrep prep;
        PortCollector out;
        DeviceHarness h;
        prep.SetSink(2, out.Sink());
        prep.InitModule();
        h.proxy.SetSink(0, prep.GetSink(0));
        h.proxy.SetSink(1, prep.GetSink(1));
        h.Start();
        h.StartRecord();
        while (out.Frames() < 150) {
            ASSERT_GE(qepsim_step(QEPSIM_CAPTURER, 1), 1);
            ASSERT_GE(qepsim_step(QEPSIM_RENDERER, 1), 1);  // render reference while capturing
        }
        h.StopRecord();
        h.Stop();
        prep.UninitModule();
        std::lock_guard<std::mutex> lock(out.m);
        EXPECT_EQ(out.formatRate, 16000);
        EXPECT_EQ(out.formatChannels, 1);
        for (int size : out.sizes) {
            EXPECT_EQ(size, 320);
        }
        EXPECT_EQ(prep.CaptureRate(), 16000);
        EXPECT_GT(prep.FarEndFrames(), 0);
        // The voice comes through (switches off after set-up: the chain passes it nearly unchanged).
        const double in =
            qeptest::RmsDbfs(qeptest::Pcm(wav.samples.begin(), wav.samples.begin() + 150 * 160));
        const double level = qeptest::RmsDbfs(out.samples);
        EXPECT_NEAR(level, in, 6.0);
    }
    qepsim_reset();
}

// Rates the speech processing cannot run at reach it converted to 16000 Hz, in whole 10 ms
// frames, so that noise suppression (and gain control) run on them.
TEST(DevicePrepTest, CaptureRatesThePreProcessingCannotRunAtBecomeSixteenKilohertz)
{
    for (int rate : {11025, 22050, 24000}) {
        for (bool ns : {false, true}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, noise suppression " << ns);
            qepsim_reset();
            qepsim_set_manual(1);
            qepsim_set_granted_format(QEPSIM_CAPTURER, rate, 1);
            qepsim_capture_signal_clear(0);
            if (ns) {
                qepsim_capture_add_noise(QEPSIM_NOISE_WHITE, -40.0, 7);
            } else {
                qepsim_capture_add_sine(1000.0, -20.0);
            }
            VAV::CPrep prep;
            PortCollector out;
            prep.EnableAec(0);
            prep.EnableNs(ns);
            prep.SetSink(2, out.Sink());
            prep.InitModule();
            {
                DeviceHarness h;
                h.proxy.SetSink(0, prep.GetSink(0));
                h.proxy.SetSink(1, prep.GetSink(1));
                h.Start();
                h.StartRecord();
                while (out.Frames() < 300) {
                    ASSERT_GE(qepsim_step(QEPSIM_CAPTURER, 1), 1);
                    ASSERT_GE(qepsim_step(QEPSIM_RENDERER, 1), 1);
                }
                h.StopRecord();
                h.Stop();
            }
            prep.UninitModule();
            std::lock_guard<std::mutex> lock(out.m);
            EXPECT_EQ(out.formatRate, 16000);
            EXPECT_EQ(prep.CaptureRate(), 16000);
            for (size_t i = 0; i < out.sizes.size(); ++i) ASSERT_EQ(out.sizes[i], 320) << "frame " << i;
            const qeptest::Pcm tail(out.samples.end() - 100 * 160, out.samples.end());
            if (ns) {
                EXPECT_LT(qeptest::RmsDbfs(tail), -40.0 - 10.0) << "the noise is suppressed";
            } else {
                EXPECT_NEAR(qeptest::DominantHz(tail, 16000, 200, 4000, 10), 1000.0, 15.0);
                EXPECT_NEAR(qeptest::RmsDbfs(tail), -20.0, 1.0);
            }
        }
    }
    qepsim_reset();
}

}  // namespace
}  // namespace devtest
