// Device-level tests: the proxy and device driven as the engine drives them over the
// simulated OHAudio layer (manual pacing: the test makes every delivery and pull happen).
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <condition_variable>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "ave/framework/config_store.h"
#include "tests/support/device_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace devtest {
namespace {

class DeviceProxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qepsim_reset();
        qepsim_set_manual(1);
    }
    void TearDown() override
    {
        qepsim_set_render_tap(nullptr, nullptr);
        qepsim_reset();
    }
};

// Delivers capture chunks until `frames` frames reached port 0.
std::vector<int16_t> Ramp(int n)
{
    std::vector<int16_t> r(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        r[static_cast<size_t>(i)] = static_cast<int16_t>((i * 13) % 65536 - 32768);
    }
    return r;
}

TEST_F(DeviceProxyTest, CreatedPausedWithoutStreamsWhileTheDummyRenderTicksOnRndThread)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.Start();
    // No ArkTS side: the helper creation failed at once, without waiting for a time-out.
    EXPECT_TRUE(log.Contains("[ERROR] jshelp -- NewJsObj Failed[className=ZuZozuvUvoruz, err:-1]"));
    EXPECT_TRUE(log.Contains("[ERROR] device -- failed to new js object, err:-1"));
    EXPECT_FALSE(log.Contains("time out"));
    EXPECT_TRUE(log.Contains("[Info] device -- start dummy rnd."));
    ASSERT_NE(h.Device(), nullptr);
    EXPECT_EQ(h.Device()->WorkingStatus(), VAV::kWorkingPausedByUser);
    EXPECT_EQ(h.Device()->WorkMode(), VAV::kWorkModeMusic);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
    EXPECT_EQ(qepsim_builder_count(), 0);
    ASSERT_TRUE(h.feeder.WaitTicks(3));
    EXPECT_TRUE(h.Device()->DummyRenderRunning());
    for (const std::string& t : h.feeder.Threads()) {
        EXPECT_EQ(t, "rnd_thread");
    }
    EXPECT_TRUE(qeptest::WaitThreadNamed("ADeviceProxy_00"));
    EXPECT_TRUE(qeptest::WaitThreadNamed("cap_thread"));
    h.Stop();
    EXPECT_EQ(h.proxy.Device(), nullptr);
}

TEST_F(DeviceProxyTest, RecordAndPlayOpenStreamsAndEveryStopReleasesThemOnce)
{
    DeviceHarness h;
    h.Start();
    h.StartRecord();
    ASSERT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 1);
    ASSERT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 1);
    qepsim_stream_info cap{};
    qepsim_stream_info rnd{};
    ASSERT_EQ(qepsim_last_stream(QEPSIM_CAPTURER, &cap), 0);
    ASSERT_EQ(qepsim_last_stream(QEPSIM_RENDERER, &rnd), 0);
    EXPECT_EQ(cap.requested_rate, 16000);
    EXPECT_EQ(cap.requested_channels, 1);
    EXPECT_EQ(cap.source_type, 0);
    EXPECT_EQ(rnd.requested_rate, 16000);
    EXPECT_EQ(rnd.requested_channels, 2);
    EXPECT_EQ(rnd.usage, 1);
    EXPECT_EQ(rnd.latency_mode, 1);
    EXPECT_EQ(h.Device()->WorkingStatus(), VAV::kWorkingActive);
    EXPECT_EQ(h.Device()->WorkMode(), VAV::kWorkModeRecord);
    h.StopRecord();
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
    EXPECT_EQ(qepsim_live_builders(), 0);
    for (const char* op : {"start", "stop", "release"}) {
        EXPECT_EQ(CallLogCount(std::string(op) + " capturer"), 1) << op;
        EXPECT_EQ(CallLogCount(std::string(op) + " renderer"), 1) << op;
    }
    EXPECT_EQ(h.Device()->NativeDeviceUsers(), 0);

    h.StartPlay();
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 1);
    h.StopPlay();
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
    EXPECT_EQ(CallLogCount("start renderer"), 2);
    EXPECT_EQ(CallLogCount("release renderer"), 2);
    h.Stop();
    EXPECT_TRUE(h.errors.Get().empty());
}

struct ChunkCase {
    const char* name;
    int minBytes;
    int maxBytes;
    bool voice;
};

