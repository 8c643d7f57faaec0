// Routes and interruptions through the C interface over the real engine and the simulated
// device: the speakerphone switch rebuilding the renderer during playback, the speech
// enhancement reset after a route change while recording, and platform interruptions during
// a recording and during playback (the simulator is paced faster than real time or stepped).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/sim_engine_fixture.h"
#include "tests/support/device_harness.h"
#include "tests/support/media.h"
#include "tests/support/meters.h"
#include "tests/support/wav.h"

namespace qeptest {

namespace {

class DeviceRoutesApiTest : public SimEngineApiTest {
protected:
    // Switches the route (1: the earpiece, 0: the speaker) while the renderer `before` plays:
    // the engine and the device log the route, then the renderer is rebuilt for it. Returns the
    // new renderer in `after` once it runs, alone; false when the engine's line or the new
    // renderer did not come.
    bool SwitchRoute(int type, const qepsim_stream_info& before, qepsim_stream_info* after)
    {
        const LogMark changed(type == 1 ? "[INFO] engine -- device audio route changed[3]"
                                        : "[INFO] engine -- device audio route changed[0]");
        const LogMark set(type == 1 ? "[Info] device -- set audio route: Receiver"
                                    : "[Info] device -- set audio route: Speaker");
        qep_audio_set_route_type(type);
        if (!changed.WaitNext()) return false;
        EXPECT_TRUE(set.WaitNext());
        // The route is logged before the renderer is rebuilt: wait for the new one to run.
        const bool rebuilt = WaitUntil([&before] {
            const qepsim_stream_info s = LastStream(QEPSIM_RENDERER);
            return s.id != before.id && s.state == 2 && qepsim_live_streams(QEPSIM_RENDERER) == 1;
        });
        *after = LastStream(QEPSIM_RENDERER);
        return rebuilt;
    }
};

TEST_F(DeviceRoutesApiTest, HeadphoneRouteDuringPlaybackRebuildsTheRendererForTheEarpiece)
{
    ToneSource();
    const std::string path = TestHome() + "/route.m4a";
    RecordMessage(path, 2000);
    qepsim_set_manual(1);  // the renderer moves only when the test steps it
    qep_audio_start_play(path.c_str(), 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerStarted"));
    ASSERT_TRUE(WaitUntil([] { return qepsim_live_streams(QEPSIM_RENDERER) == 1; }));
    const qepsim_stream_info music = LastStream(QEPSIM_RENDERER);
    EXPECT_EQ(music.usage, 1);
    EXPECT_EQ(music.latency_mode, 1);
    EXPECT_GE(qepsim_step(QEPSIM_RENDERER, 10), 10);

    qepsim_stream_info voice{};
    ASSERT_TRUE(SwitchRoute(1, music, &voice));
    EXPECT_NE(voice.id, music.id);
    EXPECT_EQ(voice.state, 2);  // RUNNING
    EXPECT_EQ(voice.usage, 2);
    EXPECT_EQ(voice.latency_mode, 0);
    EXPECT_EQ(voice.output_device, 1);  // EARPIECE
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 1);
    EXPECT_GE(qepsim_step(QEPSIM_RENDERER, 10), 10);

    qepsim_stream_info back{};
    ASSERT_TRUE(SwitchRoute(0, voice, &back));
    EXPECT_NE(back.id, voice.id);
    EXPECT_EQ(back.usage, 1);
    EXPECT_EQ(back.latency_mode, 1);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 1);
    qep_audio_stop_play();
    Barrier();
}

TEST_F(DeviceRoutesApiTest, ARouteChangeWhileRecordingResetsSpeechEnhancementOnce)
{
    VoiceSource();
    qepsim_set_pacing(4.0);
    const std::string path = TestHome() + "/route_rec.m4a";
    const std::string reset = "[INFO] CPrep -- speech enhance process Reset.";
    qep_audio_start_record(path.c_str(), 60000);
    for (size_t n = 1;; ++n) {
        ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderProgress", n));
        if (ApiEvents::Get().Named("recorderProgress").back().args[0] >= 500) break;
    }
    // Lines logged from here on, read as they come: a count over the newest log files changes
    // when the log rotates (the earlier tests of the program fill it), and misses a line of the
    // start still queued for the writer.
    const LogMark resets(reset);
    const LogMark routeChanged("[INFO] engine -- device audio route changed[3]");
    qep_audio_set_route_type(1);
    ASSERT_TRUE(routeChanged.WaitNext());
    EXPECT_EQ(LastStream(QEPSIM_CAPTURER).source_type, 7);  // voice communication
    // A second of recording after the change.
    const size_t progress = ApiEvents::Get().Named("recorderProgress").size();
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderProgress", progress + 2));
    EXPECT_TRUE(resets.WaitNext());
    EXPECT_EQ(resets.Added(), 1u);
    qep_audio_complete_record();
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderCompleted"));
    EXPECT_TRUE(ApiEvents::Get().Named("recorderFailed").empty());
}

TEST_F(DeviceRoutesApiTest, AForcedPauseDuringARecordingStopsCaptureUntilTheResume)
{
    VoiceSource();
    qepsim_set_pacing(8.0);
    const std::string path = TestHome() + "/interrupted.m4a";
    // At 2 s of recording the system pauses the microphone, from inside the progress callback
    // so that the moment is exact. A shared pause at 1 s changes nothing.
    std::atomic<int64_t> bytesAtPause{-1};
    std::atomic<int> progressAtPauseMs{-1};
    std::atomic<bool> shared{false};
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "recorderProgress") return;
        if (e.args[0] >= 1000 && !shared.exchange(true)) qepsim_inject_interrupt(QEPSIM_CAPTURER, 1, 2);
        if (e.args[0] >= 2000 && progressAtPauseMs.load() < 0) {
            progressAtPauseMs.store(e.args[0]);
            qepsim_inject_interrupt(QEPSIM_CAPTURER, 0, 2);
            bytesAtPause.store(LastStream(QEPSIM_CAPTURER).bytes);
        }
    });
    const LogMark pause("[Info] device -- Pause reason 0, working status:0.");
    const LogMark anyPause("[Info] device -- Pause reason 0,");
    const LogMark sharedHint("[INFO] device -- oh_audio capture interrupt event, force type:1, hint:2");
    const LogMark resume("[Info] device -- Resume reason 0, working status:2.");
    qep_audio_start_record(path.c_str(), 6000);
    ASSERT_TRUE(pause.WaitNext());
    // The device may log its pause before the callback that paused it has noted the bytes.
    ASSERT_TRUE(WaitUntil([&] { return bytesAtPause.load() >= 0; }));
    EXPECT_TRUE(sharedHint.WaitNext());
    EXPECT_EQ(anyPause.Added(), 1u);  // the shared pause did nothing
    const qepsim_stream_info paused = LastStream(QEPSIM_CAPTURER);
    EXPECT_LE(paused.bytes - bytesAtPause.load(), 320);  // within one frame
    // The paused microphone is kept, held by the system, so that a resume sent to it is heard.
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 1);
    EXPECT_EQ(paused.state, 5);  // PAUSED
    // What the microphone delivered before the pause: a busy machine may still be encoding part
    // of it (the progress comes with the encoded audio), and may report it during the pause.
    const int bytesPerMs = paused.granted_rate * paused.granted_channels * 2 / 1000;
    ASSERT_GT(bytesPerMs, 0);
    const int64_t capturedMs = paused.bytes / bytesPerMs;

    // Two seconds of the kept renderer later (the simulator's time), the system resumes.
    const int64_t renderBytes = LastStream(QEPSIM_RENDERER).bytes;
    const int64_t twoSeconds = 2LL * Device()->RenderRate() * Device()->RenderChannels() * 2;
    ASSERT_TRUE(WaitUntil([&] { return LastStream(QEPSIM_RENDERER).bytes - renderBytes >= twoSeconds; }));
    // Nothing captured, nor recorded beyond what was captured before the pause.
    EXPECT_EQ(LastStream(QEPSIM_CAPTURER).bytes, paused.bytes);
    const std::vector<ApiEvent> progress = ApiEvents::Get().Named("recorderProgress");
    ASSERT_FALSE(progress.empty());
    std::printf("captured before the pause %lld ms, recorded during it %d ms\n",
                static_cast<long long>(capturedMs), progress.back().args[0]);
    EXPECT_LE(progress.back().args[0], capturedMs);
    qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 1);
    ASSERT_TRUE(resume.WaitNext());
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderCompleted"));
    EXPECT_TRUE(ApiEvents::Get().Named("recorderFailed").empty());
    const qepsim_stream_info resumed = LastStream(QEPSIM_CAPTURER);
    EXPECT_NE(resumed.id, paused.id);
    EXPECT_GT(resumed.bytes, 0);
    const int total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
    const DecodedAudio decoded = DecodeFile(path);
    const double seconds = decoded.ok ? decoded.Seconds() : -1.0;
    std::printf("recorded %d ms, decoded %.3f s\n", total, seconds);
    EXPECT_NEAR(seconds * 1000.0, total, 150.0);

    // After the recording the device is paused by the engine: no stream is left to interrupt,
    // and none is opened.
    Barrier();
    const int streams = qepsim_stream_count();
    EXPECT_EQ(qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 1), 0);
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
    EXPECT_EQ(qepsim_stream_count(), streams);
}

