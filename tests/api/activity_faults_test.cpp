// Faults of the platform and of the caller's timing, through the C interface over the real engine
// and the simulated device: a stream that reports an error, a speaker that cannot be made or
// started, a system stop, an uninit in the middle of an activity. Each activity ends with one
// terminal event that says what happened, and the next activity works.
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ohaudio/native_audiostream_base.h"
#include "tests/api/decoder_frames.h"
#include "tests/api/sim_engine_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/decode_compare.h"
#include "tests/support/meters.h"
#include "tests/support/signals.h"
#include "tests/support/speaker_tap.h"
#include "tests/support/thread_probe.h"

namespace qeptest {
namespace {

using ActivityFaultTest = SimEngineApiTest;

// Seconds of audio a finished file holds; -1 when it cannot be decoded.
double FileSeconds(const std::string& path)
{
    const DecodedAudio decoded = DecodeFile(path);
    return decoded.ok ? decoded.Seconds() : -1.0;
}

// Waits until the recording has reported at least `ms`.
bool WaitRecorded(int ms)
{
    for (size_t n = 1;; ++n) {
        if (!ApiEvents::Get().WaitFor("recorderProgress", n)) return false;
        if (ApiEvents::Get().Named("recorderProgress").back().args[0] >= ms) return true;
    }
}

// Manual pacing: steps the speaker until the playback has reported at least `ms`. After each
// step the library's event thread delivers what it holds, so a busy machine neither overshoots
// the position nor runs out of steps before the report arrives.
bool StepPlayedTo(int ms)
{
    for (int steps = 0; steps < 100000; ++steps) {
        const std::vector<ApiEvent> progress = ApiEvents::Get().Named("playerProgress");
        if (!progress.empty() && progress.back().args[0] >= ms) return true;
        qepsim_step(QEPSIM_RENDERER, 1);
        Barrier();
    }
    return false;
}

// The terminal events of the C interface, in order.
std::vector<std::string> TerminalEvents()
{
    static const char* const kTerminal[] = {
        "recorderCompleted", "recorderCancelled", "recorderFailed", "playerEnded",    "playerStopped",
        "playerInterrupted", "playerFailed",      "decoderEnded",   "decoderStopped", "decoderFailed"};
    std::vector<std::string> out;
    for (const std::string& name : ApiEvents::Get().Names()) {
        for (const char* t : kTerminal) {
            if (name == t) out.push_back(name);
        }
    }
    return out;
}

// The number of streams an injection reached is not checked where the fault releases the
// stream: the release may beat the simulator's count of the delivery.

// A stream error while recording (on the microphone, or on the speaker the recording mode runs
// beside it) fails the recording, keeps what was written, and the next recording completes.
TEST_F(ActivityFaultTest, AStreamErrorWhileRecordingFailsItAndTheNextRecordingWorks)
{
    for (const int stream : {QEPSIM_CAPTURER, QEPSIM_RENDERER}) {
        SCOPED_TRACE(stream == QEPSIM_CAPTURER ? "capturer" : "renderer");
        VoiceSource();
        qepsim_set_pacing(8.0);
        ApiEvents::Get().Clear();
        const std::string path = TestHome() + "/stream_error.m4a";
        qep_audio_start_record(path.c_str(), 60000);
        ASSERT_TRUE(WaitEvent("recorderStarted"));
        ASSERT_TRUE(WaitRecorded(500));
        qepsim_inject_error(stream, 3);
        ASSERT_TRUE(WaitEvent("recorderFailed"));
        EXPECT_FALSE(qep_audio_is_recording());
        EXPECT_TRUE(ApiEvents::Get().Named("recorderCompleted").empty());
        EXPECT_GE(FileSeconds(path), 0.4);  // what was recorded is kept

        ApiEvents::Get().Clear();
        const std::string next = TestHome() + "/after_error.m4a";
        qep_audio_start_record(next.c_str(), 1000);
        ASSERT_TRUE(WaitEvent("recorderCompleted"));
        EXPECT_TRUE(ApiEvents::Get().Named("recorderFailed").empty());
        EXPECT_GE(FileSeconds(next), 0.9);
    }
}

// A speaker error while playing fails the playback; the next playback plays to its end.
TEST_F(ActivityFaultTest, ASpeakerErrorWhilePlayingFailsItAndTheNextPlaybackWorks)
{
    ToneSource();
    const std::string path = TestHome() + "/play_error.m4a";
    RecordMessage(path, 2000);
    qepsim_set_manual(1);  // the speaker moves only when the test steps it
    qep_audio_start_play(path.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerStarted"));
    ASSERT_TRUE(StepPlayedTo(500));
    qepsim_inject_error(QEPSIM_RENDERER, 3);
    ASSERT_TRUE(WaitEvent("playerFailed"));
    EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args[0], 51);
    EXPECT_FALSE(qep_audio_is_playing());

    qepsim_set_manual(0);
    qepsim_set_pacing(8.0);
    qep_audio_start_play(path.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerEnded"));
    EXPECT_GE(ApiEvents::Get().Named("playerProgress").back().args[0], 1500);
    // One terminal event each: the failure, then the end of the second playback.
    EXPECT_EQ(ApiEvents::Get().Named("playerFailed").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("playerEnded").size(), 1u);
    EXPECT_TRUE(ApiEvents::Get().Named("playerStopped").empty());
}

// A speaker that cannot be built, generated, prepared or started fails the playback instead of
// "playing" the file to nobody; once the speaker works again, the file plays.
TEST_F(ActivityFaultTest, ASpeakerThatCannotStartFailsThePlayback)
{
    ToneSource();
    const std::string path = TestHome() + "/no_speaker.m4a";
    RecordMessage(path, 1000);
    qepsim_set_pacing(8.0);
    for (const int op : {QEPSIM_OP_CREATE, QEPSIM_OP_GENERATE, QEPSIM_OP_GENERATE_NEW, QEPSIM_OP_START}) {
        SCOPED_TRACE(op);
        ApiEvents::Get().Clear();
        const int streams = qepsim_stream_count();
        // Every attempt the device makes fails.
        ASSERT_EQ(qepsim_fail_next(op, QEPSIM_RENDERER, 1000, 0), 0);
        qep_audio_start_play(path.c_str(), 0);
        ASSERT_TRUE(WaitEvent("playerFailed"));
        EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args[0], 51);
        EXPECT_FALSE(qep_audio_is_playing());
        EXPECT_TRUE(ApiEvents::Get().Named("playerEnded").empty());
        for (int i = streams; i < qepsim_stream_count(); ++i) {
            qepsim_stream_info info{};
            qepsim_get_stream(i, &info);
            EXPECT_EQ(info.bytes, 0) << "stream " << info.id;  // nothing was played
        }
        ASSERT_EQ(qepsim_fail_next(op, QEPSIM_RENDERER, 0, 0), 0);

        qep_audio_start_play(path.c_str(), 0);
        ASSERT_TRUE(WaitEvent("playerEnded"));
        EXPECT_EQ(ApiEvents::Get().Named("playerFailed").size(), 1u);
        EXPECT_TRUE(ApiEvents::Get().Named("playerStopped").empty());
    }
}

// The device's clock in the next test: it moves only when the test moves it.
std::atomic<int64_t> g_deviceNowMs{1000000};
int64_t DeviceNow()
{
    return g_deviceNowMs.load();
}

// A speaker that stops pulling (the platform lost its thread), or never begins: the playback
// fails once the device saw no pull for 4 s of its clock, with the failure as its one terminal
// event, and the next playback, recording and decode each get theirs.
TEST_F(ActivityFaultTest, ASpeakerThatStopsPullingFailsThePlaybackAndTheNextRequestsWork)
{
    ToneSource();
    const std::string path = TestHome() + "/stops_pulling.m4a";
    RecordMessage(path, 2000);
    for (const bool pulledFirst : {true, false}) {
        SCOPED_TRACE(pulledFirst ? "stops pulling" : "never pulls");
        ApiEvents::Get().Clear();
        Device()->SetClock(&DeviceNow);
        qepsim_set_manual(1);  // the speaker moves only when the test steps it
        if (!pulledFirst) qepsim_set_render_never_pull(1);
        qep_audio_start_play(path.c_str(), 0);
        if (pulledFirst) {
            ASSERT_TRUE(WaitEvent("playerStarted"));
            ASSERT_TRUE(StepPlayedTo(500));
            qepsim_set_render_never_pull(1);
        } else {
            ASSERT_TRUE(WaitUntil([] { return LastStream(QEPSIM_RENDERER).state == 2; }));  // RUNNING
        }
        // 4 s of the device's clock without a pull: its next periodic check finds it.
        g_deviceNowMs += 4000;
        ASSERT_TRUE(WaitEvent("playerFailed"));
        Barrier();
        EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args[0], 51);
        EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"playerFailed"});
        EXPECT_FALSE(qep_audio_is_playing());
        EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);

        // The speaker works again: each next request gets its events.
        qepsim_set_render_never_pull(0);
        qepsim_set_manual(0);
        qepsim_set_pacing(8.0);
        ApiEvents::Get().Clear();
        qep_audio_start_play(path.c_str(), 0);
        ASSERT_TRUE(WaitEvent("playerEnded"));
        const std::string again = TestHome() + "/after_stall.m4a";
        qep_audio_start_record(again.c_str(), 500);
        ASSERT_TRUE(WaitEvent("recorderCompleted"));
        qep_audio_start_decode(path.c_str(), 20, 0);
        ASSERT_TRUE(WaitEvent("decoderEnded"));
        Barrier();
        EXPECT_EQ(TerminalEvents(),
                  (std::vector<std::string>{"playerEnded", "recorderCompleted", "decoderEnded"}));
        EXPECT_EQ(ApiEvents::Get().Named("playerStarted").size(), 1u);
        EXPECT_EQ(ApiEvents::Get().Named("recorderStarted").size(), 1u);
    }
}