void PrintTo(const ChunkCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceFramingTest : public DeviceProxyTest, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(DeviceFramingTest, OddChunksBecomeExact10msFramesSampleIdentical)
{
    const ChunkCase c = GetParam();
    std::vector<int16_t> source;
    if (c.voice) {
        qeptest::Wav wav;
        ASSERT_TRUE(qeptest::ReadWav(qeptest::SourceDir() + "/tests/data/voice_16k.wav", wav));
        ASSERT_EQ(wav.rate, 16000);
        ASSERT_EQ(wav.channels, 1);
        source = wav.samples;
    } else {
        source = Ramp(16000 * 3);
    }
    ASSERT_EQ(qepsim_set_capture_pcm(source.data(), static_cast<int>(source.size()), 16000, 1), 0);
    qepsim_set_capture_end(QEPSIM_END_SILENCE);
    qepsim_set_chunk_random(QEPSIM_CAPTURER, c.minBytes, c.maxBytes, 7);
    DeviceHarness h;
    h.Start();
    h.StartRecord();
    const size_t frames = std::min<size_t>(source.size() / 160, 250);
    CaptureFrames(h, frames);
    h.StopRecord();
    h.Stop();
    std::lock_guard<std::mutex> lock(h.capture.m);
    ASSERT_FALSE(h.capture.order.empty());
    EXPECT_EQ(h.capture.order.front(), 'F');
    EXPECT_EQ(h.capture.formatCodec, 4097);
    EXPECT_EQ(h.capture.formatRate, 16000);
    EXPECT_EQ(h.capture.formatChannels, 1);
    EXPECT_EQ(h.capture.formatSamples, 160);
    for (size_t i = 0; i < h.capture.sizes.size(); ++i) {
        ASSERT_EQ(h.capture.sizes[i], 320) << "frame " << i;
        ASSERT_EQ(h.capture.flags[i], 0x401u);
        if (i > 0) {
            ASSERT_EQ(h.capture.pts[i] - h.capture.pts[i - 1], 100000) << "frame " << i;
        }
    }
    EXPECT_GE(h.capture.pts.front(), 100000);
    const size_t n = std::min(h.capture.samples.size(), source.size());
    ASSERT_GE(n, frames * 160);
    for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(h.capture.samples[i], source[i]) << "sample " << i;
    }
    for (const std::string& t : h.capture.threads) {
        EXPECT_NE(t, "ADeviceProxy_00");  // delivered on the platform's capture thread
    }
}

INSTANTIATE_TEST_SUITE_P(Chunks, DeviceFramingTest,
                         ::testing::Values(ChunkCase{"ramp_random_1_3000", 1, 3000, false},
                                           ChunkCase{"ramp_random_2_37", 2, 37, false},
                                           ChunkCase{"voice_random_100_1500", 100, 1500, true}),
                         [](const ::testing::TestParamInfo<ChunkCase>& i) {
                             return std::string(i.param.name);
                         });

struct GrantCase {
    int rate;
    int channels;
};

void PrintTo(const GrantCase& g, std::ostream* os)
{
    *os << g.rate << " Hz, " << g.channels << " channel(s)";
}

class DeviceGrantTest : public DeviceProxyTest, public ::testing::WithParamInterface<GrantCase> {};

