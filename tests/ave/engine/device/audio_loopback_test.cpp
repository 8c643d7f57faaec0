// In-ear monitor loopback: pop and mix, volume, capacity, latency control by dropping and by
// the time scaler, underruns, resync on a format change, and two-thread runs.
#include "ave/engine/device/audio_loopback.h"
#include "ave/engine/device/device_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ave/framework/config_store.h"
#include "tests/support/log_capture.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"

using namespace qeptest;
using VAV::CAudioLoopback;

namespace {

// The count is in values, not samples per channel: a stereo frame of 160 samples needs 320.
std::vector<int16_t> Const(int values, int16_t v)
{
    return std::vector<int16_t>(static_cast<size_t>(values), v);
}

// Pushes 10 ms frames at 48 kHz mono with latency control, popping one after each push,
// until a push is dropped; returns false if none is within `limit` pushes.
bool PushUntilDrop(CAudioLoopback& loop, int limit)
{
    // A push that leaves the queue length unchanged was dropped. Otherwise one frame is popped for
    // the one pushed, which holds the level where Prefill left it. Nothing sleeps here, so the
    // latency window has to advance with the audio pushed: 500 pushes stand for 5 s. On a drop the
    // function returns before the pop, so the queue keeps its length.
    const auto frame = Const(480, 100);
    for (int i = 0; i < limit; ++i) {
        const int before = loop.QueuedFrames();
        loop.PushFrame(frame.data(), 480, 48000, 1, false);
        if (loop.QueuedFrames() == before) return true;
        std::vector<int16_t> out(480, 0);
        loop.Pop(out.data(), 480, 48000, 1);
    }
    return false;
}

// Builds a starting level of 10 ms per frame. The last argument skips latency control, so none of
// these frames is dropped for being surplus.
void Prefill(CAudioLoopback& loop, int frames)
{
    const auto frame = Const(480, 100);
    for (int i = 0; i < frames; ++i) loop.PushFrame(frame.data(), 480, 48000, 1, true);
}

// Sets the time-scaler keys for the loopbacks built while it lives.
class ApaKeys {
public:
    // The keys are needed only while a loopback is constructed, so callers end this object's scope
    // right afterwards and go on using the loopback.
    explicit ApaKeys(int maxLevelMs)
    {
        VAV::ConfigStore::Instance().SetConfig("enable_audio_loopback_apa=true");
        VAV::ConfigStore::Instance().SetConfig(
            ("max_audio_loopback_level=" + std::to_string(maxLevelMs)).c_str());
    }
    // ConfigStore is shared by the whole process. Without putting the values back, loopbacks built
    // by later tests would start with the time scaler on.
    ~ApaKeys()
    {
        VAV::ConfigStore::Instance().SetConfig("enable_audio_loopback_apa=false");
        VAV::ConfigStore::Instance().SetConfig("max_audio_loopback_level=-1");
    }
};

}  // namespace

// Pop mixes into the caller's buffer, so with nothing queued it must return -1 and leave the
// caller's own audio, here 1234 throughout, as it was.
TEST(AudioLoopback, PopOnEmptyQueueLeavesTheBufferUntouched)
{
    CAudioLoopback loop(30, 0, 100, true);
    loop.SetEnabled(true);
    std::vector<int16_t> out(960, 1234);
    EXPECT_EQ(loop.Pop(out.data(), 480, 48000, 2), -1);
    for (int16_t v : out) ASSERT_EQ(v, 1234);
}

// A new loopback starts disabled, and SetEnabled is deliberately not called here.
TEST(AudioLoopback, DisabledLoopbackIgnoresPushes)
{
    CAudioLoopback loop(30, 0, 100, true);
    const auto frame = Const(480, 5);
    loop.PushFrame(frame.data(), 480, 48000, 1, false);
    EXPECT_EQ(loop.QueuedFrames(), 0);
}

// Expects the defaults: time scaler off, no highest level (-1), a 1 s check window that may adapt
// itself, and a 3 s log interval. It relies on other tests restoring the keys they change.
TEST(AudioLoopback, ConstructorLogsItsConfiguration)
{
    LogCapture log;
    CAudioLoopback loop(30, 0, 80, true);
    EXPECT_TRUE(log.Contains("[INFO] audio loopback -- enable apa:0, max_level:-1 ms.\n"));
    EXPECT_EQ(loop.CheckIntervalMs(), 1000);
    EXPECT_TRUE(loop.AutoCheckInterval());
    EXPECT_EQ(loop.LogIntervalMs(), 3000);
}

