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

}  // namespace
}  // namespace qeptest