TEST_P(DeviceGrantTest, GrantedFormatsAbove32kOrWithOtherChannelsBecome32kMono)
{
    const GrantCase g = GetParam();
    qepsim_set_granted_format(QEPSIM_CAPTURER, g.rate, g.channels);
    qepsim_capture_signal_clear(0);
    qepsim_capture_add_sine(1000.0, -20.0);
    DeviceHarness h;
    h.Start();
    h.StartRecord();
    CaptureFrames(h, 100);
    h.StopRecord();
    h.Stop();
    std::lock_guard<std::mutex> lock(h.capture.m);
    EXPECT_EQ(h.capture.formatRate, 32000);
    EXPECT_EQ(h.capture.formatChannels, 1);
    EXPECT_EQ(h.capture.formatSamples, 320);
    long total = 0;
    for (size_t i = 0; i < h.capture.sizes.size(); ++i) {
        EXPECT_NEAR(h.capture.sizes[i], 640, 4) << "frame " << i;
        total += h.capture.sizes[i];
    }
    EXPECT_NEAR(static_cast<double>(total), 640.0 * static_cast<double>(h.capture.sizes.size()), 4.0);
    const qeptest::Pcm pcm(h.capture.samples.begin() + 3200, h.capture.samples.end());
    EXPECT_NEAR(qeptest::DominantHz(pcm, 32000, 200, 4000, 10), 1000.0, 15.0);
    EXPECT_NEAR(qeptest::RmsDbfs(pcm), -20.0, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Formats, DeviceGrantTest,
                         ::testing::Values(GrantCase{48000, 1}, GrantCase{44100, 1}, GrantCase{48000, 2},
                                           GrantCase{32000, 2}),
                         [](const ::testing::TestParamInfo<GrantCase>& i) {
                             return std::to_string(i.param.rate) + "_" + std::to_string(i.param.channels);
                         });

struct EqCase {
    const char* name;
    double hz;
    bool bypass;
    double minDrop;
    double maxDrop;
};

void PrintTo(const EqCase& c, std::ostream* os)
{
    *os << c.name;
}

class DevicePresetEqTest : public DeviceProxyTest, public ::testing::WithParamInterface<EqCase> {};

TEST_P(DevicePresetEqTest, RecordModeAt32kMonoRunsThePresetEqUnlessBypassed)
{
    const EqCase c = GetParam();
    VAV::ConfigStore::Instance().SetConfig(c.bypass ? "bypass_audio_capture_preset_eq=true"
                                                    : "bypass_audio_capture_preset_eq=false");
    qepsim_set_granted_format(QEPSIM_CAPTURER, 32000, 1);
    qepsim_capture_signal_clear(0);
    qepsim_capture_add_sine(c.hz, -20.0);
    DeviceHarness h;
    h.Start();
    h.StartRecord();
    CaptureFrames(h, 60);
    h.StopRecord();
    h.Stop();
    VAV::ConfigStore::Instance().SetConfig("bypass_audio_capture_preset_eq=false");
    std::lock_guard<std::mutex> lock(h.capture.m);
    EXPECT_EQ(h.capture.formatRate, 32000);
    const qeptest::Pcm pcm(h.capture.samples.begin() + 3200, h.capture.samples.end());
    const double drop = -20.0 - qeptest::RmsDbfs(pcm);
    EXPECT_GE(drop, c.minDrop);
    EXPECT_LE(drop, c.maxDrop);
}

INSTANTIATE_TEST_SUITE_P(Tones, DevicePresetEqTest,
                         ::testing::Values(EqCase{"tone1k", 1000.0, false, -0.3, 0.3},
                                           EqCase{"tone9k5", 9500.0, false, 9.0, 11.5},
                                           EqCase{"tone9k5_bypass", 9500.0, true, -0.3, 0.3}),
                         [](const ::testing::TestParamInfo<EqCase>& i) { return std::string(i.param.name); });

TEST_F(DeviceProxyTest, SixteenKilohertzCaptureLeavesThePresetEqOff)
{
    DeviceHarness h;
    h.Start();
    h.StartRecord();
    CaptureFrames(h, 2);
    EXPECT_TRUE(h.Device()->PresetEqOff());
    h.Stop();
}

// The end of a message is watched off the engine's thread while an uninit may stop and destroy
// the device: a watch of blocks the speaker never takes ends, reported once, when it is cut or
// when the device stops, never reading a destroyed device; and a speaker that takes the blocks
// ends it as they are taken.
struct TailEnds {
    std::atomic<int> count{0};
    int OnEnd()
    {
        ++count;
        return 0;
    }
};

TEST_F(DeviceProxyTest, AWatchForQueuedRenderBlocksEndsOnceWhenCutWhenTheDeviceStopsOrWhenTheyArePlayed)
{
    enum class End { kCut, kDeviceStop, kPulled };
    for (End end : {End::kCut, End::kDeviceStop, End::kPulled}) {
        SCOPED_TRACE(static_cast<int>(end));
        qepsim_reset();
        qepsim_set_manual(1);
        TailEnds ends;
        DeviceHarness h;
        h.proxy.SetRenderTailCallback(VAV::Delegate<>::Bind(&ends, &TailEnds::OnEnd));
        h.feeder.feed = true;
        h.Start();
        h.StartPlay();
        ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);  // the render side runs
        ASSERT_TRUE(h.feeder.WaitPushed(1));
        for (int i = 0; i < 5; ++i) h.feeder.OnTick();  // blocks queued ahead of the speaker
        h.Sync();
        const int queued = h.Device()->QueuedRenderBlocks();
        ASSERT_GT(queued, 0) << "nothing queued: there would be nothing to watch";
        ASSERT_TRUE(h.proxy.WatchQueuedRenderPlayed());
        switch (end) {
            case End::kCut:
                h.proxy.EndRenderTail();
                EXPECT_EQ(ends.count.load(), 1);  // reported before the cut returns
                break;
            case End::kDeviceStop:
                h.Stop();
                EXPECT_EQ(ends.count.load(), 1);
                break;
            case End::kPulled: {
                // Each step is one pull of the speaker, which takes one of the queued blocks.
                // The watch is cleared before its end is reported: wait for the report.
                const auto until = std::chrono::steady_clock::now() + kGuard;  // hang guard only
                while (ends.count.load() == 0 && std::chrono::steady_clock::now() < until) {
                    qepsim_step(QEPSIM_RENDERER, 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                EXPECT_FALSE(h.proxy.RenderTailWatched());
                EXPECT_EQ(ends.count.load(), 1);
                break;
            }
        }
        h.proxy.EndRenderTail();  // nothing more to end
        if (end != End::kDeviceStop) h.Stop();
        EXPECT_EQ(ends.count.load(), 1);
        EXPECT_FALSE(h.proxy.WatchQueuedRenderPlayed()) << "a stopped device has nothing to watch";
    }
}

TEST_F(DeviceProxyTest, RenderPullsQueuedBlocksInOrderWithSilenceWhenEmptyAndTheFileIsIntact)
{
    qeptest::TempDir dir;
    const std::string file = dir.File("played.wav");
    ASSERT_EQ(qepsim_set_render_file(file.c_str()), 0);
    TapData tap;
    qepsim_set_render_tap(&Tap, &tap);
    qeptest::LogCapture log;
    DeviceHarness h;
    h.feeder.feed = true;  // 16000 Hz stereo blocks, as the render format
    h.Start();
    h.StartPlay();
    ASSERT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 1);
    // The dummy's ticks were dropped: the native loop starts from an empty queue.
    const int pushedBefore = [&] {
        std::lock_guard<std::mutex> lock(h.feeder.m);
        h.feeder.threads.clear();
        return h.feeder.pushed;
    }();
    constexpr int kPulls = 300;
    for (int i = 0; i < kPulls; ++i) {
        // The pull wakes the loop before it takes a block: held, the loop cannot fill the queue
        // under the first pull, which must find it empty.
        h.feeder.Hold(i == 0);
        ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
        h.feeder.Hold(false);
        // Each pull that finds the queue at or below the target wakes the loop at least once.
        ASSERT_TRUE(h.feeder.WaitPushed(pushedBefore + i + 1)) << "pull " << i;
    }
    h.StopPlay();
    h.Stop();
    std::lock_guard<std::mutex> lock(tap.m);
    EXPECT_EQ(tap.rate, 16000);
    EXPECT_EQ(tap.channels, 2);
    ASSERT_EQ(tap.samples.size(), static_cast<size_t>(kPulls * 320));
    // Block by block: silence or the next block the loop produced after the start.
    int silent = 0;
    int played = 0;
    int64_t expectedBlock = -1;
    for (int b = 0; b < kPulls; ++b) {
        const int16_t* blk = &tap.samples[static_cast<size_t>(b) * 320];
        bool zero = true;
        for (int i = 0; i < 320; ++i) {
            zero = zero && blk[i] == 0;
        }
        if (zero) {
            ++silent;
            continue;
        }
        // Which pushed block is it? Its first sample tells, blocks are 320 samples apart.
        int64_t k = -1;
        for (int64_t cand = (expectedBlock < 0 ? pushedBefore : expectedBlock);
             cand < pushedBefore + kPulls + 5; ++cand) {
            if (RenderFeeder::Sample(cand * 320) == blk[0] &&
                RenderFeeder::Sample(cand * 320 + 1) == blk[1]) {
                k = cand;
                break;
            }
        }
        ASSERT_GE(k, 0) << "block " << b << " is neither silence nor a fed block";
        if (expectedBlock >= 0) {
            ASSERT_EQ(k, expectedBlock) << "block " << b << ": a fed block was lost or repeated";
        }
        for (int i = 0; i < 320; ++i) {
            ASSERT_EQ(blk[i], RenderFeeder::Sample(k * 320 + i)) << "block " << b << " sample " << i;
        }
        expectedBlock = k + 1;
        ++played;
    }
    EXPECT_GE(silent, 1);  // the first pull finds the queue empty
    EXPECT_TRUE(log.Contains("[Info] device -- rnd queue empty[1]"));
    EXPECT_GE(played, kPulls - 10);
    for (const std::string& t : h.feeder.Threads()) {
        EXPECT_EQ(t, "rnd_thread");
    }
    qeptest::Wav wav;
    ASSERT_TRUE(qeptest::ReadWav(file, wav));
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.samples, tap.samples);
    EXPECT_TRUE(h.errors.Get().empty());
}

