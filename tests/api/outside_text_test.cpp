// Text from outside the library (file names, configuration keys and values) reaching the log
// file through the C interface over the real engine: a control character in it never starts a
// line of its own.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qeptest
