// Routes, interruptions, call states, state events, rate monitors and traces of the audio
// device, driven through its proxy over the simulated OHAudio layer (manual pacing: the test
// makes every delivery and pull happen) and, for the timings, a clock the test moves.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ave/framework/event_codes.h"
#include "tests/support/device_harness.h"
#include "tests/support/log_capture.h"

namespace devtest {
namespace {

std::atomic<int64_t> g_nowMs{1000000};
int64_t FakeNow()
{
    return g_nowMs.load();
}

class DeviceRoutesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qepsim_reset();
        qepsim_set_manual(1);
        g_nowMs.store(1000000);
    }
    void TearDown() override
    {
        qepsim_set_render_tap(nullptr, nullptr);
        qepsim_reset();
    }
};

TEST_F(DeviceRoutesTest, RouteReportsMapUsbHeadsetAndA2dpAndAnUnforcedSameRouteDoesNothing)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.Start();
    ASSERT_EQ(h.routes.Routes().size(), 1u);  // the start reports the current route
    EXPECT_EQ(h.routes.Routes()[0], (std::pair<int, int>(0, 0)));
    struct Case {
        int route;
        int result;
        std::vector<std::pair<int, int>> reported;
        const char* name;
    };
    const Case cases[] = {
        {7, 0, {{1, 7}}, "UsbHeadSet"}, {6, 0, {{2, 2}}, "Bluetooth_A2DP"},
        {6, -1, {}, nullptr},  // same route, not forced
        {1, 0, {{1, 1}}, "HeadSet"},    {2, 0, {{2, 2}}, "Bluetooth"},
        {9, 0, {{9, 9}}, "Unknown"},    {0, 0, {{0, 0}}, "Speaker"},
    };
    for (const Case& c : cases) {
        const size_t before = h.routes.Routes().size();
        log.Clear();
        EXPECT_EQ(h.Run([&] { return h.Device()->SetRoute(c.route, false); }), c.result) << c.route;
        const auto all = h.routes.Routes();
        const std::vector<std::pair<int, int>> added(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(added, c.reported) << c.route;
        if (c.name != nullptr) {
            EXPECT_TRUE(log.Contains(std::string("[Info] device -- set audio route: ") + c.name)) << c.route;
        } else {
            EXPECT_FALSE(log.Contains("set audio route")) << c.route;
        }
    }
    // The route event of the helper: a change logs both names, the current route nothing.
    log.Clear();
    EXPECT_EQ(h.Run([&] { return h.Device()->OnAudioEvent(VAV::kDeviceEventRoute, 4); }), 0);
    EXPECT_TRUE(log.Contains("[INFO] device -- route changed! Speaker -> UsbAudio"));
    const size_t n = h.routes.Routes().size();
    h.Run([&] { return h.Device()->OnAudioEvent(VAV::kDeviceEventRoute, 4); });
    EXPECT_EQ(h.routes.Routes().size(), n);
    h.Stop();
}

TEST_F(DeviceRoutesTest, SpeakerphoneOffDuringPlaybackRebuildsTheRendererForTheEarpiece)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.Start();
    h.StartPlay();
    qepsim_stream_info rnd{};
    ASSERT_EQ(qepsim_last_stream(QEPSIM_RENDERER, &rnd), 0);
    EXPECT_EQ(rnd.usage, 1);
    const int firstId = rnd.id;

    h.proxy.SetSpeakerphoneOn(false);
    h.Sync();
    EXPECT_TRUE(log.Contains("[Info] device -- set speakerphone on: 0"));
    EXPECT_TRUE(log.Contains("[Info] device -- set audio route: Receiver"));
    EXPECT_EQ(h.Device()->Route(), 3);
    EXPECT_EQ(h.Device()->WorkMode(), VAV::kWorkModeVoipPlay);
    ASSERT_EQ(qepsim_last_stream(QEPSIM_RENDERER, &rnd), 0);
    EXPECT_NE(rnd.id, firstId);
    EXPECT_EQ(rnd.state, 2);  // RUNNING
    EXPECT_EQ(rnd.usage, 2);
    EXPECT_EQ(rnd.latency_mode, 0);
    EXPECT_EQ(rnd.output_device, 1);  // EARPIECE
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 1);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
    EXPECT_EQ(h.routes.Routes().back(), (std::pair<int, int>(3, 3)));

    h.proxy.SetSpeakerphoneOn(true);
    h.Sync();
    EXPECT_EQ(h.Device()->Route(), 0);
    EXPECT_EQ(h.Device()->WorkMode(), VAV::kWorkModeMusic);
    ASSERT_EQ(qepsim_last_stream(QEPSIM_RENDERER, &rnd), 0);
    EXPECT_EQ(rnd.usage, 1);
    EXPECT_EQ(rnd.latency_mode, 1);
    EXPECT_EQ(h.routes.Routes().back(), (std::pair<int, int>(0, 0)));
    h.StopPlay();
    h.Stop();
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
}