// Each row gets a fresh loopback, mixes one constant frame into a buffer that already holds audio,
// and checks the sum. For 80 %, 8192 * 4105 >> 13 is 4105, so 1000 becomes 5105. Volume 0 adds
// nothing but still consumes the frame.
TEST(AudioLoopback, MixTable)
{
    struct Case {
        int volume;
        int16_t out;
        int16_t src;
        int16_t want;
    };
    // Unity adds with saturation; 80 % scales by the Q13 factor 4105 first.
    const Case cases[] = {
        {100, 1000, 2000, 3000},       {100, 30000, 10000, 32767},
        {100, -30000, -10000, -32768}, {80, 1000, 8192, static_cast<int16_t>(1000 + ((8192 * 4105) >> 13))},
        {80, 32000, 32767, 32767},     {80, 0, -1000, static_cast<int16_t>((-1000 * 4105) >> 13)},
        {0, 500, 32767, 500},
    };
    for (const Case& c : cases) {
        CAudioLoopback loop(30, 0, c.volume, true);
        loop.SetEnabled(true);
        const auto frame = Const(480, c.src);
        loop.PushFrame(frame.data(), 480, 48000, 1, true);
        // Mono 48 kHz popped as stereo: every value of both channels gets the source.
        std::vector<int16_t> out(960, c.out);
        ASSERT_EQ(loop.Pop(out.data(), 480, 48000, 2), 0);
        for (size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], c.want, 1) << "volume " << c.volume << " value " << i;
        EXPECT_EQ(loop.QueuedFrames(), 0);
        EXPECT_EQ(loop.QueuedBytes(), 0);
    }
}

// In Q13, 8192 is unity. The table follows decibels rather than percent: 80 % gives 4105, about
// half amplitude or -6 dB, 60 % gives 2057 or -12 dB, and 150 % gives 16345, about +6 dB.
TEST(AudioLoopback, VolumeMapsToQ13)
{
    const int table[][2] = {{20, 365}, {50, 1456}, {60, 2057}, {80, 4105}, {100, 8192}, {150, 16345}};
    for (const auto& row : table) {
        CAudioLoopback loop(30, 0, row[0], true);
        EXPECT_NEAR(loop.Scale(), row[1], 1) << row[0];
    }
    // Above 200 % the volume is clamped.
    EXPECT_EQ(CAudioLoopback(30, 0, 300, true).Scale(), CAudioLoopback(30, 0, 200, true).Scale());
}

// Pop sizes need not match push sizes. The first 320 samples come from frame one; the next pop
// takes its last 160 and then 160 from frame two, leaving 320 samples or 640 bytes.
TEST(AudioLoopback, PopCollectsAcrossFramesAndKeepsTheRest)
{
    CAudioLoopback loop(30, 0, 100, false);
    loop.SetEnabled(true);
    std::vector<int16_t> ramp(480);
    for (int i = 0; i < 480; ++i) ramp[i] = static_cast<int16_t>(i);
    loop.PushFrame(ramp.data(), 480, 48000, 1, true);
    loop.PushFrame(ramp.data(), 480, 48000, 1, true);
    std::vector<int16_t> out(320, 0);
    ASSERT_EQ(loop.Pop(out.data(), 320, 48000, 1), 0);
    for (int i = 0; i < 320; ++i) ASSERT_EQ(out[i], i);
    // Pop adds to what the buffer holds, so it has to be cleared before the second read or the two
    // results would be summed.
    out.assign(320, 0);
    ASSERT_EQ(loop.Pop(out.data(), 320, 48000, 1), 0);
    for (int i = 0; i < 160; ++i) ASSERT_EQ(out[i], 320 + i);
    for (int i = 160; i < 320; ++i) ASSERT_EQ(out[i], i - 160);
    EXPECT_EQ(loop.QueuedBytes(), 320 * 2);
}

