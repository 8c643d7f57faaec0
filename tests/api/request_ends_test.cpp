// Every request ends with exactly one of its terminal events, through the C interface over the
// real engine and the simulated device: a recording too short to hold any audio, a complete or
// cancel racing a tiny maximum, a decode of a damaged file, a decode failure racing the
// library's shutdown.
#include <sys/stat.h>

#include <cstdio>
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
