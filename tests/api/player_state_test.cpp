// The player's state machine and the decode requests over the scripted engine: the start
// table, routes, switching files, stop semantics, play errors, decode requests and frames.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/api/api_fixture.h"

namespace qeptest {
namespace {

using ApiPlayerTest = ApiTest;
using Notify = FakeEngine::Notify;

TEST_F(ApiPlayerTest, StartTable)
{
    struct Case {
        const char* path;
        int32_t route;
        int32_t engine_result;
        int32_t failed;
        const char* speaker;  // SetSpeakerphoneOn call, or null for none
    };
    const Case cases[] = {
        {"", 0, 0, 3, nullptr},
        {nullptr, 0, 0, 3, nullptr},
        {"/tmp/a.m4a", 0, -6, 51, "SetSpeakerphoneOn(true)"},
        {"/tmp/a.m4a", 1, 0, 0, "SetSpeakerphoneOn(false)"},
        {"/tmp/a.m4a", 0, 0, 0, "SetSpeakerphoneOn(true)"},
        {"/tmp/a.m4a", 2, 0, 0, "SetSpeakerphoneOn(true)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path != nullptr ? c.path : "null") + " route " + std::to_string(c.route));
        FakeEngine* engine = Init();
        engine->Script("StartPlay", c.engine_result);
        qep_audio_start_play(c.path, c.route);
        Barrier();
        if (c.failed != 0) {
            ASSERT_EQ(ApiEvents::Get().Named("playerFailed").size(), 1u);
            EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args[0], c.failed);
        } else {
            EXPECT_TRUE(ApiEvents::Get().All().empty());
        }
        if (c.speaker == nullptr) {
            EXPECT_TRUE(engine->Calls().empty());
        } else {
            ASSERT_EQ(engine->Calls().size(), 2u);
            EXPECT_EQ(engine->Calls()[0], c.speaker);
            EXPECT_EQ(engine->Calls()[1], "StartPlay(/tmp/a.m4a,0,500)");
        }
        qep_audio_uninit();
        Barrier();
    }
}

TEST_F(ApiPlayerTest, RouteTypes)
{
    FakeEngine* engine = Init();
    const size_t speaker = CountLogLines("SetAudioRouteType, type: speaker");
    const size_t headphone = CountLogLines("SetAudioRouteType, type: headphone");
    qep_audio_set_route_type(1);
    qep_audio_set_route_type(0);
    qep_audio_set_route_type(2);
    Barrier();
    engine->Script("SetSpeakerphoneOn", -2);
    qep_audio_set_route_type(0);
    Barrier();
    EXPECT_EQ(engine->Calls(),
              (std::vector<std::string>{"SetSpeakerphoneOn(false)", "SetSpeakerphoneOn(true)",
                                        "SetSpeakerphoneOn(true)", "SetSpeakerphoneOn(true)"}));
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].args[0], 13);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message, "ate error: -2");
    // Type 2 turned the speaker on and is logged as the speaker route.
    EXPECT_TRUE(WaitForLogCount("SetAudioRouteType, type: speaker", speaker + 3));
    EXPECT_EQ(CountLogLines("SetAudioRouteType, type: headphone"), headphone + 1);
}

TEST_F(ApiPlayerTest, SwitchFromAToB)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    EXPECT_FALSE(qep_audio_is_playing());
    engine->Emit([](Notify* n) { n->OnPlayBegin(2000); });
    EXPECT_TRUE(qep_audio_is_playing());
    engine->ClearCalls();
    qep_audio_start_play("/tmp/B.m4a", 1);
    Barrier();
    EXPECT_EQ(engine->Calls(), std::vector<std::string>{"StopPlay"});
    engine->Emit([](Notify* n) { n->OnPlayEnd(false); });
    Barrier();
    EXPECT_EQ(engine->Calls(), (std::vector<std::string>{"StopPlay", "StartPlay(/tmp/B.m4a,0,500)"}));
    engine->Emit([](Notify* n) { n->OnPlayBegin(3000); });
    Barrier();
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerStarted", "playerStopped", "playerStarted"}));
    EXPECT_EQ(ApiEvents::Get().Named("playerStarted")[1].args[0], 3000);
}