// A microphone that stops delivering in the middle of a recording: the recording fails with
// 31 once the device saw nothing for 4 s of its clock, its one terminal event, and what was
// recorded up to then is at the path, a file that plays: an ".m4a" with the index written at
// its end, and an ".mp3" (the device's periodic check, every 2 s, costs the time here).
TEST_F(ActivityFaultTest, AMicrophoneThatStallsLeavesWhatWasRecordedAtThePath)
{
    for (const char* extension : {".m4a", ".mp3"}) {
        SCOPED_TRACE(extension);
        ApiEvents::Get().Clear();
        qepsim_capture_signal_clear(1.0);
        qepsim_capture_add_sine(440.0, -20.0);
        qepsim_set_capture_end(QEPSIM_END_STALL);
        qepsim_set_pacing(8.0);
        Device()->SetClock(&DeviceNow);
        const std::string path = TestHome() + "/stalled" + extension;
        qep_audio_start_record(path.c_str(), 60000);
        ASSERT_TRUE(WaitEvent("recorderStarted"));
        // The whole second delivered: from here on the microphone says nothing.
        ASSERT_TRUE(WaitUntil([] {
            const qepsim_stream_info mic = LastStream(QEPSIM_CAPTURER);
            return mic.granted_rate > 0 && mic.bytes >= int64_t(mic.granted_rate) * mic.granted_channels * 2;
        }));
        // The device's clock runs on, fast, until its checks find the microphone silent for 4 s.
        ASSERT_TRUE(WaitUntil([] {
            g_deviceNowMs += 50;
            return !ApiEvents::Get().Named("recorderFailed").empty();
        }));
        Barrier();
        EXPECT_EQ(ApiEvents::Get().Named("recorderFailed")[0].args[0], 31);
        EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"recorderFailed"});
        const int progressed = ApiEvents::Get().Named("recorderProgress").back().args[0];
        const DecodedAudio decoded = DecodeFile(path);
        ASSERT_TRUE(decoded.ok);
        const double fileMs = decoded.Seconds() * 1000.0;
        std::printf("%s: %.1f ms at the path after the stall (last progress %d ms)\n", extension, fileMs,
                    progressed);
        EXPECT_GE(fileMs, progressed);
        EXPECT_LE(fileMs, 1000.0 + 50.0);  // the second, as a file plays at most 50 ms more than captured
        const double dbfs =
            RmsDbfs(decoded.samples, decoded.samples.size() / 4, decoded.samples.size() * 3 / 4);
        EXPECT_NEAR(dbfs, -20.0, 1.0) << "the tone";
    }
}

// A forced stop from the system sends no resume: the activity ends with its failure, a
// recording keeps what it captured, and the next activity works.
TEST_F(ActivityFaultTest, AForcedStopEndsTheActivityWithItsFailure)
{
    for (const int stream : {QEPSIM_CAPTURER, QEPSIM_RENDERER}) {
        SCOPED_TRACE(stream == QEPSIM_CAPTURER ? "recording, capturer" : "recording, renderer");
        VoiceSource();
        qepsim_set_pacing(8.0);
        ApiEvents::Get().Clear();
        const std::string path = TestHome() + "/forced_stop.m4a";
        qep_audio_start_record(path.c_str(), 60000);
        ASSERT_TRUE(WaitEvent("recorderStarted"));
        ASSERT_TRUE(WaitRecorded(500));
        qepsim_inject_interrupt(stream, 0, 3);
        ASSERT_TRUE(WaitEvent("recorderFailed"));
        EXPECT_FALSE(qep_audio_is_recording());
        EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"recorderFailed"});
        EXPECT_GE(FileSeconds(path), 0.4);

        ApiEvents::Get().Clear();
        qep_audio_start_record(path.c_str(), 1000);
        ASSERT_TRUE(WaitEvent("recorderCompleted"));
        EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"recorderCompleted"});
    }

    ToneSource();
    const std::string message = TestHome() + "/forced_stop_play.m4a";
    RecordMessage(message, 2000);
    qepsim_set_manual(1);
    qep_audio_start_play(message.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerStarted"));
    ASSERT_TRUE(StepPlayedTo(500));
    qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 3);
    ASSERT_TRUE(WaitEvent("playerFailed"));
    EXPECT_FALSE(qep_audio_is_playing());
    qepsim_set_manual(0);
    qepsim_set_pacing(8.0);
    qep_audio_start_play(message.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerEnded"));
    EXPECT_EQ(TerminalEvents(), (std::vector<std::string>{"playerFailed", "playerEnded"}));
}

// The events of one family ("player", "recorder", "decoder"), progress left out, in order.
std::vector<std::string> FamilyEvents(const std::string& family)
{
    std::vector<std::string> out;
    for (const std::string& name : ApiEvents::Get().Names())
        if (name.rfind(family, 0) == 0 && name.find("Progress") == std::string::npos) out.push_back(name);
    return out;
}

// Injects a fault into the newest stream of the type once it runs, and again until one reached
// it: the speaker starts after the first progress report (decoding runs ahead) and is made anew
// when the device restarts. False after the hang guard.
bool InjectIntoARunningStream(int type, int (*inject)())
{
    return WaitUntil([&] { return LastStream(type).state == AUDIOSTREAM_STATE_RUNNING && inject() > 0; });
}

// Holds "qep_audio_mt" in the first player progress event, and there runs `act` on another
// thread and waits until the engine has ended the playback with a failure: what `act` asked
// for is queued before the failure's report.
class FailureHold {
public:
    explicit FailureHold(std::function<void()> act) : state_(std::make_shared<State>(std::move(act)))
    {
        // The hook owns what it uses: a callback already inside it may outlast this object.
        ApiEvents::Get().SetHook([state = state_](const ApiEvent& e) {
            if (e.name != "playerProgress" || !state->armed.exchange(false)) return;
            std::thread(state->act).join();
            state->reported = state->ended.WaitNext();
        });
    }
    ~FailureHold() { ApiEvents::Get().SetHook(nullptr); }
    bool Reported() const { return state_->reported.load(); }

private:
    struct State {
        explicit State(std::function<void()> a) : act(std::move(a)) {}
        std::function<void()> act;
        const LogMark ended{"engine -- stop play, error:"};
        std::atomic<bool> armed{true};
        std::atomic<bool> reported{false};
    };
    std::shared_ptr<State> state_;
};