TEST_F(DeviceProxyTest, WhilePlayingOnePullRefillsACushionThatCarriesTheSpeakerThroughAHeldRenderLoop)
{
    TapData tap;
    qepsim_set_render_tap(&Tap, &tap);
    DeviceHarness h;
    h.feeder.feed = true;  // 16000 Hz stereo blocks, as the render format
    h.Start();
    h.StartPlay();
    const int pushedBefore = h.feeder.Pushed();
    // The first pull finds the queue empty and plays silence, as before; it wakes the loop for
    // the block it wanted and the 80 ms cushion, with no further pull.
    constexpr int kCushion = 8;
    h.feeder.Hold(true);  // the loop woken by the pull must not fill the queue under it
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
    h.feeder.Hold(false);
    ASSERT_TRUE(h.feeder.WaitPushed(pushedBefore + kCushion + 1));
    EXPECT_GE(h.Device()->QueuedRenderBlocks(), kCushion + 1);
    // The render loop is held up for 8 pulls: the speaker plays the cushion, no silence.
    h.feeder.Hold(true);
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, kCushion), kCushion);
    h.feeder.Hold(false);
    // Released, the loop serves the wake-ups the pulls left and the cushion is whole again.
    ASSERT_TRUE(h.feeder.WaitPushed(pushedBefore + 2 * kCushion));
    EXPECT_GE(h.Device()->QueuedRenderBlocks(), kCushion);
    h.StopPlay();
    h.Stop();
    std::lock_guard<std::mutex> lock(tap.m);
    ASSERT_EQ(tap.samples.size(), static_cast<size_t>((kCushion + 1) * 320));
    for (int i = 0; i < 320; ++i) {
        ASSERT_EQ(tap.samples[static_cast<size_t>(i)], 0) << "the first pull found the queue empty";
    }
    for (int b = 1; b <= kCushion; ++b) {
        const int64_t k = pushedBefore + b - 1;
        for (int i = 0; i < 320; ++i) {
            ASSERT_EQ(tap.samples[static_cast<size_t>(b * 320 + i)], RenderFeeder::Sample(k * 320 + i))
                << "block " << b << " sample " << i;
        }
    }
    EXPECT_TRUE(h.errors.Get().empty());
}

