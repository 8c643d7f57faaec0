// A process whose own threads keep calling the library while main returns must still exit: the
// program tests/api/exit/exit_while_busy.cpp is run as a child process, over a message recorded
// here, and waited for with a limit only a hang would reach.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/real_engine_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/log_file_reader.h"
#include "tests/support/media.h"
#include "tests/support/sanitizers.h"
#include "vlogger/src/scramble_key.h"

namespace qeptest {
namespace {

// Reads the child's output until it holds `line`; false when the child ended first or at the
// hang guard.
bool ReadUntil(int out, const std::string& line)
{
    std::string seen;
    return ReadBuiltProgramUntil(out, line, &seen);
}

// A child that records `path` until it is killed: started, and left once its recording runs.
struct RecordingChild {
    pid_t pid = -1;
    int out = -1;
    RecordingChild(const std::string& home, const std::string& path)
    {
        pid = SpawnBuiltProgram(BuiltProgramDir() + "/qep_exit_while_busy", {"-", path, "killed"},
                                {"QEP_TEST_HOME=" + home, "QEPSIM_PACING=4"}, &out);
    }
    bool Running() { return pid > 0 && ReadUntil(out, "busy\n"); }
    // Ends it with `sig`; true when the signal ended it.
    bool Kill(int sig)
    {
        if (pid <= 0) return false;
        kill(pid, sig);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFSIGNALED(status) && WTERMSIG(status) == sig;
    }
    ~RecordingChild()
    {
        if (pid > 0) Kill(SIGKILL);
        if (out >= 0) close(out);
    }
};

// The hidden files in `dir` that recordings of `name` write under.
std::vector<std::string> HiddenFilesOf(const std::string& dir, const std::string& name)
{
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n.rfind("." + name + ".", 0) == 0) found.push_back(n);
        }
        closedir(d);
    }
    return found;
}