// A request made right after a failure ended the activity before it: a play, a record and a
// decode each get their own events, for a speaker error, a forced stop of the speaker and a
// microphone error. The request reaches the library before the failure is reported (held so
// until the engine has ended the playback, or made at once after the injection), or after the
// failed event.
TEST_F(ActivityFaultTest, ARequestRightAfterAFailureGetsItsOwnEvents)
{
    ToneSource();
    const std::string longer = TestHome() + "/fails.m4a";
    RecordMessage(longer, 2000);
    const std::string next = TestHome() + "/next.m4a";
    RecordMessage(next, 300);
    const std::string recorded = TestHome() + "/next_recording.m4a";

    enum Activity { kPlayback, kRecording };
    struct Failure {
        const char* name;
        Activity activity;
        int stream;
        int (*inject)();
    };
    const Failure failures[] = {
        {"speaker error", kPlayback, QEPSIM_RENDERER, [] { return qepsim_inject_error(QEPSIM_RENDERER, 1); }},
        {"speaker forced stop", kPlayback, QEPSIM_RENDERER,
         [] { return qepsim_inject_interrupt(QEPSIM_RENDERER, 0, 3); }},
        {"microphone error", kRecording, QEPSIM_CAPTURER,
         [] { return qepsim_inject_error(QEPSIM_CAPTURER, 1); }},
    };
    enum Request { kPlay, kRecord, kDecode };
    const char* const kRequestNames[] = {"play", "record", "decode"};
    enum Timing { kHeld, kAtOnce, kAfterTheFailedEvent };
    const char* const kTimingNames[] = {"held before the report", "at once", "after the failed event"};
    for (const Failure& failure : failures) {
        for (const Request request : {kPlay, kRecord, kDecode}) {
            for (const Timing timing : {kHeld, kAtOnce, kAfterTheFailedEvent}) {
                // A record request while a recording runs is ignored: it follows the failed event.
                if (timing != kAfterTheFailedEvent && failure.activity == kRecording) continue;
                SCOPED_TRACE(std::string(failure.name) + ", " + kRequestNames[request] + ", " +
                             kTimingNames[timing]);
                qepsim_set_pacing(8.0);
                ApiEvents::Get().Clear();
                const auto make_request = [&] {
                    if (request == kPlay) qep_audio_start_play(next.c_str(), 0);
                    if (request == kRecord) qep_audio_start_record(recorded.c_str(), 300);
                    if (request == kDecode) qep_audio_start_decode(next.c_str(), 20, 0);
                };
                std::atomic<bool> injected{false};
                const auto inject = [&] {
                    injected = InjectIntoARunningStream(failure.stream, failure.inject);
                };
                const auto inject_and_request = [&] {
                    inject();
                    make_request();
                };
                const std::string failed = failure.activity == kPlayback ? "playerFailed" : "recorderFailed";
                std::unique_ptr<FailureHold> hold;
                if (timing == kHeld) hold = std::make_unique<FailureHold>(inject_and_request);
                if (failure.activity == kPlayback) {
                    qep_audio_start_play(longer.c_str(), 0);
                    ASSERT_TRUE(WaitEvent("playerProgress"));
                } else {
                    qep_audio_start_record((TestHome() + "/failing.m4a").c_str(), 60000);
                    ASSERT_TRUE(WaitEvent("recorderProgress"));
                }
                if (timing == kAtOnce) inject_and_request();
                if (timing == kAfterTheFailedEvent) {
                    inject();
                    ASSERT_TRUE(injected.load());
                    ASSERT_TRUE(WaitEvent(failed));
                    make_request();
                }
                const char* done = request == kPlay     ? "playerEnded"
                                   : request == kRecord ? "recorderCompleted"
                                                        : "decoderEnded";
                // The failed activity: started, then one terminal event: its failure, or, for a
                // play or record made at once, the stop that request made when it reached the
                // engine before the failure did. The request: its whole run. A decode runs beside
                // the failed activity, whose end may come after the decode's.
                std::vector<std::string> ends = {failed};
                if (timing == kAtOnce && request == kPlay) ends.push_back("playerStopped");
                if (timing == kAtOnce && request == kRecord) ends.push_back("playerInterrupted");
                ASSERT_TRUE(WaitEvent(done));
                ASSERT_TRUE(ApiEvents::Get().WaitUntil([&ends](const std::vector<ApiEvent>& all) {
                    for (const ApiEvent& e : all)
                        if (std::find(ends.begin(), ends.end(), e.name) != ends.end()) return true;
                    return false;
                }));
                Barrier();
                EXPECT_TRUE(injected.load());
                if (hold) {
                    EXPECT_TRUE(hold->Reported());
                    hold.reset();
                }
                std::map<std::string, std::vector<std::string>> expected = {
                    {"player", {}}, {"recorder", {}}, {"decoder", {}}};
                if (request == kPlay) expected["player"] = {"playerStarted", "playerEnded"};
                if (request == kRecord) expected["recorder"] = {"recorderStarted", "recorderCompleted"};
                if (request == kDecode) expected["decoder"] = {"decoderStarted", "decoderEnded"};
                const std::string family = failure.activity == kPlayback ? "player" : "recorder";
                for (const auto& [name, request_events] : expected) {
                    std::vector<std::string> events = FamilyEvents(name);
                    if (name == family) {
                        ASSERT_GE(events.size(), 2u);
                        EXPECT_EQ(events[0], family + "Started");
                        EXPECT_NE(std::find(ends.begin(), ends.end(), events[1]), ends.end()) << events[1];
                        events.erase(events.begin(), events.begin() + 2);
                    }
                    EXPECT_EQ(events, request_events) << name;
                }
                EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
                EXPECT_FALSE(qep_audio_is_playing());
                EXPECT_FALSE(qep_audio_is_recording());
            }
        }
    }
}

// A message waiting for the playback before it (asked for while that one played) when that
// playback fails: it starts as after an end and plays; one that fails in turn reports its own
// failure. A waiting message replaced by a later one gets no event: only the last plays.
TEST_F(ActivityFaultTest, AMessageWaitingBehindAFailingPlaybackStartsOrFailsOnItsOwn)
{
    ToneSource();
    const std::string longer = TestHome() + "/waited_for.m4a";
    RecordMessage(longer, 2000);
    const std::string good = TestHome() + "/waiting_good.m4a";
    RecordMessage(good, 300);
    const int good_total = recordedMs_;
    const std::string last = TestHome() + "/waiting_last.m4a";
    RecordMessage(last, 1000);
    const int last_total = recordedMs_;
    const std::string bad = TestHome() + "/waiting_bad.m4a";
    ASSERT_TRUE(WriteText(bad, "not a voice message"));

    struct Case {
        const char* name;
        std::vector<std::string> waiting;  // asked for in this order while the first plays
        std::vector<std::string> player;   // the player's events after the first's failure
        int started_total;                 // of the message that plays, 0 for none
    };
    const Case cases[] = {
        {"a message that plays", {good}, {"playerStarted", "playerEnded"}, good_total},
        {"a message that fails", {bad}, {"playerFailed"}, 0},
        {"a message replaced by a later one", {good, last}, {"playerStarted", "playerEnded"}, last_total},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qepsim_set_pacing(8.0);
        ApiEvents::Get().Clear();
        std::atomic<bool> injected{false};
        FailureHold hold([&] {
            for (const std::string& path : c.waiting) qep_audio_start_play(path.c_str(), 0);
            injected = InjectIntoARunningStream(QEPSIM_RENDERER,
                                                [] { return qepsim_inject_error(QEPSIM_RENDERER, 1); });
        });
        qep_audio_start_play(longer.c_str(), 0);
        ASSERT_TRUE(ApiEvents::Get().WaitUntil([&](const std::vector<ApiEvent>& events) {
            size_t ends = 0;
            for (const ApiEvent& e : events) ends += e.name == "playerFailed" || e.name == "playerEnded";
            return ends >= 2;
        }));
        Barrier();
        EXPECT_TRUE(injected.load());
        EXPECT_TRUE(hold.Reported());
        std::vector<std::string> player = {"playerStarted", "playerFailed"};
        player.insert(player.end(), c.player.begin(), c.player.end());
        EXPECT_EQ(FamilyEvents("player"), player);
        const std::vector<ApiEvent> failed = ApiEvents::Get().Named("playerFailed");
        ASSERT_GE(failed.size(), 1u);
        EXPECT_EQ(failed[0].args[0], 51);  // the speaker of the first
        if (failed.size() > 1) {
            EXPECT_EQ(failed[1].args[0], 3);  // a file that does not play
        }
        const std::vector<ApiEvent> started = ApiEvents::Get().Named("playerStarted");
        if (c.started_total != 0) {
            ASSERT_EQ(started.size(), 2u);
            EXPECT_NEAR(started[1].args[0], c.started_total, 30);
        }
        EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
        EXPECT_FALSE(qep_audio_is_playing());
    }
}

