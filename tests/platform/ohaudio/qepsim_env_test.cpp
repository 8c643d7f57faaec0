// Environment control of the simulated device (what black-box runs and the demo use).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/platform/ohaudio/sim_client.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

using simtest::LastStream;
using simtest::SimClient;

namespace {

const char* const kVariables[] = {
    "QEPSIM_CAPTURE_FILE",   "QEPSIM_CAPTURE_SIGNAL",    "QEPSIM_CAPTURE_SECONDS", "QEPSIM_CAPTURE_END",
    "QEPSIM_CAPTURE_FORMAT", "QEPSIM_CAPTURE_CHUNK",     "QEPSIM_RENDER_FILE",     "QEPSIM_RENDER_FORMAT",
    "QEPSIM_RENDER_CHUNK",   "QEPSIM_RENDER_NEVER_PULL", "QEPSIM_PACING",          "QEPSIM_TRACE",
};

class QepsimEnv : public ::testing::Test {
protected:
    void SetUp() override { Clear(); }
    void TearDown() override { Clear(); }
    static void Clear()
    {
        for (const char* v : kVariables) unsetenv(v);
        qepsim_reset();
    }
};

TEST_F(QepsimEnv, CaptureFileFormatChunkAndEnd)
{
    qeptest::TempDir dir;
    const std::string path = dir.File("in.wav");
    const qeptest::Pcm pcm = qeptest::WhiteNoise(48000, 0.5, -10.0, 4);
    ASSERT_TRUE(qeptest::WriteWav(path, pcm, 48000, 1));
    setenv("QEPSIM_CAPTURE_FILE", path.c_str(), 1);
    setenv("QEPSIM_CAPTURE_FORMAT", "48000:1", 1);
    setenv("QEPSIM_CAPTURE_CHUNK", "25ms", 1);
    setenv("QEPSIM_CAPTURE_END", "stall", 1);
    setenv("QEPSIM_PACING", "0", 1);
    qepsim_reset();

    SimClient c(QEPSIM_CAPTURER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Build(16000, 1));  // asked 16000, granted 48000
    EXPECT_EQ(48000, c.Rate());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Start());
    ASSERT_TRUE(c.WaitBytes(pcm.size() * 2, std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, c.Stop());
    const std::vector<uint8_t> got = c.Bytes();
    ASSERT_EQ(pcm.size() * 2, got.size());
    EXPECT_EQ(0, std::memcmp(pcm.data(), got.data(), got.size()));
    EXPECT_EQ(2400, c.Sizes().front());
}

TEST_F(QepsimEnv, GeneratedSignalRenderFileAndManualPacing)
{
    qeptest::TempDir dir;
    const std::string out = dir.File("out.wav");
    setenv("QEPSIM_CAPTURE_SIGNAL", "sine:1000:-20+noise:-50", 1);
    setenv("QEPSIM_CAPTURE_SECONDS", "0.2", 1);
    setenv("QEPSIM_CAPTURE_END", "silence", 1);
    setenv("QEPSIM_RENDER_FILE", out.c_str(), 1);
    setenv("QEPSIM_RENDER_FORMAT", "48000x2", 1);
    setenv("QEPSIM_RENDER_CHUNK", "1024", 1);
    setenv("QEPSIM_PACING", "manual", 1);
    qepsim_reset();

    SimClient cap(QEPSIM_CAPTURER);
    SimClient rnd(QEPSIM_RENDERER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Build(16000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Build(16000, 1));
    EXPECT_EQ(48000, rnd.Rate());
    EXPECT_EQ(2, rnd.Channels());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Start());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Start());
    EXPECT_EQ(40, qepsim_step(QEPSIM_CAPTURER, 40));  // 0.4 s at 10 ms
    EXPECT_EQ(3, qepsim_step(QEPSIM_RENDERER, 3));
    cap.Stop();
    rnd.Stop();

    std::vector<uint8_t> bytes = cap.Bytes();
    qeptest::Pcm got(bytes.size() / 2);
    std::memcpy(got.data(), bytes.data(), bytes.size());
    ASSERT_EQ(6400u, got.size());
    EXPECT_NEAR(-20.0, qeptest::ToneDbfs(got, 16000, 1000.0, 0, 3200), 0.2);
    EXPECT_EQ(0, qeptest::PeakAbs(qeptest::Pcm(got.begin() + 3200, got.end())));

    qeptest::Wav wav;
    ASSERT_TRUE(qeptest::ReadWav(out, wav));
    EXPECT_EQ(48000, wav.rate);
    EXPECT_EQ(2, wav.channels);
    EXPECT_EQ(3u * 512, wav.samples.size());
}

TEST_F(QepsimEnv, PacingFactorNeverPullAndBadValues)
{
    setenv("QEPSIM_PACING", "100", 1);
    setenv("QEPSIM_RENDER_NEVER_PULL", "1", 1);
    setenv("QEPSIM_CAPTURE_CHUNK", "random:100-200", 1);
    qepsim_reset();
    SimClient cap(QEPSIM_CAPTURER);
    SimClient rnd(QEPSIM_RENDERER);
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Build(16000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Build(16000, 1));
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, cap.Start());
    ASSERT_EQ(AUDIOSTREAM_SUCCESS, rnd.Start());
    // 2 s of audio at 100 times real time.
    EXPECT_TRUE(cap.WaitBytes(2 * 16000 * 2, std::chrono::seconds(10)));
    for (int s : cap.Sizes()) {
        EXPECT_GE(s, 100);
        EXPECT_LE(s, 200);
    }
    EXPECT_EQ(0, rnd.Calls());
    cap.Stop();
    rnd.Stop();

    // Bad values are reported and leave that knob alone.
    const struct {
        const char* name;
        const char* value;
    } bad[] = {
        {"QEPSIM_CAPTURE_FILE", "/nonexistent.wav"}, {"QEPSIM_CAPTURE_SIGNAL", "saw:100:-3"},
        {"QEPSIM_CAPTURE_END", "forever"},           {"QEPSIM_CAPTURE_FORMAT", "fast"},
        {"QEPSIM_RENDER_CHUNK", "random:9-1"},       {"QEPSIM_PACING", "-2"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        Clear();
        setenv(b.name, b.value, 1);
        EXPECT_EQ(-1, qepsim_apply_env());
    }
    Clear();
    EXPECT_EQ(0, qepsim_apply_env());
}

}  // namespace