// Milliseconds of interleaved PCM in 10 ms blocks above -40 dBFS.
int ToneMs(const std::vector<int16_t>& pcm, int rate, int channels)
{
    const size_t block = static_cast<size_t>(rate / 100 * channels);
    int blocks = 0;
    for (size_t b = 0; block > 0 && b + block <= pcm.size(); b += block) {
        blocks += RmsDbfs(&pcm[b], block) > -40.0 ? 1 : 0;
    }
    return blocks * 10;
}

TEST_F(DeviceRoutesApiTest, APlaybackPausedByTheSystemPlaysTheWholeMessageAfterTheResume)
{
    ToneSource();
    const std::string path = TestHome() + "/held.m4a";
    RecordMessage(path, 2000);
    const std::string played = TestHome() + "/held_played.wav";
    std::remove(played.c_str());
    ASSERT_EQ(qepsim_set_render_file(played.c_str()), 0);
    qepsim_set_pacing(4.0);
    std::atomic<bool> paused{false};
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name == "playerProgress" && e.args[0] >= 500 && !paused.exchange(true)) {
            qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 2);
        }
    });
    const LogMark pause("[Info] device -- Pause reason 0, working status:0.");
    const LogMark resume("[Info] device -- Resume reason 0, working status:2.");
    qep_audio_start_play(path.c_str(), 0);
    ASSERT_TRUE(pause.WaitNext());
    // A second of the device's own loop while the system holds it: the message stays put.
    ASSERT_TRUE(WaitUntil([&] { return Device() != nullptr && Device()->DummyRenderRunning(); }));
    const uint32_t loops = Device()->RenderLoopCount();
    ASSERT_TRUE(WaitUntil([&] { return Device()->RenderLoopCount() - loops >= 100; }));
    EXPECT_TRUE(ApiEvents::Get().Named("playerEnded").empty());
    qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 1);
    ASSERT_TRUE(resume.WaitNext());
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded"));
    qepsim_set_render_file(nullptr);

    Wav wav;
    ASSERT_TRUE(ReadWav(played, wav));
    ASSERT_GT(wav.rate, 0);
    const DecodedAudio file = DecodeFile(path);
    ASSERT_TRUE(file.ok);
    // Tone time in the played WAV and in the file itself: 10 ms blocks above -40 dBFS.
    const int playedMs = ToneMs(wav.samples, wav.rate, wav.channels);
    const int fileMs = ToneMs(file.samples, file.rate, file.channels);
    std::printf("message %d ms, tone in the file %d ms, tone played %d ms\n", recordedMs_, fileMs, playedMs);
    EXPECT_NEAR(playedMs, fileMs, 50);  // block edges at both ends and the rate change
}

