// A process whose own threads keep calling the library while main returns must still exit: the
// program tests/api/exit/exit_while_busy.cpp is run as a child process, over a message recorded
// here, and waited for with a limit only a hang would reach.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/api/real_engine_fixture.h"

namespace qeptest {
namespace {

// The directory of this test program, where the child program is built.
std::string ProgramDir()
{
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

struct ChildResult {
    bool exited = false;  // false: still running at the limit (killed)
    int status = 0;
    std::string output;
};

// Runs `program` with `args` and the environment additions, and waits for it (hang guard).
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env)
{
    ChildResult result;
    int out[2];
    if (pipe(out) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(out[1]);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
        const pid_t done = waitpid(pid, &result.status, WNOHANG);
        if (done == pid) {
            result.exited = true;
            break;
        }
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &result.status, 0);
            break;
        }
        std::this_thread::yield();
    }
    close(out[0]);
    return result;
}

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
    ExpectExits(message, "busy", 12);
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
