// A process whose own threads keep calling the library while main returns must still exit: the
// program tests/api/exit/exit_while_busy.cpp is run as a child process, over a message recorded
// here, and waited for with a limit only a hang would reach.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/real_engine_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"

namespace qeptest {
namespace {

using ExitTest = RealEngineApiTest;

// Runs the child program in `mode` `runs` times; each run must end by itself, normally.
void ExpectExits(const std::string& message, const char* mode, int runs)
{
    const std::string home = TestHome() + "/exit_child";
    mkdir(home.c_str(), 0700);
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(std::string(mode) + " run " + std::to_string(run));
        const ChildResult child =
            RunChild(ProgramDir() + "/qep_exit_while_busy", {message, home + "/exit_record.m4a", mode},
                     {"QEP_TEST_HOME=" + home, "QEPSIM_PACING=4"});
        ASSERT_TRUE(child.exited) << "the process hung at exit";
        EXPECT_EQ(child.output, "busy\n");
        EXPECT_TRUE(WIFEXITED(child.status))
            << "signal " << (WIFSIGNALED(child.status) ? WTERMSIG(child.status) : 0);
        EXPECT_EQ(WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1, 0);
    }
}

// Threads that keep playing, stopping and recording while main returns: the library shuts
// down under them and the process exits.
TEST_F(ExitTest, AProcessExitsWhileItsThreadsKeepCallingTheLibrary)
{
    const std::string message = TestHome() + "/exit_message.m4a";
    RecordMessage(message, 1000);
    // The hang came once in about ten runs; under emulation each run takes far longer.
    ExpectExits(message, "busy", Emulator().empty() ? 12 : 4);
}

// A callback that never returns holds "qep_audio_mt": the exit waits a limited time for it and
// then goes on.
TEST_F(ExitTest, AProcessExitsWhileACallbackNeverReturns)
{
    const std::string message = TestHome() + "/exit_message.m4a";
    RecordMessage(message, 1000);
    ExpectExits(message, "stuck", 1);
}

}  // namespace
}  // namespace qeptest