TEST_F(DeviceRoutesTest, CallStatesFollowTheirTable)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.Start();
    EXPECT_EQ(h.Device()->CallState(), -1);
    struct Case {
        std::vector<int> inputs;
        std::vector<int> states;
    };
    const Case cases[] = {
        {{1, 2, 2}, {1, 0, 0}},
        {{1, 1}, {1, 3}},
        {{3}, {3}},
        {{3, 2}, {3, 2}},
        {{7}, {-1}},
        {{0}, {0}},
        {{2}, {-1}},
        {{1, 1, 2}, {1, 3, 2}},
    };
    for (const Case& c : cases) {
        h.Run([&] { return h.Device()->OnAudioEvent(VAV::kDeviceEventCallState, 7); });  // back to -1
        for (size_t i = 0; i < c.inputs.size(); ++i) {
            h.Device()->OnCallStateChanged(c.inputs[i]);  // relayed to the proxy thread
            h.Sync();
            EXPECT_EQ(h.Device()->CallState(), c.states[i]) << "input " << i << " of " << c.inputs.size();
        }
    }
    EXPECT_TRUE(log.Contains("[INFO] device -- call state changed. 1 -1 -> 1"));
    EXPECT_TRUE(log.Contains("[INFO] device -- call state changed. 2 3 -> 2"));
    h.Stop();
}

TEST_F(DeviceRoutesTest, StateEventsAreSentOnlyWhenTheirCodeChanges)
{
    DeviceHarness h;
    h.Start();  // paused by the user: render stopped
    using E = std::pair<int, int64_t>;
    EXPECT_EQ(h.capture.Events(), (std::vector<E>{{VAV::kEventRenderStopped, 2}}));
    h.StartPlay();
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
    EXPECT_EQ(h.capture.Events().back(), E(VAV::kEventRenderRunning, 0));
    // A forced pause from the platform: 12 with 4.
    ASSERT_EQ(qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 2), 1);
    h.Sync();
    EXPECT_EQ(h.Device()->WorkingStatus(), VAV::kWorkingPausedBySystem);
    EXPECT_EQ(h.capture.Events().back(), E(VAV::kEventRenderStopped, 4));
    const size_t n = h.capture.Events().size();
    // Still 12 (now with 2): not sent again.
    h.StopPlay();
    h.Run([&] {
        h.Device()->SetRenderMarker(false);
        return 0;
    });
    EXPECT_EQ(h.capture.Events().size(), n);
    // A change to 11 is.
    h.StartPlay();
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
    EXPECT_EQ(h.capture.Events().back(), E(VAV::kEventRenderRunning, 0));
    EXPECT_EQ(h.capture.Events().size(), n + 1);
    // The render marker turns running into 12 with 3.
    h.Run([&] {
        h.Device()->SetRenderMarker(true);
        return 0;
    });
    EXPECT_EQ(h.capture.Events().back(), E(VAV::kEventRenderStopped, 3));

    // Capture events need the capture started by the engine.
    h.capture.Clear();
    h.proxy.SetMode(VAV::kDeviceModeRecord);
    h.Run([&] { return h.Device()->ActivateCapture(); });
    h.proxy.ResumeModule();
    h.Sync();
    CaptureFrames(h, 2);
    auto events = h.capture.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(std::find(events.begin(), events.end(), E(VAV::kEventCaptureRunning, 0)), events.end());
    h.Run([&] {
        h.Device()->SetCaptureMarker(true);
        return 0;
    });
    EXPECT_EQ(h.capture.Events().back(), E(VAV::kEventCaptureStopped, 3));
    h.StopRecord();
    h.Stop();
}