// Each pull that finds the queue short wakes the loop, also while the loop is held up: released,
// it refills the cushion and runs no further ahead of the speaker, however many wake-ups wait.
// (A speaker held in the background pulls nothing while they are served; what the loop ran ahead
// would be thrown away by a rebuild or restart of the speaker.)
TEST_F(DeviceProxyTest, ARenderLoopHeldUpForManyPullsRefillsTheCushionAndNoMore)
{
    DeviceHarness h;
    h.feeder.feed = true;
    h.Start();
    h.StartPlay();
    const int pushedBefore = h.feeder.Pushed();
    constexpr int kCushion = 8;
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
    ASSERT_TRUE(h.feeder.WaitPushed(pushedBefore + kCushion + 1));
    // Held up for 40 pulls: all but the first find the queue at or below the target level.
    constexpr int kHeldPulls = 40;
    h.feeder.Hold(true);
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, kHeldPulls), kHeldPulls);
    const uint32_t loops = h.Device()->RenderLoopCount();
    h.feeder.Hold(false);
    ASSERT_TRUE(WaitRenderLoopsSince(h, loops, kHeldPulls - 10));
    // The pulls raised the target level as they found the queue empty; none pulls now.
    const int cushion = std::max(h.Device()->RenderTargetLevel(), kCushion);
    EXPECT_GT(cushion, kCushion);
    EXPECT_GE(h.Device()->QueuedRenderBlocks(), cushion);
    EXPECT_LE(h.Device()->QueuedRenderBlocks(), cushion + 1);
    h.StopPlay();
    h.Stop();
    EXPECT_TRUE(h.errors.Get().empty());
}

TEST_F(DeviceProxyTest, RenderInputIsConvertedToTheRenderFormat)
{
    qepsim_set_granted_format(QEPSIM_RENDERER, 48000, 2);
    TapData tap;
    qepsim_set_render_tap(&Tap, &tap);
    DeviceHarness h;
    h.feeder.feed = true;
    h.feeder.channels = 1;
    h.Start();
    h.StartPlay();
    EXPECT_EQ(h.Device()->RenderRate(), 48000);
    EXPECT_EQ(h.Device()->RenderChannels(), 2);
    const int pushed = h.feeder.Pushed();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
        ASSERT_TRUE(h.feeder.WaitPushed(pushed + i + 1));
    }
    h.Stop();
    std::lock_guard<std::mutex> lock(tap.m);
    ASSERT_EQ(tap.samples.size(), 50u * 960u);  // 1920-byte blocks
}

// ---- Failures -------------------------------------------------------------------------------

struct FailCase {
    const char* name;
    int op;
    int type;
    int n;
    bool record;       // record (else play)
    const char* kind;  // expected report, or null for none
    int code;
};

void PrintTo(const FailCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceFailureTest : public DeviceProxyTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(DeviceFailureTest, EachFaultIsReportedOnceAndNothingIsLeftOpen)
{
    const FailCase c = GetParam();
    DeviceHarness h;
    h.Start();
    ASSERT_EQ(qepsim_fail_next(c.op, c.type, c.n, 0), 0);
    if (c.record) {
        h.StartRecord();
    } else {
        h.StartPlay();
    }
    if (c.kind != nullptr && std::string(c.kind) == "speaker") {
        // No renderer runs: the dummy render keeps the engine's ticks going.
        EXPECT_TRUE(h.Device()->DummyRenderRunning());
        int ticks = 0;
        {
            std::lock_guard<std::mutex> lock(h.feeder.m);
            ticks = h.feeder.ticks;
        }
        EXPECT_TRUE(h.feeder.WaitTicks(ticks + 3));
    }
    if (c.record) {
        h.StopRecord();
    } else {
        h.StopPlay();
    }
    h.Stop();
    const auto errors = h.errors.Get();
    if (c.kind == nullptr) {
        EXPECT_TRUE(errors.empty()) << errors.front().first << " " << errors.front().second;
    } else {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].first, c.kind);
        EXPECT_EQ(errors[0].second, c.code);
    }
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
    EXPECT_EQ(qepsim_live_builders(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DeviceFailureTest,
    ::testing::Values(
        FailCase{"create_capturer", QEPSIM_OP_CREATE, QEPSIM_CAPTURER, 3, true, "microphone", 0},
        FailCase{"generate_capturer", QEPSIM_OP_GENERATE, QEPSIM_CAPTURER, 3, true, "microphone", 0},
        FailCase{"generate_capturer_once", QEPSIM_OP_GENERATE, QEPSIM_CAPTURER, 1, true, nullptr, 0},
        FailCase{"capturer_left_new", QEPSIM_OP_GENERATE_NEW, QEPSIM_CAPTURER, 1, true, "microphone", 0},
        FailCase{"start_capturer", QEPSIM_OP_START, QEPSIM_CAPTURER, 1, true, "microphone", 0},
        FailCase{"stop_capturer", QEPSIM_OP_STOP, QEPSIM_CAPTURER, 1, true, nullptr, 0},
        FailCase{"release_capturer", QEPSIM_OP_RELEASE, QEPSIM_CAPTURER, 1, true, nullptr, 0},
        FailCase{"create_renderer", QEPSIM_OP_CREATE, QEPSIM_RENDERER, 3, false, "speaker", 0},
        FailCase{"generate_renderer", QEPSIM_OP_GENERATE, QEPSIM_RENDERER, 3, false, "speaker", 0},
        FailCase{"renderer_left_new", QEPSIM_OP_GENERATE_NEW, QEPSIM_RENDERER, 1, false, "speaker", 0},
        FailCase{"start_renderer", QEPSIM_OP_START, QEPSIM_RENDERER, 1, false, "speaker", 0},
        FailCase{"start_renderer_recording", QEPSIM_OP_START, QEPSIM_RENDERER, 1, true, "speaker", 0},
        FailCase{"stop_renderer", QEPSIM_OP_STOP, QEPSIM_RENDERER, 1, false, nullptr, 0},
        FailCase{"release_renderer", QEPSIM_OP_RELEASE, QEPSIM_RENDERER, 1, false, nullptr, 0},
        FailCase{"output_device", QEPSIM_OP_SET_OUTPUT_DEVICE, QEPSIM_RENDERER, 1, false, nullptr, 0}),
    [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

TEST_F(DeviceProxyTest, RepeatedCaptureFailuresReportZeroThenMinusOneUntilAStartSucceeds)
{
    DeviceHarness h;
    h.Start();
    std::vector<int> codes;
    auto cycle = [&](bool fail) {
        if (fail) {
            qepsim_fail_next(QEPSIM_OP_START, QEPSIM_CAPTURER, 1, 0);
        }
        h.StartRecord();
        h.StopRecord();
    };
    cycle(true);
    cycle(true);
    cycle(false);
    cycle(true);
    for (const auto& e : h.errors.Get()) {
        EXPECT_EQ(e.first, "microphone");
        codes.push_back(e.second);
    }
    EXPECT_EQ(codes, (std::vector<int>{0, -1, 0}));
    h.Stop();
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
}

struct SetPermission {
    VAV::CDeviceImpl* device;
    int Run()
    {
        device->SetMicrophonePermission(false);
        return 0;
    }
};

TEST_F(DeviceProxyTest, ACaptureFailureWithoutPermissionReportsMinusThree)
{
    DeviceHarness h;
    h.Start();
    SetPermission set{h.Device()};
    h.RunOnProxy(VAV::Delegate<>::Bind(&set, &SetPermission::Run));
    qepsim_fail_next(QEPSIM_OP_START, QEPSIM_CAPTURER, 1, 0);
    h.StartRecord();
    h.StopRecord();
    h.Stop();
    const auto errors = h.errors.Get();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (std::pair<std::string, int>("microphone", -3)));
}

TEST_F(DeviceProxyTest, ACaptureThatDeliversNothingReportsMinusFourOnce)
{
    DeviceHarness h;
    h.Start();
    h.StartRecord();  // manual pacing: no delivery ever comes
    ASSERT_TRUE(h.errors.Wait(1));
    // Further checks while still stalled add nothing.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(h.RunOnProxy(VAV::Delegate<>::Bind(h.Device(), &VAV::CDeviceImpl::CheckCaptureStall)), 0);
    }
    h.StopRecord();
    h.Stop();
    const auto errors = h.errors.Get();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (std::pair<std::string, int>("microphone", -4)));
}

