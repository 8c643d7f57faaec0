// Every request ends with exactly one of its terminal events, through the C interface over the
// real engine and the simulated device: a recording too short to hold any audio, a complete or
// cancel racing a tiny maximum or meeting an uninit or a fault at the begin, a request refused
// beside a running one, an uninit with a file waiting for the player, a decode of a damaged
// file, a decode failure racing the library's shutdown.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/sim_engine_fixture.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace qeptest {
namespace {

class RequestEndsTest : public SimEngineApiTest {
protected:
    void SetUp() override
    {
        SimEngineApiTest::SetUp();
        static int n = 0;
        dir_ = TestHome() + "/request_ends_" + std::to_string(++n);
        ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    }
    std::string dir_;
};

const char* const kTerminalEvents[] = {
    "recorderCompleted", "recorderCancelled", "recorderFailed", "playerEnded",    "playerStopped",
    "playerInterrupted", "playerFailed",      "decoderEnded",   "decoderStopped", "decoderFailed"};

size_t TerminalCount(const std::vector<ApiEvent>& events)
{
    size_t n = 0;
    for (const auto& e : events)
        for (const char* t : kTerminalEvents) n += e.name == t ? 1 : 0;
    return n;
}

// A recording whose maximum is shorter than any audio: either a file that plays with its true
// total, or a failure (31) that keeps no file, in every container.
TEST_F(RequestEndsTest, ARecordingTooShortForAudioEndsWithAFileThatPlaysOrFails)
{
    ToneSource();
    for (const char* name : {"short.aac", "short.m4a", "short.mp3"}) {
        SCOPED_TRACE(name);
        for (int run = 0; run < 2; ++run) {
            const std::string path = dir_ + "/" + std::to_string(run) + name;
            qepsim_set_pacing(run == 0 ? 1.0 : 20.0);
            ApiEvents::Get().Clear();
            qep_audio_start_record(path.c_str(), 1);
            ASSERT_TRUE(ApiEvents::Get().WaitUntil([](const std::vector<ApiEvent>& events) {
                for (const auto& e : events)
                    if (e.name == "recorderCompleted" || e.name == "recorderFailed" ||
                        e.name == "recorderCancelled")
                        return true;
                return false;
            }));
            ASSERT_TRUE(WaitUntil([] { return !qep_audio_is_recording(); }));
            const auto completed = ApiEvents::Get().Named("recorderCompleted");
            const auto failed = ApiEvents::Get().Named("recorderFailed");
            EXPECT_EQ(completed.size() + failed.size() + ApiEvents::Get().Named("recorderCancelled").size(),
                      1u);
            struct stat st {};
            const bool kept = stat(path.c_str(), &st) == 0;
            if (completed.empty()) {
                ASSERT_EQ(failed.size(), 1u);
                EXPECT_EQ(failed[0].args[0], 31);
                EXPECT_FALSE(kept);
                continue;
            }
            ASSERT_TRUE(kept);
            const DecodedAudio plays = DecodeWithFfmpeg(path);
            std::printf("%s: completed %d ms, %lld bytes, FFmpeg %s %.1f ms\n", name, completed[0].args[0],
                        static_cast<long long>(st.st_size), plays.ok ? "decodes" : "fails",
                        plays.Seconds() * 1000.0);
            ASSERT_TRUE(plays.ok);
            EXPECT_GT(plays.samples.size(), 0u);
            EXPECT_NEAR(completed[0].args[0], plays.Seconds() * 1000.0, 36.0);
        }
    }
}

// What is wrong with one recording's recorder events, in the order raised; empty when nothing
// is. They hold: started, progress, one terminal event, nothing after it; or, for a recording
// stopped before it began, no start and no progress: cancelled, a failure, or failed 32 (a
// complete that came too early) with the cancelled that follows it. A completion always had
// its start.
std::string RecorderOrderFault(const std::vector<ApiEvent>& events)
{
    std::vector<ApiEvent> recorder;
    for (const ApiEvent& e : events)
        if (e.name.rfind("recorder", 0) == 0) recorder.push_back(e);
    size_t i = 0;
    const bool started = !recorder.empty() && recorder[0].name == "recorderStarted";
    if (started) ++i;
    for (; i < recorder.size() && recorder[i].name == "recorderProgress"; ++i)
        if (!started) return "progress without started";
    if (i == recorder.size()) return "no terminal event";
    const ApiEvent& end = recorder[i++];
    if (end.name != "recorderCompleted" && end.name != "recorderCancelled" && end.name != "recorderFailed")
        return end.name + " where the terminal event belongs";
    if (end.name == "recorderCompleted" && !started) return "completed without started";
    if (end.name == "recorderFailed" && end.args[0] == 32) {
        if (started) return "failed 32 after started";
        if (i == recorder.size() || recorder[i].name != "recorderCancelled")
            return "failed 32 without cancelled";
        ++i;
    }
    if (i != recorder.size()) return recorder[i].name + " after the terminal event";
    return "";
}

// The recording's outcome is known: completed, cancelled, or a failure other than 32 (which
// its cancelled follows).
bool RecordingEnded(const std::vector<ApiEvent>& events)
{
    for (const ApiEvent& e : events)
        if (e.name == "recorderCompleted" || e.name == "recorderCancelled" ||
            (e.name == "recorderFailed" && e.args[0] != 32))
            return true;
    return false;
}

// A complete or cancel made right after the start of a recording whose maximum (5 to 40 ms)
// ends it about when it begins: whichever wins, the events keep their order and the recording
// ends once, in every container. A stop that met the recording's own end says so with error 13
// (cancel) or 14 (complete), and no other error is raised.
TEST_F(RequestEndsTest, ACompleteOrCancelRacingATinyMaximumKeepsTheEventsInOrder)
{
    ToneSource();
    constexpr int kRounds = 3;
    size_t faults = 0;
    for (const char* name : {"race.m4a", "race.aac", "race.mp3"}) {
        for (const bool cancel : {true, false}) {
            for (const int max_ms : {5, 10, 20, 40}) {
                std::map<std::string, int> outcomes;
                for (int round = 0; round < kRounds; ++round) {
                    SCOPED_TRACE(std::string(name) + (cancel ? " cancel" : " complete") + " max " +
                                 std::to_string(max_ms) + " round " + std::to_string(round));
                    // Real time and fast: the maximum is reached at other points of the start.
                    qepsim_set_pacing(round % 2 == 0 ? 1.0 : 20.0);
                    ApiEvents::Get().Clear();
                    qep_audio_start_record((dir_ + "/" + name).c_str(), max_ms);
                    if (cancel) {
                        qep_audio_cancel_record();
                    } else {
                        qep_audio_complete_record();
                    }
                    ASSERT_TRUE(ApiEvents::Get().WaitUntil(RecordingEnded));
                    Barrier();
                    const std::vector<ApiEvent> events = ApiEvents::Get().All();
                    const std::string fault = RecorderOrderFault(events);
                    std::string seen;
                    for (const ApiEvent& e : events) {
                        seen += " " + e.name + (e.args.empty() ? "" : " " + std::to_string(e.args[0]));
                        if (e.name == "error") {
                            EXPECT_TRUE(e.args[0] == 13 || e.args[0] == 14) << e.message;
                        }
                    }
                    EXPECT_EQ(fault, "") << seen;
                    faults += fault.empty() ? 0 : 1;
                    std::string outcome;
                    for (const ApiEvent& e : events)
                        if (e.name != "recorderProgress") outcome += (outcome.empty() ? "" : ",") + e.name;
                    ++outcomes[outcome];
                }
                std::printf("%s %s max %d ms:", name, cancel ? "cancel" : "complete", max_ms);
                for (const auto& o : outcomes) std::printf(" %dx %s;", o.second, o.first.c_str());
                std::printf("\n");
            }
        }
    }
    std::printf("%zu of %d recordings out of order\n", faults, 3 * 2 * 4 * kRounds);
}

// The names of the recorder events, and those of the entries of `dir` (hidden ones too).
std::vector<std::string> RecorderNames(const std::vector<ApiEvent>& events)
{
    std::vector<std::string> names;
    for (const ApiEvent& e : events)
        if (e.name.rfind("recorder", 0) == 0 && e.name != "recorderProgress")
            names.push_back(e.name + (e.name == "recorderFailed" ? " " + std::to_string(e.args[0]) : ""));
    return names;
}

std::vector<std::string> DirEntries(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    return names;
}

// Holds "qep_audio_mt" in the error callback of a refused request until `inside` has run there;
// requests made in `inside` run at once, an uninit there is queued after the callback.
void InsideTheNextErrorCallback(std::function<void()> inside)
{
    auto once = std::make_shared<bool>(false);
    ApiEvents::Get().SetHook([once, inside](const ApiEvent& e) {
        if (e.name != "error" || *once) return;
        *once = true;
        inside();
    });
    qep_audio_set_ans_param(7);  // error 13, "ate error: -1"
}

// A complete or cancel made while "qep_audio_mt" is busy, before the recording's begin reached
// it, then an uninit: the held request still applies. No start is raised, the file is removed,
// and a complete ends as failed 32 then cancelled; whether the engine had begun the recording
// (its begin queued behind the uninit) or not (a microphone that delivers nothing yet).
TEST_F(RequestEndsTest, ACompleteOrCancelHeldForTheBeginStillAppliesAtUninit)
{
    ToneSource();
    int row = 0;
    for (const bool begun : {true, false}) {
        for (const bool cancel : {true, false}) {
            SCOPED_TRACE(std::string(cancel ? "cancel" : "complete") + (begun ? ", begun" : ", not begun"));
            const std::string dir = dir_ + "/held" + std::to_string(++row);
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            qep_audio_init(nullptr);
            Barrier();
            ApiEvents::Get().Clear();
            qepsim_set_pacing(1.0);
            qepsim_set_manual(begun ? 0 : 1);
            const int32_t awaited = begun ? VAV::kRecordRecording : VAV::kRecordStarting;
            bool reached = false;
            qep_audio_start_record((dir + "/held.m4a").c_str(), 60000);
            InsideTheNextErrorCallback([&] {
                if (cancel) {
                    qep_audio_cancel_record();
                } else {
                    qep_audio_complete_record();
                }
                qep_audio_uninit();
                // The engine's begin, if it comes now, waits behind the uninit.
                reached = WaitUntil([&] { return Impl().RecordState() == awaited; });
            });
            ASSERT_TRUE(ApiEvents::Get().WaitUntil(RecordingEnded));
            Barrier();
            ApiEvents::Get().SetHook(nullptr);
            qepsim_set_manual(0);
            EXPECT_TRUE(reached);
            const std::vector<ApiEvent> events = ApiEvents::Get().All();
            EXPECT_EQ(RecorderOrderFault(events), "");
            const std::vector<std::string> expected =
                cancel ? std::vector<std::string>{"recorderCancelled"}
                       : std::vector<std::string>{"recorderFailed 32", "recorderCancelled"};
            EXPECT_EQ(RecorderNames(events), expected);
            EXPECT_EQ(DirEntries(dir), std::vector<std::string>{});
        }
    }
    qep_audio_init(nullptr);
    Barrier();
}

// A complete or cancel held for the begin of a recording, and at that begin (the engine has
// begun, "qep_audio_mt" not yet) the recording's file is removed, the microphone stalls or
// fails: the recording ends once. Cancelled before its start was raised, it ends cancelled
// whatever the engine met (after failed 32 for a complete); ended by a failure first, it is
// reported started, the stop's refusal, and the failure.
TEST_F(RequestEndsTest, AStopHeldForTheBeginEndsTheRecordingOnceWhateverMeetsTheBegin)
{
    enum Fault { kNone, kFileRemoved, kMicrophoneStalls, kMicrophoneFailsFirst };
    struct Row {
        const char* name;
        Fault fault;
    };
    const Row rows[] = {
        {"nothing", kNone},
        {"its file removed", kFileRemoved},
        {"the microphone stalls", kMicrophoneStalls},
        {"the microphone fails first", kMicrophoneFailsFirst},
    };
    int n = 0;
    for (const Row& r : rows) {
        for (const bool cancel : {true, false}) {
            SCOPED_TRACE(std::string(cancel ? "cancel, " : "complete, ") + r.name);
            const std::string dir = dir_ + "/begin" + std::to_string(++n);
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
            ToneSource();
            qepsim_set_capture_end(QEPSIM_END_LOOP);
            qepsim_set_pacing(1.0);
            ApiEvents::Get().Clear();
            bool reached = false;
            qep_audio_start_record((dir + "/begin.m4a").c_str(), 60000);
            if (cancel) {
                qep_audio_cancel_record();
            } else {
                qep_audio_complete_record();
            }
            InsideTheNextErrorCallback([&] {
                reached = WaitUntil([&] { return Impl().RecordState() == VAV::kRecordRecording; });
                if (r.fault == kFileRemoved) {
                    for (const std::string& name : DirEntries(dir)) unlink((dir + "/" + name).c_str());
                } else if (r.fault == kMicrophoneStalls) {
                    qepsim_capture_signal_clear(0.001);
                    qepsim_capture_add_sine(1000.0, -20.0);
                    qepsim_set_capture_end(QEPSIM_END_STALL);
                } else if (r.fault == kMicrophoneFailsFirst) {
                    qepsim_inject_error(QEPSIM_CAPTURER, 3);
                    reached = reached && WaitUntil([&] { return Impl().RecordState() == VAV::kRecordIdle; });
                }
            });
            ASSERT_TRUE(ApiEvents::Get().WaitUntil(RecordingEnded));
            ASSERT_TRUE(WaitUntil([] { return !qep_audio_is_recording(); }));
            Barrier();
            ApiEvents::Get().SetHook(nullptr);
            EXPECT_TRUE(reached);
            const std::vector<ApiEvent> events = ApiEvents::Get().All();
            EXPECT_EQ(RecorderOrderFault(events), "");
            std::vector<std::string> expected;
            if (r.fault == kMicrophoneFailsFirst) {
                expected = {"recorderStarted", "recorderFailed 31"};
                const std::vector<ApiEvent> errors = ApiEvents::Get().Named("error");
                ASSERT_EQ(errors.size(), 2u);
                EXPECT_EQ(errors[1].args[0], cancel ? 13 : 14);
                EXPECT_EQ(errors[1].message, "ate error: -7");
            } else if (cancel) {
                expected = {"recorderCancelled"};
            } else {
                expected = {"recorderFailed 32", "recorderCancelled"};
            }
            EXPECT_EQ(RecorderNames(events), expected);
            // Nothing is left but, after a failure, what was written at the path.
            for (const std::string& name : DirEntries(dir)) {
                EXPECT_TRUE(r.fault == kMicrophoneFailsFirst && name == "begin.m4a") << name;
            }
        }
    }
}

// Uninit with a file or a recording waiting behind a playing file: the playing file's own end
// comes first, then the waiting request's (player stopped, recorder cancelled). The playing file
// is met starting, playing, and at its end: decoded to its last block, the engine waiting for
// the speaker to play what it holds (manual pacing, nothing pulled), when the request and the
// uninit are made from a callback. There the file ends by itself (player ended) while the
// uninit waits in the queue.
TEST_F(RequestEndsTest, UninitWithARequestWaitingForThePlayerEndsThePlayingFileFirst)
{
    ToneSource();
    const std::string message = dir_ + "/waited.m4a";
    RecordMessage(message, 400);
    enum When { kStarting, kPlaying, kAtItsEnd };
    struct Row {
        const char* name;
        When when;
        bool recording;  // a recording waits, else a second file
        int rounds;
    };
    const Row rows[] = {
        {"file behind a starting file", kStarting, false, 3},
        {"file behind a playing file", kPlaying, false, 3},
        {"file behind a file at its end", kAtItsEnd, false, 4},
        {"recording behind a playing file", kPlaying, true, 2},
        {"recording behind a file at its end", kAtItsEnd, true, 4},
    };
    std::map<std::string, int> outcomes;
    for (const Row& r : rows) {
        for (int round = 0; round < r.rounds; ++round) {
            SCOPED_TRACE(std::string(r.name) + ", round " + std::to_string(round));
            qep_audio_init(nullptr);
            Barrier();
            ApiEvents::Get().Clear();
            qepsim_set_pacing(round % 2 == 0 ? 2.0 : 8.0);
            const std::string recording = dir_ + "/waiting" + std::to_string(round) + ".m4a";
            const auto ask = [&] {
                if (r.recording) {
                    qep_audio_start_record(recording.c_str(), 60000);
                } else {
                    qep_audio_start_play(message.c_str(), 0);
                }
            };
            if (r.when == kAtItsEnd) {
                qepsim_set_manual(1);
                const LogMark decoded("chn:-1, decoder end");
                qep_audio_start_play(message.c_str(), 0);
                // Stepped until the decoder's end is logged, however long a busy machine takes
                // to decode (hang guard only).
                const bool at_end = WaitUntil([&] {
                    qepsim_step(QEPSIM_RENDERER, 5);
                    Barrier();
                    return decoded.Added() > 0;
                });
                ASSERT_TRUE(at_end);
                // Queued first, so the request that follows still meets the engine as it was.
                InsideTheNextErrorCallback([&] {
                    qep_audio_uninit();
                    ask();
                });
            } else {
                qep_audio_start_play(message.c_str(), 0);
                if (r.when == kPlaying) {
                    ASSERT_TRUE(WaitEvent("playerProgress"));
                }
                ask();
                qep_audio_uninit();
            }
            ASSERT_TRUE(ApiEvents::Get().WaitUntil(
                [](const std::vector<ApiEvent>& events) { return TerminalCount(events) >= 2; }));
            Barrier();
            ApiEvents::Get().SetHook(nullptr);
            qepsim_set_manual(0);
            const std::vector<ApiEvent> events = ApiEvents::Get().All();
            std::string seen;
            for (const ApiEvent& e : events)
                if (e.name != "playerProgress" && e.name != "error") seen += " " + e.name;
            EXPECT_EQ(PlayerOrderFault(events, r.recording ? 1 : 2), "") << seen;
            EXPECT_EQ(TerminalCount(events), 2u) << seen;
            // The waiting request's end is the last event.
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().name, r.recording ? "recorderCancelled" : "playerStopped") << seen;
            EXPECT_TRUE(ApiEvents::Get().Named("recorderStarted").empty()) << seen;
            ++outcomes[std::string(r.name) + ":" + seen];
        }
    }
    for (const auto& o : outcomes) std::printf("%dx %s\n", o.second, o.first.c_str());
    qep_audio_init(nullptr);
    Barrier();
}

