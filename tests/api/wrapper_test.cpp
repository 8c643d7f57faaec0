// The C interface over a scripted engine: requests before init, switches and the noise
// suppression mode, init failures, the engine log relay, the callback table, and the process
// context's log set-up. Every check goes through the exported functions.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "api/audio_context.h"
#include "api/engine_code_map.h"
#include "ave/framework/config_store.h"
#include "ave/framework/ave_log.h"
#include "tests/api/api_fixture.h"
#include "tests/support/emulation.h"

QEP_TEST_DEFINE_PASSWORD_LOOKUP()

namespace qeptest {
namespace {

TEST_F(WrapperTest, RequestsBeforeInitRaiseError2OnTheTaskThread)
{
    const size_t errors_before = CountLogLines("EnableAGC, ate not init!");
    qep_audio_enable_agc(true);
    qep_audio_enable_ans(true);
    qep_audio_set_ans_param(1);
    qep_audio_start_record("/tmp/a.m4a", 60000);
    qep_audio_complete_record();
    qep_audio_cancel_record();
    qep_audio_set_route_type(0);
    qep_audio_start_play("/tmp/a.m4a", 0);
    qep_audio_stop_play();
    qep_audio_start_decode("/tmp/a.m4a", 20, 0);
    qep_audio_stop_decode(0);
    EXPECT_FALSE(qep_audio_is_recording());
    const char* expected[] = {"EnableAGC",      "EnableANS",    "SetANSParam",       "StartRecord",
                              "CompleteRecord", "CancelRecord", "SetAudioRouteType", "StartPlay",
                              "StopPlay",       "StartDecoder", "StopDecoder"};
    std::vector<ApiEvent> events = ApiEvents::Get().All();
    ASSERT_EQ(events.size(), std::size(expected));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].name, "error");
        EXPECT_EQ(events[i].args, std::vector<int32_t>{2});
        EXPECT_EQ(events[i].message, std::string(expected[i]) + ", ate not init!");
        EXPECT_EQ(events[i].thread, "qep_audio_mt");
    }
    // The API line comes first, then the wrapper's error line (the last of each).
    ASSERT_TRUE(WaitForLogCount("EnableAGC, ate not init!", errors_before + 1));
    std::vector<std::string> lines = LogLines();
    size_t api = lines.size(), err = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t at = lines[i].find("[impl:");
        if (at != std::string::npos &&
            MatchesDigitPattern(lines[i].substr(at), "[impl:@][api]:qep_audio_enable_agc, enable: 1")) {
            api = i;
        }
        if (lines[i].find("[E]") != std::string::npos &&
            lines[i].find("EnableAGC, ate not init!") != std::string::npos) {
            err = i;
        }
    }
    ASSERT_LT(api, lines.size());
    ASSERT_LT(err, lines.size());
    EXPECT_LT(api, err);
}

TEST_F(WrapperTest, NoiseSuppressionModesMapToTheEngine)
{
    FakeEngine* engine = Init();
    for (int32_t k = 0; k <= 4; ++k) qep_audio_set_ans_param(k);
    Barrier();
    EXPECT_EQ(engine->CallsOf("SetNSMode"),
              (std::vector<std::string>{"SetNSMode(2)", "SetNSMode(1)", "SetNSMode(0)", "SetNSMode(3)",
                                        "SetNSMode(4)"}));
    // The engine refuses 3 and 4 (the noise suppressor has three modes).
    const std::vector<ApiEvent> refused = ApiEvents::Get().Named("error");
    ASSERT_EQ(refused.size(), 2u);
    for (const ApiEvent& e : refused) {
        EXPECT_EQ(e.args, std::vector<int32_t>{13});
        EXPECT_EQ(e.message, "ate error: -10");
    }
    ApiEvents::Get().Clear();

    qep_audio_set_ans_param(1);
    qep_audio_set_ans_param(7);
    Barrier();
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].args, std::vector<int32_t>{13});
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message, "ate error: -1");

    // The refused mode 7 left the accepted mode 1 in place.
    engine->ClearCalls();
    qep_audio_enable_ans(true);
    qep_audio_enable_agc(true);
    Barrier();
    EXPECT_EQ(engine->Calls(), (std::vector<std::string>{"EnableNS(1)", "SetNSMode(1)", "EnableAGC(1)"}));

    // A new engine gets the accepted switches and mode.
    qep_audio_uninit();
    FakeEngine* second = Init();
    (void)second;
    FakeEngine* latest = FakeEngineRegistry::Get().Latest();
    qep_audio_uninit();
    Barrier();
    // Init's own calls were cleared by Init(); check them on a fresh cycle.
    qep_audio_init("");
    Barrier();
    latest = FakeEngineRegistry::Get().Latest();
    std::vector<std::string> calls = latest->Calls();
    // The noise-suppression mode is handed over with the switches.
    std::vector<std::string> expected = {"SetNotify(listener)", "Init",         "EnableAGC(1)",
                                         "EnableNS(1)",         "SetNSMode(1)", "Start"};
    EXPECT_EQ(calls, expected);
}

