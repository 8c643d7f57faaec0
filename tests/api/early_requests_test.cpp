// Requests that arrive while a playback is still starting (accepted by the engine, its file not
// yet open), through the C interface over the real engine: a stop stops it, another file
// replaces it, and a recording interrupts it, exactly as when it already plays.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/sim_engine_fixture.h"
#include "tests/support/media.h"

namespace qeptest {
namespace {

class EarlyRequestsTest : public SimEngineApiTest {
protected:
    void SetUp() override
    {
        SimEngineApiTest::SetUp();
        first_ = TestHome() + "/early_first.m4a";
        second_ = TestHome() + "/early_second.m4a";
        ToneSource();
        RecordMessage(first_, 2000);
        RecordMessage(second_, 300);
    }
    void ExpectNoError()
    {
        for (const ApiEvent& e : ApiEvents::Get().Named("error"))
            ADD_FAILURE() << e.args[0] << " " << e.message;
    }
    std::string first_;
    std::string second_;
};

// Every pair is asked back to back, so the playback is still starting when the second request
// runs (a few rounds, in case the file once opens first).
constexpr int kRounds = 5;

TEST_F(EarlyRequestsTest, StopRightAfterStartStopsThePlayback)
{
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ApiEvents::Get().Clear();
        qep_audio_start_play(first_.c_str(), 0);
        qep_audio_stop_play();
        ASSERT_TRUE(ApiEvents::Get().WaitFor("playerStopped"));
        EXPECT_FALSE(qep_audio_is_playing());
        ExpectNoError();
        EXPECT_TRUE(ApiEvents::Get().Named("playerEnded").empty());
        EXPECT_EQ(ApiEvents::Get().Names().back(), "playerStopped");
    }
    // The player is free: a file plays to its end.
    ApiEvents::Get().Clear();
    qep_audio_start_play(second_.c_str(), 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded"));
    ExpectNoError();
}

TEST_F(EarlyRequestsTest, ASecondFileReplacesAStartingOne)
{
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ApiEvents::Get().Clear();
        qep_audio_start_play(first_.c_str(), 0);
        qep_audio_start_play(second_.c_str(), 0);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("playerEnded"));
        ExpectNoError();
        // The first stopped (after its begin when its file opened before the second request
        // ran), the second played from its begin to its end.
        std::vector<std::string> names = ApiEvents::Get().Names();
        names.erase(std::remove(names.begin(), names.end(), "playerProgress"), names.end());
        if (!names.empty() && names.front() == "playerStarted") names.erase(names.begin());
        EXPECT_EQ(names, (std::vector<std::string>{"playerStopped", "playerStarted", "playerEnded"}));
        const std::vector<ApiEvent> started = ApiEvents::Get().Named("playerStarted");
        ASSERT_FALSE(started.empty());
        const double firstMs = DecodeFile(first_).Seconds() * 1000.0;
        const double secondMs = DecodeFile(second_).Seconds() * 1000.0;
        EXPECT_LT(std::abs(started.back().args[0] - secondMs), std::abs(started.back().args[0] - firstMs));
    }
}

TEST_F(EarlyRequestsTest, ARecordingInterruptsAStartingPlayback)
{
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        ApiEvents::Get().Clear();
        const std::string message = TestHome() + "/early_recorded.m4a";
        qep_audio_start_play(first_.c_str(), 0);
        qep_audio_start_record(message.c_str(), 60000);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderStarted"));
        EXPECT_TRUE(qep_audio_is_recording());
        qep_audio_complete_record();
        ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderCompleted"));
        ExpectNoError();
        EXPECT_TRUE(ApiEvents::Get().Named("recorderFailed").empty());
        std::vector<std::string> names = ApiEvents::Get().Names();
        const auto interrupted = std::find(names.begin(), names.end(), "playerInterrupted");
        EXPECT_LT(interrupted - names.begin(),
                  std::find(names.begin(), names.end(), "recorderStarted") - names.begin());
        EXPECT_TRUE(ApiEvents::Get().Named("playerEnded").empty());
        EXPECT_TRUE(ApiEvents::Get().Named("playerStopped").empty());
    }
}

}  // namespace
}  // namespace qeptest