TEST_F(DeviceRoutesTest, ForcedPauseWhileRecordingStopsCaptureAndTheResumeHintRestartsIt)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.Start();
    h.StartRecord();
    CaptureFrames(h, 20);
    // A shared pause, and a duck, change nothing.
    ASSERT_EQ(qepsim_inject_interrupt(QEPSIM_CAPTURER, 1, 2), 1);
    ASSERT_EQ(qepsim_inject_interrupt(QEPSIM_CAPTURER, 0, 4), 1);
    h.Sync();
    EXPECT_EQ(h.Device()->WorkingStatus(), VAV::kWorkingActive);
    CaptureFrames(h, 21);

    const size_t frames = h.capture.Frames();
    EXPECT_EQ(qepsim_inject_interrupt(QEPSIM_CAPTURER, 0, 2), 1);
    h.Sync();
    EXPECT_TRUE(log.Contains("[Info] device -- Pause reason 0, working status:0."));
    EXPECT_EQ(h.Device()->WorkingStatus(), VAV::kWorkingPausedBySystem);
    // Both kept: the microphone the system paused (its resume may come to it) and the renderer.
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 1);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 1);
    EXPECT_EQ(qepsim_step(QEPSIM_CAPTURER, 5), 0);
    EXPECT_EQ(h.capture.Frames(), frames);

    // The resume hint arrives on the kept renderer.
    // The count of streams reached is not checked: the resume may release the stream before
    // the simulator counts the delivery.
    qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 1);
    h.Sync();
    EXPECT_TRUE(log.Contains("[Info] device -- Resume reason 0, working status:2."));
    EXPECT_EQ(h.Device()->WorkingStatus(), VAV::kWorkingActive);
    EXPECT_EQ(h.Device()->WorkMode(), VAV::kWorkModeRecord);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 1);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 1);
    CaptureFrames(h, frames + 10);

    // After the engine paused (the recording ended) a resume hint opens nothing.
    h.StopRecord();
    const int streams = qepsim_stream_count();
    log.Clear();
    EXPECT_EQ(h.Run([&] { return h.Device()->OnAudioEvent(VAV::kDeviceEventResume, 0); }), 0);
    EXPECT_TRUE(log.Contains("[Info] device -- device is paused by user, resume device later."));
    EXPECT_EQ(qepsim_stream_count(), streams);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
    h.Stop();
}

TEST_F(DeviceRoutesTest, APlaybackHeldByTheSystemSkipsNothing)
{
    TapData tap;
    qepsim_set_render_tap(&Tap, &tap);
    DeviceHarness h;
    h.feeder.feed = true;
    h.Start();
    h.StartPlay();
    // Pulls until the speaker got `target` blocks of fed audio: a busy machine answers some
    // pulls with silence, which the test skips.
    auto audible = [&] {
        std::lock_guard<std::mutex> lock(tap.m);
        int n = 0;
        for (size_t b = 0; b + 320 <= tap.samples.size(); b += 320) {
            n += tap.samples[b] != 0 || tap.samples[b + 1] != 0 ? 1 : 0;
        }
        return n;
    };
    auto pullUntil = [&](int target) {
        for (int i = 0; i < 20000 && audible() < target; ++i) {
            ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
            std::this_thread::yield();
        }
    };
    pullUntil(20);
    ASSERT_EQ(qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 2), 1);
    h.Sync();
    ASSERT_EQ(h.Device()->WorkingStatus(), VAV::kWorkingPausedBySystem);
    ASSERT_TRUE(h.Device()->DummyRenderRunning());
    const int pushed = h.feeder.Pushed();
    // The dummy loop goes round, and the play channel is not ticked.
    ASSERT_TRUE(WaitRenderLoops(h, 100));
    EXPECT_EQ(h.feeder.Pushed(), pushed);
    // The count of streams reached is not checked: the resume may release the stream before
    // the simulator counts the delivery.
    qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 1);
    h.Sync();
    ASSERT_EQ(h.Device()->WorkingStatus(), VAV::kWorkingActive);
    pullUntil(45);
    h.StopPlay();
    h.Stop();

    // Every non-silent block is the fed block after the one before it: nothing was skipped,
    // not even the blocks queued at the pause.
    std::lock_guard<std::mutex> lock(tap.m);
    ASSERT_EQ(tap.samples.size() % 320, 0u);
    int64_t last = -1;
    int jumps = 0;
    int played = 0;
    for (size_t b = 0; b < tap.samples.size() / 320; ++b) {
        const int16_t* blk = &tap.samples[b * 320];
        if (blk[0] == 0 && blk[1] == 0) {
            continue;
        }
        int64_t k = -1;
        for (int64_t cand = last < 0 ? 0 : last + 1; cand < last + 100000; ++cand) {
            if (RenderFeeder::Sample(cand * 320) == blk[0] &&
                RenderFeeder::Sample(cand * 320 + 1) == blk[1]) {
                k = cand;
                break;
            }
        }
        ASSERT_GE(k, 0) << "block " << b;
        if (last >= 0 && k != last + 1) {
            jumps += static_cast<int>(k - last - 1);
        }
        last = k;
        ++played;
    }
    EXPECT_GE(played, 40);
    EXPECT_EQ(jumps, 0);
}