TEST_F(WrapperTest, SwitchesRefusedWithoutAnEngineAreNotApplied)
{
    Init();
    qep_audio_enable_agc(false);
    qep_audio_enable_ans(false);
    qep_audio_uninit();
    qep_audio_enable_agc(true);
    qep_audio_enable_ans(true);
    Barrier();
    EXPECT_EQ(ApiEvents::Get().Named("error").size(), 2u);
    qep_audio_init(nullptr);
    Barrier();
    EXPECT_EQ(FakeEngineRegistry::Get().Latest()->CallsOf("Enable"),
              (std::vector<std::string>{"EnableAGC(0)", "EnableNS(0)"}));
}

TEST_F(WrapperTest, FailedInitRaises13AndKeepsTheWrapperUninitialised)
{
    FakeEngineRegistry::Get().prepare = [](FakeEngine* e) { e->Script("Init", -2); };
    qep_audio_init("secret-init-text");
    Barrier();
    FakeEngineRegistry::Get().prepare = nullptr;
    FakeEngine* failed = FakeEngineRegistry::Get().Latest();
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].args[0], 13);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message, "ate error: -2");
    EXPECT_TRUE(failed->CallsOf("Start").empty());

    // Requests reach the engine that failed to initialise, not error 2.
    ApiEvents::Get().Clear();
    qep_audio_set_route_type(1);
    Barrier();
    EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
    EXPECT_EQ(failed->CallsOf("SetSpeakerphoneOn").size(), 1u);

    qep_audio_uninit();
    Barrier();
    EXPECT_TRUE(WaitForLogLine("UninitEngine, do not multi uninit"));

    // A new init destroys the failed engine and makes a new one.
    Init();
    EXPECT_TRUE(FakeEngineRegistry::Get().IsDestroyed(failed));
    EXPECT_NE(FakeEngineRegistry::Get().Latest(), failed);
    // The init text is never logged.
    Barrier();
    EXPECT_TRUE(WaitForLogLine("InitEngine success, ve engine: "));
    EXPECT_EQ(CountLogLines("secret-init-text"), 0u);
}

TEST_F(WrapperTest, RefusedStartRaises13AndKeepsTheWrapperUninitialised)
{
    FakeEngineRegistry::Get().prepare = [](FakeEngine* e) { e->Script("Start", -3); };
    qep_audio_init(nullptr);
    Barrier();
    FakeEngineRegistry::Get().prepare = nullptr;
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].args[0], 13);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message, "ate error: -3");
    // Still uninitialised: a second init makes a new engine instead of "is engine init: 1".
    const size_t engines = FakeEngineRegistry::Get().CreatedCount();
    qep_audio_init(nullptr);
    Barrier();
    EXPECT_EQ(FakeEngineRegistry::Get().CreatedCount(), engines + 1);
    EXPECT_EQ(FakeEngineRegistry::Get().Latest()->CallsOf("Start").size(), 1u);
}

TEST_F(WrapperTest, AlreadyStartedEngineCountsAsInitialised)
{
    FakeEngineRegistry::Get().prepare = [](FakeEngine* e) { e->Script("Start", 1); };
    qep_audio_init(nullptr);
    Barrier();
    FakeEngineRegistry::Get().prepare = nullptr;
    EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
    qep_audio_init(nullptr);
    Barrier();
    EXPECT_TRUE(WaitForLogLine("InitEngine failed, is engine init: 1"));
}

