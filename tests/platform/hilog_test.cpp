#include <hilog/log.h>

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

TEST(Hilog, StripsPrivacyFlagsAndCapturesRecords)
{
    EXPECT_EQ(hilog_sim::StripPrivacyFlags("%{public}s=%{private}d %% %{public}5.2f"), "%s=%d %% %5.2f");
    EXPECT_EQ(hilog_sim::StripPrivacyFlags("plain %s"), "plain %s");

    qeptest::HilogCapture capture;
    OH_LOG_Print(LOG_APP, LOG_WARN, 0xD00, "VOST_OHOS", "%{public}s:%{private}d", "bridge", 42);
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LOG_WARN);
    EXPECT_EQ(records[0].domain, 0xD00u);
    EXPECT_EQ(records[0].tag, "VOST_OHOS");
    EXPECT_EQ(records[0].text, "bridge:42");
}