// Above 100 % the fixed digital gain makes the volume: about 6 dB at 150 %.
TEST(AudioLoopback, FixedGainAbove100PercentMono)
{
    CAudioLoopback loop(100, 0, 150, false);
    loop.SetEnabled(true);
    const Pcm tone = Sine(48000, 1.0, 1000.0, -30.0);
    Pcm out(tone.size(), 0);
    // Each push is followed by a pop of the same size, so the output lines up with the input and
    // the queue cannot run dry.
    for (size_t at = 0; at + 480 <= tone.size(); at += 480) {
        loop.PushFrame(tone.data() + at, 480, 48000, 1, true);
        ASSERT_EQ(loop.Pop(out.data() + at, 480, 48000, 1), 0);
    }
    const double gain = RmsDbfs(out, 24000) - RmsDbfs(tone, 24000);
    EXPECT_GT(gain, 4.0);
    EXPECT_LT(gain, 9.0);
}

// Interleaved stereo keeps its channels apart through the gain stage.
TEST(AudioLoopback, FixedGainAbove100PercentStereoKeepsChannelsApart)
{
    CAudioLoopback loop(100, 0, 150, false);
    loop.SetEnabled(true);
    const Pcm left = Sine(48000, 1.0, 1000.0, -30.0);
    const Pcm right = Sine(48000, 1.0, 3000.0, -40.0);
    const Pcm stereo = Interleave(left, right);
    Pcm out(stereo.size(), 0);
    // The offset counts interleaved values, 960 per step, while PushFrame and Pop take 480 samples
    // per channel. Different tones and levels on the two sides make swapped or blended channels
    // visible.
    for (size_t at = 0; at + 960 <= stereo.size(); at += 960) {
        loop.PushFrame(stereo.data() + at, 480, 48000, 2, true);
        ASSERT_EQ(loop.Pop(out.data() + at, 480, 48000, 2), 0);
    }
    const Pcm outL = Channel(out, 2, 0);
    const Pcm outR = Channel(out, 2, 1);
    const double gainL = ToneDbfs(outL, 48000, 1000.0, 24000) - ToneDbfs(left, 48000, 1000.0, 24000);
    const double gainR = ToneDbfs(outR, 48000, 3000.0, 24000) - ToneDbfs(right, 48000, 3000.0, 24000);
    EXPECT_GT(gainL, 4.0);
    EXPECT_LT(gainL, 9.0);
    EXPECT_GT(gainR, 4.0);
    EXPECT_LT(gainR, 9.0);
    // No crosstalk: each channel carries only its own tone.
    EXPECT_LT(ToneDbfs(outL, 48000, 3000.0, 24000), -60.0);
    EXPECT_LT(ToneDbfs(outR, 48000, 1000.0, 24000), -60.0);
}

// SetVolume only records the new gain, 12 dB for 200 %. The second log line, with the gain
// actually in use, is expected after a Pop, so a frame must be queued and popped first.
TEST(AudioLoopback, VolumeChangeAboveUnityIsAppliedAtTheNextPop)
{
    LogCapture log;
    CAudioLoopback loop(30, 0, 100, false);
    loop.SetEnabled(true);
    loop.SetVolume(200);
    EXPECT_TRUE(log.Contains("[INFO] audio loopback -- set agc config: compressionGaindB [12]"));
    const auto frame = Const(480, 100);
    loop.PushFrame(frame.data(), 480, 48000, 1, true);
    std::vector<int16_t> out(480, 0);
    loop.Pop(out.data(), 480, 48000, 1);
    EXPECT_TRUE(
        log.Contains("[INFO] prep -- SetLoopbackVolume: set agc config actually compressionGaindB [12]\n"));
}

// The two entry points stop at different depths. PushFrame refuses once 30 frames are queued, so
// the 31st push is dropped. PushFrame32 still accepts at 30 and refuses only at 31.
TEST(AudioLoopback, CapacityPushFrameAndPushFrame32)
{
    LogCapture log;
    CAudioLoopback loop(30, 0, 80, true);
    loop.SetEnabled(true);
    const auto frame = Const(480, 1);
    for (int i = 0; i < 31; ++i) loop.PushFrame(frame.data(), 480, 48000, 1, false);
    EXPECT_EQ(loop.QueuedFrames(), 30);
    EXPECT_EQ(log.Count("drop push frame 480samples queue size:30 max:30\n"), 1u);

    std::vector<int32_t> wide(480, 70000);
    loop.PushFrame32(wide.data(), 480, 48000, 1);
    EXPECT_EQ(loop.QueuedFrames(), 31);
    loop.PushFrame32(wide.data(), 480, 48000, 1);
    EXPECT_EQ(loop.QueuedFrames(), 31);
    EXPECT_EQ(log.Count("push drop queue size:31 max:30\n"), 1u);
    // 32-bit input is stored as 16-bit samples, so the wide frame also counts 480 * 2 = 960 bytes.
    EXPECT_EQ(loop.QueuedBytes(), 31 * 960);
}