// A stop that reaches the player just after the message ended by itself: the end is the one
// terminal event, and the stop raises no error (the engine is already idle, its end on the way).
TEST_F(ActivityFaultTest, AStopThatMeetsTheNaturalEndRaisesNoError)
{
    ToneSource();
    const std::string message = TestHome() + "/stop_meets_end.m4a";
    RecordMessage(message, 300);
    qepsim_set_pacing(8.0);
    const LogMark ended("engine -- stop play, is auto end:1");
    std::atomic<bool> reached{false};
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "playerStarted") return;
        // The event thread is held here: the stop, asked from another thread, is queued behind
        // this event and taken only once the engine has ended the message by itself.
        std::thread([] { qep_audio_stop_play(); }).join();
        reached = ended.WaitNext();
    });
    qep_audio_start_play(message.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerEnded"));
    Barrier();
    ASSERT_TRUE(reached.load());
    EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"playerEnded"});
    EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
    EXPECT_FALSE(qep_audio_is_playing());

    // The player takes the next message.
    ApiEvents::Get().SetHook(nullptr);
    ApiEvents::Get().Clear();
    qep_audio_start_play(message.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerEnded"));
    EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"playerEnded"});
}

// A second message asked for just as the first ends by itself takes its place: the first ends
// once, as the engine decided (by itself, not stopped by the request that came too late), the
// second plays to its end, and no error is raised.
TEST_F(ActivityFaultTest, ANextMessageThatMeetsTheNaturalEndPlaysWithoutAnError)
{
    ToneSource();
    const std::string message = TestHome() + "/next_meets_end.m4a";
    RecordMessage(message, 300);
    qepsim_set_pacing(8.0);
    const LogMark ended("engine -- stop play, is auto end:1");
    std::atomic<bool> reached{false};
    std::atomic<int> started{0};
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "playerStarted" || started.fetch_add(1) != 0) return;
        // Held here, as above: the request is taken once the engine has ended the first message.
        std::thread([&] { qep_audio_start_play(message.c_str(), 0); }).join();
        reached = ended.WaitNext();
    });
    qep_audio_start_play(message.c_str(), 0);
    // Both messages' ends.
    ASSERT_TRUE(ApiEvents::Get().WaitUntil([](const std::vector<ApiEvent>& events) {
        return std::count_if(events.begin(), events.end(), [](const ApiEvent& e) {
                   return e.name == "playerEnded" || e.name == "playerStopped";
               }) >= 2;
    }));
    Barrier();
    ASSERT_TRUE(reached.load());
    EXPECT_EQ(TerminalEvents(), (std::vector<std::string>{"playerEnded", "playerEnded"}));
    EXPECT_EQ(started.load(), 2);
    EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
    EXPECT_FALSE(qep_audio_is_playing());
}

// The system pauses only the microphone and resumes it there: the recording goes on and
// completes at its maximum.
TEST_F(ActivityFaultTest, APauseAndResumeOfTheMicrophoneAloneLetsTheRecordingGoOn)
{
    VoiceSource();
    qepsim_set_pacing(8.0);
    const std::string path = TestHome() + "/mic_paused.m4a";
    const LogMark paused("[Info] device -- Pause reason 0, working status:0.");
    const LogMark resumed("[Info] device -- Resume reason 0, working status:2.");
    qep_audio_start_record(path.c_str(), 3000);
    ASSERT_TRUE(WaitEvent("recorderStarted"));
    ASSERT_TRUE(WaitRecorded(1000));
    EXPECT_EQ(qepsim_inject_interrupt(QEPSIM_CAPTURER, 0, 2), 1);
    ASSERT_TRUE(paused.WaitNext());
    qepsim_inject_interrupt(QEPSIM_CAPTURER, 0, 1);  // to the paused microphone
    ASSERT_TRUE(resumed.WaitNext());
    ASSERT_TRUE(WaitEvent("recorderCompleted"));
    EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"recorderCompleted"});
    const int total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
    EXPECT_GE(total, 2900);
    EXPECT_NEAR(FileSeconds(path) * 1000.0, total, 100.0);
    // No stream is left open once the recording is over.
    Barrier();
    EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
}

// The recorder's events, progress left out, a failure with its code ("recorderFailed 31").
std::vector<std::string> RecorderEventsWithCodes()
{
    std::vector<std::string> out;
    for (const ApiEvent& e : ApiEvents::Get().All()) {
        if (e.name.rfind("recorder", 0) != 0 || e.name == "recorderProgress") continue;
        out.push_back(e.name == "recorderFailed" ? e.name + " " + std::to_string(e.args[0]) : e.name);
    }
    return out;
}

// Waits (hang guard) for a recording's terminal event; recorder failed 32 is none.
bool WaitRecordingEnd()
{
    return ApiEvents::Get().WaitUntil([](const std::vector<ApiEvent>& events) {
        for (const ApiEvent& e : events) {
            if (e.name == "recorderCompleted" || e.name == "recorderCancelled" ||
                (e.name == "recorderFailed" && e.args[0] != 32)) {
                return true;
            }
        }
        return false;
    });
}