// A request refused for its own arguments beside a running one ends only itself, never like
// the running one: an empty path asked for while a file plays follows that file (player
// stopped, then player failed 3); a recording asked for with a maximum out of range while one
// starts or records is ignored, and the running recording ends once.
TEST_F(RequestEndsTest, ARequestRefusedForItsArgumentsBesideARunningOneEndsOnlyItself)
{
    ToneSource();
    const std::string message = dir_ + "/beside.m4a";
    RecordMessage(message, 2000);
    qepsim_set_pacing(1.0);
    qep_audio_start_play(message.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerProgress"));
    qep_audio_start_play("", 0);
    ASSERT_TRUE(WaitEvent("playerFailed"));
    Barrier();
    {
        const std::vector<ApiEvent> events = ApiEvents::Get().All();
        EXPECT_EQ(PlayerOrderFault(events, 2), "");
        EXPECT_EQ(TerminalCount(events), 2u);
        EXPECT_EQ(ApiEvents::Get().Named("playerStopped").size(), 1u);
        EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args[0], 3);
        EXPECT_FALSE(qep_audio_is_playing());
    }

    for (const bool begun : {false, true}) {
        for (const int32_t max : {0, -5, 300001}) {
            SCOPED_TRACE(std::string(begun ? "recording" : "starting") + ", max " + std::to_string(max));
            ApiEvents::Get().Clear();
            qepsim_set_pacing(4.0);
            qep_audio_start_record((dir_ + "/running.aac").c_str(), 60000);
            // Asked while the recording starts (before its begin can have been raised), or once it
            // runs.
            if (begun) {
                ASSERT_TRUE(WaitEvent("recorderStarted"));
            }
            qep_audio_start_record((dir_ + "/refused.aac").c_str(), max);
            ASSERT_TRUE(WaitEvent("recorderStarted"));
            ASSERT_TRUE(WaitEvent("recorderProgress"));
            qep_audio_complete_record();
            ASSERT_TRUE(WaitEvent("recorderCompleted"));
            Barrier();
            const std::vector<ApiEvent> events = ApiEvents::Get().All();
            EXPECT_EQ(RecorderOrderFault(events), "");
            EXPECT_EQ(RecorderNames(events),
                      (std::vector<std::string>{"recorderStarted", "recorderCompleted"}));
            EXPECT_TRUE(ApiEvents::Get().Named("error").empty());
            EXPECT_TRUE(DecodeFile(dir_ + "/running.aac").ok);
        }
    }
}