TEST_F(DeviceProxyTest, RelayedDeviceEventsAfterStopAreDropped)
{
    DeviceHarness h;
    h.Start();
    EXPECT_TRUE(h.proxy.IsStarted());
    h.proxy.StopModule();
    EXPECT_EQ(h.proxy.OnDeviceEventRelay(6, 2), 0);
    EXPECT_EQ(h.proxy.TaskThread().GetPendingCount(), 0);
    h.proxy.UninitModule();
}

// Holds the proxy thread in a task until the gate opens.
struct ProxyHolder {
    qeptest::Gate* gate;
    int Hold()
    {
        gate->Enter();
        return 0;
    }
    int Nothing() { return 0; }
};

// Device events relayed while the proxy thread is busy and its queue full return at once: a
// platform callback must never wait for the thread that releases its stream. Once the thread is
// free they run in order; a burst of the same event runs once, and every call state counts.
TEST_F(DeviceProxyTest, RelayedEventsNeverWaitForAFullQueue)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.Start();
    h.StartPlay();
    qeptest::Gate gate;
    ProxyHolder holder{&gate};
    VAV::TaskQueueThread& thread = h.proxy.TaskThread();
    ASSERT_EQ(thread.PostTask(VAV::Delegate<>::Bind(&holder, &ProxyHolder::Hold)), 0);
    ASSERT_TRUE(gate.WaitEntered());
    for (int i = 0; i < VAV::kMaxPendingTasks; ++i) {
        ASSERT_EQ(thread.PostTask(VAV::Delegate<>::Bind(&holder, &ProxyHolder::Nothing)), 0);
    }
    std::thread platform([&] {
        for (int i = 0; i < 5; ++i) h.proxy.OnDeviceEventRelay(VAV::kDeviceEventNativeError, 1);
        for (int i = 0; i < 4; ++i) h.proxy.OnDeviceEventRelay(VAV::kDeviceEventCallState, 1);
    });
    platform.join();  // returned although the queue is full
    EXPECT_TRUE(h.errors.Get().empty());
    gate.Open();
    h.Sync();
    const auto errors = h.errors.Get();
    ASSERT_EQ(errors.size(), 1u);  // the burst of errors ran once
    EXPECT_EQ(errors[0], (std::pair<std::string, int>("speaker", 0)));
    EXPECT_EQ(log.Count("[INFO] device -- call state changed."), 4u);
    EXPECT_EQ(h.Device()->CallState(), 3);  // -1, 1, 3, 1, 3
    h.StopPlay();
    h.Stop();
}