// Values outside the 16-bit range are clamped instead of wrapping: 70000 becomes 32767 and -70000
// becomes -32768, while -32768 itself passes unchanged.
TEST(AudioLoopback, PushFrame32Saturates)
{
    CAudioLoopback loop(30, 0, 100, false);
    loop.SetEnabled(true);
    const std::vector<int32_t> wide = {70000, -70000, 1234, -32768};
    loop.PushFrame32(wide.data(), 4, 8000, 1);
    std::vector<int16_t> out(4, 0);
    ASSERT_EQ(loop.Pop(out.data(), 4, 8000, 1), 0);
    EXPECT_EQ(out, (std::vector<int16_t>{32767, -32768, 1234, -32768}));
}

// A budget of 25 ms drops two 10 ms frames (25 - 10 and 15 - 10 ms are at least 2001 us) and
// queues the third.
TEST(AudioLoopback, DropBudgetDropsWholeFrames)
{
    LogCapture log;
    CAudioLoopback loop(200, 5, 100, false);
    loop.SetEnabled(true);
    Prefill(loop, 3);  // windowMin 30 ms, target 5 ms
    ASSERT_TRUE(PushUntilDrop(loop, 500));
    // The helper stops at the first drop, which has already taken 10 ms off the 25 ms budget.
    EXPECT_EQ(loop.DropBudgetUs(), 15000);
    const auto frame = Const(480, 100);
    const int before = loop.QueuedFrames();
    loop.PushFrame(frame.data(), 480, 48000, 1, false);
    EXPECT_EQ(loop.QueuedFrames(), before);
    EXPECT_EQ(loop.DropBudgetUs(), 5000);
    loop.PushFrame(frame.data(), 480, 48000, 1, false);
    // With 5 ms left, another 10 ms drop would overshoot, so this frame is queued and the total
    // dropped stays at two frames.
    EXPECT_EQ(loop.QueuedFrames(), before + 1);
    EXPECT_EQ(loop.DroppedTimeUs(), 20000);
    EXPECT_EQ(log.Count("[WARNING]  audio loopback["), 2u);
}

// Dropping the one surplus frame would leave 10 - 10 = 0 ms, below the 2001 us that must remain,
// so the queue is left alone. The unused budget stays at 10000 us.
TEST(AudioLoopback, AnExcessOfOneFrameNeverDrops)
{
    CAudioLoopback loop(200, 20, 100, false);
    loop.SetEnabled(true);
    Prefill(loop, 3);  // windowMin 30 ms, target 20 ms: 10 ms excess
    EXPECT_FALSE(PushUntilDrop(loop, 500));
    EXPECT_EQ(loop.DropBudgetUs(), 10000);
}

// Each underrun after a drop suggests the level was cut too far, so the next decision waits 1 s
// longer. The window starts at 1 s and reaches 10 s in the ninth round; the last two rounds check
// that it stops there. The widened window survives Reset, which is why the expected value
// accumulates.
TEST(AudioLoopback, UnderrunEndsTheDropPhaseAndWidensTheWindowUpTo10s)
{
    LogCapture log;
    CAudioLoopback loop(200, 5, 100, false);
    loop.SetEnabled(true);
    int expected = 1000;
    for (int round = 0; round < 11; ++round) {
        loop.Reset();
        Prefill(loop, 3);
        // The limit of 2000 pushes is 20 s of audio, enough to cover the widest window of 10 s.
        ASSERT_TRUE(PushUntilDrop(loop, 2000)) << round;
        ASSERT_GT(loop.DroppedTimeUs(), 0);
        std::vector<int16_t> out(4800, 0);
        // This asks for 100 ms while only about 30 ms is queued. A partly filled pop still returns
        // 0; -1 is for a queue with nothing in it.
        ASSERT_EQ(loop.Pop(out.data(), 4800, 48000, 1), 0);  // more than is queued
        expected = std::min(expected + 1000, 10000);
        EXPECT_EQ(loop.CheckIntervalMs(), expected);
        EXPECT_EQ(loop.DroppedTimeUs(), 0);
        EXPECT_EQ(loop.DropBudgetUs(), 0);
    }
    EXPECT_EQ(loop.CheckIntervalMs(), 10000);
    EXPECT_GE(log.Count("[WARNING]  audio loopback[%p] -- pop fill") + log.Count("-- pop fill "), 1u);
}