TEST_F(WrapperTest, InitUninitCyclesKeepRegistrations)
{
    for (int i = 0; i < 3; ++i) {
        FakeEngine* engine = Init();
        qep_audio_set_route_type(1);
        qep_audio_uninit();
        Barrier();
        EXPECT_TRUE(FakeEngineRegistry::Get().IsDestroyed(engine));
        std::vector<std::string> tail = engine->Calls();
        ASSERT_GE(tail.size(), 4u);
        EXPECT_EQ(
            std::vector<std::string>(tail.end() - 4, tail.end()),
            (std::vector<std::string>{"SetSpeakerphoneOn(false)", "Stop", "Uninit", "SetNotify(null)"}));
    }
    // After uninit: error 2 again, still delivered to the registered callback.
    qep_audio_stop_play();
    Barrier();
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message, "StopPlay, ate not init!");
    qep_audio_uninit();
    Barrier();
    EXPECT_TRUE(WaitForLogLine("UninitEngine, do not multi uninit"));
}

TEST_F(WrapperTest, EngineLogLinesAreRelayedAtInfo)
{
    Init();
    AveLogLevel(0, "[INFO] engine -- relay check %d\n", 42);
    ASSERT_TRUE(WaitForLogLine("[INFO] engine -- relay check 42"));
    for (const auto& l : LogLines()) {
        if (l.find("relay check 42") == std::string::npos) continue;
        EXPECT_NE(l.find("[I]"), std::string::npos) << l;
        const size_t at = l.find("[engine:");
        ASSERT_NE(at, std::string::npos) << l;
        EXPECT_TRUE(MatchesDigitPattern(l.substr(at), "[engine:@][ve]:[0] [INFO] engine -- relay check ##"))
            << l;
    }
}

TEST_F(WrapperTest, InterruptionChangeAndContextOnlyLog)
{
    FakeEngine* engine = Init();
    qep_audio_interruption_change(-5);
    qep_audio_set_android_context(1234567890123ull);
    Barrier();
    EXPECT_TRUE(engine->Calls().empty());
    EXPECT_TRUE(ApiEvents::Get().All().empty());
    EXPECT_TRUE(WaitForLogLine("[api]:qep_audio_interruption_change: -5"));
    EXPECT_TRUE(WaitForLogLine("[api]:qep_audio_set_android_context, context: 1234567890123"));
}

TEST_F(WrapperTest, CallbackMayReregisterAndQueryInline)
{
    FakeEngine* engine = Init();
    std::atomic<int> inline_queries{0};
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "recorderStarted") return;
        qep_audio_register_on_recorder_started_event(&OnRecStartedCb);
        if (qep_audio_is_recording()) inline_queries.fetch_add(1);
    });
    qep_audio_start_record("/tmp/inline.m4a", 1000);
    Barrier();
    engine->Emit([](FakeEngine::Notify* n) { n->OnRecordBegin(); });
    ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderStarted"));
    Barrier();
    EXPECT_EQ(inline_queries.load(), 1);
    // The queue runner's own warning reaches the library's log.
    EXPECT_TRUE(WaitForLogLine("[W]"));
    EXPECT_TRUE(WaitForLogLine("[QueueRunner]:SyncRun wait self will run now"));
}

// A request refused inside a callback is answered inside it, before it returns: an error
// handler that asks again on every error recurses, one level per refusal.
TEST_F(WrapperTest, ARequestRefusedInsideACallbackIsAnsweredInsideIt)
{
    Init();
    int depth = 0;
    int deepest = 0;
    ApiEvents::Get().SetHook([&](const ApiEvent& e) {
        if (e.name != "error") return;
        ++depth;
        deepest = std::max(deepest, depth);
        if (depth < 3) qep_audio_set_ans_param(7);  // refused again, inside this call
        --depth;
    });
    qep_audio_set_ans_param(7);
    Barrier();
    ApiEvents::Get().SetHook(nullptr);
    EXPECT_EQ(deepest, 3);
    EXPECT_EQ(ApiEvents::Get().Named("error").size(), 3u);
    for (const ApiEvent& e : ApiEvents::Get().Named("error")) EXPECT_EQ(e.thread, "qep_audio_mt");
}

