/*
 * Exercises the one store of "key=value" texts that the process shares. SetConfig keeps the value
 * as text, and each getter interprets it when asked, so the same entry can be read as a string, a
 * number or a flag. Nothing here removes entries, so the keys written start with "t_" and stay
 * apart from the built-in ones that the first test reads.
 */
#include "ave/framework/config_store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

using VAV::ConfigStore;

TEST(ConfigStore, HoldsItsDefaultsFromLoad)
{
    auto& store = ConfigStore::Instance();
    EXPECT_EQ(store.GetString("video_encoder_rc", ""), "ABR");
    // The fallback differs from the expected value, so a key that is not there cannot pass.
    EXPECT_EQ(store.GetInt("video_encoder_crf", -1), 23);
    EXPECT_EQ(store.GetInt("audio_device_mode", -1), 3);
    EXPECT_EQ(store.GetInt("lower_audio_cap_sample_rate", -1), 0);
}

TEST(ConfigStore, ParsesAndReadsTextsAsSpecified)
{
    qeptest::LogCapture log;
    auto& store = ConfigStore::Instance();
    // The key ends at the first '=', so "t_a=b=c" holds "b=c", and a text without '=' is its own
    // value. GetInt reads leading digits ("12abc" is 12) and gives 0 when there are none. GetBool
    // is false only for the exact text "false": "0" and "False" count as true.
    struct Case {
        const char* set;
        const char* key;
        const char* asString;
        int asInt;
        bool asBool;
    } cases[] = {
        {"t_a=b=c", "t_a", "b=c", 0, true},   {"t_flag", "t_flag", "t_flag", 0, true},
        {"t_k=", "t_k", "", 0, true},         {"t_x=12abc", "t_x", "12abc", 12, true},
        {"t_y=abc", "t_y", "abc", 0, true},   {"t_b=False", "t_b", "False", 0, true},
        {"t_c=0", "t_c", "0", 0, true},       {"t_d=false", "t_d", "false", 0, false},
        {"t_e=-42", "t_e", "-42", -42, true}, {"t_f= 7", "t_f", " 7", 7, true},
    };
    for (const auto& c : cases) {
        log.Clear();
        store.SetConfig(c.set);
        EXPECT_EQ(store.GetString(c.key, "dflt"), c.asString) << c.set;
        // The fallback is for absent keys only: "abc" gives 0 here, not 99.
        EXPECT_EQ(store.GetInt(c.key, 99), c.asInt) << c.set;
        // Asked with both fallbacks, since a single one could match by chance.
        EXPECT_EQ(store.GetBool(c.key, false), c.asBool) << c.set;
        EXPECT_EQ(store.GetBool(c.key, true), c.asBool) << c.set;
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 2u);
        EXPECT_EQ(lines[0].text, std::string("[INFO] engine -- SetConfig  ") + c.set + "\n");
    }
}

TEST(ConfigStore, AbsentKeysNullTextAndReplacement)
{
    qeptest::LogCapture log;
    auto& store = ConfigStore::Instance();
    EXPECT_EQ(store.GetInt("t_absent", 5), 5);
    EXPECT_TRUE(store.GetBool("t_absent", true));
    EXPECT_FALSE(store.GetBool("t_absent", false));
    EXPECT_EQ(store.GetString("t_absent", "high"), "high");
    std::string out = "junk";
    store.GetString(out, "t_absent", "");
    EXPECT_EQ(out, "");

    // Null is ignored and not even logged.
    store.SetConfig(nullptr);
    EXPECT_TRUE(log.Lines().empty());

    // The free function writes to the same store, and the later value replaces the earlier one.
    SetEngineConfig("t_twice=1");
    SetEngineConfig("t_twice=2");
    EXPECT_EQ(store.GetInt("t_twice", 0), 2);
}

// Run under ThreadSanitizer to check the locking (configure with -DQEP_TSAN=ON).
TEST(ConfigStore, WholeNumbersOnlyOtherwiseTheDefault)
{
    auto& store = ConfigStore::Instance();
    // Unlike GetInt, the whole value must be a decimal integer, apart from spaces around it:
    // "12abc" is 12 there and the fallback here. 2147483648 is one more than a 32-bit int holds
    // and also gives the fallback, while 2147483647 still fits.
    const std::pair<const char*, int> cases[] = {
        {"t_n=12", 12},   {"t_n= -7 ", -7},
        {"t_n=abc", 99},  {"t_n=12abc", 99},
        {"t_n=", 99},     {"t_n= ", 99},
        {"t_n=1.5", 99},  {"t_n=2147483648", 99},
        {"t_n=0x10", 99}, {"t_n=2147483647", 2147483647},
    };
    for (const auto& c : cases) {
        store.SetConfig(c.first);
        EXPECT_EQ(store.GetWholeNumber("t_n", 99), c.second) << c.first;
    }
    EXPECT_EQ(store.GetWholeNumber("t_absent", 5), 5);
}

TEST(ConfigStore, ConcurrentSetAndGetKeepLastWrite)
{
    auto& store = ConfigStore::Instance();
    static constexpr int kThreads = 8;
    static constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            // Only this thread writes its own key, so it must read back exactly what it wrote.
            // t_shared may hold the number of any thread, so only its range can be checked.
            const std::string own = "t_own" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                store.SetConfig((own + "=" + std::to_string(i)).c_str());
                store.SetConfig(("t_shared=" + std::to_string(t)).c_str());
                EXPECT_EQ(store.GetInt(own.c_str(), -1), i);
                const int shared = store.GetInt("t_shared", -1);
                EXPECT_GE(shared, 0);
                EXPECT_LT(shared, kThreads);
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        // The last round wrote 1999, and nothing came after it.
        EXPECT_EQ(store.GetInt(("t_own" + std::to_string(t)).c_str(), -1), kRounds - 1);
    }
}
