// Text from outside the library (file names, configuration keys and values) reaching the log
// file through the C interface over the real engine: a control character in it never starts a
// line of its own.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/audio_context.h"
#include "ave/framework/config_store.h"
#include "tests/api/sim_engine_fixture.h"

namespace qeptest {
namespace {

// What a forged line would look like: a complete prefix of the log's line format.
const std::string kForgedPrefix = "[0101 00:00:00.000][1][E][:1][engine:1][ve]:";

TEST_F(SimEngineApiTest, ControlCharactersInPathsAndConfigurationAreEscapedInTheLog)
{
    const std::string dir = TestHome() + "/escapes";
    mkdir(dir.c_str(), 0700);
    const std::string path = dir + "/a\n" + kForgedPrefix + "PATH\r.m4a";
    qep_audio_set_advanced_config(("key\n" + kForgedPrefix + "KEY").c_str(),
                                  ("value\t\x1b[2J\n" + kForgedPrefix + "VALUE").c_str());
    ToneSource();
    RecordMessage(path, 300);
    qep_audio_start_decode(("/missing\n" + kForgedPrefix + "DECODE.mp3").c_str(), 20, 0);
    ASSERT_TRUE(ApiEvents::Get().WaitFor("decoderFailed"));

    // The engine's own lines that carry the texts, relayed into the file.
    ASSERT_TRUE(
        WaitForLogLine("] [INFO] engine -- SetConfig  key\\n" + kForgedPrefix + "KEY=value\\t\\x1b[2J\\n"));
    ASSERT_TRUE(WaitForLogLine("] [INFO] engine -- begin mux. open file:" + dir + "/a\\n" + kForgedPrefix));
    ASSERT_TRUE(WaitForLogLine("] [INFO] engine -- end mux, reason:0. close file:" + dir + "/a\\n"));
    ASSERT_TRUE(WaitForLogLine("couldn't open file /missing\\n" + kForgedPrefix + "DECODE.mp3"));
    size_t mentions = 0;
    for (const std::string& line : LogLines()) {
        EXPECT_NE(line.rfind(kForgedPrefix, 0), 0u) << line;
        EXPECT_EQ(line.find('\r'), std::string::npos) << line;
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        mentions += line.find(kForgedPrefix) != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(mentions, 4u);
}

// A path longer than the system's path limit is refused at once, without its whole text being
// copied or logged; a configuration key or value over its limit is not stored; and no text
// makes a line of the log file longer than its cap, so none makes a log file outgrow its size.
TEST_F(SimEngineApiTest, OverLongTextIsRefusedAndNoLogLineOutgrowsItsCap)
{
    const std::string huge = TestHome() + "/" + std::string(1 << 20, 'p') + ".m4a";
    qep_audio_start_record(huge.c_str(), 1000);
    ASSERT_TRUE(WaitEvent("recorderFailed"));
    qep_audio_start_play(huge.c_str(), 0);
    ASSERT_TRUE(WaitEvent("playerFailed"));
    qep_audio_start_decode(huge.c_str(), 20, 0);
    ASSERT_TRUE(WaitEvent("decoderFailed"));
    Barrier();
    EXPECT_EQ(ApiEvents::Get().Named("recorderFailed")[0].args, std::vector<int32_t>{4});
    EXPECT_EQ(ApiEvents::Get().Named("playerFailed")[0].args, std::vector<int32_t>{3});
    EXPECT_EQ(ApiEvents::Get().Named("decoderFailed")[0].args, (std::vector<int32_t>{0, 3}));
    EXPECT_TRUE(ApiEvents::Get().Named("recorderStarted").empty());

    struct Pair {
        std::string key;
        size_t valueBytes;
        bool stored;
    };
    for (const Pair& p : {Pair{std::string(1024, 'k'), 65536, true}, Pair{std::string(1025, 'K'), 1, false},
                          Pair{"long_value_key", 65537, false}, Pair{"long_value_key", 16 << 20, false}}) {
        SCOPED_TRACE(std::to_string(p.key.size()) + " and " + std::to_string(p.valueBytes) + " bytes");
        const std::string value(p.valueBytes, 'v');
        qep_audio_set_advanced_config(p.key.c_str(), value.c_str());
        const std::string stored = VAV::ConfigStore::Instance().GetString(p.key.c_str(), "(none)");
        if (p.stored) {
            EXPECT_EQ(stored, value);
        } else {
            EXPECT_EQ(stored, "(none)");
        }
    }
    ASSERT_TRUE(WaitForLogLine("qep_audio_set_advanced_config refused"));
    // Escaping makes a text at most four times longer; the line's own fields are short.
    const size_t longest = 4 * kMaxLogTextBytes + 512;
    bool cut = false;
    for (const std::string& line : LogLines()) {
        EXPECT_LE(line.size(), longest) << line.substr(0, 200);
        cut = cut || line.find(std::string(1000, 'p') + "...(") != std::string::npos;
    }
    EXPECT_TRUE(cut) << "the path is logged, cut";
}

}  // namespace
}  // namespace qeptest
