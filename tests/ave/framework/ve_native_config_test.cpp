#include "ave/framework/ve_native_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/log_capture.h"
#include "tests/support/wav.h"

using VAV::VENativeConfig;

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ConfigCounter {
    int calls = 0;
    int last = 0;
    int OnChange(int count)
    {
        ++calls;
        last = count;
        return 0;
    }
};

}  // namespace

// One test walks the process-wide table through its states, since the table cannot be reset.
TEST(VENativeConfig, UpdatesReadsAndDumpsTheTable)
{
    auto& table = VENativeConfig::Instance();
    qeptest::LogCapture log;
    qeptest::TempDir dir;

    EXPECT_STREQ(table.Name(0), "device_delay_audioTrack_extcap");
    EXPECT_STREQ(table.Name(17), "agc_analyse_mic_level_audioRecord");
    EXPECT_STREQ(table.Name(36), "gpu_info");
    EXPECT_STREQ(table.Name(37), "");

    // Nothing set yet: every accessor reads -1, and the getter logs its result.
    EXPECT_EQ(table.GetAgcDigitalMicLevel(1, 0), -1);
    EXPECT_TRUE(log.Contains("[Info] VENativeConfig -- Get agc_digital_mic_level:-1\n"));
    for (int api : {2, 3, 4, 6}) {
        EXPECT_EQ(table.GetDeviceDelay(api, 0), -1);
        EXPECT_EQ(table.GetDeviceDelay(api, 1), -1);
    }
    EXPECT_EQ(table.GetDeviceDelay(1, 0), -1);

    ConfigCounter counter;
    table.SetChangeDelegate(VAV::Delegate<int>::Bind(&counter, &ConfigCounter::OnChange));
    const int before = table.ChangeCount();
    log.Clear();
    EXPECT_EQ(table.UpdateKey(37, 5), 0);
    EXPECT_TRUE(log.Contains("[WARN] VENativeConfig -- UpdateKey failed. [37,5]\n"));
    EXPECT_EQ(table.ChangeCount(), before);

    EXPECT_EQ(table.SetAgcDigitalMicLevel(1, 0, 180), 0);
    EXPECT_EQ(table.ChangeCount(), before + 1);
    EXPECT_EQ(counter.calls, 1);  // first change while nothing is pending
    EXPECT_EQ(table.GetAgcDigitalMicLevel(1, 0), 180);
    EXPECT_EQ(table.GetAgcDigitalMicLevel(1, 1), -1);
    EXPECT_EQ(table.GetAgcDigitalMicLevel(2, 0), -1);
    log.Clear();
    table.SetAgcDigitalMicLevel(2, 0, 99);  // audioTrack has no microphone level
    EXPECT_TRUE(log.Contains("[WARN] VENativeConfig -- UpdateKey failed. [37,99]\n"));

    // A flush with a stale count asks the owner to flush later with the current count.
    const std::string dump = dir.File("native.txt");
    table.SetDumpPath(dump.c_str());
    table.Flush(0);
    EXPECT_EQ(counter.calls, 2);
    EXPECT_EQ(counter.last, table.ChangeCount());
    EXPECT_TRUE(ReadAll(dump).empty());

    table.Flush(counter.last);
    EXPECT_EQ(ReadAll(dump), "agc_digital_mic_level_audioRecord=180\n");

    // Nothing changed since: a further flush writes nothing.
    std::remove(dump.c_str());
    table.Flush(table.ChangeCount());
    EXPECT_FALSE(std::ifstream(dump).good());

    EXPECT_EQ(table.UpdateKey(36, 1), 0);
    EXPECT_EQ(counter.calls, 3);
    table.Flush(table.ChangeCount());
    EXPECT_EQ(ReadAll(dump), "agc_digital_mic_level_audioRecord=180\ngpu_info=1\n");

    table.SetDumpPath(nullptr);
    table.SetChangeDelegate(VAV::Delegate<int>{});
}