TEST_F(WrapperTest, NullRegistrationStopsCallsButEventsAreStillLogged)
{
    FakeEngine* engine = Init();
    const size_t logged_before = CountLogLines("[callback]:OnRecorderProgress.");
    qep_audio_start_record("/tmp/progress.m4a", 1000);
    Barrier();
    engine->Emit([](FakeEngine::Notify* n) {
        n->OnRecordBegin();
        n->OnRecordProgress(500);
    });
    Barrier();
    qep_audio_register_on_recorder_progress_event(nullptr);
    engine->Emit([](FakeEngine::Notify* n) { n->OnRecordProgress(1000); });
    Barrier();
    qep_audio_register_on_recorder_progress_event(&OnRecProgressCb);
    EXPECT_EQ(ApiEvents::Get().Named("recorderProgress").size(), 1u);
    EXPECT_TRUE(WaitForLogCount("[callback]:OnRecorderProgress.", logged_before + 2));
}

TEST_F(WrapperTest, ErrorMessageIsValidDuringTheCall)
{
    // The recorded message is a copy made inside the call.
    qep_audio_enable_agc(false);
    Barrier();
    ASSERT_EQ(ApiEvents::Get().Named("error").size(), 1u);
    EXPECT_EQ(ApiEvents::Get().Named("error")[0].message, "EnableAGC, ate not init!");
}

// A missing key or value is an empty text: the pair is stored at once, and a number read
// from an empty value is the reader's default.
TEST_F(WrapperTest, AdvancedConfigTakesNullAsEmpty)
{
    VAV::ConfigStore& store = VAV::ConfigStore::Instance();
    qep_audio_set_advanced_config("k", "v");
    EXPECT_EQ(store.GetString("k", "unset"), "v");
    qep_audio_set_advanced_config("k", nullptr);
    EXPECT_EQ(store.GetString("k", "unset"), "");
    qep_audio_set_advanced_config(nullptr, "w");
    EXPECT_EQ(store.GetString("", "unset"), "w");
    qep_audio_set_advanced_config(nullptr, nullptr);
    EXPECT_EQ(store.GetString("", "unset"), "");
    qep_audio_set_advanced_config("max_channels", nullptr);
    EXPECT_EQ(store.GetString("max_channels", "unset"), "");
    EXPECT_EQ(store.GetWholeNumber("max_channels", 1), 1);
}

TEST(EngineCodeMapTest, Table)
{
    const int32_t expected[19] = {51, 1, 1, 31, 31, 31, 7, 31, 12, 11, 11, 8, 6, 5, 3, 3, 4, 1, 0};
    for (int32_t code = -18; code <= 0; ++code) EXPECT_EQ(MapEngineCode(code), expected[code + 18]) << code;
    EXPECT_EQ(MapEngineCode(-19), 1);
    EXPECT_EQ(MapEngineCode(1), 1);
    EXPECT_EQ(MapEngineCode(-2147483647 - 1), 1);
}

TEST(LogDirectoryTest, NormalisesSeparatorsAndOneTrailingSlash)
{
    EXPECT_EQ(NormaliseLogDirectory("C:\\logs\\qep\\"), "C:/logs/qep");
    EXPECT_EQ(NormaliseLogDirectory("/a/b//"), "/a/b/");
    EXPECT_EQ(NormaliseLogDirectory("/a/b"), "/a/b");
    EXPECT_EQ(NormaliseLogDirectory(""), "");
}

TEST(LogDirectoryTest, HomeOrPrivateFallback)
{
    EXPECT_EQ(LogDirectoryFor("/home/u", "/unused"), "/home/u/QEPLogs");
    const std::string base = TestHome() + "/fallback/el2/base/qep";
    EXPECT_EQ(LogDirectoryFor("", base), base + "/QEPLogs");
    struct stat st;
    ASSERT_EQ(stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(LogDirectoryFor(nullptr, base), base + "/QEPLogs");
}

// Fresh processes: the version query creates nothing; an unusable log directory is reported.
class FreshProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fresh process is this program started again, which user-mode emulation cannot do
        // without binfmt registration.
        if (!Emulator().empty()) GTEST_SKIP() << "a fresh process cannot be started under " << Emulator();
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    }
};