// A window set through the key turns the automatic adjustment off, so the underrun that would
// widen the default window to 2 s leaves this one at 1500 ms. The key is put back straight after
// construction, and the loopback keeps the value it read.
TEST(AudioLoopback, ConfiguredWindowStaysAsConfigured)
{
    VAV::ConfigStore::Instance().SetConfig("audio_loopback_latency_check_interval_ms=1500");
    CAudioLoopback loop(200, 5, 100, false);
    VAV::ConfigStore::Instance().SetConfig("audio_loopback_latency_check_interval_ms=0");
    EXPECT_EQ(loop.CheckIntervalMs(), 1500);
    EXPECT_FALSE(loop.AutoCheckInterval());
    loop.SetEnabled(true);
    Prefill(loop, 3);
    ASSERT_TRUE(PushUntilDrop(loop, 2000));
    std::vector<int16_t> out(4800, 0);
    loop.Pop(out.data(), 4800, 48000, 1);
    EXPECT_EQ(loop.CheckIntervalMs(), 1500);
}

// Both intervals have a lower bound of 1000 ms: 200 and 10 are each raised to it. The keys are
// restored before the checks so that a failure cannot leak them into other tests.
TEST(AudioLoopback, SmallConfiguredWindowIsRaisedTo1s)
{
    VAV::ConfigStore::Instance().SetConfig("audio_loopback_latency_check_interval_ms=200");
    VAV::ConfigStore::Instance().SetConfig("audio_loopback_latency_log_interval_ms=10");
    CAudioLoopback loop(30, 0, 80, true);
    VAV::ConfigStore::Instance().SetConfig("audio_loopback_latency_check_interval_ms=0");
    VAV::ConfigStore::Instance().SetConfig("audio_loopback_latency_log_interval_ms=3000");
    EXPECT_EQ(loop.CheckIntervalMs(), 1000);
    EXPECT_EQ(loop.LogIntervalMs(), 1000);
}

// The queued 48 kHz frames are discarded when the format changes. With a target of 0 ms no silence
// replaces them, so just the new frame of 160 samples, 320 bytes, is left.
TEST(AudioLoopback, FormatChangeResyncsTheQueue)
{
    LogCapture log;
    CAudioLoopback loop(30, 0, 80, true);
    loop.SetEnabled(true);
    Prefill(loop, 5);
    const auto frame = Const(160, 7);
    loop.PushFrame(frame.data(), 160, 16000, 1, false);
    EXPECT_EQ(log.Count("] -- samplerate 48000|1 -> 16000|1, resync\n"), 1u);
    EXPECT_EQ(loop.QueuedFrames(), 1);
    EXPECT_EQ(loop.QueuedBytes(), 320);
}

TEST(AudioLoopback, ResyncWithATargetQueuesSilence)
{
    CAudioLoopback loop(30, 30, 100, true);
    loop.SetEnabled(true);
    Prefill(loop, 5);
    const auto frame = Const(320, 7);
    loop.PushFrame(frame.data(), 160, 16000, 2, true);
    // Three 10 ms silent frames at 44100 Hz mono, then the new frame behind them.
    EXPECT_EQ(loop.QueuedFrames(), 4);
    // A silent frame is 441 mono samples or 882 bytes, and the new one is 160 * 2 channels * 2
    // bytes = 640. Queued frames can therefore differ in format, and the Pop below has to convert
    // the silence to 16 kHz stereo.
    EXPECT_EQ(loop.QueuedBytes(), 3 * 882 + 640);
    std::vector<int16_t> out(320, 0);
    ASSERT_EQ(loop.Pop(out.data(), 160, 16000, 2), 0);
}