// The system pauses a stream of a recording at each moment of its start. The recording waits
// for the resume whether it had begun or not: resumed, it goes on and completes at its maximum
// with the audio. A complete or cancel ends it while it waits, at once: one held for the begin
// (made right after start_record) as soon as the pause lands, one made once the system holds the
// stream when it is made, as an empty recording ends (failed 32 then cancelled, or cancelled).
// Each time the recording has its one terminal event, no capturer is left, and the next
// recording starts. Manual pacing holds each moment until the pause has landed.
TEST_F(ActivityFaultTest, ASystemPauseAsARecordingStartsWaitsForTheResumeOrEndsAtACompleteOrCancel)
{
    enum Moment { kNoAudioYet, kSomeAudio, kStarted };
    enum Request { kNone, kComplete, kCancel };
    struct Case {
        const char* name;
        Moment moment;
        int stream;
        Request held;                     // made right after start_record: held for the begin
        Request after;                    // made once the system holds the stream
        bool resumed;                     // the system then resumes the stream
        std::vector<std::string> events;  // the recorder's events, progress left out
    };
    constexpr int kMic = QEPSIM_CAPTURER;
    constexpr int kSpeaker = QEPSIM_RENDERER;
    const std::vector<std::string> completed{"recorderStarted", "recorderCompleted"};
    const std::vector<std::string> cancelled{"recorderCancelled"};
    const std::vector<std::string> completedEarly{"recorderFailed 32", "recorderCancelled"};
    const std::vector<std::string> startedCancelled{"recorderStarted", "recorderCancelled"};
    const Case cases[] = {
        {"mic, no audio", kNoAudioYet, kMic, kNone, kNone, true, completed},
        {"mic, no audio, complete held", kNoAudioYet, kMic, kComplete, kNone, false, completedEarly},
        {"mic, some audio", kSomeAudio, kMic, kNone, kNone, true, completed},
        {"mic, some audio, complete held", kSomeAudio, kMic, kComplete, kNone, false, completedEarly},
        {"speaker, no audio", kNoAudioYet, kSpeaker, kNone, kNone, true, completed},
        {"mic, started, complete", kStarted, kMic, kNone, kComplete, false, completed},
        {"mic, started, cancel", kStarted, kMic, kNone, kCancel, false, startedCancelled},
        {"mic, no audio, cancel held", kNoAudioYet, kMic, kCancel, kNone, false, cancelled},
        {"mic, no audio, complete", kNoAudioYet, kMic, kNone, kComplete, false, completedEarly},
        {"mic, no audio, cancel", kNoAudioYet, kMic, kNone, kCancel, false, cancelled},
        {"mic, some audio, cancel", kSomeAudio, kMic, kNone, kCancel, false, cancelled},
        {"speaker, no audio, cancel held", kNoAudioYet, kSpeaker, kCancel, kNone, false, cancelled},
        {"speaker, some audio", kSomeAudio, kSpeaker, kNone, kNone, true, completed},
        {"speaker, some audio, complete", kSomeAudio, kSpeaker, kNone, kComplete, false, completedEarly},
        {"mic, started", kStarted, kMic, kNone, kNone, true, completed},
    };
    const auto request = [](Request r) {
        if (r == kComplete) qep_audio_complete_record();
        if (r == kCancel) qep_audio_cancel_record();
    };
    VoiceSource();
    const std::string path = TestHome() + "/paused_at_start.m4a";
    const std::string next = TestHome() + "/after_paused_start.m4a";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qepsim_set_manual(1);
        ApiEvents::Get().Clear();
        const int before = LastStream(QEPSIM_CAPTURER).id;
        const LogMark devicePaused("[Info] device -- Pause reason 0, working status:0.");
        const LogMark unbegunPaused("AVE_OnRecordPaused called");
        qep_audio_start_record(path.c_str(), 3000);
        request(c.held);
        ASSERT_TRUE(WaitUntil([&] {
            const qepsim_stream_info capturer = LastStream(QEPSIM_CAPTURER);
            return capturer.id > before && capturer.state == AUDIOSTREAM_STATE_RUNNING &&
                   LastStream(QEPSIM_RENDERER).state == AUDIOSTREAM_STATE_RUNNING;
        }));
        if (c.moment == kSomeAudio) {
            ASSERT_EQ(qepsim_step(QEPSIM_CAPTURER, 2), 2);
        } else if (c.moment == kStarted) {
            ASSERT_TRUE(WaitUntil([] {
                qepsim_step(QEPSIM_CAPTURER, 1);
                Barrier();
                return !ApiEvents::Get().Named("recorderStarted").empty();
            }));
        }
        ASSERT_EQ(ApiEvents::Get().Named("recorderStarted").size(), c.moment == kStarted ? 1u : 0u);
        ASSERT_TRUE(ApiEvents::Get().Named("recorderFailed").empty());
        ASSERT_EQ(qepsim_inject_interrupt(c.stream, 0, 2), 1);
        ASSERT_TRUE(devicePaused.WaitNext());
        // Before the begin, the library has heard of the pause: what follows meets the waiting
        // recording, not one still to begin.
        if (c.moment != kStarted) {
            ASSERT_TRUE(unbegunPaused.WaitNext());
        }
        Barrier();
        if (c.held == kNone) {
            // Nothing ends a recording that waits for the resume.
            EXPECT_EQ(TerminalEvents(), std::vector<std::string>{});
            EXPECT_TRUE(qep_audio_is_recording() == (c.moment == kStarted));
        }
        request(c.after);
        if (c.resumed) {
            ASSERT_EQ(qepsim_inject_interrupt(c.stream, 0, 1), 1);
            qepsim_set_manual(0);
            qepsim_set_pacing(8.0);
        }
        ASSERT_TRUE(WaitRecordingEnd());
        Barrier();
        EXPECT_EQ(RecorderEventsWithCodes(), c.events);
        EXPECT_FALSE(qep_audio_is_recording());
        EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
        if (c.resumed) {
            // The message is whole: its maximum, in the file, voice throughout.
            const int total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
            EXPECT_GE(total, 2900);
            const DecodedAudio decoded = DecodeFile(path);
            ASSERT_TRUE(decoded.ok);
            EXPECT_NEAR(decoded.Seconds() * 1000.0, total, 100.0);
            EXPECT_GT(RmsDbfs(decoded.samples), -30.0);
        }

        qepsim_set_manual(0);
        qepsim_set_pacing(8.0);
        ApiEvents::Get().Clear();
        qep_audio_start_record(next.c_str(), 300);
        ASSERT_TRUE(WaitRecordingEnd());
        EXPECT_EQ(RecorderEventsWithCodes(), completed);
    }

    // As a caller makes them, at real-time pacing: the pause lands wherever the start has got to
    // (mostly before the capturer exists on an idle machine, anywhere in the start on a busy one).
    // A complete made at once ends the recording early wherever it lands; resumed, the recording
    // completes at its maximum.
    qepsim_set_pacing(1.0);
    for (int round = 0; round < 10; ++round) {
        const bool resumed = round % 2 == 1;
        SCOPED_TRACE((resumed ? "resumed, round " : "complete, round ") + std::to_string(round));
        ApiEvents::Get().Clear();
        qep_audio_start_record(path.c_str(), 1000);
        if (!resumed) qep_audio_complete_record();
        const int reached = qepsim_inject_interrupt(QEPSIM_CAPTURER, 0, 2);
        if (resumed && reached > 0) qepsim_inject_interrupt(QEPSIM_CAPTURER, 0, 1);
        ASSERT_TRUE(WaitRecordingEnd());
        Barrier();
        EXPECT_EQ(RecorderEventsWithCodes(), resumed ? completed : completedEarly);
        EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
    }
}

// Uninit in the middle of each activity ends it with exactly one event that says it was
// stopped; a recording that began keeps its file and reports what the file holds.
TEST_F(ActivityFaultTest, UninitEndsEachActivityWithOneStoppedEvent)
{
    // A recording under way: completed, with the file's total.
    VoiceSource();
    qepsim_set_pacing(8.0);
    const std::string recorded = TestHome() + "/uninit_recording.m4a";
    qep_audio_start_record(recorded.c_str(), 60000);
    ASSERT_TRUE(WaitEvent("recorderStarted"));
    ASSERT_TRUE(WaitRecorded(1000));
    qep_audio_uninit();
    ASSERT_TRUE(WaitEvent("recorderCompleted"));
    Barrier();
    EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"recorderCompleted"});
    EXPECT_FALSE(qep_audio_is_recording());
    const int total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
    EXPECT_GE(total, 1000);
    EXPECT_NEAR(FileSeconds(recorded) * 1000.0, total, 100.0);

    // A recording that has not begun (the microphone delivers nothing): cancelled, no file.
    qep_audio_init(nullptr);
    Barrier();
    ApiEvents::Get().Clear();
    qepsim_set_manual(1);
    const std::string unborn = TestHome() + "/uninit_unborn.m4a";
    qep_audio_start_record(unborn.c_str(), 60000);
    Barrier();
    qep_audio_uninit();
    ASSERT_TRUE(WaitEvent("recorderCancelled"));
    Barrier();
    EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"recorderCancelled"});
    struct stat st;
    EXPECT_NE(stat(unborn.c_str(), &st), 0);
    qepsim_set_manual(0);

    // A playback under way: stopped, not ended.
    qep_audio_init(nullptr);
    Barrier();
    ToneSource();
    const std::string played = TestHome() + "/uninit_play.m4a";
    RecordMessage(played, 3000);
    qepsim_set_pacing(2.0);
    qep_audio_start_play(played.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerStarted"));
    ASSERT_TRUE(WaitEvent("playerProgress"));
    qep_audio_uninit();
    ASSERT_TRUE(WaitEvent("playerStopped"));
    Barrier();
    EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"playerStopped"});
    EXPECT_FALSE(qep_audio_is_playing());

    // A decode under way: stopped, not ended.
    qep_audio_init(nullptr);
    Barrier();
    ApiEvents::Get().Clear();
    qep_audio_start_decode(played.c_str(), 20, 0);
    ASSERT_TRUE(WaitEvent("decoderStarted"));
    qep_audio_uninit();
    ASSERT_TRUE(WaitEvent("decoderStopped"));
    Barrier();
    EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"decoderStopped"});

    // The library works again after the next init.
    qep_audio_init(nullptr);
    Barrier();
    ApiEvents::Get().Clear();
    qepsim_set_pacing(8.0);
    qep_audio_start_play(played.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerEnded"));
    EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"playerEnded"});
}

