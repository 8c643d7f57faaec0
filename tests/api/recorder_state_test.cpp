// The recorder's state machine over the scripted engine: the maximum-duration table, the full
// cycle, complete or cancel before the begin, the hand-over from the player, and the flags a
// recording must not inherit.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/api_fixture.h"

namespace qeptest {
namespace {

using ApiRecorderTest = ApiTest;
using Notify = FakeEngine::Notify;

TEST_F(ApiRecorderTest, MaximumDurationTable)
{
    struct Case {
        const char* path;
        int32_t max;
        int32_t failed;  // recorder failed code, 0 for none
        bool engine_called;
    };
    const Case cases[] = {
        {"/tmp/a.m4a", 300001, 4, false}, {"/tmp/a.m4a", 2147483647, 4, false}, {"/tmp/a.m4a", 0, 4, false},
        {"/tmp/a.m4a", -1, 4, false},     {"/tmp/a.m4a", 300000, 0, true},      {"x.wav", 1000, 31, true},
        {nullptr, 1000, 31, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.max) + " " + (c.path != nullptr ? c.path : "null"));
        FakeEngine* engine = Init();
        if (c.path != nullptr && std::string(c.path) == "x.wav") engine->Script("StartRecord", -3);
        qep_audio_start_record(c.path, c.max);
        Barrier();
        std::vector<ApiEvent> failed = ApiEvents::Get().Named("recorderFailed");
        if (c.failed != 0) {
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].args[0], c.failed);
            EXPECT_EQ(failed[0].thread, "qep_audio_mt");
        } else {
            EXPECT_TRUE(failed.empty());
        }
        EXPECT_EQ(engine->CallsOf("StartRecord").size(), c.engine_called ? 1u : 0u);
        if (c.max == 300000) {
            EXPECT_EQ(engine->CallsOf("StartRecord")[0], "StartRecord(/tmp/a.m4a,1,48000,300000,500)");
        }
        qep_audio_uninit();
        Barrier();
    }
}

TEST_F(ApiRecorderTest, FullCycleOnTheTaskThread)
{
    FakeEngine* engine = Init();
    qep_audio_start_record("/tmp/full.m4a", 60000);
    EXPECT_FALSE(qep_audio_is_recording());
    engine->Emit([](Notify* n) {
        n->OnRecordBegin();
        n->OnRecordProgress(500);
        n->OnRecordProgress(1000);
    });
    EXPECT_TRUE(qep_audio_is_recording());
    qep_audio_complete_record();
    Barrier();
    EXPECT_EQ(engine->CallsOf("StopRecord"), std::vector<std::string>{"StopRecord(false)"});
    engine->Emit([](Notify* n) { n->OnRecordEnd(false, 1234); });
    EXPECT_FALSE(qep_audio_is_recording());
    EXPECT_EQ(ApiEvents::Get().Names(), (std::vector<std::string>{"recorderStarted", "recorderProgress",
                                                                  "recorderProgress", "recorderCompleted"}));
    for (const auto& e : ApiEvents::Get().All()) EXPECT_EQ(e.thread, "qep_audio_mt");
    EXPECT_EQ(ApiEvents::Get().Named("recorderCompleted")[0].args[0], 1234);
    EXPECT_EQ(ApiEvents::Get().Named("recorderProgress")[1].args[0], 1000);
}

// Ignored whatever its arguments, before they are checked: a failure raised for it would read
// as the end of the recording that starts or runs.
TEST_F(ApiRecorderTest, SecondStartWhileStartingOrRecordingIsIgnored)
{
    for (const bool begun : {false, true}) {
        for (const int32_t max : {1000, 0, -5, 300001}) {
            SCOPED_TRACE(std::string(begun ? "recording" : "starting") + ", max " + std::to_string(max));
            FakeEngine* engine = Init();
            qep_audio_start_record("/tmp/one.m4a", 1000);
            if (begun) engine->Emit([](Notify* n) { n->OnRecordBegin(); });
            qep_audio_start_record("/tmp/two.m4a", max);
            qep_audio_start_record("", max);
            Barrier();
            EXPECT_EQ(engine->CallsOf("StartRecord").size(), 1u);
            EXPECT_EQ(ApiEvents::Get().Names(),
                      begun ? std::vector<std::string>{"recorderStarted"} : std::vector<std::string>{});
            qep_audio_uninit();
            Barrier();
        }
    }
}

