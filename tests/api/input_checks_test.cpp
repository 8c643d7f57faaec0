// Requests with input the library must refuse or survive, through the C interface over the
// real engine: configuration values that are not numbers, decode intervals that give no
// usable block.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "tests/api/real_engine_fixture.h"

namespace qeptest {
namespace {

class InputChecksTest : public RealEngineApiTest {
protected:
    void SetUp() override
    {
        RealEngineApiTest::SetUp();
        message_ = TestHome() + "/input_checks.m4a";
        RecordMessage(message_, 600);
    }
    void TearDown() override
    {
        qep_audio_set_advanced_config("max_channels", "1");
        RealEngineApiTest::TearDown();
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

}  // namespace
}  // namespace qeptest
