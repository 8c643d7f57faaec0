// Requests with input the library must refuse or survive, through the C interface over the
// real engine: configuration values that are not numbers, settings made around init (in the
// order made), decode intervals that give no usable block, files that are no regular files,
// and files that would keep a read busy for ever.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "tests/api/sim_engine_fixture.h"
#include "tests/support/media.h"

namespace qeptest {
namespace {

class InputChecksTest : public SimEngineApiTest {
protected:
    void SetUp() override
    {
        SimEngineApiTest::SetUp();
        message_ = TestHome() + "/input_checks.m4a";
        ToneSource();
        RecordMessage(message_, 600);
    }
    void TearDown() override
    {
        qep_audio_set_advanced_config("max_channels", "1");
        SimEngineApiTest::TearDown();
    }
    // A new engine made with the configuration as it is now.
    void Reinit()
    {
        qep_audio_uninit();
        qep_audio_init(nullptr);
        Barrier();
        ApiEvents::Get().Clear();
    }
    std::string message_;
};

TEST_F(InputChecksTest, MaxChannelsThatIsNotANumberCountsAsAbsent)
{
    for (const char* value : {"abc", "", "2x", "99999999999"}) {
        SCOPED_TRACE(value);
        qep_audio_set_advanced_config("max_channels", value);
        Reinit();
        EXPECT_EQ(Impl().MaxChannels(), 1u);
        qep_audio_start_decode(message_.c_str(), 20, 0);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderEnded"));
        EXPECT_TRUE(ApiEvents::Get().Named("decoderFailed").empty());
        EXPECT_EQ(ApiEvents::Get().Named("decoderStarted").size(), 1u);
    }
    qep_audio_set_advanced_config("max_channels", " 3 ");
    Reinit();
    EXPECT_EQ(Impl().MaxChannels(), 3u);
}

using SettingsOrderTest = SimEngineApiTest;

// Init is queued and stores its own "audio_profile" when it runs; a setting made right after
// init (not waited for) still comes after it, and one made before init is init's to replace:
// the MP3 recorded next has the sample rate of the last request made.
TEST_F(SettingsOrderTest, ASettingMadeRightAfterInitIsKept)
{
    ToneSource();
    qepsim_set_pacing(20.0);
    struct Case {
        const char* profile;
        bool before_init;
        int rate;
    };
    const Case cases[] = {
        {"low", false, 8000}, {"high", false, 44100}, {"medium", false, 16000},
        {"low", true, 16000}, {"high", true, 16000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + (c.before_init ? " before init" : " after init"));
        qep_audio_uninit();
        ApiEvents::Get().Clear();
        if (c.before_init) qep_audio_set_advanced_config("audio_profile", c.profile);
        qep_audio_init(nullptr);
        if (!c.before_init) qep_audio_set_advanced_config("audio_profile", c.profile);
        const std::string path = TestHome() + "/profile_" + c.profile + ".mp3";
        qep_audio_start_record(path.c_str(), 500);
        ASSERT_TRUE(WaitEvent("recorderCompleted"));
        const DecodedAudio file = DecodeFile(path);
        ASSERT_TRUE(file.ok);
        EXPECT_EQ(file.rate, c.rate);
        EXPECT_GT(file.Seconds(), 0.3);
    }
}

TEST_F(InputChecksTest, DecodeIntervalsWithoutAUsableBlockAreRefused)
{
    for (int32_t interval : {INT32_MAX, 67108864, 0, -20, INT32_MIN}) {
        SCOPED_TRACE(interval);
        ApiEvents::Get().Clear();
        qep_audio_start_decode(message_.c_str(), interval, 0);
        Barrier();
        const std::vector<ApiEvent> failed = ApiEvents::Get().Named("decoderFailed");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].args, (std::vector<int32_t>{0, 12}));
        EXPECT_TRUE(ApiEvents::Get().Named("decoderStarted").empty());
    }
    // The longest interval whose block still fits, and an ordinary one, decode the file whole.
    for (int32_t interval : {67108863, 1, 40}) {
        SCOPED_TRACE(interval);
        ApiEvents::Get().Clear();
        qep_audio_start_decode(message_.c_str(), interval, 0);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderEnded"));
        EXPECT_TRUE(ApiEvents::Get().Named("decoderFailed").empty());
    }
}

// A FIFO no one writes blocks an open for ever, /dev/zero never ends, a directory is no file:
// play and decode refuse them at once with the open failure, and the next request works.
TEST_F(InputChecksTest, PlayAndDecodeRefuseWhatIsNoRegularFile)
{
    const std::string fifo = TestHome() + "/no_writer.mp3";
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {fifo, std::string("/dev/zero"), TestHome()}) {
        SCOPED_TRACE(path);
        ApiEvents::Get().Clear();
        qep_audio_start_play(path.c_str(), 0);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("playerFailed"));
        EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args[0], 3);
        qep_audio_start_decode(path.c_str(), 20, 0);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderFailed"));
        EXPECT_EQ(ApiEvents::Get().Named("decoderFailed")[0].args, (std::vector<int32_t>{0, 3}));
        EXPECT_TRUE(ApiEvents::Get().Named("playerStarted").empty());
        EXPECT_TRUE(ApiEvents::Get().Named("decoderStarted").empty());
        EXPECT_FALSE(qep_audio_is_playing());
    }
    ApiEvents::Get().Clear();
    qep_audio_start_decode(message_.c_str(), 20, 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderEnded"));
    unlink(fifo.c_str());
}

// 64 GiB of zeros named ".mp3" (a sparse file): FFmpeg reads it for as long as it lasts. A stop
// ends that read, for decoding and for playback, and shutting down never waits for it.
TEST_F(InputChecksTest, AStopEndsAReadThatWouldLastForEver)
{
    const std::string endless = TestHome() + "/zeros.mp3";
    const int fd = open(endless.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t{64} << 30), 0);
    close(fd);

    const size_t decodeRuns = CountLogLines("decode -- chn:0, start decode");
    qep_audio_start_decode(endless.c_str(), 20, 0);
    ASSERT_TRUE(WaitForLogCount("decode -- chn:0, start decode", decodeRuns + 1));
    qep_audio_stop_decode(0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderStopped"));
    EXPECT_TRUE(ApiEvents::Get().Named("decoderFailed").empty());

    qep_audio_start_play(endless.c_str(), 0);
    ASSERT_TRUE(WaitForLogLine("StartPlay, ve error: 0, path: " + endless));
    qep_audio_stop_play();
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerStopped"));
    EXPECT_TRUE(ApiEvents::Get().Named("playerFailed").empty());
    EXPECT_TRUE(ApiEvents::Get().Named("playerStarted").empty());

    // Left reading when the engine shuts down: the shut-down ends the read.
    qep_audio_start_decode(endless.c_str(), 20, 0);
    ASSERT_TRUE(WaitForLogCount("decode -- chn:0, start decode", decodeRuns + 2));
    qep_audio_uninit();
    EXPECT_FALSE(qep_audio_is_playing());
    unlink(endless.c_str());
}

}  // namespace
}  // namespace qeptest