TEST_F(ApiPlayerTest, OnlyTheLastOfSeveralWaitingFilesPlays)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(2000); });
    qep_audio_start_play("/tmp/B.m4a", 0);
    qep_audio_start_play("/tmp/C.m4a", 0);
    Barrier();
    EXPECT_EQ(engine->CallsOf("StopPlay").size(), 1u);
    engine->Emit([](Notify* n) { n->OnPlayEnd(false); });
    Barrier();
    EXPECT_EQ(engine->CallsOf("StartPlay("),
              (std::vector<std::string>{"StartPlay(/tmp/A.m4a,0,500)", "StartPlay(/tmp/C.m4a,0,500)"}));
}

TEST_F(ApiPlayerTest, StopWhileClosingDropsTheWaitingFile)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(2000); });
    qep_audio_start_play("/tmp/B.m4a", 0);
    qep_audio_stop_play();
    Barrier();
    engine->Emit([](Notify* n) { n->OnPlayEnd(false); });
    Barrier();
    EXPECT_EQ(engine->CallsOf("StartPlay(").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Names(), (std::vector<std::string>{"playerStarted", "playerStopped"}));
    EXPECT_TRUE(WaitForLogLine("StopPlay, player has already stopped. player state: 1"));
}

TEST_F(ApiPlayerTest, StopAndNaturalEnd)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    engine->Emit([](Notify* n) {
        n->OnPlayBegin(2000);
        n->OnPlayProgress(500);
    });
    qep_audio_stop_play();
    Barrier();
    engine->Emit([](Notify* n) { n->OnPlayEnd(false); });
    qep_audio_start_play("/tmp/B.m4a", 0);
    engine->Emit([](Notify* n) {
        n->OnPlayBegin(1000);
        n->OnPlayEnd(true);
    });
    EXPECT_FALSE(qep_audio_is_playing());
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerStarted", "playerProgress", "playerStopped", "playerStarted",
                                        "playerEnded"}));
    EXPECT_EQ(ApiEvents::Get().Named("playerProgress")[0].args[0], 500);
    for (const auto& e : ApiEvents::Get().All()) EXPECT_EQ(e.thread, "qep_audio_mt");
}

TEST_F(ApiPlayerTest, StopWhenIdleOnlyLogs)
{
    FakeEngine* engine = Init();
    qep_audio_stop_play();
    Barrier();
    EXPECT_TRUE(engine->Calls().empty());
    EXPECT_TRUE(ApiEvents::Get().All().empty());
    EXPECT_TRUE(WaitForLogLine("StopPlay, player has already stopped. player state: 0"));
}

TEST_F(ApiPlayerTest, RefusedStopIsReported)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(2000); });
    engine->Script("StopPlay", -2);
    qep_audio_stop_play();
    EXPECT_TRUE(qep_audio_is_playing());
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].args[0], 13);
}

TEST_F(ApiPlayerTest, RefusedStartOfTheWaitingFileRaises14)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(2000); });
    qep_audio_start_play("/tmp/B.m4a", 0);
    Barrier();  // A's own start has run before the refusal is scripted
    engine->Script("StartPlay", -6);
    engine->Emit([](Notify* n) { n->OnPlayEnd(false); });
    Barrier();
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].args[0], 14);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message,
              "start play error when on play end, error code: -6");
    // B's request still ends once, as a file the engine refused.
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerStarted", "playerStopped", "error", "playerFailed"}));
    EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args[0], 51);
    // The player is closed again: a new file starts at once.
    engine->ClearCalls();
    qep_audio_start_play("/tmp/C.m4a", 0);
    Barrier();
    EXPECT_EQ(engine->CallsOf("StartPlay("), std::vector<std::string>{"StartPlay(/tmp/C.m4a,0,500)"});
}

