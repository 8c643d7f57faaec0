// The codes api/qep_audio.h documents, cause by cause, through the C interface over the real
// engine: each request is made the way an application would make it, and the event that ends
// it must carry the documented code.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/sim_engine_fixture.h"
#include "tests/support/media.h"
#include "tests/support/wav.h"

namespace qeptest {
namespace {

struct CodeRow {
    const char* cause;
    std::function<void()> request;
    const char* event;          // the event that answers the request
    std::vector<int32_t> args;  // its arguments
    const char* message = "";   // error events: the message
};

class ResultCodesTest : public SimEngineApiTest {
protected:
    void SetUp() override
    {
        SimEngineApiTest::SetUp();
        message_ = TestHome() + "/codes.m4a";
        ToneSource();
        RecordMessage(message_, 600);
    }
    // Runs each request on its own and checks the one answer it gets.
    void Check(const std::vector<CodeRow>& rows)
    {
        for (const CodeRow& row : rows) {
            SCOPED_TRACE(row.cause);
            ApiEvents::Get().Clear();
            row.request();
            ASSERT_TRUE(WaitEvent(row.event));
            Barrier();
            const std::vector<ApiEvent> got = ApiEvents::Get().Named(row.event);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].args, row.args);
            if (row.message[0] != '\0') {
                EXPECT_EQ(got[0].message, row.message);
            }
            for (const char* other : {"recorderStarted", "recorderCompleted", "playerStarted", "playerEnded",
                                      "decoderStarted", "decoderEnded"}) {
                EXPECT_TRUE(ApiEvents::Get().Named(other).empty()) << other;
            }
            EXPECT_FALSE(qep_audio_is_recording());
            EXPECT_FALSE(qep_audio_is_playing());
        }
    }
    // A file holding `text`; the first `fraction` of the recorded message; `bytes` of noise.
    std::string TextFile(const std::string& name, const std::string& text)
    {
        const std::string path = TestHome() + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string Truncated(const std::string& name, double fraction)
    {
        std::ifstream in(message_, std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return TextFile(name, all.substr(0, static_cast<size_t>(all.size() * fraction)));
    }
    std::string Noise(const std::string& name, size_t bytes)
    {
        std::string data(bytes, '\0');
        uint32_t x = 12345;
        for (char& c : data) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        return TextFile(name, data);
    }
    // A copy of the message its reader may not open; empty where permissions do not hold (root).
    std::string Unreadable(const std::string& name)
    {
        if (geteuid() == 0) return "";
        const std::string path = Truncated(name, 1.0);
        chmod(path.c_str(), 0);
        return path;
    }
    std::string message_;
};

TEST_F(ResultCodesTest, RecorderFailedCodes)
{
    const std::string home = TestHome();
    const std::string longPath = home + "/" + std::string(8192, 'a') + ".m4a";
    Check({
        {"maximum of 0",
         [&] { qep_audio_start_record((home + "/r.m4a").c_str(), 0); },
         "recorderFailed",
         {4}},
        {"maximum above 300000",
         [&] { qep_audio_start_record((home + "/r.m4a").c_str(), 300001); },
         "recorderFailed",
         {4}},
        {"path of 8 KiB", [&] { qep_audio_start_record(longPath.c_str(), 1000); }, "recorderFailed", {4}},
        {"missing directory",
         [&] { qep_audio_start_record((home + "/no/such/r.m4a").c_str(), 1000); },
         "recorderFailed",
         {5}},
        {"a directory",
         [&] { qep_audio_start_record((home + "/dir.m4a/").c_str(), 1000); },
         "recorderFailed",
         {31}},
        {"empty path", [&] { qep_audio_start_record("", 1000); }, "recorderFailed", {31}},
        {"no extension",
         [&] { qep_audio_start_record((home + "/r").c_str(), 1000); },
         "recorderFailed",
         {31}},
        {"other extension",
         [&] { qep_audio_start_record((home + "/r.wav").c_str(), 1000); },
         "recorderFailed",
         {31}},
        {"extension in capitals",
         [&] { qep_audio_start_record((home + "/r.MP3").c_str(), 1000); },
         "recorderFailed",
         {31}},
    });
}

TEST_F(ResultCodesTest, PlayerFailedCodes)
{
    const std::string home = TestHome();
    const std::string text = TextFile("text.m4a", "this is not audio\n");
    const std::string empty = TextFile("empty.m4a", "");
    const std::string truncated = Truncated("truncated.m4a", 0.4);
    const std::string corrupt = Noise("corrupt.m4a", 20000);
    const std::string wav = SourceDir() + "/tests/data/voice_16k.wav";
    Check({
        {"empty path", [] { qep_audio_start_play("", 0); }, "playerFailed", {3}},
        {"missing file",
         [&] { qep_audio_start_play((home + "/missing.m4a").c_str(), 0); },
         "playerFailed",
         {3}},
        {"text file", [&] { qep_audio_start_play(text.c_str(), 0); }, "playerFailed", {3}},
        {"empty file", [&] { qep_audio_start_play(empty.c_str(), 0); }, "playerFailed", {3}},
        {"truncated file", [&] { qep_audio_start_play(truncated.c_str(), 0); }, "playerFailed", {3}},
        {"corrupt file", [&] { qep_audio_start_play(corrupt.c_str(), 0); }, "playerFailed", {3}},
        {"a directory", [&] { qep_audio_start_play(home.c_str(), 0); }, "playerFailed", {3}},
        {"audio the library does not decode",
         [&] { qep_audio_start_play(wav.c_str(), 0); },
         "playerFailed",
         {12}},
    });
    const std::string unreadable = Unreadable("unreadable.m4a");
    if (!unreadable.empty()) {
        Check({{"no permission to read",
                [&] { qep_audio_start_play(unreadable.c_str(), 0); },
                "playerFailed",
                {3}}});
    }
    // While a recording runs, the engine refuses to play.
    qep_audio_start_record((home + "/busy.m4a").c_str(), 60000);
    ASSERT_TRUE(WaitEvent("recorderStarted"));
    ApiEvents::Get().Clear();
    qep_audio_start_play(message_.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerFailed"));
    EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args, std::vector<int32_t>{51});
    qep_audio_cancel_record();
    ASSERT_TRUE(WaitEvent("recorderCancelled"));
}

TEST_F(ResultCodesTest, DecoderFailedCodes)
{
    const std::string home = TestHome();
    const std::string text = TextFile("text.mp3", "this is not audio\n");
    Check({
        {"channel beyond max_channels",
         [&] { qep_audio_start_decode(message_.c_str(), 20, 1); },
         "decoderFailed",
         {1, 12}},
        {"interval of 0", [&] { qep_audio_start_decode(message_.c_str(), 0, 0); }, "decoderFailed", {0, 12}},
        {"missing file",
         [&] { qep_audio_start_decode((home + "/missing.m4a").c_str(), 20, 0); },
         "decoderFailed",
         {0, 3}},
        {"text file", [&] { qep_audio_start_decode(text.c_str(), 20, 0); }, "decoderFailed", {0, 3}},
    });
    const std::string unreadable = Unreadable("unreadable.mp3");
    if (!unreadable.empty()) {
        Check({{"no permission to read",
                [&] { qep_audio_start_decode(unreadable.c_str(), 20, 0); },
                "decoderFailed",
                {0, 3}}});
    }
}

TEST_F(ResultCodesTest, ErrorCodes)
{
    // Noise-suppression modes: 0 to 2 are taken; 3 and 4 are refused by the noise suppressor,
    // anything else by the engine.
    for (int32_t mode : {0, 1, 2}) qep_audio_set_ans_param(mode);
    Barrier();
    EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
    Check({
        {"mode 3", [] { qep_audio_set_ans_param(3); }, "error", {13}, "ate error: -10"},
        {"mode 4", [] { qep_audio_set_ans_param(4); }, "error", {13}, "ate error: -10"},
        {"mode 5", [] { qep_audio_set_ans_param(5); }, "error", {13}, "ate error: -1"},
        {"mode -1", [] { qep_audio_set_ans_param(-1); }, "error", {13}, "ate error: -1"},
    });
    qep_audio_set_ans_param(1);
    // Requests that need the engine before qep_audio_init.
    qep_audio_uninit();
    Barrier();
    Check({
        {"record before init",
         [] { qep_audio_start_record("r.m4a", 1000); },
         "error",
         {2},
         "StartRecord, ate not init!"},
        {"play before init",
         [] { qep_audio_start_play("p.m4a", 0); },
         "error",
         {2},
         "StartPlay, ate not init!"},
        {"decode before init",
         [] { qep_audio_start_decode("p.m4a", 20, 0); },
         "error",
         {2},
         "StartDecoder, ate not init!"},
        {"mode before init", [] { qep_audio_set_ans_param(1); }, "error", {2}, "SetANSParam, ate not init!"},
    });
}

// A complete that reaches the engine after the maximum duration has ended the recording is
// refused with "ate error: -7"; the recording's own completion still follows.
TEST_F(ResultCodesTest, CompleteAfterTheMaximumEndedTheRecordingRaises13WithMinus7)
{
    bool completedInCallback = false;
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "recorderProgress" || completedInCallback) return;
        completedInCallback = true;
        // Holds "qep_audio_mt" until the engine has ended the recording at its maximum: the
        // complete, run at once from here, meets a recording that is over.
        EXPECT_TRUE(WaitUntil([&] { return Impl().RecordState() == VAV::kRecordIdle; }));
        qep_audio_complete_record();
    });
    qep_audio_start_record((TestHome() + "/limited.m4a").c_str(), 1000);
    ASSERT_TRUE(WaitEvent("recorderCompleted"));
    Barrier();
    ApiEvents::Get().SetHook(nullptr);
    const std::vector<ApiEvent> errors = ApiEvents::Get().Named("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].args, std::vector<int32_t>{13});
    EXPECT_EQ(errors[0].message, "ate error: -7");
    EXPECT_NEAR(ApiEvents::Get().Named("recorderCompleted")[0].args[0], 1000, 100);
    EXPECT_TRUE(DecodeFile(TestHome() + "/limited.m4a").ok);
}

