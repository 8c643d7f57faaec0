// A process whose own threads keep calling the library while main returns must still exit: the
// program tests/api/exit/exit_while_busy.cpp is run as a child process, over a message recorded
// here, and waited for with a limit only a hang would reach.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/real_engine_fixture.h"
#include "tests/support/emulation.h"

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

// Runs `program` with `args` and the environment additions, and waits for it to end. The wait
// ends when the child closes its output, which it does only by ending; the limit is a hang guard.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env)
{
    ChildResult result;
    // Everything the child needs is made before the fork: after it, only exec and plain system
    // calls are safe in a copy of a threaded process.
    // Under emulation the program is started through the emulator's command.
    std::vector<std::string> words;
    std::istringstream command(BuiltProgramCommand(program));
    for (std::string word; command >> word;) words.push_back(word);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return result;
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool hung = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            hung = true;
            break;
        }
        pollfd ready{out[0], POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        char buffer[256];
        const ssize_t n = read(out[0], buffer, sizeof(buffer));
        if (n == 0) break;  // the child has ended
        if (n > 0) result.output.append(buffer, static_cast<size_t>(n));
    }
    if (hung) kill(pid, SIGKILL);
    waitpid(pid, &result.status, 0);
    result.exited = !hung;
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