// Holds the engine's task thread until opened.
struct EngineThreadHolder {
    qeptest::Gate gate;
    int Hold()
    {
        gate.Enter();
        return 0;
    }
};

// Uninit right after a speaker error, before the engine has handled the error: the device's
// stand-in render loop, started by the error, waits behind the running one, and the stop must
// not wait for it. Uninit returns, the playback ends once, and the next playback works.
TEST_F(ActivityFaultTest, UninitRightAfterASpeakerErrorReturnsAndTheNextPlaybackWorks)
{
    ToneSource();
    const std::string message = TestHome() + "/uninit_after_error.m4a";
    RecordMessage(message, 1000);
    ApiEvents::Get().Clear();
    qep_audio_start_play(message.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerStarted"));
    ASSERT_TRUE(WaitUntil([] { return LastStream(QEPSIM_RENDERER).state == 2; }));
    // The engine's reaction to the error waits until the device has met the uninit.
    EngineThreadHolder holder;
    ASSERT_EQ(Impl().TaskThread().PostTask(VAV::Delegate<>::Bind(&holder, &EngineThreadHolder::Hold)), 0);
    ASSERT_TRUE(holder.gate.WaitEntered());
    const LogMark standIn("device -- start dummy rnd.");
    qepsim_inject_error(QEPSIM_RENDERER, 1);
    ASSERT_TRUE(standIn.WaitNext());
    const LogMark stopped("device -- stop dummy rnd.");
    qep_audio_uninit();
    qep_audio_start_play(message.c_str(), 0);  // asked after the uninit: refused, error 2
    const bool reached = stopped.WaitNext();
    holder.gate.Open();
    ASSERT_TRUE(WaitEvent("error"));
    Barrier();
    EXPECT_TRUE(reached);
    // The playback ended once, before the answer to what was asked after the uninit.
    const std::vector<std::string> ends = TerminalEvents();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0] == "playerStopped" || ends[0] == "playerFailed") << ends[0];
    const std::vector<std::string> names = ApiEvents::Get().Names();
    const auto end = std::find(names.begin(), names.end(), ends[0]);
    const auto refused = std::find(names.begin(), names.end(), "error");
    EXPECT_LT(end - names.begin(), refused - names.begin());
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].args[0], 2);
    ApiEvents::Get().Clear();
    qep_audio_init(nullptr);
    qep_audio_start_play(message.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerEnded"));
    EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"playerEnded"});
}

// The events an engine reported before its uninit ran, and those of its stop, come in the order
// reported and before the answer to anything asked after the uninit: a decoder's start reported
// while the uninit waits in the queue comes before the decoder's end, and both before the error
// of a request made after the uninit.
TEST_F(ActivityFaultTest, AnUninitialisedEnginesEventsComeInOrderBeforeTheNextRequestsAnswer)
{
    ToneSource();
    const std::string message = TestHome() + "/queued_events.m4a";
    RecordMessage(message, 1000);
    ApiEvents::Get().Clear();
    // "qep_audio_mt" is held in the failure of an empty play request, queued behind a decode.
    Gate held;
    ApiEvents::Get().SetHook([&held](const ApiEvent& e) {
        if (e.name == "playerFailed") held.Enter();
    });
    const LogMark begun("AVE_OnDecodeBegin called");
    qep_audio_start_decode(message.c_str(), 20, 0);
    qep_audio_start_play("", 0);
    ASSERT_TRUE(held.WaitEntered());
    qep_audio_uninit();
    ASSERT_TRUE(begun.WaitNext());             // reported with the uninit already queued
    qep_audio_start_play(message.c_str(), 0);  // asked after the uninit: error 2
    ApiEvents::Get().SetHook(nullptr);
    held.Open();
    ASSERT_TRUE(WaitEvent("error"));
    Barrier();
    const std::vector<std::string> names = FamilyEvents("decoder");
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "decoderStarted");
    EXPECT_TRUE(names[1] == "decoderStopped" || names[1] == "decoderEnded") << names[1];
    const std::vector<std::string> all = ApiEvents::Get().Names();
    const auto error = std::find(all.begin(), all.end(), "error");
    EXPECT_TRUE(std::find(error, all.end(), names[1]) == all.end())
        << "the decoder ended after the next request";
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].args[0], 2);
}

// Uninit while a stream delivers nothing (a speaker that never pulls, a microphone that never
// delivers) returns, and the activity ends with its one stopped event; no stream is left open.
TEST_F(ActivityFaultTest, UninitReturnsWhileAStreamDeliversNothing)
{
    ToneSource();
    const std::string message = TestHome() + "/uninit_silent_stream.m4a";
    RecordMessage(message, 1000);
    for (const bool record : {false, true}) {
        SCOPED_TRACE(record ? "a microphone that delivers nothing" : "a speaker that never pulls");
        qep_audio_init(nullptr);
        Barrier();
        ApiEvents::Get().Clear();
        qepsim_set_manual(1);  // nothing moves unless the test steps it
        qepsim_set_render_never_pull(1);
        const int stream = record ? QEPSIM_CAPTURER : QEPSIM_RENDERER;
        if (record) {
            qep_audio_start_record((TestHome() + "/uninit_silent.m4a").c_str(), 60000);
        } else {
            qep_audio_start_play(message.c_str(), 0);
        }
        ASSERT_TRUE(
            WaitUntil([&] { return qepsim_live_streams(stream) == 1 && LastStream(stream).state == 2; }));
        const bool returned = ReturnsWithinGuard([] { qep_audio_uninit(); });
        if (!returned) wedged_ = true;
        ASSERT_TRUE(returned);
        const std::string stopped = record ? "recorderCancelled" : "playerStopped";
        ASSERT_TRUE(WaitEvent(stopped));
        Barrier();
        EXPECT_EQ(TerminalEvents(), std::vector<std::string>{stopped});
        EXPECT_EQ(qepsim_live_streams(QEPSIM_RENDERER), 0);
        EXPECT_EQ(qepsim_live_streams(QEPSIM_CAPTURER), 0);
        qepsim_set_render_never_pull(0);
        qepsim_set_manual(0);
    }
}

