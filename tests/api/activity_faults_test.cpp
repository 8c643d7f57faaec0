// Faults of the platform and of the caller's timing, through the C interface over the real engine
// and the simulated device: a stream that reports an error, a speaker that cannot be made or
// started, a system stop, an uninit in the middle of an activity. Each activity ends with one
// terminal event that says what happened, and the next activity works.
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/sim_engine_fixture.h"
#include "tests/support/media.h"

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

// Manual pacing: steps the speaker until the playback has reported at least `ms`.
bool StepPlayedTo(int ms)
{
    for (int steps = 0; steps < 100000; ++steps) {
        const std::vector<ApiEvent> progress = ApiEvents::Get().Named("playerProgress");
        if (!progress.empty() && progress.back().args[0] >= ms) return true;
        qepsim_step(QEPSIM_RENDERER, 1);
    }
    return false;
}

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
        EXPECT_EQ(qepsim_inject_error(stream, 3), 1);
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
    EXPECT_EQ(qepsim_inject_error(QEPSIM_RENDERER, 3), 1);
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

}  // namespace
}  // namespace qeptest