// Damaged ADTS files, each decoded to its end: every decode has exactly one terminal event, and
// the next decode on the channel starts. A good file decoded last ends the run, so an end
// reported late for an earlier decode shows before it.
TEST_F(RequestEndsTest, EveryDecodeOfADamagedFileEndsOnce)
{
    TempDir files;
    const std::string good = files.File("good.aac");
    ASSERT_TRUE(EncodeWithFfmpeg(Sweep(44100, 0.4, 200.0, 3000.0, -16.0), 44100, 1,
                                 "-c:a aac -b:a 64k -f adts", good));
    const size_t size = ReadFileBytes(good).size();
    std::vector<std::string> damaged;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        damaged.push_back(files.File("damaged" + std::to_string(seed) + ".aac"));
        const size_t begin = size * (seed % 4 + 1) / 8;
        ASSERT_TRUE(CorruptCopy(good, damaged.back(), begin, seed > 10 ? size : begin + 8 * seed, seed));
    }
    size_t decodes = 0;
    for (const std::string& path : damaged) {
        SCOPED_TRACE(path);
        qep_audio_start_decode(path.c_str(), 20, 0);
        ++decodes;
        ASSERT_TRUE(ApiEvents::Get().WaitUntil(
            [decodes](const std::vector<ApiEvent>& events) { return TerminalCount(events) >= decodes; }));
    }
    qep_audio_start_decode(good.c_str(), 20, 0);
    ++decodes;
    ASSERT_TRUE(ApiEvents::Get().WaitUntil(
        [decodes](const std::vector<ApiEvent>& events) { return TerminalCount(events) >= decodes; }));
    const std::vector<ApiEvent> events = ApiEvents::Get().All();
    EXPECT_EQ(events.back().name, "decoderEnded");
    EXPECT_EQ(TerminalCount(events), decodes);
    std::printf("%zu decodes: %zu failed, %zu ended, %zu stopped\n", decodes,
                ApiEvents::Get().Named("decoderFailed").size(), ApiEvents::Get().Named("decoderEnded").size(),
                ApiEvents::Get().Named("decoderStopped").size());
    EXPECT_TRUE(ApiEvents::Get().Named("decoderStopped").empty());
}

