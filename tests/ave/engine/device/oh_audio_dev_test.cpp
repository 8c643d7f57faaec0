// OHAudio device: 10 ms re-framing in both directions, stream building and the preset EQ.
#include <gtest/gtest.h>

#include <vector>

#include "ave/engine/device/capture_preset_eq.h"
#include "ave/engine/device/oh_audio_dev.h"
#include "qepsim/qepsim.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

namespace {

using VAV::COHAudioDev;

// The far side of the device's delegates. The device holds pointers to it, so each test declares
// the recorder first and the device, declared later, is destroyed before it.
struct Recorder {
    std::vector<int> captureSizes;
    std::vector<uint8_t> captured;
    int pulls = 0;
    int pullBytes = 0;
    int OnCapture(const uint8_t* data, int bytes)
    {
        captureSizes.push_back(bytes);
        captured.insert(captured.end(), data, data + bytes);
        return 0;
    }
    int OnPull(uint8_t* block, int* bytes)
    {
        ++pulls;
        pullBytes = *bytes;
        for (int i = 0; i < *bytes; ++i) {
            // Every byte carries the number of its pull, so an output byte tells which block it
            // came from.
            block[i] = static_cast<uint8_t>(pulls);
        }
        return 0;
    }
    // Writes one byte but reports two; what lies beyond the reported length is left for the device
    // to fill.
    int Short(uint8_t* block, int* bytes)
    {
        ++pulls;
        block[0] = 0x55;
        *bytes = 2;  // a short block
        return 0;
    }
    int OnEvent(int, int, int) { return 0; }
    int OnError(int, int) { return 0; }
};

class OhAudioDevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The simulator's state is shared by the whole process, so it is reset on both sides of a
        // test. Devices are locals of the test body and are gone before TearDown runs.
        qepsim_reset();
        qepsim_set_manual(1);
    }
    void TearDown() override { qepsim_reset(); }
    // The caller owns the returned device; every test puts it straight into a unique_ptr.
    COHAudioDev* Make(Recorder& r, bool shortPull = false)
    {
        return new COHAudioDev(shortPull ? COHAudioDev::RenderPullDelegate::Bind(&r, &Recorder::Short)
                                         : COHAudioDev::RenderPullDelegate::Bind(&r, &Recorder::OnPull),
                               COHAudioDev::CaptureDelegate::Bind(&r, &Recorder::OnCapture),
                               COHAudioDev::NativeEventDelegate::Bind(&r, &Recorder::OnEvent),
                               COHAudioDev::NativeErrorDelegate::Bind(&r, &Recorder::OnError), nullptr,
                               false);
    }
};

// At 48 kHz mono with 16-bit samples, 10 ms is 480 samples or 960 bytes. A delivery of 2400 bytes
// is two frames and 480 bytes left over.
TEST_F(OhAudioDevTest, A25msDeliveryAt48kMonoGivesTwoFramesAndKeepsTheRest)
{
    Recorder r;
    std::unique_ptr<COHAudioDev> dev(Make(r));
    ASSERT_EQ(dev->InitCapture(1, 48000), 0);
    std::vector<uint8_t> chunk(2400);
    for (size_t i = 0; i < chunk.size(); ++i) {
        // The pattern repeats only every 256 bytes and 960 is no multiple of that, so a frame that
        // is repeated, dropped or shifted shows in the comparison.
        chunk[i] = static_cast<uint8_t>(i * 7);
    }
    dev->OnCaptureData(chunk.data(), 2400);
    EXPECT_EQ(r.captureSizes, (std::vector<int>{960, 960}));
    // The kept 480 bytes and these 480 make 960. The third frame thus joins the end of the first
    // delivery to the start of the second, which the last two checks compare.
    dev->OnCaptureData(chunk.data(), 480);  // completes the third frame
    ASSERT_EQ(r.captureSizes.size(), 3u);
    EXPECT_TRUE(std::equal(r.captured.begin(), r.captured.begin() + 2400, chunk.begin()));
    EXPECT_TRUE(std::equal(r.captured.begin() + 2400, r.captured.end(), chunk.begin()));
}

// One 960-byte block can't fill 1024 bytes, so a second is pulled: 64 of its bytes are used and
// 896 are kept for the next request.
TEST_F(OhAudioDevTest, A1024ByteRequestAt48kMonoPullsTwoBlocksAndKeepsTheRemainder)
{
    Recorder r;
    std::unique_ptr<COHAudioDev> dev(Make(r));
    ASSERT_EQ(dev->InitRender(1, 48000), 0);
    ASSERT_TRUE(dev->HasRenderer());
    // The non-zero fill proves that the silence is written by the device and wasn't there already.
    std::vector<uint8_t> out(1024, 0xEE);
    dev->OnRenderRequest(out.data(), 1024);  // not started: silence, no pull
    EXPECT_EQ(r.pulls, 0);
    EXPECT_EQ(out, std::vector<uint8_t>(1024, 0));
    ASSERT_EQ(dev->StartRender(), 0);
    dev->OnRenderRequest(out.data(), 1024);
    EXPECT_EQ(r.pulls, 2);
    EXPECT_EQ(r.pullBytes, 960);
    EXPECT_EQ(out[959], 1);
    EXPECT_EQ(out[960], 2);
    // Exactly the 1920 - 1024 = 896 bytes left of block 2, so no third pull is needed.
    dev->OnRenderRequest(out.data(), 896);  // the kept remainder covers it
    EXPECT_EQ(r.pulls, 2);
    EXPECT_EQ(out[0], 2);
    dev->OnRenderRequest(out.data(), 0);  // a zero-length request returns at once
    EXPECT_EQ(r.pulls, 2);
    dev->StopRender();
}