// Device work runs in the order it was posted: a device call posted between two relayed
// events runs after the first and before the second, also when the second repeats the first.
TEST_F(DeviceProxyTest, ACallPostedBetweenTwoDeviceEventsRunsBetweenThem)
{
    struct Case {
        const char* name;
        int type;
        int first;
        int second;
        int callSets;  // the route the call itself sets, -1 none
        int seen;      // what the call finds
        int after;     // what holds once all ran
    };
    const Case cases[] = {
        {"call states", VAV::kDeviceEventCallState, 1, 2, -1, 1, 0},
        {"routes", VAV::kDeviceEventRoute, 1, 7, -1, 1, 7},
        {"a repeated route", VAV::kDeviceEventRoute, 1, 1, 7, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceHarness h;
        h.Start();
        const bool route = c.type == VAV::kDeviceEventRoute;
        auto value = [&] { return route ? h.Device()->Route() : h.Device()->CallState(); };
        qeptest::Gate gate;
        ProxyHolder holder{&gate};
        VAV::TaskQueueThread& thread = h.proxy.TaskThread();
        ASSERT_EQ(thread.PostTask(VAV::Delegate<>::Bind(&holder, &ProxyHolder::Hold)), 0);
        ASSERT_TRUE(gate.WaitEntered());
        int seen = -100;
        FnCall call{[&] {
            seen = value();
            if (c.callSets >= 0) h.Device()->OnAudioEvent(VAV::kDeviceEventRoute, c.callSets);
            return 0;
        }};
        h.proxy.OnDeviceEventRelay(c.type, c.first);
        ASSERT_EQ(thread.PostTask(VAV::Delegate<>::Bind(&call, &FnCall::Run)), 0);
        h.proxy.OnDeviceEventRelay(c.type, c.second);
        gate.Open();
        h.Sync();
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(h.Run(value), c.after);
        h.Stop();
    }
}

// A speaker error that meets the first pull of a new speaker (each route change builds one):
// the device thread marks the speaker failed and queues the stand-in render loop behind the
// running one, while the pull marks the speaker running. The pull, on the platform's thread,
// must neither overwrite the failure nor wait for the render loop, which waits for pulls.
TEST_F(DeviceProxyTest, ASpeakerErrorAtTheFirstPullOfANewSpeakerNeverHangs)
{
    DeviceHarness h;
    h.Start();
    h.StartPlay();
    constexpr int kRounds = 1000;
    std::atomic<int> rounds{0};
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread runner([&] {
        for (int i = 0; i < kRounds; ++i) {
            h.proxy.SetSpeakerphoneOn(i % 2 != 0);  // a new speaker, not yet pulled
            h.Sync();
            std::thread platform([] { qepsim_inject_error(QEPSIM_RENDERER, 1); });
            qepsim_step(QEPSIM_RENDERER, 1);
            platform.join();
            qepsim_step(QEPSIM_RENDERER, 1);
            rounds = i + 1;
        }
        std::lock_guard<std::mutex> lock(m);
        finished = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, 6 * kGuard, [&] { return finished; })) {  // hang guard only
        std::fprintf(stderr, "hung after %d rounds; ending the test program\n", rounds.load());
        std::fflush(nullptr);
        std::_Exit(1);
    }
    lock.unlock();
    runner.join();
    h.Sync();  // the last error reached the proxy thread
    EXPECT_EQ(rounds.load(), kRounds);
    EXPECT_EQ(h.errors.Get().size(), static_cast<size_t>(kRounds));  // one speaker error each
    h.StopPlay();
    h.Stop();
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
}

// A speaker error queues the stand-in render loop behind the running one; the engine's stop
// that comes before its reaction to the error (an uninit right after it) must not wait for the
// stand-in, which cannot start before the running loop ends.
TEST_F(DeviceProxyTest, StoppingRightAfterASpeakerErrorNeverWaitsForTheStandInLoop)
{
    DeviceHarness h;
    h.Start();
    h.StartPlay();
    qepsim_step(QEPSIM_RENDERER, 2);  // the speaker runs
    h.proxy.OnDeviceEventRelay(VAV::kDeviceEventNativeError, 1);
    h.Sync();
    ASSERT_EQ(h.errors.Get().size(), 1u);
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    std::thread engine([&] {
        h.Stop();
        std::lock_guard<std::mutex> lock(m);
        stopped = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    if (!cv.wait_for(lock, kGuard, [&] { return stopped; })) {  // hang guard only
        std::fprintf(stderr, "the stop waited for the stand-in render loop; ending the test program\n");
        std::fflush(nullptr);
        std::_Exit(1);
    }
    lock.unlock();
    engine.join();
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
}

// A device operation that runs out of memory half way reports the failure of the direction in
// use (the speaker while playing, the microphone while recording) instead of leaving the
// activity waiting, and the proxy thread goes on with the next operation.
TEST_F(DeviceProxyTest, ADeviceOperationOutOfMemoryReportsItsDirection)
{
    struct ThrowingRoute {
        std::atomic<bool> armed{false};
        int OnRoute(int, int)
        {
            if (armed.exchange(false)) throw std::bad_alloc();
            return 0;
        }
    } route;
    qeptest::LogCapture log;
    DeviceHarness h;
    h.proxy.SetRouteChangedCallback(VAV::RouteChangedDelegate::Bind(&route, &ThrowingRoute::OnRoute));
    h.Start();
    using Error = std::pair<std::string, int>;
    h.StartPlay();
    route.armed = true;
    h.proxy.SetSpeakerphoneOn(false);  // the route report inside the operation runs out
    h.Sync();
    ASSERT_EQ(h.errors.Get(), (std::vector<Error>{{"speaker", 0}}));
    EXPECT_TRUE(log.Contains("[ERROR] device -- out of memory in a device operation"));
    h.StopPlay();
    h.StartRecord();
    route.armed = true;
    h.proxy.SetSpeakerphoneOn(true);
    h.Sync();
    ASSERT_EQ(h.errors.Get(), (std::vector<Error>{{"speaker", 0}, {"microphone", 0}}));
    h.StopRecord();
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
    h.Stop();
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
}

TEST_F(DeviceProxyTest, SettingsBeforeInitReachTheDeviceAndUnknownPortsAreRefused)
{
    DeviceHarness h;
    EXPECT_EQ(h.proxy.SetSink(4, VAV::SinkRecord{}), -1);
    EXPECT_EQ(h.proxy.SetSink(-1, VAV::SinkRecord{}), -1);
    EXPECT_EQ(h.proxy.SetMode(VAV::kDeviceModeRecord), 0);  // stored only
    EXPECT_EQ(h.proxy.ResumeModule(), 0);
    EXPECT_EQ(h.proxy.Device(), nullptr);
    h.clock.StartModule();
    ASSERT_EQ(h.proxy.InitModule(), 0);
    ASSERT_EQ(h.proxy.StartModule(), 0);
    h.Sync();
    // Created resumed in RECORD: both streams run at once.
    EXPECT_EQ(h.Device()->WorkMode(), VAV::kWorkModeRecord);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 1);
    h.Stop();
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
}

TEST_F(DeviceProxyTest, AnotherAudioSourceFailsInit)
{
    VAV::CAudioDeviceProxy proxy;
    proxy.SetAudioSource(1);
    EXPECT_EQ(proxy.InitModule(), -1);
    EXPECT_EQ(proxy.Device(), nullptr);
    proxy.UninitModule();
}

// ---- Leaks ----------------------------------------------------------------------------------

int OpenFds()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    while (readdir(d) != nullptr) {
        ++n;
    }
    closedir(d);
    return n;
}

TEST_F(DeviceProxyTest, TwoHundredStartStopCyclesLeakNoThreadStreamOrDescriptor)
{
    const int threads = qeptest::ProcessThreadCount();
    const int fds = OpenFds();
    {
        DeviceHarness h;
        h.Start();
        for (int i = 0; i < 200; ++i) {
            h.StartRecord();
            qepsim_step(QEPSIM_CAPTURER, 1);
            qepsim_step(QEPSIM_RENDERER, 1);
            h.StopRecord();
        }
        h.Stop();
    }
    for (int i = 0; i < 200; ++i) {
        DeviceHarness h;
        h.Start();
        h.StartRecord();
        qepsim_step(QEPSIM_CAPTURER, 2);
        h.StopRecord();
        h.StartPlay();
        h.Stop();
    }
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
    EXPECT_EQ(qepsim_live_builders(), 0);
    EXPECT_LE(qeptest::ProcessThreadCountSettlingTo(threads), threads);
    EXPECT_EQ(OpenFds(), fds);
}

}  // namespace
}  // namespace devtest