// Stops of a recording already ending: a second complete, and a cancel, that reach the engine
// after a complete ended the recording and before its end was raised are refused with
// "ate error: -7" (the engine's stop is over by then, never "stopping"); once its end was raised,
// both are ignored and only logged.
TEST_F(ResultCodesTest, StopsOfARecordingAlreadyEndedAreRefusedUntilItsEndThenIgnored)
{
    bool stopped = false;
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "recorderProgress" || stopped) return;
        stopped = true;
        // Run at once from here, each before the first complete's end can be raised.
        qep_audio_complete_record();
        qep_audio_complete_record();
        qep_audio_cancel_record();
    });
    const std::string path = TestHome() + "/stopped_twice.m4a";
    qep_audio_start_record(path.c_str(), 60000);
    ASSERT_TRUE(WaitEvent("recorderCompleted"));
    Barrier();
    ApiEvents::Get().SetHook(nullptr);
    std::vector<std::string> names;
    for (const std::string& name : ApiEvents::Get().Names())
        if (name != "recorderProgress") names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"recorderStarted", "error", "error", "recorderCompleted"}));
    for (const ApiEvent& e : ApiEvents::Get().Named("error")) {
        EXPECT_EQ(e.args, std::vector<int32_t>{13});
        EXPECT_EQ(e.message, "ate error: -7");
    }
    EXPECT_TRUE(DecodeFile(path).ok);

    const size_t raised = ApiEvents::Get().All().size();
    const LogMark complete("CompleteRecord, recorder has already stopped");
    const LogMark cancel("CancelRecord, recorder has already stopped");
    qep_audio_complete_record();
    qep_audio_cancel_record();
    Barrier();
    EXPECT_TRUE(complete.WaitNext());
    EXPECT_TRUE(cancel.WaitNext());
    EXPECT_EQ(ApiEvents::Get().All().size(), raised);
    EXPECT_TRUE(DecodeFile(path).ok);
}