// Runs the engine's statistics request for capture, as its thread does.
VAV::FpsStats CaptureFps(DeviceHarness& h)
{
    VAV::FpsStats s;
    h.proxy.CheckCaptureFps(&s);
    h.Sync();  // the findings are handled on the proxy thread
    return s;
}

TEST_F(DeviceRoutesTest, CaptureMonitorEvaluatesEvery400MsAndMutesInTheBackground)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.Start();
    h.Device()->SetClock(&FakeNow);
    h.proxy.SetMode(VAV::kDeviceModeRecord);
    h.Run([&] { return h.Device()->ActivateCapture(); });
    h.proxy.ResumeModule();
    h.Sync();
    // 10 ms of the test's clock per frame.
    auto frames = [&](size_t n) {
        const size_t target = h.capture.Frames() + n;
        while (h.capture.Frames() < target) {
            ASSERT_GE(qepsim_step(QEPSIM_CAPTURER, 1), 1);
            g_nowMs += 10;
        }
    };
    h.Run([&] { return h.Device()->OnAudioEvent(VAV::kDeviceEventAppState, 1); });  // to the background
    ASSERT_TRUE(h.Device()->InBackground());
    frames(30);  // 300 ms: inside the window, the statistics stay as they were
    const VAV::FpsStats first = CaptureFps(h);
    EXPECT_EQ(first.count, 0);
    EXPECT_EQ(first.rate, 0.0);
    frames(20);  // 500 ms after the start: 50 frames in 0.5 s
    const VAV::FpsStats second = CaptureFps(h);
    EXPECT_EQ(second.count, 50);
    EXPECT_DOUBLE_EQ(second.rate, 100.0);
    // Application volume 0 in the background: muted, reported as 10 with 5.
    EXPECT_TRUE(h.Device()->BackgroundMute());
    EXPECT_TRUE(log.Contains("[INFO] device -- background mute begin"));
    using E = std::pair<int, int64_t>;
    EXPECT_EQ(h.capture.Events().back(), E(VAV::kEventCaptureStopped, 5));
    // Twice within 400 ms: the same statistics, nothing else.
    frames(10);
    const VAV::FpsStats again = CaptureFps(h);
    EXPECT_EQ(again.count, second.count);
    EXPECT_EQ(again.rate, second.rate);
    // A volume again ends it at the next evaluation.
    h.Device()->SetAppVolume(0.5f);
    frames(40);
    CaptureFps(h);
    EXPECT_FALSE(h.Device()->BackgroundMute());
    EXPECT_TRUE(log.Contains("[INFO] device -- background mute end"));
    EXPECT_EQ(h.capture.Events().back(), E(VAV::kEventCaptureRunning, 0));
    h.StopRecord();
    h.Stop();
}