// A file waiting for a playback that fails starts as after an end, and fails on its own.
TEST_F(ApiPlayerTest, PlayErrorStartsTheWaitingFile)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(2000); });
    qep_audio_start_play("/tmp/B.m4a", 0);
    Barrier();
    engine->Emit([](Notify* n) { n->OnPlayError(-4); });
    EXPECT_FALSE(qep_audio_is_playing());
    EXPECT_EQ(engine->CallsOf("StartPlay("),
              (std::vector<std::string>{"StartPlay(/tmp/A.m4a,0,500)", "StartPlay(/tmp/B.m4a,0,500)"}));
    engine->Emit([](Notify* n) { n->OnPlayError(-4); });
    Barrier();
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerStarted", "playerFailed", "playerFailed"}));
    // Nothing waits any more: a later playback's end starts no other file.
    qep_audio_start_play("/tmp/C.m4a", 0);
    engine->Emit([](Notify* n) {
        n->OnPlayBegin(1000);
        n->OnPlayEnd(true);
    });
    Barrier();
    EXPECT_EQ(engine->CallsOf("StartPlay(").size(), 3u);
    EXPECT_EQ(ApiEvents::Get().Names().back(), "playerEnded");
}

// A waiting file whose start the engine refuses leaves the player closed: the recording that
// waited behind it starts then instead of waiting for ever.
TEST_F(ApiPlayerTest, ARefusedWaitingFileHandsThePlayerToTheWaitingRecording)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(2000); });
    qep_audio_start_record("/tmp/R.m4a", 1000);
    qep_audio_start_play("/tmp/B.m4a", 0);
    Barrier();
    engine->Script("StartPlay", -6);
    engine->Emit([](Notify* n) { n->OnPlayEnd(false); });
    Barrier();
    EXPECT_EQ(engine->CallsOf("StartRecord"),
              std::vector<std::string>{"StartRecord(/tmp/R.m4a,1,48000,1000,500)"});
    engine->Emit([](Notify* n) { n->OnRecordBegin(); });
    EXPECT_TRUE(qep_audio_is_recording());
    EXPECT_EQ(ApiEvents::Get().Names(), (std::vector<std::string>{"playerStarted", "playerStopped", "error",
                                                                  "playerFailed", "recorderStarted"}));
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message,
              "start play error when on play end, error code: -6");
}

// An empty path asked for while a file plays or closes follows that file like any other: the
// playing file ends first (player stopped), then the empty path fails with 3, and a recording
// waiting behind it starts. Nothing of a playback comes after its terminal event.
TEST_F(ApiPlayerTest, AnEmptyPathBesideAPlayingFileFailsAfterItsEnd)
{
    struct Case {
        const char* name;
        bool closing;    // a file B already waits (the player is closing) and is replaced
        bool recording;  // a recording waits behind
        int32_t stop;    // the engine's answer to the stop
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"playing",
         false,
         false,
         0,
         {"playerStarted", "playerProgress", "playerProgress", "playerStopped", "playerFailed"}},
        {"closing",
         true,
         false,
         0,
         {"playerStarted", "playerProgress", "playerProgress", "playerStopped", "playerFailed"}},
        {"recording behind",
         false,
         true,
         0,
         {"playerStarted", "playerProgress", "playerProgress", "playerStopped", "playerFailed",
          "recorderStarted"}},
        // Only the engine's refusal to stop A leaves it playing: error 14 says so.
        {"stop refused",
         false,
         false,
         -3,
         {"playerStarted", "playerProgress", "error", "playerFailed", "playerProgress", "playerEnded"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEngine* engine = Init();
        qep_audio_start_play("/tmp/A.m4a", 0);
        engine->Emit([](Notify* n) {
            n->OnPlayBegin(2000);
            n->OnPlayProgress(10);
        });
        if (c.closing) qep_audio_start_play("/tmp/B.m4a", 0);
        if (c.recording) qep_audio_start_record("/tmp/R.m4a", 1000);
        engine->Script("StopPlay", c.stop);
        qep_audio_start_play("", 0);
        Barrier();
        // Nothing for the empty path while A has not ended.
        EXPECT_EQ(ApiEvents::Get().Named("playerFailed").size(), c.stop == 0 ? 0u : 1u);
        const bool auto_end = c.stop != 0;  // not stopped: A plays to its end
        engine->Emit([auto_end](Notify* n) {
            n->OnPlayProgress(500);
            n->OnPlayEnd(auto_end);
        });
        if (c.recording) engine->Emit([](Notify* n) { n->OnRecordBegin(); });
        Barrier();
        EXPECT_EQ(ApiEvents::Get().Names(), c.events);
        ASSERT_EQ(ApiEvents::Get().Named("playerFailed").size(), 1u);
        EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args[0], 3);
        EXPECT_EQ(engine->CallsOf("StartPlay("), std::vector<std::string>{"StartPlay(/tmp/A.m4a,0,500)"});
        EXPECT_FALSE(qep_audio_is_playing());
        qep_audio_uninit();
        Barrier();
    }
}