// At 16 kHz mono a block is 320 bytes, so this request takes exactly one pull. The check starts at
// index 2, after the bytes the pull reported.
TEST_F(OhAudioDevTest, AShortPulledBlockIsZeroFilledNotStale)
{
    Recorder r;
    std::unique_ptr<COHAudioDev> dev(Make(r, true));
    ASSERT_EQ(dev->InitRender(1, 16000), 0);
    ASSERT_EQ(dev->StartRender(), 0);
    std::vector<uint8_t> out(320, 0xEE);
    dev->OnRenderRequest(out.data(), 320);
    EXPECT_EQ(out[0], 0x55);
    for (size_t i = 2; i < out.size(); ++i) {
        ASSERT_EQ(out[i], 0) << i;
    }
    dev->StopRender();
}

struct UsageCase {
    int streamType;
    int usage;
    int latency;
};

void PrintTo(const UsageCase& c, std::ostream* os)
{
    *os << "stream type " << c.streamType << " -> usage " << c.usage << ", latency " << c.latency;
}

class OhAudioUsageTest : public OhAudioDevTest, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(OhAudioUsageTest, StreamTypeChoosesUsageAndLatency)
{
    Recorder r;
    std::unique_ptr<COHAudioDev> dev(Make(r));
    // Set before InitRender, because the usage is read back from the stream that InitRender
    // builds.
    dev->SetRenderUsage(GetParam().streamType);
    dev->InitRender(2, 16000);
    qepsim_stream_info info{};
    ASSERT_EQ(qepsim_last_stream(QEPSIM_RENDERER, &info), 0);
    EXPECT_EQ(info.usage, GetParam().usage);
    EXPECT_EQ(info.latency_mode, GetParam().latency);
    EXPECT_EQ(info.interrupt_mode, 0);
}

INSTANTIATE_TEST_SUITE_P(Types, OhAudioUsageTest,
                         ::testing::Values(UsageCase{2, 2, 0}, UsageCase{1, 1, 1}, UsageCase{0, 1, 1}),
                         [](const ::testing::TestParamInfo<UsageCase>& i) {
                             return "streamType" + std::to_string(i.param.streamType);
                         });

TEST_F(OhAudioDevTest, CaptureSourceKeepsOnlyVoiceCommunication)
{
    Recorder r;
    std::unique_ptr<COHAudioDev> dev(Make(r));
    dev->SetCaptureSource(3);
    EXPECT_EQ(dev->CaptureSource(), 0);
    dev->SetCaptureSource(7);
    EXPECT_EQ(dev->CaptureSource(), 7);
}

TEST_F(OhAudioDevTest, ThreeFailedGeneratesDestroyEveryBuilderOnce)
{
    Recorder r;
    std::unique_ptr<COHAudioDev> dev(Make(r));
    // All three capturer generate calls are made to fail. A builder count of 3 shows that each try
    // uses a fresh builder, and a live count of 0 that each one was destroyed.
    qepsim_fail_next(QEPSIM_OP_GENERATE, QEPSIM_CAPTURER, 3, 0);
    EXPECT_NE(dev->InitCapture(1, 16000), 0);
    EXPECT_EQ(qepsim_builder_count(), 3);
    EXPECT_EQ(qepsim_live_builders(), 0);
    // Uninit after a failed init, then the destructor, must leave the count of live builders at 0.
    dev->UninitCapture();
    dev.reset();
    EXPECT_EQ(qepsim_live_builders(), 0);
}

TEST_F(OhAudioDevTest, StateNamesIncludeTheUnknownSpelling)
{
    EXPECT_STREQ(COHAudioDev::StateName(-1), "INVALID");
    EXPECT_STREQ(COHAudioDev::StateName(2), "RUNNING");
    EXPECT_STREQ(COHAudioDev::StateName(5), "PAUSED");
    EXPECT_STREQ(COHAudioDev::StateName(9), "unkown");
}

// The drop is input level minus output level, so a positive value is attenuation: a 9.5 kHz tone
// going in at -20 dBFS and coming out at -30 gives 10, inside 9 to 11.
TEST(CapturePresetEqTest, FlatAt1kAbout10dBDownNear9k5AndSixDownAbove12k)
{
    struct Row {
        double hz;
        double lo;
        double hi;
    } rows[] = {{1000, -0.2, 0.2}, {6000, -0.2, 0.2}, {8000, 3.0, 5.0}, {9500, 9.0, 11.0}, {14000, 5.0, 7.0}};
    for (const Row& row : rows) {
        qeptest::Pcm x = qeptest::Sine(32000, 1.0, row.hz, -20.0);
        // A new filter for each tone, so no state of the previous one leaks into the measurement.
        VAV::CapturePresetEq eq;
        eq.Process(x.data(), static_cast<int>(x.size()));
        const double drop = -20.0 - qeptest::RmsDbfs(x, 3200);
        EXPECT_GE(drop, row.lo) << row.hz;
        EXPECT_LE(drop, row.hi) << row.hz;
    }
}

}  // namespace