TEST_F(ApiRecorderTest, CompleteOrCancelBeforeTheBegin)
{
    struct Case {
        bool complete;
        bool cancel;
        bool engine_error;  // the engine's cancel ends with an error (its file removed under it)
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {true, false, false, {"recorderFailed", "recorderCancelled"}},
        {false, true, false, {"recorderCancelled"}},
        {true, true, false, {"recorderCancelled"}},
        // The caller never saw it begin: cancelled all the same, and nothing after failed 32 but
        // its cancelled.
        {true, false, true, {"recorderFailed", "recorderCancelled"}},
        {false, true, true, {"recorderCancelled"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.complete) + std::to_string(c.cancel) + std::to_string(c.engine_error));
        FakeEngine* engine = Init();
        qep_audio_start_record("/tmp/early.m4a", 1000);
        if (c.complete) qep_audio_complete_record();
        if (c.cancel) qep_audio_cancel_record();
        Barrier();
        EXPECT_TRUE(engine->CallsOf("StopRecord").empty());
        engine->Emit([](Notify* n) { n->OnRecordBegin(); });
        Barrier();
        EXPECT_EQ(engine->CallsOf("StopRecord"), std::vector<std::string>{"StopRecord(true)"});
        EXPECT_FALSE(qep_audio_is_recording());
        // What the recording made before the cancel took it is not reported: it never started.
        if (c.engine_error) {
            engine->Emit([](Notify* n) {
                n->OnRecordProgress(23);
                n->OnRecordError(-15);
            });
        } else {
            engine->Emit([](Notify* n) {
                n->OnRecordProgress(23);
                n->OnRecordEnd(true, 0);
            });
        }
        Barrier();
        EXPECT_EQ(ApiEvents::Get().Names(), c.events);
        if (c.complete && !c.cancel) {
            EXPECT_EQ(ApiEvents::Get().Named("recorderFailed")[0].args[0], 32);
        }
        qep_audio_uninit();
        Barrier();
    }
}

