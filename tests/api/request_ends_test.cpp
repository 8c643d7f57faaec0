// Every request ends with exactly one of its terminal events, through the C interface over the
// real engine and the simulated device: a recording too short to hold any audio, a decode of a
// damaged file, a decode failure racing the library's shutdown.
#include <sys/stat.h>

#include <cstdio>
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