TEST_F(FreshProcessTest, VersionCreatesNothing)
{
    EXPECT_EXIT(
        {
            // This child has a fresh home of its own.
            const bool version_ok = std::string(qep_audio_get_version()) == "1.0.4.59";
            bool thread = false;
            for (const auto& n : ProcessThreadNames()) thread = thread || n == "qep_audio_mt";
            struct stat st;
            const bool no_dir = stat((TestHome() + "/QEPLogs").c_str(), &st) != 0;
            ExitChild(version_ok && !thread && no_dir);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcessTest, FirstRequestStartsExactlyOneTaskThread)
{
    EXPECT_EXIT(
        {
            qep_audio_set_advanced_config("k", "v");
            // The thread names itself once it runs; a query has run on it.
            (void)qep_audio_is_recording();
            // The thread names itself as soon as it runs: waited for (hang guard only), then
            // counted.
            ExitChild(WaitThreadNamed("qep_audio_mt") && ThreadCountNamed("qep_audio_mt") == 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcessTest, UnusableLogDirectoryRaisesError15AfterInit)
{
    EXPECT_EXIT(
        {
            // A home below a regular file: no directory can be made there.
            const std::string file = "/tmp/qep_api_plainfile_" + std::to_string(getpid());
            FILE* f = std::fopen(file.c_str(), "w");
            if (f != nullptr) std::fclose(f);
            setenv("QEP_TEST_HOME", file.c_str(), 1);
            InstallFakeEngineFactory();
            qep_audio_register_on_error_event(&OnErrorCb);
            qep_audio_init(nullptr);
            const bool got = ApiEvents::Get().WaitFor("error");
            std::vector<ApiEvent> errors = ApiEvents::Get().Named("error");
            const bool ok =
                got && errors.size() == 1 && errors[0].args[0] == 15 && errors[0].thread == "qep_audio_mt";
            std::remove(file.c_str());
            std::_Exit(ok ? 0 : 1);  // the home is the removed file
        },
        ::testing::ExitedWithCode(0), "");
}

// A process whose stdout is a pipe no one reads dies of SIGPIPE at the first byte written
// there: the library writes nothing to stdout, also when its log directory is unusable.
TEST_F(FreshProcessTest, NothingReachesStdoutWhenTheLogDirectoryIsUnusable)
{
    EXPECT_EXIT(
        {
            std::string dir = (std::filesystem::temp_directory_path() / "qep_api_stdout_XXXXXX").string();
            if (mkdtemp(&dir[0]) == nullptr) std::_Exit(2);
            const std::string file = dir + "/plain";
            if (FILE* f = std::fopen(file.c_str(), "w")) std::fclose(f);
            setenv("QEP_TEST_HOME", file.c_str(), 1);
            std::fflush(stdout);  // what the test runner printed so far
            int fds[2];
            if (pipe(fds) != 0) std::_Exit(2);
            close(fds[0]);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[1]);
            signal(SIGPIPE, SIG_DFL);
            InstallFakeEngineFactory();
            qep_audio_register_on_error_event(&OnErrorCb);
            qep_audio_init(nullptr);
            const bool got = ApiEvents::Get().WaitFor("error");
            (void)qep_audio_is_recording();
            std::fflush(stdout);  // anything the library left buffered would end the process here
            std::filesystem::remove_all(dir);
            std::_Exit(got ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcessTest, ExitShutsTheEngineDownFirst)
{
    EXPECT_EXIT(
        {
            InstallFakeEngineFactory();
            // Registered before the library's own handlers, so it runs after them.
            std::atexit([] {
                FakeEngine* e = FakeEngineRegistry::Get().Latest();
                std::vector<std::string> calls = e != nullptr ? e->Calls() : std::vector<std::string>();
                const bool ok = e != nullptr && FakeEngineRegistry::Get().IsDestroyed(e) &&
                                calls.size() >= 3 && calls[calls.size() - 3] == "Stop" &&
                                calls[calls.size() - 2] == "Uninit";
                ExitChild(ok);
            });
            qep_audio_init(nullptr);
            (void)qep_audio_is_recording();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qeptest