TEST_F(DeviceRoutesTest, ACaptureThatStopsDeliveringReportsMinusFourAfter4000Ms)
{
    DeviceHarness h;
    h.Start();
    h.Device()->SetClock(&FakeNow);
    h.StartRecord();
    for (int i = 0; i < 100; ++i) {  // one second of frames
        ASSERT_GE(qepsim_step(QEPSIM_CAPTURER, 1), 1);
        g_nowMs += 10;
    }
    CaptureFrames(h, 100);
    // The clock moves on the proxy thread with the check, so the proxy's own periodic check
    // cannot take a finding between the two.
    auto checkAfter = [&](int64_t ms) {
        return h.Run([&] {
            g_nowMs += ms;
            return h.Device()->CheckCaptureStall();
        });
    };
    EXPECT_EQ(checkAfter(0), 0);     // frames came in this window
    EXPECT_EQ(checkAfter(3000), 0);  // nothing for 3010 ms: the last frame came 10 ms before
    EXPECT_TRUE(h.errors.Get().empty());
    EXPECT_EQ(checkAfter(989), 0);  // 3999 ms
    EXPECT_EQ(checkAfter(1), 1);    // 4000 ms
    ASSERT_EQ(h.errors.Get().size(), 1u);
    EXPECT_EQ(h.errors.Get()[0], (std::pair<std::string, int>("microphone", -4)));
    EXPECT_EQ(checkAfter(3000), 0);  // once per capture start
    EXPECT_EQ(h.errors.Get().size(), 1u);
    h.StopRecord();
    h.Stop();
}

TEST_F(DeviceRoutesTest, ACaptureThatNeverStartsIsAnErrorAfter4000Ms)
{
    DeviceHarness h;
    h.Start();
    h.Device()->SetClock(&FakeNow);
    h.StartRecord();  // no delivery: the capture stays starting
    // The clock moves on the proxy thread with the check (see above).
    auto checkAfter = [&](int64_t ms) {
        return h.Run([&] {
            g_nowMs += ms;
            return h.Device()->CheckCaptureStall();
        });
    };
    EXPECT_EQ(checkAfter(3600), 0);
    EXPECT_EQ(checkAfter(400), 0);  // not more than 4000 ms yet
    EXPECT_EQ(h.Device()->CaptureState().nativeStatus, VAV::DirectionState::kNativeStarting);
    EXPECT_EQ(checkAfter(400), 1);
    EXPECT_EQ(h.Device()->CaptureState().nativeStatus, VAV::DirectionState::kNativeError);
    ASSERT_EQ(h.errors.Get().size(), 1u);
    EXPECT_EQ(h.errors.Get()[0], (std::pair<std::string, int>("microphone", -4)));
    h.StopRecord();
    h.Stop();
}

// A speaker that stops pulling while only playing (or never begins) reports speaker -4 after
// 4000 ms, once per start of the render; a new start is watched again. While recording (the
// capture has its own check) or in the background (the return to the foreground restarts the
// render) nothing is reported.
TEST_F(DeviceRoutesTest, ASpeakerThatStopsPullingReportsMinusFourAfter4000MsWhilePlaying)
{
    DeviceHarness h;
    h.Start();
    h.Device()->SetClock(&FakeNow);
    h.StartPlay();
    for (int i = 0; i < 10; ++i) {  // 100 ms of pulls
        ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
        g_nowMs += 10;
    }
    // The clock moves on the proxy thread with the check, so the proxy's own periodic check
    // cannot take a finding between the two.
    auto checkAfter = [&](int64_t ms) {
        return h.Run([&] {
            g_nowMs += ms;
            return h.Device()->CheckRenderStall();
        });
    };
    const auto speaker = std::pair<std::string, int>("speaker", -4);
    EXPECT_EQ(checkAfter(0), 0);     // the last pull came 10 ms before
    EXPECT_EQ(checkAfter(3989), 0);  // nothing for 3999 ms
    EXPECT_TRUE(h.errors.Get().empty());
    EXPECT_EQ(checkAfter(1), 1);  // 4000 ms
    ASSERT_EQ(h.errors.Get().size(), 1u);
    EXPECT_EQ(h.errors.Get()[0], speaker);
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
    EXPECT_EQ(checkAfter(5000), 0);  // once per start of the render
    EXPECT_EQ(h.errors.Get().size(), 1u);

    // A new renderer (the earpiece route rebuilds it) that never pulls.
    h.proxy.SetSpeakerphoneOn(false);
    h.Sync();
    ASSERT_EQ(h.Device()->WorkMode(), VAV::kWorkModeVoipPlay);
    EXPECT_EQ(checkAfter(3999), 0);
    EXPECT_EQ(checkAfter(1), 1);
    ASSERT_EQ(h.errors.Get().size(), 2u);
    EXPECT_EQ(h.errors.Get()[1], speaker);

    // In the background, and while recording, a speaker that does not pull is left alone.
    h.proxy.SetSpeakerphoneOn(true);
    h.Sync();
    h.Run([&] { return h.Device()->OnAudioEvent(VAV::kDeviceEventAppState, 1); });
    EXPECT_EQ(checkAfter(10000), 0);
    h.Run([&] { return h.Device()->OnAudioEvent(VAV::kDeviceEventAppState, 0); });
    h.StartRecord();
    EXPECT_EQ(checkAfter(10000), 0);
    EXPECT_EQ(h.errors.Get().size(), 2u);
    h.StopRecord();
    h.Stop();
}