// The engine's notice that the system paused the device before the begin: the recording waits
// for the resume, and a complete or cancel held for the begin, or made afterwards, is applied at
// once. A notice that meets a recording already begun changes nothing. When the engine is
// already ending the recording by itself, its own end is the terminal event.
TEST_F(ApiRecorderTest, ASystemPauseBeforeTheBeginAppliesACompleteOrCancelAtOnce)
{
    enum Step { kComplete, kCancel, kPaused, kBegin };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int32_t stop_answer;                      // the engine's answer to the stop
        std::vector<std::string> stops;           // the engine's stop calls, after the steps
        std::function<void(Notify*)> engine_end;  // what the engine reports then
        std::vector<std::string> events;
    };
    const auto cancelled = [](Notify* n) { n->OnRecordEnd(true, 0); };
    const Case cases[] = {
        {"complete, paused",
         {kComplete, kPaused},
         0,
         {"StopRecord(true)"},
         cancelled,
         {"recorderFailed", "recorderCancelled"}},
        {"cancel, paused", {kCancel, kPaused}, 0, {"StopRecord(true)"}, cancelled, {"recorderCancelled"}},
        {"paused, complete",
         {kPaused, kComplete},
         0,
         {"StopRecord(true)"},
         cancelled,
         {"recorderFailed", "recorderCancelled"}},
        {"paused, cancel", {kPaused, kCancel}, 0, {"StopRecord(true)"}, cancelled, {"recorderCancelled"}},
        {"paused, complete, cancel",
         {kPaused, kComplete, kCancel},
         0,
         {"StopRecord(true)"},
         cancelled,
         {"recorderFailed", "recorderCancelled"}},
        {"paused, resumed, complete",
         {kPaused, kBegin, kComplete},
         0,
         {"StopRecord(false)"},
         [](Notify* n) { n->OnRecordEnd(false, 500); },
         {"recorderStarted", "recorderCompleted"}},
        {"begun, paused, complete",
         {kBegin, kPaused, kComplete},
         0,
         {"StopRecord(false)"},
         [](Notify* n) { n->OnRecordEnd(false, 500); },
         {"recorderStarted", "recorderCompleted"}},
        {"paused, complete, failing by itself",
         {kPaused, kComplete},
         1,
         {"StopRecord(true)"},
         [](Notify* n) { n->OnRecordError(-11); },
         {"recorderFailed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine* engine = Init();
        engine->Script("StopRecord", c.stop_answer);
        qep_audio_start_record("/tmp/paused.m4a", 1000);
        for (const Step step : c.steps) {
            if (step == kComplete) qep_audio_complete_record();
            if (step == kCancel) qep_audio_cancel_record();
            if (step == kPaused) engine->Emit([](Notify* n) { n->OnRecordPaused(); });
            if (step == kBegin) engine->Emit([](Notify* n) { n->OnRecordBegin(); });
            Barrier();
        }
        EXPECT_EQ(engine->CallsOf("StopRecord"), c.stops);
        engine->Emit(c.engine_end);
        Barrier();
        EXPECT_EQ(ApiEvents::Get().Names(), c.events);
        const std::vector<ApiEvent> failed = ApiEvents::Get().Named("recorderFailed");
        if (!failed.empty()) {
            EXPECT_EQ(failed[0].args[0], c.stop_answer == 0 ? 32 : 31);
        }
        EXPECT_FALSE(qep_audio_is_recording());
        qep_audio_uninit();
        Barrier();
    }
    // Paused with nothing asked: the recording waits, with no event, for the resume.
    FakeEngine* engine = Init();
    qep_audio_start_record("/tmp/waits.m4a", 1000);
    engine->Emit([](Notify* n) { n->OnRecordPaused(); });
    Barrier();
    EXPECT_TRUE(engine->CallsOf("StopRecord").empty());
    EXPECT_TRUE(ApiEvents::Get().All().empty());
}

// An uninit before the begin was delivered still applies a complete or cancel held for it:
// the engine is asked to cancel before its stop, which would complete a recording that began
// meanwhile. When that recording is ending by itself, it is reported as at a begin that met
// its end.
TEST_F(ApiRecorderTest, UninitAppliesACompleteOrCancelHeldForTheBegin)
{
    struct Case {
        bool cancel;
        int32_t stop_answer;  // the engine's answer to the cancel
        bool begun;           // the engine reported the begin (not delivered yet)
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {false, 0, false, {"recorderFailed", "recorderCancelled"}},
        {true, 0, false, {"recorderCancelled"}},
        {false, 0, true, {"recorderFailed", "recorderCancelled"}},
        {true, 0, true, {"recorderCancelled"}},
        {false, 1, true, {"recorderStarted", "error", "recorderCompleted"}},
        {true, 1, true, {"recorderStarted", "error", "recorderCompleted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cancel ? "cancel" : "complete") + " answered " +
                     std::to_string(c.stop_answer) + (c.begun ? " begun" : ""));
        FakeEngine* engine = Init();
        qep_audio_start_record("/tmp/held.m4a", 1000);
        if (c.cancel) {
            qep_audio_cancel_record();
        } else {
            qep_audio_complete_record();
        }
        Barrier();
        engine->ClearCalls();
        engine->Script("StopRecord", c.stop_answer);
        // The engine's events up to its stop: the begin, then the end of the cancel or the
        // recording's own end.
        const bool begun = c.begun;
        const bool cancelled = c.stop_answer == 0;
        engine->OnStop([begun, cancelled](Notify* n) {
            if (begun) n->OnRecordBegin();
            if (cancelled) {
                n->OnRecordEnd(true, 0);
            } else {
                n->OnRecordEnd(false, 23);
            }
        });
        qep_audio_uninit();
        Barrier();
        EXPECT_EQ(engine->Calls(),
                  (std::vector<std::string>{"StopRecord(true)", "Stop", "Uninit", "SetNotify(null)"}));
        EXPECT_EQ(ApiEvents::Get().Names(), c.events);
        const std::vector<ApiEvent> failed = ApiEvents::Get().Named("recorderFailed");
        const std::vector<ApiEvent> errors = ApiEvents::Get().Named("error");
        if (!c.cancel && c.stop_answer == 0) {
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].args[0], 32);
        }
        if (c.stop_answer != 0) {
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].args[0], c.cancel ? 13 : 14);
            EXPECT_EQ(errors[0].message, "ate error: 1");
        }
        EXPECT_FALSE(qep_audio_is_recording());
    }
}