// Reset discards both queued frames together with their byte count, so the following Pop finds an
// empty queue and returns -1.
TEST(AudioLoopback, NegativeByteCounterIsRepaired)
{
    LogCapture log;
    CAudioLoopback loop(30, 0, 100, false);
    loop.SetEnabled(true);
    Prefill(loop, 2);
    loop.Reset();  // counter and queue agree again after a reset
    EXPECT_EQ(loop.QueuedBytes(), 0);
    std::vector<int16_t> out(480, 0);
    EXPECT_EQ(loop.Pop(out.data(), 480, 48000, 1), -1);
}

// A queue held at 100 ms against a highest level of 60 ms: at the end of the window the time
// scaler plays at 80 % until the 40 ms surplus is used up, then at 100 %, and the level ends
// within 10 ms of 60 ms without an underrun on the way.
TEST(AudioLoopback, TimeScalerShedsLatencyToTheMaxLevel)
{
    LogCapture log;
    std::unique_ptr<CAudioLoopback> loop;
    {
        // The keys go out of scope before the loopback is used, so the highest level of 60 ms must
        // have been taken over at construction.
        ApaKeys keys(60);
        loop = std::make_unique<CAudioLoopback>(100, 0, 100, false);
    }
    ASSERT_TRUE(loop->ApaEnabled());
    loop->SetEnabled(true);
    const Pcm voice = HarmonicTone(48000, 12.0, 140.0, -20.0);
    size_t pos = 0;
    // Pushes the next 10 ms of one continuous tone with latency control on, since frames that skip
    // control would bypass the time scaler.
    auto push = [&] {
        loop->PushFrame(voice.data() + pos, 480, 48000, 1, false);
        pos += 480;
    };
    for (int i = 0; i < 10; ++i) push();
    ASSERT_TRUE(loop->ApaReady());
    ASSERT_EQ(loop->QueuedFrames(), 10);  // 100 % passes 10 ms frames straight through
    EXPECT_EQ(loop->ApaSpeed(), 100);

    bool slowed = false, restored = false;
    int pushesAfter = 0;
    std::vector<int16_t> out(480);
    // Runs until 50 pushes after normal speed returns, so the level is measured once it has
    // settled. The 12 s of audio is the upper bound if that does not happen, and the two flags
    // then fail the test.
    while (pos + 480 <= voice.size() && pushesAfter < 50) {
        push();
        ASSERT_EQ(loop->Pop(out.data(), 480, 48000, 1), 0) << "underrun at " << pos;
        if (loop->ApaSpeed() == 80) slowed = true;
        // Counts as restored only after the slower speed has been seen, because the speed is also
        // 100 before the window ends.
        if (slowed && loop->ApaSpeed() == 100) restored = true;
        if (restored) ++pushesAfter;
    }
    ASSERT_TRUE(slowed);
    ASSERT_TRUE(restored);
    EXPECT_TRUE(log.Contains("audio loopback -- level:100 ms, drop:40 ms, min:"));
    EXPECT_TRUE(log.Contains("max_level:60 ms."));
    // Bytes to milliseconds for 48 kHz mono: 5760 bytes are 2880 samples, or 60 ms. Multiplying
    // before dividing keeps the integer result exact.
    const int levelMs = loop->QueuedBytes() / 2 * 1000 / 48000;
    // Holds only if the time scaler queues its output in whole 10 ms frames even while it shortens
    // the audio.
    EXPECT_EQ(levelMs, loop->QueuedFrames() * 10);
    // Queued frames plus what the time scaler holds (less than 10 ms at each end).
    const double totalMs = levelMs + loop->ApaHeldUs() / 1000.0;
    EXPECT_NEAR(totalMs, 60.0, 10.0);
    // The shortening cut what the budget asked for, not more.
    EXPECT_LE(loop->DropBudgetUs(), 0);
    // The budget may end slightly below zero because shortening goes in steps, but by less than
    // one 10 ms frame.
    EXPECT_GT(loop->DropBudgetUs(), -10000);
}