// In the background the platform holds the app's speaker; the stall window counts only time in
// which it could pull. A speaker rebuilt (a route change) or started in the background, or one
// that ran before, gets the whole 4000 ms from the return to the foreground, and the check
// watches it again from there.
TEST_F(DeviceRoutesTest, ASpeakerHeldInTheBackgroundGetsTheWholeStallWindowInTheForeground)
{
    enum class Speaker { kRebuiltInTheBackground, kStartedInTheBackground, kRanBefore };
    const std::pair<Speaker, const char*> cases[] = {
        {Speaker::kRebuiltInTheBackground, "rebuilt in the background"},
        {Speaker::kStartedInTheBackground, "started in the background"},
        {Speaker::kRanBefore, "ran before the background"},
    };
    for (const auto& [speaker, name] : cases) {
        SCOPED_TRACE(name);
        qepsim_reset();
        qepsim_set_manual(1);
        DeviceHarness h;
        h.Start();
        h.Device()->SetClock(&FakeNow);
        auto checkAfter = [&](int64_t ms) {
            return h.Run([&] {
                g_nowMs += ms;
                return h.Device()->CheckRenderStall();
            });
        };
        if (speaker != Speaker::kStartedInTheBackground) {
            h.StartPlay();
            for (int i = 0; i < 10; ++i) {
                ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
                g_nowMs += 10;
            }
        }
        ASSERT_EQ(qepsim_set_app_state(QEPSIM_APP_BACKGROUND), 0);
        h.Sync();  // the device heard it
        ASSERT_TRUE(h.Device()->InBackground());
        if (speaker == Speaker::kRebuiltInTheBackground) {
            h.proxy.SetSpeakerphoneOn(false);  // the earpiece: a new renderer
            h.Sync();
            ASSERT_EQ(h.Device()->WorkMode(), VAV::kWorkModeVoipPlay);
        } else if (speaker == Speaker::kStartedInTheBackground) {
            h.StartPlay();
        }
        ASSERT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 1);
        EXPECT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 0);  // held
        EXPECT_EQ(checkAfter(10000), 0);
        ASSERT_EQ(qepsim_set_app_state(QEPSIM_APP_FOREGROUND), 0);
        h.Sync();
        ASSERT_FALSE(h.Device()->InBackground());
        EXPECT_EQ(checkAfter(0), 0);
        EXPECT_EQ(checkAfter(3999), 0);
        EXPECT_TRUE(h.errors.Get().empty());
        EXPECT_EQ(checkAfter(1), 1);  // not pulled for 4000 ms in the foreground
        ASSERT_EQ(h.errors.Get().size(), 1u);
        EXPECT_EQ(h.errors.Get()[0], (std::pair<std::string, int>("speaker", -4)));
        h.StopPlay();
        h.Stop();
    }
}

// The platform lets go of a speaker held in the background once the app is back: it is
// pulled again, and the stall check counts from its pulls.
TEST_F(DeviceRoutesTest, ASpeakerHeldInTheBackgroundIsPulledAgainInTheForeground)
{
    DeviceHarness h;
    h.Start();
    h.Device()->SetClock(&FakeNow);
    ASSERT_EQ(qepsim_set_app_state(QEPSIM_APP_BACKGROUND), 0);
    h.StartPlay();
    EXPECT_EQ(qepsim_step(QEPSIM_RENDERER, 3), 0);
    g_nowMs += 10000;
    ASSERT_EQ(qepsim_set_app_state(QEPSIM_APP_FOREGROUND), 0);
    h.Sync();  // the device heard it before the pulls
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 3), 3);
    EXPECT_EQ(h.Device()->RenderState().nativeStatus, VAV::DirectionState::kNativeRunning);
    const int stall = h.Run([&] {
        g_nowMs += 3999;
        return h.Device()->CheckRenderStall();
    });
    EXPECT_EQ(stall, 0);
    EXPECT_TRUE(h.errors.Get().empty());
    h.StopPlay();
    h.Stop();
}