// A playback that fails on damaged data while the library shuts down: the failure's stop of the
// speaker and the shutdown's stop of the device meet (ThreadSanitizer watches them in CI), and
// the playback still ends once.
TEST_F(RequestEndsTest, APlaybackFailingWhileTheLibraryShutsDownEndsOnce)
{
    TempDir files;
    const std::string good = files.File("good.aac");
    ASSERT_TRUE(EncodeWithFfmpeg(Sweep(44100, 0.4, 200.0, 3000.0, -16.0), 44100, 1,
                                 "-c:a aac -b:a 64k -f adts", good));
    const std::string damaged = files.File("damaged.aac");
    const size_t size = ReadFileBytes(good).size();
    ASSERT_TRUE(CorruptCopy(good, damaged, size / 4, size, 11));
    qepsim_set_pacing(20.0);
    size_t failed = 0;
    for (int run = 0; run < 8; ++run) {
        SCOPED_TRACE(run);
        ApiEvents::Get().Clear();
        qep_audio_start_play(damaged.c_str(), 0);
        ASSERT_TRUE(WaitEvent("playerStarted"));
        // Later each run, so that the shutdown meets the failure at different points.
        for (int i = 0; i < run; ++i) Barrier();
        qep_audio_uninit();
        ASSERT_TRUE(ApiEvents::Get().WaitUntil(
            [](const std::vector<ApiEvent>& events) { return TerminalCount(events) >= 1; }));
        Barrier();
        EXPECT_EQ(TerminalCount(ApiEvents::Get().All()), 1u);
        failed += ApiEvents::Get().Named("playerFailed").size();
        qep_audio_init(nullptr);
        Barrier();
    }
    std::printf("8 playbacks ended by the shutdown: %zu failed first\n", failed);
}

}  // namespace
}  // namespace qeptest
