// The simulated device's QEPSIM_* variables as an application meets them through the C
// interface: tests/api/child/request_child.cpp records a message and plays another in a process
// of its own, which reads the variables when it first opens the device.
#include <sys/wait.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"

namespace qeptest {
namespace {

class SimulatorVariablesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        ASSERT_TRUE(EncodeWithFfmpeg(Sine(16000, 1.0, 440.0, -20.0), 16000, 1, "-c:a aac -b:a 32k",
                                     dir_->File("played.m4a")));
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    // Records and plays in a child with `variables` first in its environment (they win over the
    // fast pacing given after them).
    static ProgramRun Run(const std::vector<std::string>& variables)
    {
        std::vector<std::string> env = variables;
        env.push_back("QEP_TEST_HOME=" + dir_->path());
        env.push_back("QEPSIM_PACING=8");
        ProgramRunOptions options;
        options.readStderr = true;
        return RunBuiltProgram(BuiltProgramDir() + "/qep_request_child",
                               {"simulator", dir_->File("recorded.m4a"), dir_->File("played.m4a")}, env,
                               options);
    }

    static TempDir* dir_;
};

TempDir* SimulatorVariablesTest::dir_ = nullptr;

// The simulator's lines of a child's stderr (the library's own go there too).
std::vector<std::string> SimulatorLines(const std::string& errors)
{
    std::vector<std::string> lines;
    std::istringstream in(errors);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("qepsim: ", 0) == 0) lines.push_back(line);
    return lines;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
}

// A value that cannot be used is named on stderr in one line for the whole process, however
// many streams it sets up, and those streams fail to start: the microphone (recorder failed 31)
// for a QEPSIM_CAPTURE_* value, the speaker (player failed 51, and recorder failed 51 for the
// speaker beside a recording) for a QEPSIM_RENDER_* value, both for the pacing. Every request
// ends once; a value that sets up no stream, or a name that is none of the simulator's (a
// misspelt one), costs nothing else. (Each value's reason is QepsimEnv's.)
TEST_F(SimulatorVariablesTest, AnUnusableValueIsNamedOnceAndItsStreamsFailToStart)
{
    const std::string micFails = "recorderFailed 31\nplayerEnded\n";
    const std::string speakerFails = "recorderFailed 51\nplayerFailed 51\n";
    const std::string nothingFails = "recorderCompleted\nplayerEnded\n";
    struct Case {
        const char* variable;
        const char* value;
        std::string ends;  // the child's answers (a pattern)
    };
    const Case cases[] = {
        // A rate no stream can be given: refused where it is read, as the other values are.
        {"QEPSIM_CAPTURE_FORMAT", "1000:1", micFails},
        {"QEPSIM_CAPTURE_FORMAT", "48000:17", micFails},
        {"QEPSIM_CAPTURE_CHUNK", "0ms", micFails},
        {"QEPSIM_CAPTURE_SIGNAL", "saw:100:-3", micFails},
        {"QEPSIM_CAPTURE_SIGNAL", "", micFails},
        {"QEPSIM_CAPTURE_SIGNAL", "sine:1000:+10", micFails},
        {"QEPSIM_CAPTURE_SECONDS", "-1", micFails},
        {"QEPSIM_CAPTURE_END", "forever", micFails},
        {"QEPSIM_CAPTURE_FILE", "/nonexistent/voice.wav", micFails},
        {"QEPSIM_RENDER_FORMAT", "abc", speakerFails},
        {"QEPSIM_RENDER_CHUNK", "random:1-x", speakerFails},
        {"QEPSIM_RENDER_NEVER_PULL", "yes", speakerFails},
        // Whichever of the recording's streams fails first ends it.
        {"QEPSIM_PACING", "fast", "recorderFailed (31|51)\nplayerFailed 51\n"},
        {"QEPSIM_TRACE", "on", nothingFails},
        {"QEPSIM_CAPTUR_SIGNAL", "sine:440:-20", nothingFails},
        {"QEPSIM_PACEING", "8", nothingFails},
        {"QEPSIM_PACE", "0", nothingFails},
    };
    for (const Case& c : cases) {
        const std::string setting = std::string(c.variable) + "=" + c.value;
        SCOPED_TRACE(setting);
        const ProgramRun child = Run({setting});
        ASSERT_TRUE(child.exited && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
            << DescribeRun(child);
        EXPECT_TRUE(std::regex_match(child.output, std::regex(c.ends + "done\n"))) << child.output;
        const std::vector<std::string> lines = SimulatorLines(child.errors);
        EXPECT_EQ(lines.size(), 1u) << child.errors;
        if (lines.empty()) continue;
        EXPECT_EQ(lines[0].rfind("qepsim: " + setting + " cannot be used: ", 0), 0u) << lines[0];
    }
}

// Without a variable the message is recorded and played, and the simulator says nothing.
TEST_F(SimulatorVariablesTest, UsableValuesSayNothing)
{
    const ProgramRun child = Run({"QEPSIM_CAPTURE_SIGNAL=sine:300:-20", "QEPSIM_CAPTURE_CHUNK=random:100-900",
                                  "QEPSIM_RENDER_FORMAT=48000:2", "QEPSIM_TRACE=0"});
    ASSERT_TRUE(child.exited && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
        << DescribeRun(child);
    EXPECT_EQ(child.output, "recorderCompleted\nplayerEnded\ndone\n");
    EXPECT_EQ(Joined(SimulatorLines(child.errors)), "");
}

// A log level that names none is said once, and the message is recorded and played as with
// none set.
TEST_F(SimulatorVariablesTest, AnUnknownLogLevelIsNamedOnce)
{
    const ProgramRun child = Run({"QEP_HILOG_LEVEL=bogus"});
    ASSERT_TRUE(child.exited && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
        << DescribeRun(child);
    EXPECT_EQ(child.output, "recorderCompleted\nplayerEnded\ndone\n");
    std::vector<std::string> lines;
    std::istringstream in(child.errors);
    for (std::string line; std::getline(in, line);)
        if (line.find("QEP_HILOG_LEVEL") != std::string::npos) lines.push_back(line);
    EXPECT_EQ(Joined(lines),
              "hilog: QEP_HILOG_LEVEL=bogus cannot be used: must be debug, info, warn, error or fatal; "
              "showing warnings and errors\n");
}

// A render file that cannot be written is reported once, however many pulls a message takes,
// and the message plays to its end.
TEST_F(SimulatorVariablesTest, AnUnwritableRenderFileIsReportedOnce)
{
    const struct {
        std::string path;
        const char* reason;
    } cases[] = {{dir_->File("missing/played.wav"), "No such file or directory"},
                 {"/dev/full", "No space left on device"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const ProgramRun child = Run({"QEPSIM_RENDER_FILE=" + c.path});
        ASSERT_TRUE(child.exited && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
            << DescribeRun(child);
        EXPECT_EQ(child.output, "recorderCompleted\nplayerEnded\ndone\n");
        EXPECT_EQ(Joined(SimulatorLines(child.errors)),
                  "qepsim: cannot write render file " + c.path + ": " + c.reason + "\n");
    }
}

}  // namespace
}  // namespace qeptest