TEST_F(DeviceRoutesTest, ASlowCaptureStartsTheTraceTimerOnceInTheDevicesLife)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.Start();
    h.Device()->SetClock(&FakeNow);
    h.StartRecord();
    CaptureFrames(h, 1);  // running
    g_nowMs += 1000;      // one frame in a second
    CaptureFps(h);
    // 20 ms ticks on "CTimerTrace", each one line of the capture's counters, then the callback.
    // The proxy's own periodic check may have started the timer while the first frame was on
    // its way through, so the first lines can show part of it: wait for three ticks that saw
    // the whole frame.
    const std::string whole = "[Warning] DeviceTrace -- cap:1 1 1 1 1.";
    const auto until = std::chrono::steady_clock::now() + kGuard;  // hang guard only
    while (log.Count(whole) < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    ASSERT_GE(log.Count(whole), 3u);
    EXPECT_EQ(h.routes.Traces(0), 0u);
    const std::vector<std::string> names = qeptest::ProcessThreadNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "CTimerTrace"), names.end());
    h.StopRecord();
    h.proxy.StopModule();  // stops the trace timer and waits for its tick
    // Every tick logged its line and made its callback, whatever the counters said.
    EXPECT_EQ(log.Count("[Warning] DeviceTrace -- cap:"), h.routes.Traces(1));
    EXPECT_GE(h.routes.Traces(1), 3u);
    h.proxy.UninitModule();
}

TEST_F(DeviceRoutesTest, ReturningToTheForegroundRestartsARenderThatWasNotPulled)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.Start();
    h.Device()->SetClock(&FakeNow);
    h.StartPlay();
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
    qepsim_stream_info rnd{};
    ASSERT_EQ(qepsim_last_stream(QEPSIM_RENDERER, &rnd), 0);
    const int firstId = rnd.id;
    h.Run([&] { return h.Device()->OnAudioEvent(VAV::kDeviceEventAppState, 1); });
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 300), 300);  // 300 pulls in 10 s: fewer than 500
    g_nowMs += 10000;
    h.Run([&] { return h.Device()->OnAudioEvent(VAV::kDeviceEventAppState, 0); });
    EXPECT_TRUE(
        log.Contains("[INFO] device -- restart render for back to foreground. Because app not keeps "
                     "background alive"));
    ASSERT_EQ(qepsim_last_stream(QEPSIM_RENDERER, &rnd), 0);
    EXPECT_NE(rnd.id, firstId);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 1);
    // 500 pulls in 10 s are enough.
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 1);
    h.Run([&] { return h.Device()->OnAudioEvent(VAV::kDeviceEventAppState, 1); });
    ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, 500), 500);
    g_nowMs += 10000;
    log.Clear();
    h.Run([&] { return h.Device()->OnAudioEvent(VAV::kDeviceEventAppState, 0); });
    EXPECT_FALSE(log.Contains("restart render for back to foreground"));
    h.StopPlay();
    h.Stop();
}

TEST_F(DeviceRoutesTest, HelperNotificationsAreRelayedAndTheVolumeIsKept)
{
    qeptest::LogCapture log;
    DeviceHarness h;
    h.Start();
    EXPECT_EQ(h.Device()->GetRenderVolume(), -2.0f);
    h.Device()->OnRenderVolumeChanged(7);
    h.Device()->OnRenderVolumeChanged(7);
    EXPECT_EQ(log.Count("[INFO] device -- rnd volume changed! -2 -> 7"), 1u);
    EXPECT_EQ(h.Device()->GetRenderVolume(), 7.0f);
    h.Device()->OnAudioInitialized(1);
    h.Sync();
    EXPECT_TRUE(log.Contains("[INFO] device -- audio initialized. current route:HeadSet"));
    EXPECT_EQ(h.Device()->Route(), 1);
    h.Device()->OnRouteChanged(7);
    h.Sync();
    EXPECT_EQ(h.Device()->Route(), 7);
    EXPECT_EQ(h.routes.Routes().back(), (std::pair<int, int>(1, 7)));
    h.Stop();
}

}  // namespace
}  // namespace devtest