// A complete or cancel held for the begin whose stop meets the recording's own end (its
// maximum reached as it began): the recording began and ends by itself, so it is reported
// started before its progress and end, and the stop that could not take it after the start.
TEST_F(ApiRecorderTest, AStopHeldForTheBeginThatMeetsTheRecordingsOwnEnd)
{
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "complete");
        FakeEngine* engine = Init();
        qep_audio_start_record("/tmp/tiny.m4a", 5);
        if (cancel) {
            qep_audio_cancel_record();
        } else {
            qep_audio_complete_record();
        }
        Barrier();
        engine->Script("StopRecord", 1);
        engine->Emit([](Notify* n) { n->OnRecordBegin(); });
        EXPECT_TRUE(qep_audio_is_recording());
        engine->Emit([](Notify* n) {
            n->OnRecordProgress(23);
            n->OnRecordEnd(false, 23);
        });
        Barrier();
        EXPECT_EQ(
            ApiEvents::Get().Names(),
            (std::vector<std::string>{"recorderStarted", "error", "recorderProgress", "recorderCompleted"}));
        EXPECT_EQ(ApiEvents::Get().Named("error")[0].args[0], cancel ? 13 : 14);
        EXPECT_EQ(ApiEvents::Get().Named("error")[0].message, "ate error: 1");
        EXPECT_FALSE(qep_audio_is_recording());
        qep_audio_uninit();
        Barrier();
    }
}

TEST_F(ApiRecorderTest, CompleteOrCancelWhenIdleOnlyLogs)
{
    FakeEngine* engine = Init();
    qep_audio_complete_record();
    qep_audio_cancel_record();
    Barrier();
    EXPECT_TRUE(engine->Calls().empty());
    EXPECT_TRUE(ApiEvents::Get().All().empty());
    EXPECT_TRUE(WaitForLogLine("CompleteRecord, recorder has already stopped"));
    EXPECT_TRUE(WaitForLogLine("CancelRecord, recorder has already stopped"));
}

TEST_F(ApiRecorderTest, RefusedStopRaises13AndKeepsRecording)
{
    FakeEngine* engine = Init();
    qep_audio_start_record("/tmp/refuse.m4a", 1000);
    engine->Emit([](Notify* n) { n->OnRecordBegin(); });
    engine->Script("StopRecord", 1);
    qep_audio_cancel_record();
    Barrier();
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].args[0], 13);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message, "ate error: 1");
    EXPECT_TRUE(qep_audio_is_recording());
}

TEST_F(ApiRecorderTest, EngineErrorEndsTheRecordingWithTheMappedCode)
{
    FakeEngine* engine = Init();
    qep_audio_start_record("/tmp/err.m4a", 1000);
    engine->Emit([](Notify* n) {
        n->OnRecordBegin();
        n->OnRecordError(-12);
    });
    EXPECT_FALSE(qep_audio_is_recording());
    ASSERT_EQ(ApiEvents::Get().Named("recorderFailed").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("recorderFailed")[0].args[0], 7);
}

TEST_F(ApiRecorderTest, HandOverFromThePlayer)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/playing.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(3000); });
    qep_audio_start_record("/tmp/next.m4a", 4000);
    Barrier();
    EXPECT_EQ(engine->CallsOf("StopPlay").size(), 1u);
    EXPECT_TRUE(engine->CallsOf("StartRecord").empty());
    engine->Emit([](Notify* n) { n->OnPlayEnd(false); });
    Barrier();
    std::vector<std::string> calls = engine->Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "StopPlay");
    EXPECT_EQ(calls.back(), "StartRecord(/tmp/next.m4a,1,48000,4000,500)");
    engine->Emit([](Notify* n) { n->OnRecordBegin(); });
    Barrier();
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerStarted", "playerInterrupted", "recorderStarted"}));
}

TEST_F(ApiRecorderTest, RefusedPlayerStopDropsTheRecordRequest)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/playing.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(3000); });
    // (Not -8: "not playing" means the message's end is on its way, which the recording waits for.)
    engine->Script("StopPlay", -3);
    qep_audio_start_record("/tmp/next.m4a", 4000);
    Barrier();
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].args[0], 14);
    // The request still ends once, as a recording the engine refused.
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerStarted", "error", "recorderFailed"}));
    EXPECT_EQ(ApiEvents::Get().Named("recorderFailed")[0].args[0], 31);
    // Back to idle: a new request goes through.
    engine->Emit([](Notify* n) { n->OnPlayEnd(true); });
    qep_audio_start_record("/tmp/again.m4a", 4000);
    Barrier();
    EXPECT_EQ(engine->CallsOf("StartRecord"),
              std::vector<std::string>{"StartRecord(/tmp/again.m4a,1,48000,4000,500)"});
}