// A recording with a maximum duration ends by itself and completes, holding at most that much
// audio, short of it by less than one codec frame, and at least one frame: a shorter maximum
// gives one frame. Its total is what the file plays, as FFmpeg decodes it (an MP3 file's Info
// tag declares the encoder's delay and padding), and what the library's own playback and
// decode report for it.
TEST_F(ActivityFaultTest, ARecordingHoldsAtMostItsMaximumAndReportsWhatItHolds)
{
    // Noise: sound from the first sample, which lines up one way only.
    qepsim_capture_signal_clear(0);
    ASSERT_EQ(qepsim_capture_add_noise(QEPSIM_NOISE_PINK, -20.0, 7), 0);
    qep_audio_register_on_decoder_frame_event(&Frames::Callback);
    struct Unregister {
        ~Unregister() { qep_audio_register_on_decoder_frame_event(nullptr); }
    } unregister;
    for (const char* extension : {".m4a", ".aac", ".mp3"}) {
        for (const int maxMs : {1, 5, 10, 22, 23, 24, 30, 37, 50, 100, 1000, 1500}) {
            SCOPED_TRACE(std::string(extension) + " " + std::to_string(maxMs));
            const std::string path = TestHome() + "/max" + extension;
            qepsim_set_pacing(20.0);
            ApiEvents::Get().Clear();
            qep_audio_start_record(path.c_str(), maxMs);
            const bool ended = WaitUntil([] {
                return !ApiEvents::Get().Named("recorderCompleted").empty() ||
                       !ApiEvents::Get().Named("recorderFailed").empty();
            });
            if (!ended) wedged_ = true;
            ASSERT_TRUE(ended);
            Barrier();
            const std::vector<ApiEvent> failed = ApiEvents::Get().Named("recorderFailed");
            if (!failed.empty()) {
                ADD_FAILURE() << "recorder failed " << failed[0].args[0];
                continue;
            }
            EXPECT_EQ(FamilyEvents("recorder"),
                      (std::vector<std::string>{"recorderStarted", "recorderCompleted"}));
            const int total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];

            const DecodedAudio decoded = DecodeFile(path);
            ASSERT_TRUE(decoded.ok);
            ASSERT_GT(decoded.rate, 0);
            const int frame = decoded.codec == "aac" ? 1024 : decoded.rate < 32000 ? 576 : 1152;
            const double frameMs = frame * 1000.0 / decoded.rate;
            const double fileMs = decoded.Seconds() * 1000.0;
            // What the file plays, in the whole milliseconds the total counts.
            EXPECT_GE(fileMs, total);
            EXPECT_LT(fileMs, total + 1.0);
            // At least one frame; an ADTS stream three, the fewest FFmpeg's probe opens.
            const int leastFrames = std::string(extension) == ".aac" ? 3 : 1;
            if (maxMs < leastFrames * frameMs) {
                EXPECT_EQ(total, static_cast<int>(leastFrames * frameMs));
            } else {
                EXPECT_LE(total, maxMs);
                EXPECT_GT(total, maxMs - frameMs);
            }

            // The library's playback and decode of the file report that total.
            ApiEvents::Get().Clear();
            qep_audio_start_play(path.c_str(), 0);
            ASSERT_TRUE(WaitEvent("playerEnded"));
            const int played = ApiEvents::Get().Named("playerStarted")[0].args[0];
            Frames::Get().Clear();
            ApiEvents::Get().Clear();
            qep_audio_start_decode(path.c_str(), 10, 0);
            ASSERT_TRUE(WaitEvent("decoderEnded"));
            const int decodeTotal = ApiEvents::Get().Named("decoderStarted")[0].args[1];
            // The decode's 16 kHz mono PCM lines up with FFmpeg's decode of the file.
            const DecodedAudio reference = DecodeWithFfmpeg(path, 16000, 1);
            ASSERT_TRUE(reference.ok);
            const DecodeComparison c = CompareDecodes(reference, Frames::Get().Of(0), 5.0);
            std::printf("%s max %d: total %d ms, file %.1f ms, played %d ms, decoded %d ms (%s)\n", extension,
                        maxMs, total, fileMs, played, decodeTotal, c.Describe().c_str());
            EXPECT_EQ(played, total);
            EXPECT_EQ(decodeTotal, total);
            // A one-frame AAC file opens with the encoder's near-silent priming: its first window
            // has nothing to line up.
            if (fileMs >= 2 * frameMs) {
                EXPECT_NEAR(c.lagMs, 0.0, 0.5) << c.Describe();
            }
            EXPECT_NEAR(c.endLagMs, 0.0, 0.5) << c.Describe();
            EXPECT_NEAR(c.lengthDiffMs, 0.0, 1.0) << c.Describe();
            EXPECT_NEAR(c.levelDiffDb, 0.0, 1.0) << c.Describe();
            EXPECT_NEAR(c.headDiffDb, 0.0, 1.0) << c.Describe();
            EXPECT_NEAR(c.tailDiffDb, 0.0, 1.0) << c.Describe();
            // Both decoders at the file's own rate: sample by sample the same audio.
            if (decoded.codec == "mp3") {
                EXPECT_GT(c.snrDb, 40.0) << c.Describe();
            }
        }
    }
}

// A microphone the system held up for a while (paused, then resumed): the capture clock steps
// over the wall-clock time it lost, but the file declares only the audio it holds, so its
// length, the total and a player's length agree.
TEST_F(ActivityFaultTest, AHeldUpMicrophoneLeavesNoGapInTheFilesTimeline)
{
    VoiceSource();
    qepsim_set_pacing(8.0);
    const std::string path = TestHome() + "/held_up.m4a";
    const LogMark paused("[Info] device -- Pause reason 0, working status:0.");
    const LogMark stepped("[Info] CaptureClock -- Adjust the clock[A]");
    qep_audio_start_record(path.c_str(), 60000);
    ASSERT_TRUE(WaitEvent("recorderStarted"));
    ASSERT_TRUE(WaitRecorded(1000));
    ASSERT_EQ(qepsim_inject_interrupt(QEPSIM_CAPTURER, 0, 2), 1);
    ASSERT_TRUE(paused.WaitNext());
    // Held up for at least 300 ms of real time: the speaker the recording runs beside pulls
    // 300 ms at real-time pacing meanwhile.
    qepsim_set_pacing(1.0);
    const qepsim_stream_info speaker = LastStream(QEPSIM_RENDERER);
    const int64_t held = int64_t(speaker.granted_rate) * speaker.granted_channels * 2 * 300 / 1000;
    ASSERT_GT(held, 0);
    while (LastStream(QEPSIM_RENDERER).bytes - speaker.bytes < held) std::this_thread::yield();
    qepsim_set_pacing(8.0);
    qepsim_inject_interrupt(QEPSIM_CAPTURER, 0, 1);
    ASSERT_TRUE(stepped.WaitNext());  // the capture clock stepped over the lost time
    const int before = ApiEvents::Get().Named("recorderProgress").back().args[0];
    ASSERT_TRUE(WaitRecorded(before + 1000));
    qep_audio_complete_record();
    ASSERT_TRUE(WaitEvent("recorderCompleted"));
    const int total = ApiEvents::Get().Named("recorderCompleted")[0].args[0];
    const double decodedMs = FileSeconds(path) * 1000.0;
    const double declaredMs = std::stod(Probe(path)["format.duration"]) * 1000.0;
    std::printf("held-up microphone: total %d ms, decoded %.1f ms, declared %.1f ms\n", total, decodedMs,
                declaredMs);
    EXPECT_NEAR(decodedMs, total, 50.0);
    EXPECT_NEAR(declaredMs, decodedMs, 50.0);

    // A player reports that length too.
    ApiEvents::Get().Clear();
    qepsim_set_pacing(20.0);
    qep_audio_start_play(path.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerEnded"));
    EXPECT_NEAR(ApiEvents::Get().Named("playerStarted")[0].args[0], total, 60.0);
}

// Holds the device thread ("ADeviceProxy_00") in a task of the test's until released: the device
// work a start posts waits behind it, as behind slow device work on a busy machine.
class DeviceThreadHold {
public:
    explicit DeviceThreadHold(VAV::TaskQueueThread& thread) : thread_(thread)
    {
        held_ = thread_.PostTask(VAV::Delegate<>::Bind(this, &DeviceThreadHold::Hold)) == 0 &&
                gate_.WaitEntered();
    }
    ~DeviceThreadHold() { Release(); }
    bool Held() const { return held_; }
    // Lets the thread go on, and returns once the held task has let go of the gate.
    void Release()
    {
        if (!held_) return;
        held_ = false;
        gate_.Open();
        sem_t done;
        sem_init(&done, 0, 0);
        thread_.PostCall(VAV::Delegate<>::Bind(this, &DeviceThreadHold::Nothing), &done);
        while (sem_wait(&done) != 0) {}
        sem_destroy(&done);
    }

private:
    int Hold()
    {
        gate_.Enter();
        return 0;
    }
    int Nothing() { return 0; }

    VAV::TaskQueueThread& thread_;
    Gate gate_;
    bool held_ = false;
};

// A playback started while the device thread is held up: the speaker starts late, and plays the
// message from its first sample to its last, as FFmpeg decodes it; player started waits for the
// speaker's start, and nothing is reported as played before the speaker runs. A speaker that then
// cannot start fails the playback with 51, once, without player started. The speaker is pulled
// 10 ms at a time with the engine ahead of each pull, so a busy machine inserts no silence.
TEST_F(ActivityFaultTest, APlaybackStartedWhileTheDeviceThreadIsHeldUpPlaysTheWholeMessage)
{
    const std::string path = TestHome() + "/held_device.m4a";
    ASSERT_TRUE(
        EncodeWithFfmpeg(Sweep(48000, 1.0, 300.0, 3000.0, -16.0), 48000, 1, "-c:a aac -b:a 64k", path));
    qepsim_set_chunk_ms(QEPSIM_RENDERER, 10);
    qepsim_set_manual(1);
    for (const bool speakerStarts : {true, false}) {
        SCOPED_TRACE(speakerStarts ? "speaker starts" : "speaker cannot start");
        if (!speakerStarts) {
            ASSERT_EQ(qepsim_fail_next(QEPSIM_OP_START, QEPSIM_RENDERER, 1000, 0), 0);
        }
        SpeakerTap tap;
        tap.Install();
        ApiEvents::Get().Clear();
        {
            DeviceThreadHold hold(Impl().DeviceProxy().TaskThread());
            ASSERT_TRUE(hold.Held());
            const LogMark opened("demuxer began");
            qep_audio_start_play(path.c_str(), 0);
            ASSERT_TRUE(opened.WaitNext());
            // The file is open: the stand-in render loop goes round 20 times (200 ms) while the
            // speaker waits to be started.
            const uint32_t rounds = Device()->RenderLoopCount();
            ASSERT_TRUE(WaitUntil([&] { return Device()->RenderLoopCount() - rounds >= 20; }));
            EXPECT_EQ(ApiEvents::Get().Names(), std::vector<std::string>{})
                << "an event before the speaker's start ran";
        }
        ASSERT_TRUE(PlayOutWithEngineAhead(Impl(), 0, 1000 / 10 + 100));
        Barrier();
        SpeakerTap::Remove();
        const std::vector<std::string> names = ApiEvents::Get().Names();
        ASSERT_FALSE(names.empty());
        if (!speakerStarts) {
            EXPECT_EQ(names, std::vector<std::string>{"playerFailed"});
            EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args[0], 51);
            EXPECT_EQ(PeakAbs(tap.left), 0);  // nothing was played
            ASSERT_EQ(qepsim_fail_next(QEPSIM_OP_START, QEPSIM_RENDERER, 0, 0), 0);
            continue;
        }
        EXPECT_EQ(names.front(), "playerStarted");
        for (size_t i = 1; i + 1 < names.size(); ++i) EXPECT_EQ(names[i], "playerProgress") << i;
        EXPECT_EQ(TerminalEvents(), std::vector<std::string>{"playerEnded"});

        // What the speaker played, without the silence around the message (and any a starved
        // speaker inserted), against FFmpeg's decode: where the audible part starts and how long
        // it lasts.
        const DecodedAudio reference = DecodeWithFfmpeg(path, tap.rate, 1);
        ASSERT_TRUE(reference.ok);
        const int rate = reference.rate;
        const Pcm heard = WithoutSilentRuns(tap.left, rate, 8);
        const long r0 = FirstLoudSample(reference.samples, rate, -45.0);
        const long r1 = LastLoudSample(reference.samples, rate, -45.0);
        const long h0 = FirstLoudSample(heard, rate, -45.0);
        const long h1 = LastLoudSample(heard, rate, -45.0);
        ASSERT_LT(r0, r1);
        ASSERT_LT(h0, h1);
        const DecodeComparison c = CompareDecodes(reference, heard, 250.0);
        // Where in the message the speaker's first sound is (the heard audio matches the reference
        // `lagMs` later): after its start by what was skipped.
        const double skippedMs = (h0 - r0) * 1000.0 / rate - c.lagMs;
        const double heardMs = (h1 - h0) * 1000.0 / rate;
        const double wantMs = (r1 - r0) * 1000.0 / rate;
        std::printf(
            "held device thread: %.1f ms of the message's start skipped, %.1f ms heard of %.1f ms (%s)\n",
            skippedMs, heardMs, wantMs, c.Describe().c_str());
        EXPECT_NEAR(skippedMs, 0.0, 10.0);
        EXPECT_NEAR(heardMs, wantMs, 10.0);
    }
}