// A directory of its own for each run of a test in this program.
std::string FreshDir(const std::string& name)
{
    static int runs = 0;
    const std::string dir = TestHome() + "/" + name + "_" + std::to_string(++runs);
    return mkdir(dir.c_str(), 0700) == 0 ? dir : "";
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

using ExitTest = RealEngineApiTest;

// A process killed while it records leaves no message at the path; the audio it wrote stays in
// its hidden file only until the next recording into that directory, which removes it. A file
// another live process is still writing there is left alone.
TEST_F(ExitTest, ARecordingInAKilledProcessIsRemovedByTheNextRecordingThere)
{
    const std::string home = FreshDir("killed_child");
    const std::string dir = FreshDir("killed_messages");
    ASSERT_FALSE(home.empty() || dir.empty());

    RecordingChild killed(home, dir + "/killed.m4a");
    ASSERT_TRUE(killed.Running());
    ASSERT_TRUE(killed.Kill(SIGKILL));
    ASSERT_EQ(HiddenFilesOf(dir, "killed.m4a").size(), 1u) << "the dead recording's file";
    EXPECT_FALSE(Exists(dir + "/killed.m4a"));

    RecordingChild live(home, dir + "/live.mp3");
    ASSERT_TRUE(live.Running());
    ASSERT_EQ(HiddenFilesOf(dir, "live.mp3").size(), 1u);

    RecordMessage(dir + "/mine.aac", 500);
    EXPECT_TRUE(HiddenFilesOf(dir, "killed.m4a").empty()) << "left by a dead process";
    EXPECT_EQ(HiddenFilesOf(dir, "live.mp3").size(), 1u) << "written by a live process";
    EXPECT_TRUE(HiddenFilesOf(dir, "mine.aac").empty());
    EXPECT_TRUE(DecodeFile(dir + "/mine.aac").ok);

    ASSERT_TRUE(live.Kill(SIGTERM));
    RecordMessage(dir + "/mine.aac", 500);
    EXPECT_TRUE(HiddenFilesOf(dir, "live.mp3").empty());
    EXPECT_FALSE(Exists(dir + "/live.mp3"));
    EXPECT_TRUE(DecodeFile(dir + "/mine.aac").ok);
}

// A write that fails part-way (here the file-size limit, in a child process) is reported as
// recorder failed 8 for every format; what plays is kept (ADTS and MP3 play up to the failure),
// and an MP4 file without its index, which nothing plays, is removed rather than left at the
// path. No hidden file stays behind either way.
TEST_F(ExitTest, AFailedWriteKeepsWhatPlaysAndRemovesWhatDoesNot)
{
    struct Case {
        const char* ext;
        bool kept;
    };
    for (const Case c : {Case{".m4a", false}, Case{".aac", true}, Case{".mp3", true}}) {
        SCOPED_TRACE(c.ext);
        const std::string home = FreshDir("limit_child");
        const std::string dir = FreshDir("limit_messages");
        ASSERT_FALSE(home.empty() || dir.empty());
        const std::string path = dir + "/message" + c.ext;
        const ProgramRun child = RunBuiltProgram(
            BuiltProgramDir() + "/qep_exit_while_busy", {"-", path, "limit", std::to_string(64 * 1024)},
            {"QEP_TEST_HOME=" + home, "QEPSIM_PACING=20", "QEPSIM_CAPTURE_SIGNAL=sine:440:-20"});
        ASSERT_TRUE(child.exited);
        EXPECT_EQ(child.output, "failed 8\n");
        EXPECT_TRUE(HiddenFilesOf(dir, std::string("message") + c.ext).empty());
        if (!c.kept) {
            EXPECT_FALSE(Exists(path));
            continue;
        }
        const DecodedAudio file = DecodeFile(path);
        ASSERT_TRUE(file.ok);
        // 64 KiB hold several seconds at a voice bitrate: the audio up to the failure is there.
        EXPECT_GT(file.Seconds(), 3.0);
    }
}

// Runs the child program in `mode` `runs` times; each run must end by itself, normally.
void ExpectExits(const std::string& message, const char* mode, int runs)
{
    const std::string home = TestHome() + "/exit_child";
    mkdir(home.c_str(), 0700);
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE(std::string(mode) + " run " + std::to_string(run));
        const ProgramRun child = RunBuiltProgram(BuiltProgramDir() + "/qep_exit_while_busy",
                                                 {message, home + "/exit_record.m4a", mode},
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

// The log lines of the home's newest file.
std::vector<std::string> LogLinesOf(const std::string& home)
{
    return ReadLogLines(home + "/QEPLogs/qepaudiolog1.txt", vlogger::kLogScrambleKey);
}

size_t LinesWith(const std::vector<std::string>& lines, const std::string& text)
{
    size_t n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// A callback that never returns spends the engine's part of the exit's wait; the log writer
// still has its own: the lines queued after that wait (here by an at-exit handler of the
// program's, thousands of them) and the line that tells of the stuck thread all reach the file.
TEST_F(ExitTest, TheLogWriterHasItsOwnShareOfTheExitAfterAStuckCallback)
{
    const std::string message = TestHome() + "/exit_message.m4a";
    RecordMessage(message, 1000);
    const std::string home = FreshDir("stuck_lines");
    ASSERT_FALSE(home.empty());
    constexpr int kLines = 6000;  // within the writer's queue
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun child = RunBuiltProgram(BuiltProgramDir() + "/qep_exit_while_busy",
                                             {message, "-", "stucklines", std::to_string(kLines)},
                                             {"QEP_TEST_HOME=" + home, "QEPSIM_PACING=4"});
    std::printf("exit with a stuck callback: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(child.exited) << DescribeRun(child);
    EXPECT_EQ(child.output, "busy\n");
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << DescribeRun(child);
    const std::vector<std::string> lines = LogLinesOf(home);
    EXPECT_EQ(LinesWith(lines, "qep_audio_mt did not answer in its part of the exit's wait"), 1u);
    std::vector<bool> seen(kLines + 1, false);
    for (const std::string& line : lines) {
        const size_t at = line.find("context: ");
        if (at == std::string::npos) continue;
        const long n = std::stol(line.substr(at + 9));
        if (n >= 1 && n <= kLines) seen[static_cast<size_t>(n)] = true;
    }
    int missing = 0;
    for (int n = 1; n <= kLines; ++n) missing += seen[static_cast<size_t>(n)] ? 0 : 1;
    EXPECT_EQ(missing, 0) << "of the lines logged after the wait for the stuck thread";
}

// exit() from the decoder-frame callback, on the decode thread: the engine's stop would wait for
// that very thread, so the exit leaves the engine as it is instead of spending its wait on it,
// and says so in the log.
TEST_F(ExitTest, AnExitFromTheFrameCallbackDoesNotWaitForItsOwnThread)
{
    const std::string message = TestHome() + "/exit_message.m4a";
    RecordMessage(message, 1000);
    const std::string home = FreshDir("frame_exit");
    ASSERT_FALSE(home.empty());
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun child =
        RunBuiltProgram(BuiltProgramDir() + "/qep_exit_while_busy", {message, "-", "frameexit"},
                        {"QEP_TEST_HOME=" + home, "QEPSIM_PACING=4"});
    std::printf("exit from the frame callback: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(child.exited) << DescribeRun(child);
    EXPECT_EQ(child.output, "exiting\n");
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << DescribeRun(child);
    const std::vector<std::string> lines = LogLinesOf(home);
    EXPECT_EQ(LinesWith(lines, "exit from the decoder-frame callback: the engine is left running"), 1u);
    EXPECT_EQ(LinesWith(lines, "did not answer"), 0u);
}

// A process that records and plays forks children that exit at once, or after a few calls: the
// child has none of the library's threads, so its exit must neither wait for them nor touch
// them (it crashed in the log writer's detach or hung in the device's stream join), and a call
// in it is answered with error 2 on its own thread instead of waiting for "qep_audio_mt". The
// child's waits are counted, not timed: none, where a wait for a thread it does not have
// would be given up only after a while.
TEST_F(ExitTest, AForkedChildExitsAtOnceAndItsCallsAreRefused)
{
    const std::string message = TestHome() + "/exit_message.m4a";
    RecordMessage(message, 1000);
    const std::string home = FreshDir("fork_child");
    ASSERT_FALSE(home.empty());
    constexpr int kChildren = 6;
    const std::string refusal = "a forked child: the library runs only in the process that first used it)\n";
    struct Case {
        const char* what;
        std::string child;  // what each child prints, then how it ended
    };
    std::vector<std::string> env = {"QEP_TEST_HOME=" + home, "QEPSIM_PACING=1"};
#if defined(QEPTEST_ASAN)
    // What the child got from its parent is held by threads only the parent has: the leak check
    // at the child's exit, which finds no thread holding it, would call it lost.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
#if defined(QEPTEST_ASAN) || defined(QEPTEST_TSAN)
    // The sanitizers' runtime must be the first library loaded: the waits are not counted.
    const std::string waits = "waits unknown\n";
#else
    env.push_back("LD_PRELOAD=" + BuiltProgramDir() + "/libqep_sleep_count_shim.so");
    const std::string waits = "waits 0\n";
#endif
    const Case cases[] = {
        {"exit", waits + "child exit 0\n"},
        {"calls", "error 2 IsPlaying, ate not init! (" + refusal + "playing 0\n" +
                      "error 2 StartPlay, ate not init! (" + refusal + "error 2 StopPlay, ate not init! (" +
                      refusal + waits + "child exit 0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = std::chrono::steady_clock::now();
        const ProgramRun run = RunBuiltProgram(
            BuiltProgramDir() + "/qep_exit_while_busy",
            {message, home + "/fork_record.m4a", "fork", std::to_string(kChildren), c.what}, env);
        std::printf("%s: %d children in %.2f s\n", c.what, kChildren,
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(run.exited) << DescribeRun(run);
        std::string expected;
        for (int i = 0; i < kChildren; ++i) expected += c.child;
        EXPECT_EQ(run.output, expected + "done\n");
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << DescribeRun(run);
    }
}

}  // namespace
}  // namespace qeptest