// The player cannot be stopped for a new file: the playing one goes on to its own end, and the
// new file's request ends at once as refused.
TEST_F(ApiPlayerTest, ARefusedStopForANewFileFailsTheNewFile)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(2000); });
    engine->Script("StopPlay", -3);
    qep_audio_start_play("/tmp/B.m4a", 0);
    Barrier();
    EXPECT_EQ(ApiEvents::Get().Names(), (std::vector<std::string>{"playerStarted", "error", "playerFailed"}));
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].args[0], 14);
    EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args[0], 51);
    engine->Emit([](Notify* n) { n->OnPlayEnd(true); });
    Barrier();
    EXPECT_EQ(ApiEvents::Get().Names().back(), "playerEnded");
    EXPECT_EQ(engine->CallsOf("StartPlay("), std::vector<std::string>{"StartPlay(/tmp/A.m4a,0,500)"});
}

// Progress belongs between player started and the playback's end: the play channel's progress
// for a playback that fails before its begin, or that arrives after its end, is not raised.
TEST_F(ApiPlayerTest, ProgressOnlyBetweenStartedAndTheEnd)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    engine->Emit([](Notify* n) {
        n->OnPlayProgress(0);
        n->OnPlayError(-14);
        n->OnPlayProgress(10);
    });
    qep_audio_start_play("/tmp/B.m4a", 0);
    engine->Emit([](Notify* n) {
        n->OnPlayProgress(0);
        n->OnPlayBegin(2000);
        n->OnPlayProgress(10);
        n->OnPlayEnd(true);
        n->OnPlayProgress(20);
    });
    Barrier();
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerFailed", "playerStarted", "playerProgress", "playerEnded"}));
    EXPECT_EQ(ApiEvents::Get().Named("playerProgress")[0].args[0], 10);
}

// An uninit ends what waits for the player too, after the end of the file it waited for: the
// engine's stop ends only what it runs, and reports that end before it returns.
TEST_F(ApiPlayerTest, UninitEndsTheFileAndTheRecordingWaitingForThePlayer)
{
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(2000); });
    qep_audio_start_play("/tmp/B.m4a", 0);
    Barrier();
    // A reaches its own end as the stop takes it.
    engine->OnStop([](Notify* n) { n->OnPlayEnd(true); });
    qep_audio_uninit();
    Barrier();
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerStarted", "playerEnded", "playerStopped"}));
    EXPECT_EQ(engine->CallsOf("StartPlay(").size(), 1u);

    ApiEvents::Get().Clear();
    engine = Init();
    qep_audio_start_play("/tmp/C.m4a", 0);
    engine->Emit([](Notify* n) { n->OnPlayBegin(2000); });
    qep_audio_start_record("/tmp/R.m4a", 1000);
    Barrier();
    engine->OnStop([](Notify* n) { n->OnPlayEnd(false); });
    qep_audio_uninit();
    Barrier();
    // C was stopped by the uninit, not by a recording that started.
    EXPECT_EQ(ApiEvents::Get().Names(),
              (std::vector<std::string>{"playerStarted", "playerStopped", "recorderCancelled"}));
    EXPECT_TRUE(engine->CallsOf("StartRecord").empty());
}

TEST_F(ApiPlayerTest, StopDuringAnInterruptingStopAtBegin)
{
    // A begin that arrives while the player is closing plays on; only a non-zero call type
    // (not used by the C interface) closes as an interruption, so state 2 is reached only
    // through the wrapper. The begin in state 1 is reported as started.
    FakeEngine* engine = Init();
    qep_audio_start_play("/tmp/A.m4a", 0);
    qep_audio_stop_play();
    Barrier();
    engine->Emit([](Notify* n) { n->OnPlayBegin(2000); });
    EXPECT_TRUE(qep_audio_is_playing());
}