TEST_F(ApiRecorderTest, WaitingRecordingStartsWhenThePlayerFails)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/playing.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(3000); });
    qep_audio_start_record("/tmp/after_error.m4a", 4000);
    engine->Emit([](Notify* n) { n->OnPlayError(-14); });
    Barrier();
    EXPECT_EQ(engine->CallsOf("StartRecord").size(), 1u);
    engine->Emit([](Notify* n) { n->OnRecordBegin(); });
    EXPECT_TRUE(qep_audio_is_recording());
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerStarted", "playerFailed", "recorderStarted"}));
    EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args[0], 31);
}

// The engine answers "already stopping" when a failure is ending the message: the recording
// waits for that end like for a stop of its own.
TEST_F(ApiRecorderTest, WaitingRecordingStartsWhenThePlayerWasAlreadyStopping)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/playing.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(3000); });
    engine->Script("StopPlay", 1);
    qep_audio_start_record("/tmp/while_stopping.m4a", 4000);
    Barrier();
    EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
    EXPECT_TRUE(engine->CallsOf("StartRecord").empty());
    engine->Emit([](Notify* n) { n->OnPlayError(-18); });
    Barrier();
    EXPECT_EQ(engine->CallsOf("StartRecord").size(), 1u);
    engine->Emit([](Notify* n) { n->OnRecordBegin(); });
    EXPECT_TRUE(qep_audio_is_recording());
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerStarted", "playerFailed", "recorderStarted"}));
}

TEST_F(ApiRecorderTest, WaitingRecordingFailsWith31WhenRefusedAfterAPlayerError)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/playing.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(3000); });
    qep_audio_start_record("/tmp/after_error.m4a", 4000);
    engine->Script("StartRecord", -5);
    engine->Emit([](Notify* n) { n->OnPlayError(-14); });
    Barrier();
    ASSERT_EQ(ApiEvents::Get().Named("recorderFailed").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("recorderFailed")[0].args[0], 31);
    // Not stuck in "starting": the next request reaches the engine.
    qep_audio_start_record("/tmp/retry.m4a", 4000);
    Barrier();
    EXPECT_EQ(engine->CallsOf("StartRecord").size(), 2u);
}

TEST_F(ApiRecorderTest, WaitingRecordingRefusedAfterThePlayersEndRaises14AndFails31)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/playing.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(3000); });
    qep_audio_start_record("/tmp/after_end.m4a", 4000);
    Barrier();
    engine->Script("StartRecord", -5);
    engine->Emit([](Notify* n) { n->OnPlayEnd(false); });
    Barrier();
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerStarted", "playerInterrupted", "error", "recorderFailed"}));
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message,
              "start record error when on play end, error code: -5");
    EXPECT_EQ(ApiEvents::Get().Named("recorderFailed")[0].args[0], 31);
    qep_audio_start_record("/tmp/retry.m4a", 4000);
    Barrier();
    EXPECT_EQ(engine->CallsOf("StartRecord").size(), 2u);
}

TEST_F(ApiRecorderTest, FlagsHeldAcrossShutDownDoNotCancelTheNextRecording)
{
    FakeEngine* engine = Init();
    qep_audio_start_record("/tmp/first.m4a", 1000);
    qep_audio_cancel_record();
    qep_audio_complete_record();
    Barrier();
    qep_audio_uninit();
    engine = Init();
    qep_audio_start_record("/tmp/second.m4a", 1000);
    Barrier();
    engine->Emit([](Notify* n) { n->OnRecordBegin(); });
    EXPECT_TRUE(qep_audio_is_recording());
    EXPECT_TRUE(engine->CallsOf("StopRecord").empty());
    EXPECT_EQ(ApiEvents::Get().Names(), std::vector<std::string>{"recorderStarted"});
}

TEST_F(ApiRecorderTest, RegistrationWhileStartingReceivesStarted)
{
    FakeEngine* engine = Init();
    qep_audio_register_on_recorder_started_event(nullptr);
    qep_audio_start_record("/tmp/late.m4a", 1000);
    Barrier();
    qep_audio_register_on_recorder_started_event(&OnRecStartedCb);
    engine->Emit([](Notify* n) { n->OnRecordBegin(); });
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderStarted"));
}

}  // namespace
}  // namespace qeptest