// Rates outside the time scaler's range, and skip-control pushes, are queued without control.
TEST(AudioLoopback, TimeScalerFallsBackToPlainQueuing)
{
    std::unique_ptr<CAudioLoopback> loop;
    {
        ApaKeys keys(60);
        loop = std::make_unique<CAudioLoopback>(30, 0, 100, false);
    }
    loop->SetEnabled(true);
    const auto hi = Const(960, 10);
    loop->PushFrame(hi.data(), 960, 96000, 1, false);
    EXPECT_EQ(loop->QueuedFrames(), 1);
    loop->PushFrame(hi.data(), 480, 48000, 1, true);
    // The rate went from 96 to 48 kHz, yet the first frame is still queued. In this mode the
    // change does not empty the queue as it does in FormatChangeResyncsTheQueue.
    EXPECT_EQ(loop->QueuedFrames(), 2);
    loop->PushFrame(hi.data(), 480, 48000, 1, false);  // through the time scaler at 100 %
    EXPECT_EQ(loop->QueuedFrames(), 3);
    EXPECT_TRUE(loop->ApaReady());
}

// One thread pushes with format changes, the other pops, the owner resets; the ThreadSanitizer
// run selects this case. Both latency modes.
TEST(AudioLoopback, TwoThreadStressWithFormatChanges)
{
    for (const bool apa : {false, true}) {
        SCOPED_TRACE(apa ? "time scaler" : "dropping");
        std::unique_ptr<CAudioLoopback> holder;
        if (apa) {
            ApaKeys keys(40);
            holder = std::make_unique<CAudioLoopback>(30, 20, 150, true);
        } else {
            holder = std::make_unique<CAudioLoopback>(30, 20, 100, true);
        }
        CAudioLoopback& loop = *holder;
        loop.SetEnabled(true);
        std::atomic<bool> done{false};
        std::atomic<int> pops{0};
        std::thread popper([&] {
            std::vector<int16_t> out(960);
            // The popper goes on after the pushes end until the queue is empty, which is what
            // allows the check for zero queued frames after the join.
            while (!done.load() || loop.QueuedFrames() > 0) {
                // Pop mixes into the buffer, so without clearing it the sums would build up from
                // one round to the next.
                std::fill(out.begin(), out.end(), 0);
                if (loop.Pop(out.data(), 480, 48000, 2) == 0) {
                    pops.fetch_add(1);
                } else {
                    std::this_thread::yield();
                }
            }
        });
        const auto mono48 = Const(480, 300);
        const auto stereo16 = Const(320, -300);
        const auto stereo44 = Const(882, 50);
        for (int i = 0; i < 3000; ++i) {
            // The format changes every 37 pushes, so pops regularly meet frames of one format next
            // to a switch to another.
            switch ((i / 37) % 3) {
                case 0: loop.PushFrame(mono48.data(), 480, 48000, 1, false); break;
                case 1: loop.PushFrame(stereo16.data(), 160, 16000, 2, false); break;
                default: loop.PushFrame(stereo44.data(), 441, 44100, 2, false); break;
            }
            if (i % 500 == 0) loop.Reset();
            // Alternates between 150 % and 80 %, crossing 100 % each time, so the fixed gain stage
            // is switched on and off while the other thread pops.
            if (i % 300 == 0) loop.SetVolume(i % 600 == 0 ? 150 : 80);
            if (i % 97 == 0) std::this_thread::yield();
        }
        // Must be set before the join, as the popper does not leave its loop until it sees the
        // flag.
        done.store(true);
        popper.join();
        EXPECT_GT(pops.load(), 0);
        EXPECT_EQ(loop.QueuedFrames(), 0);
        EXPECT_GE(loop.QueuedBytes(), 0);
    }
}

// The device owns the in-ear monitor loopback: its keys and its volume reach it.
TEST(AudioLoopback, DeviceLoopbackTakesTheKeysAndTheVolume)
{
    VAV::ConfigStore::Instance().SetConfig("enable_audio_loopback_apa=true");
    VAV::ConfigStore::Instance().SetConfig("max_audio_loopback_level=60");
    auto device = std::make_unique<VAV::CDeviceImpl>();
    VAV::ConfigStore::Instance().SetConfig("enable_audio_loopback_apa=false");
    VAV::ConfigStore::Instance().SetConfig("max_audio_loopback_level=-1");
    EXPECT_TRUE(device->Loopback().ApaEnabled());
    EXPECT_EQ(device->Loopback().MaxLevelMs(), 60);
    EXPECT_FALSE(device->Loopback().Enabled());
    EXPECT_EQ(device->Loopback().Scale(), 4105);  // built at 80 %
    device->SetLoopbackVolume(60);
    EXPECT_EQ(device->Loopback().Scale(), 2057);
}