TEST_F(ApiPlayerTest, DecodeRequestsAndEvents)
{
    FakeEngine* engine = Init();
    qep_audio_start_decode("/tmp/d.m4a", 20, 99);
    qep_audio_start_decode(nullptr, 20, 0);
    qep_audio_start_decode("/tmp/d.m4a", 40, 0);
    engine->Script("StopDecode", -9);
    qep_audio_stop_decode(0);
    Barrier();
    EXPECT_EQ(engine->Calls(),
              (std::vector<std::string>{"StartDecode(/tmp/d.m4a,20,1,16000,99)", "StartDecode(,20,1,16000,0)",
                                        "StartDecode(/tmp/d.m4a,40,1,16000,0)", "StopDecode(0)"}));
    engine->Emit([](Notify* n) {
        n->OnDecodeBegin(0, 1000);
        n->OnDecodeEnd(0, true);
        n->OnDecodeEnd(1, false);
        n->OnDecodeError(2, -9);
    });
    Barrier();
    std::vector<ApiEvent> events = ApiEvents::Get().All();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].name, "decoderFailed");
    EXPECT_EQ(events[0].args, (std::vector<int32_t>{99, 12}));
    EXPECT_EQ(events[1].args, (std::vector<int32_t>{0, 12}));
    EXPECT_EQ(events[2].name, "decoderStarted");
    EXPECT_EQ(events[2].args, (std::vector<int32_t>{0, 1000}));
    EXPECT_EQ(events[3].name, "decoderEnded");
    EXPECT_EQ(events[4].name, "decoderStopped");
    EXPECT_EQ(events[4].args, std::vector<int32_t>{1});
    EXPECT_EQ(events[5].name, "decoderFailed");
    EXPECT_EQ(events[5].args, (std::vector<int32_t>{2, 11}));
    for (const auto& e : events) EXPECT_EQ(e.thread, "qep_audio_mt");
}

std::atomic<int> g_frames_a{0};
std::atomic<int> g_frames_b{0};
std::atomic<int> g_frame_format_ok{0};
std::atomic<int> g_frame_on_decode_thread{0};
std::atomic<int> g_query_answered{0};

void FrameA(int32_t channel, const uint8_t* data, uint32_t length, qep_audio_format format)
{
    g_frames_a.fetch_add(1);
    if (channel == 3 && data != nullptr && length == 640 && format.sample_rate == 16000 &&
        format.channels == 1) {
        g_frame_format_ok.fetch_add(1);
    }
    if (CurrentThreadComm() == "fake_engine") g_frame_on_decode_thread.fetch_add(1);
    // Answered from the state at once: "qep_audio_mt" may be joining this thread.
    (void)qep_audio_is_playing();
    g_query_answered.fetch_add(1);
}

void FrameB(int32_t, const uint8_t*, uint32_t, qep_audio_format)
{
    g_frames_b.fetch_add(1);
}

TEST_F(ApiPlayerTest, DecodedFramesReachTheCellOnTheDecodeThread)
{
    // The counts start from nothing in every run of the case (--gtest_repeat).
    for (std::atomic<int>* count :
         {&g_frames_a, &g_frames_b, &g_frame_format_ok, &g_frame_on_decode_thread, &g_query_answered}) {
        count->store(0);
    }
    FakeEngine* engine = Init();
    qep_audio_register_on_decoder_frame_event(&FrameA);
    static int16_t pcm[320] = {};
    engine->Emit([](Notify* n) {
        n->OnDecodeFrame(3, 20, pcm, 640);
        n->OnDecodeFrame(3, 40, pcm, 640);
    });
    qep_audio_register_on_decoder_frame_event(&FrameB);
    engine->Emit([](Notify* n) { n->OnDecodeFrame(3, 60, pcm, 640); });
    qep_audio_register_on_decoder_frame_event(nullptr);
    engine->Emit([](Notify* n) { n->OnDecodeFrame(3, 80, pcm, 640); });
    EXPECT_EQ(g_frames_a.load(), 2);
    EXPECT_EQ(g_frames_b.load(), 1);
    EXPECT_EQ(g_frame_format_ok.load(), 2);
    EXPECT_EQ(g_frame_on_decode_thread.load(), 2);
    EXPECT_EQ(g_query_answered.load(), 2);
    EXPECT_TRUE(ApiEvents::Get().All().empty());
}

}  // namespace
}  // namespace qeptest