// A recording asked for while the message is ending by itself (its end not yet delivered) is
// no refused stop: the end arrives as the playback's terminal event and the recording starts.
TEST_F(ResultCodesTest, ARecordingAskedForAsTheMessageEndsStartsAfterItsEnd)
{
    bool askedInCallback = false;
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "playerStarted" || askedInCallback) return;
        askedInCallback = true;
        // Holds "qep_audio_mt" until the engine's playback is over: the recording, started at
        // once from here, meets a player that has ended but whose end is still queued.
        EXPECT_TRUE(WaitUntil([&] { return Impl().ChannelState(0) == VAV::kPlayIdle; }));
        qep_audio_start_record((TestHome() + "/after_end.m4a").c_str(), 60000);
    });
    qep_audio_start_play(message_.c_str(), 0);
    ASSERT_TRUE(WaitEvent("recorderStarted"));
    ApiEvents::Get().SetHook(nullptr);
    qep_audio_complete_record();
    ASSERT_TRUE(WaitEvent("recorderCompleted"));
    Barrier();
    EXPECT_TRUE(askedInCallback);
    EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
    EXPECT_EQ(
        ApiEvents::Get().Named("playerEnded").size() + ApiEvents::Get().Named("playerInterrupted").size(),
        1u);
    EXPECT_TRUE(DecodeFile(TestHome() + "/after_end.m4a").ok);
}