namespace devtest {
namespace {

struct ModeCase {
    int flags;
    int config;
    int work;
};

void PrintTo(const ModeCase& c, std::ostream* os)
{
    *os << "flags " << c.flags << ", mode " << c.config << " -> work mode " << c.work;
}

class DeviceModeTest : public DeviceProxyTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DeviceModeTest, ConfigModeBecomesTheWorkModeOnTheSpeakerRoute)
{
    VAV::CDeviceImpl device;
    device.SetDeviceFlags(GetParam().flags);
    device.SetMode(GetParam().config);
    EXPECT_EQ(device.WorkMode(), GetParam().work);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DeviceModeTest,
    ::testing::Values(ModeCase{3, 0, VAV::kWorkModeVoip}, ModeCase{3, 1, VAV::kWorkModeMusic},
                      ModeCase{3, 2, VAV::kWorkModeRecord}, ModeCase{3, 3, VAV::kWorkModeVoipPlay},
                      ModeCase{2, 0, VAV::kWorkModeVoipPlay}, ModeCase{2, 2, VAV::kWorkModeMusic}),
    [](const ::testing::TestParamInfo<ModeCase>& i) {
        return "flags" + std::to_string(i.param.flags) + "_mode" + std::to_string(i.param.config);
    });

TEST_F(DeviceProxyTest, StereoCaptureInRecordModeOpensATwoChannelCapturer)
{
    DeviceHarness h;
    h.proxy.SetStereoCapture(1);
    h.Start();
    h.StartRecord();
    qepsim_stream_info cap{};
    ASSERT_EQ(qepsim_last_stream(QEPSIM_CAPTURER, &cap), 0);
    EXPECT_EQ(cap.requested_channels, 2);
    CaptureFrames(h, 3);
    h.Stop();
    std::lock_guard<std::mutex> lock(h.capture.m);
    EXPECT_EQ(h.capture.formatChannels, 2);
    EXPECT_EQ(h.capture.sizes.front(), 640);
}

}  // namespace
}  // namespace devtest
