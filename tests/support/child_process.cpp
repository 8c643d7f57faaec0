/*
 * Starts a program of the build with its stdout, and on request its stderr, on pipes, gathers what
 * it writes and turns its end into a ProgramRun. SpawnBuiltProgram forks and hands back the read
 * ends; ReadBuiltProgramUntil can then wait for a given text, and FinishBuiltProgram reads on to
 * the end, closes the descriptors and reaps the child. RunBuiltProgram is spawn and finish in one
 * step. End of file on the pipes is the sign that the child is over, so a stray copy of a write
 * end would hold the reader up.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

#include "tests/support/emulation.h"

namespace qeptest {

std::string BuiltProgramDir()
{
    char buffer[4096];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return ".";
    std::string path(buffer, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

pid_t SpawnBuiltProgram(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, int* outFd, const ProgramRunOptions& options,
                        int* errFd)
{
    *outFd = -1;
    if (errFd != nullptr) *errFd = -1;
    // Everything the child needs is made before the fork: after it, only exec and plain system
    // calls are safe in a copy of a threaded process.
    // Under emulation the program is started through the emulator's command.
    std::vector<std::string> words;
    std::istringstream command(BuiltProgramCommand(program));
    for (std::string word; command >> word;) words.push_back(word);
    std::vector<char*> argv;
    // `argv` points into `words`, so it is filled only once `words` has stopped growing.
    for (std::string& w : words) argv.push_back(&w[0]);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps these ends out of other programs started meanwhile; a write end held
    // there would delay end of file. The copies dup2 makes lack the flag and so survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    int err[2] = {-1, -1};
    const bool readStderr = options.readStderr && errFd != nullptr;
    if (options.closedStderr || readStderr) {
        if (pipe2(err, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return -1;
        }
        if (!readStderr) {
            // Nobody reads it: the child's writes to stderr meet a broken pipe.
            close(err[0]);
            err[0] = -1;
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        if (err[1] >= 0) dup2(err[1], STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers and buffered output that the fork copied from the parent.
        _exit(127);
    }
    // The parent must drop its own write ends, or its reads would never see end of file.
    close(out[1]);
    if (err[1] >= 0) close(err[1]);
    if (pid < 0) {
        close(out[0]);
        if (err[0] >= 0) close(err[0]);
        return -1;
    }
    *outFd = out[0];
    if (readStderr) *errFd = err[0];
    return pid;
}

namespace {
// How long a child may take, as a hang guard.
constexpr std::chrono::seconds kHangGuard(120);
}  // namespace

ProgramRun RunBuiltProgram(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const ProgramRunOptions& options)
{
    int out = -1;
    int err = -1;
    const pid_t pid = SpawnBuiltProgram(program, args, env, &out, options, &err);
    if (pid < 0) return ProgramRun();
    return FinishBuiltProgram(pid, out, err);
}

bool ReadBuiltProgramUntil(int out, const std::string& text, std::string* seen)
{
    const auto limit = std::chrono::steady_clock::now() + kHangGuard;
    // Searches all of `*seen`, so text split between two reads is found, and text already there
    // returns without reading.
    while (seen->find(text) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{out, POLLIN, 0};
        const int polled = poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) return false;
        if (polled <= 0) continue;
        char buffer[256];
        const ssize_t n = read(out, buffer, sizeof(buffer));
        if (n == 0 || (n < 0 && errno != EINTR)) return false;
        if (n > 0) seen->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

ProgramRun FinishBuiltProgram(pid_t pid, int out, int err, const std::string& seen)
{
    ProgramRun result;
    result.output = seen;
    const auto limit = std::chrono::steady_clock::now() + kHangGuard;
    bool hung = false;
    // Read until the child has closed both pipes, which it does only by ending.
    pollfd ready[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string* into[2] = {&result.output, &result.errors};
    // Both pipes are polled together, as a child blocked on a full stderr pipe would otherwise
    // never finish its stdout. An `err` of -1 is skipped from the start.
    while (ready[0].fd >= 0 || ready[1].fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            hung = true;
            break;
        }
        const int polled = poll(ready, 2, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) break;
        if (polled <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe can report only POLLHUP, and the
            // read that returns 0 retires it.
            if (ready[i].fd < 0 || ready[i].revents == 0) continue;
            char buffer[256];
            const ssize_t n = read(ready[i].fd, buffer, sizeof(buffer));
            if (n > 0) {
                into[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ready[i].fd = -1;  // the child has ended (poll skips a negative descriptor)
            }
        }
    }
    // The kill comes first, or waitpid would block on the hung child.
    if (hung) kill(pid, SIGKILL);
    waitpid(pid, &result.status, 0);
    result.exited = !hung;
    if (out >= 0) close(out);
    if (err >= 0) close(err);
    return result;
}

std::string DescribeRun(const ProgramRun& child)
{
    // `exited` is tested before the status, since a child killed at the guard would otherwise read
    // as "signal 9".
    std::string end = !child.exited               ? "hung (killed)"
                      : WIFSIGNALED(child.status) ? "signal " + std::to_string(WTERMSIG(child.status))
                      : WIFEXITED(child.status)   ? "exit " + std::to_string(WEXITSTATUS(child.status))
                                                  : "status " + std::to_string(child.status);
    return end + ", output: " + child.output;
}

}  // namespace qeptest