// qep_audio_init and qep_audio_uninit called from a callback are queued behind it: a request
// made later in the same callback meets the engine as it was.
TEST_F(ResultCodesTest, InitAndUninitFromACallbackRunAfterIt)
{
    // Uninit in a callback: a decode asked for after it reaches the old engine (no error 2),
    // and the shut-down then ends it as stopped.
    bool uninitAsked = false;
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "error" || uninitAsked) return;
        uninitAsked = true;
        qep_audio_uninit();
        qep_audio_start_decode(message_.c_str(), 20, 0);
    });
    qep_audio_set_ans_param(5);
    ASSERT_TRUE(WaitEvent("decoderStopped"));
    Barrier();
    ApiEvents::Get().SetHook(nullptr);
    EXPECT_EQ(ApiEvents::Get().Named("error").size(), 1u);  // the refused mode only
    EXPECT_EQ(ApiEvents::Get().Named("decoderStopped").size(), 1u);
    EXPECT_TRUE(ApiEvents::Get().Named("decoderFailed").empty());
    ApiEvents::Get().Clear();
    qep_audio_start_decode(message_.c_str(), 20, 0);
    Barrier();
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message, "StartDecoder, ate not init!");

    // Init in a callback: a decode asked for after it is refused as before the init; one asked
    // for once the callback has returned runs.
    ApiEvents::Get().Clear();
    bool initAsked = false;
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "error" || initAsked) return;
        initAsked = true;
        qep_audio_init(nullptr);
        qep_audio_start_decode(message_.c_str(), 20, 0);
    });
    qep_audio_start_record((TestHome() + "/r.m4a").c_str(), 1000);
    ASSERT_TRUE(WaitEvent("error", 2));
    Barrier();
    ApiEvents::Get().SetHook(nullptr);
    const std::vector<ApiEvent> errors = ApiEvents::Get().Named("error");
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].message, "StartRecord, ate not init!");
    EXPECT_EQ(errors[1].message, "StartDecoder, ate not init!");
    ApiEvents::Get().Clear();
    qep_audio_start_decode(message_.c_str(), 20, 0);
    ASSERT_TRUE(WaitEvent("decoderEnded"));
    EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
}

}  // namespace
}  // namespace qeptest