// Ticks of the engine that the device's dummy loop ran while watched: each runs the message on by
// a block, and no speaker plays the dummy's blocks. Ticked by the engine's loops until the engine
// is gone, so it lives as long as the program.
struct DummyTicks {
    std::atomic<VAV::CDeviceImpl*> device{nullptr};
    std::atomic<bool> watching{false};
    std::atomic<int> count{0};
    int Tick()
    {
        VAV::CDeviceImpl* d = device.load();
        if (watching.load() && d != nullptr && d->DummyRenderRunning()) ++count;
        return 0;
    }
};
DummyTicks g_dummyTicks;

// The device's clock, held by the test. While g_holdRestart is set, a read of it that finds a
// dummy standing in for the speaker waits until the dummy has ticked: the restart of the speaker
// at the return to the foreground reads the clock between the old speaker's stop and the new
// one's start, and is held there as long as a busy machine might keep it from the start.
std::atomic<int64_t> g_heldNowMs{1000000};
std::atomic<bool> g_holdRestart{false};
int64_t HeldNow()
{
    VAV::CDeviceImpl* d = g_dummyTicks.device.load();
    if (g_holdRestart.load() && d != nullptr) {
        const auto guard = std::chrono::steady_clock::now() + kHangGuard;
        while (d->DummyRenderRunning() && g_dummyTicks.count.load() == 0 &&
               std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return g_heldNowMs.load();
}

// Milliseconds of tone the simulated speaker played, whatever each renderer's format: every
// pulled buffer above -40 dBFS counts its length.
struct PlayedTone {
    std::atomic<int64_t> toneUs{0};
    static void Tap(void* user, int, const void* data, int bytes, int rate, int channels)
    {
        const size_t samples = static_cast<size_t>(bytes / 2);
        if (samples == 0 || rate <= 0 || channels <= 0) return;
        if (RmsDbfs(static_cast<const int16_t*>(data), samples) > -40.0) {
            static_cast<PlayedTone*>(user)->toneUs +=
                static_cast<int64_t>(samples / static_cast<size_t>(channels)) * 1000000 / rate;
        }
    }
};

// The app in the background for 10 s of the device's clock while the platform holds its
// speaker: a playback whose speaker was rebuilt there (a route change) or that started there
// goes on in the foreground and plays to its end, as one that ran before does; the first stall
// check after the return finds nothing. What the rebuild, or the restart at the return, throws
// away is what the speaker had queued, never more than its pulls asked for, also when the render
// loop fell behind the speaker before (a busy machine), whose wake-ups it then serves while the
// speaker is held. No dummy stands in for the speaker while it is restarted: its ticks would skip
// the message unplayed and uncounted, for as long as a busy machine keeps the restart from
// starting the speaker again (the test holds the restart there, through the device's clock,
// until a dummy that stands in has ticked).
TEST_F(DeviceRoutesApiTest, APlaybackHeldInTheBackgroundPlaysToItsEndInTheForeground)
{
    ToneSource();
    const std::string path = TestHome() + "/background.m4a";
    RecordMessage(path, 2000);
    const DecodedAudio file = DecodeFile(path);
    ASSERT_TRUE(file.ok);
    const int fileToneMs = ToneMs(file.samples, file.rate, file.channels);
    static RenderLoopGate gate;  // ticked by the engine's loops until the engine is gone
    gate.Attach(Impl().Context());
    DummyTicks& dummyTicks = g_dummyTicks;
    dummyTicks.watching = false;
    dummyTicks.device = Device();
    Impl().Context().AddTickSink(VAV::Delegate<>::Bind(&dummyTicks, &DummyTicks::Tick));
    enum class Case { kRebuiltInTheBackground, kStartedInTheBackground, kRanBefore };
    struct PlayCase {
        Case c;
        bool loopHeldUp;  // before the background
        const char* name;
    };
    const PlayCase cases[] = {
        {Case::kRebuiltInTheBackground, false, "speaker rebuilt in the background"},
        {Case::kRebuiltInTheBackground, true,
         "speaker rebuilt in the background after a held-up render loop"},
        {Case::kStartedInTheBackground, false, "playback started in the background"},
        {Case::kRanBefore, false, "speaker ran before the background"},
        {Case::kRanBefore, true, "speaker ran before the background, with a held-up render loop"},
    };
    const auto play = [&](const PlayCase& pc) {
        const Case c = pc.c;
        ApiEvents::Get().Clear();
        ASSERT_NE(Device(), nullptr);
        Device()->SetClock(&HeldNow);
        qepsim_set_manual(1);      // the speaker moves only when the test steps it
        static PlayedTone played;  // the tap may outlive a case that failed half way
        played.toneUs = 0;
        qepsim_set_render_tap(&PlayedTone::Tap, &played);
        const auto running = [] {
            return qepsim_live_streams(QEPSIM_RENDERER) == 1 && LastStream(QEPSIM_RENDERER).state == 2;
        };
        if (c == Case::kStartedInTheBackground) {
            ASSERT_EQ(qepsim_set_app_state(QEPSIM_APP_BACKGROUND), 0);
        }
        qep_audio_start_play(path.c_str(), 0);
        ASSERT_TRUE(WaitUntil(running));
        // From the running speaker to its restart at the return: no dummy ticks.
        dummyTicks.count = 0;
        dummyTicks.watching = true;
        // What the speaker's pulls ask to keep queued: the cushion (the target level, at least
        // 8 blocks while only playing) and the block a pull takes.
        int queuedAtMost = 0;
        if (c != Case::kStartedInTheBackground) {
            ASSERT_TRUE(WaitEvent("playerStarted"));
            for (int steps = 0; steps < 100000 && ApiEvents::Get().Named("playerProgress").size() < 2;
                 ++steps) {
                qepsim_step(QEPSIM_RENDERER, 1);
                Barrier();
            }
            ASSERT_GE(ApiEvents::Get().Named("playerProgress").size(), 2u);
            if (pc.loopHeldUp) {
                // The render loop held up for 60 pulls: the speaker plays out the queue, then
                // silence, and each pull that finds the queue short (all but two at most) leaves
                // the loop a wake-up.
                constexpr int kHeldPulls = 60;
                RenderLoopGate::Guard release{gate};
                gate.Arm();
                ASSERT_EQ(qepsim_step(QEPSIM_RENDERER, kHeldPulls), kHeldPulls);
                ASSERT_TRUE(gate.WaitHolding(kHangGuard));
                const uint32_t loops = Device()->RenderLoopCount();
                gate.Release();
                // Most of those wake-ups served before the app leaves.
                ASSERT_TRUE(
                    WaitUntil([&] { return Device()->RenderLoopCount() - loops >= kHeldPulls - 20; }));
            }
            // The pulls only move the target level, and they have all returned.
            queuedAtMost = std::max(Device()->RenderTargetLevel(), 8) + 1;
            ASSERT_EQ(qepsim_set_app_state(QEPSIM_APP_BACKGROUND), 0);
            // The device takes the app's leave before its clock moves on.
            devtest::SyncProxy(Impl().DeviceProxy());
            ASSERT_TRUE(Device()->InBackground());
        }
        const uint64_t recycledBefore = Device()->RecycledRenderBlocks();
        if (c == Case::kRebuiltInTheBackground) {
            qepsim_stream_info earpiece{};
            ASSERT_TRUE(SwitchRoute(1, LastStream(QEPSIM_RENDERER), &earpiece));  // a new renderer
        }
        EXPECT_EQ(qepsim_step(QEPSIM_RENDERER, 1), 0);  // held
        g_heldNowMs += 10000;
        g_holdRestart = true;
        ASSERT_EQ(qepsim_set_app_state(QEPSIM_APP_FOREGROUND), 0);
        // The device's next periodic check, run now: behind the return to the foreground (and a
        // restart of the speaker there).
        const int stalled = devtest::RunOnProxyThread(
            Impl().DeviceProxy(), VAV::Delegate<>::Bind(Device(), &VAV::CDeviceImpl::CheckRenderStall));
        g_holdRestart = false;
        EXPECT_EQ(stalled, 0);
        dummyTicks.watching = false;
        EXPECT_EQ(dummyTicks.count.load(), 0);
        // What the rebuild, or the restart at the return, threw away unplayed.
        const int recycled = static_cast<int>(Device()->RecycledRenderBlocks() - recycledBefore);
        EXPECT_LE(recycled, queuedAtMost);
        Barrier();
        EXPECT_TRUE(ApiEvents::Get().Named("playerFailed").empty());
        for (int steps = 0; steps < 100000 && ApiEvents::Get().Named("playerEnded").empty() &&
                            ApiEvents::Get().Named("playerFailed").empty();
             ++steps) {
            qepsim_step(QEPSIM_RENDERER, 1);
            Barrier();
        }
        ASSERT_TRUE(ApiEvents::Get().Named("playerFailed").empty());
        ASSERT_TRUE(WaitEvent("playerEnded"));
        Barrier();
        EXPECT_TRUE(ApiEvents::Get().Named("playerFailed").empty());
        EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
        EXPECT_EQ(ApiEvents::Get().Named("playerStarted").size(), 1u);
        const int playedMs = static_cast<int>(played.toneUs.load() / 1000);
        std::printf(
            "%s: tone in the file %d ms, played %d ms, %d blocks dropped (at most %d), %d dummy ticks\n",
            pc.name, fileToneMs, playedMs, recycled, queuedAtMost, dummyTicks.count.load());
        EXPECT_LE(playedMs, fileToneMs + 30);
        // All of it, but what the rebuild or the restart threw away.
        EXPECT_GE(playedMs, fileToneMs - 10 * recycled - 30);
    };
    for (const PlayCase& pc : cases) {
        SCOPED_TRACE(pc.name);
        play(pc);
        g_holdRestart = false;
        dummyTicks.watching = false;
        // Whatever the case ran into, the next one starts from an idle player in the foreground.
        qepsim_set_render_tap(nullptr, nullptr);
        qepsim_set_app_state(QEPSIM_APP_FOREGROUND);
        qepsim_set_manual(0);
        qep_audio_stop_play();
        Barrier();
    }
}

}  // namespace
}  // namespace qeptest