// Level (dBFS) of the last second of a recording of the simulated microphone.
double RecordedTailDbfs(const std::string& path)
{
    qepsim_set_pacing(20.0);
    ApiEvents::Get().Clear();
    qep_audio_start_record(path.c_str(), 2500);
    if (!ApiEvents::Get().WaitFor("recorderCompleted")) return 0.0;
    const DecodedAudio decoded = DecodeFile(path);
    if (!decoded.ok || decoded.channels != 1 || decoded.samples.size() < size_t(decoded.rate) * 2) return 0.0;
    return RmsDbfs(decoded.samples, decoded.samples.size() - size_t(decoded.rate), decoded.samples.size());
}

// The noise-suppression mode set through the C interface is the one a new engine uses after
// uninit and init, as the switches are.
TEST_F(ActivityFaultTest, TheNoiseSuppressionModeIsKeptAcrossUninitAndInit)
{
    qepsim_capture_signal_clear(0);
    qepsim_capture_add_noise(QEPSIM_NOISE_WHITE, -30.0, 7);
    qep_audio_enable_ans(true);
    qep_audio_set_ans_param(2);  // the mildest
    Barrier();
    const double mild = RecordedTailDbfs(TestHome() + "/ns_mild.m4a");
    qep_audio_set_ans_param(0);  // the strongest
    Barrier();
    const double strong = RecordedTailDbfs(TestHome() + "/ns_strong.m4a");
    qep_audio_set_ans_param(2);
    qep_audio_uninit();
    qep_audio_init(nullptr);
    Barrier();
    const double again = RecordedTailDbfs(TestHome() + "/ns_again.m4a");
    std::printf("noise after suppression: mild %.2f dBFS, strong %.2f dBFS, mild after init %.2f dBFS\n",
                mild, strong, again);
    EXPECT_GT(mild - strong, 2.0);  // the measure tells the modes apart
    EXPECT_NEAR(again, mild, 1.0);
    EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
    // Back to the library's defaults for the tests that follow in this process.
    qep_audio_enable_ans(false);
    qep_audio_set_ans_param(0);
    Barrier();
}

// What the header and README give as the defaults, in a process of its own that has set
// nothing: gain control and noise suppression off, and noise suppression, once switched on,
// in mode 0 (the strongest) until another mode is set. A steady -3 dBFS tone tells them apart:
// noise suppression takes it for noise (mode 0 down by about 20 dB, mode 2 by 10), gain
// control's limiter brings it down at once.
TEST(SwitchDefaults, GainControlAndNoiseSuppressionStartOffWithModeZero)
{
    TempDir dir;
    ProgramRunOptions options;
    options.readStderr = true;
    const ProgramRun child = RunBuiltProgram(
        BuiltProgramDir() + "/qep_request_child", {"switches", dir.path()},
        {"QEP_TEST_HOME=" + dir.path(), "QEPSIM_CAPTURE_SIGNAL=sine:440:-3", "QEPSIM_PACING=20"}, options);
    ASSERT_TRUE(child.exited && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
        << DescribeRun(child) << child.errors;
    std::string completed;
    for (int i = 0; i < 5; ++i) completed += "recorderCompleted\n";
    ASSERT_EQ(child.output, completed + "done\n");
    std::map<std::string, double> dbfs;
    for (const char* name : {"default", "ans", "ans0", "ans2", "agc"}) {
        const DecodedAudio decoded = DecodeFile(dir.File(std::string(name) + ".m4a"));
        ASSERT_TRUE(decoded.ok && decoded.channels == 1 && decoded.samples.size() > size_t(decoded.rate) * 2)
            << name;
        // The last second: past every start-up.
        dbfs[name] =
            RmsDbfs(decoded.samples, decoded.samples.size() - size_t(decoded.rate), decoded.samples.size());
    }
    std::printf(
        "default %.2f, noise suppression on %.2f, mode 0 %.2f, mode 2 %.2f, gain control on %.2f dBFS\n",
        dbfs["default"], dbfs["ans"], dbfs["ans0"], dbfs["ans2"], dbfs["agc"]);
    EXPECT_NEAR(dbfs["default"], -3.0, 0.5);        // neither ran
    EXPECT_GT(dbfs["default"] - dbfs["agc"], 1.5);  // gain control, once on, acts on it
    EXPECT_GT(dbfs["default"] - dbfs["ans0"], 15.0);
    EXPECT_GT(dbfs["ans2"] - dbfs["ans0"], 5.0);  // the modes differ
    EXPECT_NEAR(dbfs["ans"], dbfs["ans0"], 0.5);  // switched on, it runs in mode 0
}

}  // namespace
}  // namespace qeptest
