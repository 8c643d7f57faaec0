// Faults that only a process of its own can show, through the C interface over the simulated
// device: the program tests/api/child/request_child.cpp is run as a child process and its
// requests' terminal events read from its output.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/api_events.h"
#include "tests/support/child_process.h"
#include "tests/support/media.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/signals.h"
#include "tests/support/wav.h"
#include "tests/support/sanitizers.h"

namespace qeptest {
namespace {

std::string ChildProgram()
{
    return BuiltProgramDir() + "/qep_request_child";
}

// An MP3 file damaged in several places behind intact frame headers (damage that hides a header
// costs its packet before the decoder, as in FFmpeg): the decoder complains about the frames.
std::string DamagedMp3(TempDir& dir)
{
    const std::string good = dir.File("good.mp3");
    EXPECT_TRUE(EncodeWithFfmpeg(Sweep(22050, 2.0, 200.0, 3000.0, -16.0), 22050, 1,
                                 "-c:a libmp3lame -b:a 64k", good));
    const std::vector<uint8_t> bytes = ReadFileBytes(good);
    const auto header = [&bytes](size_t at) {
        return at + 4 < bytes.size() && bytes[at] == 0xFF && bytes[at + 1] == 0xF3;
    };
    const std::string damaged = dir.File("damaged.mp3");
    std::string from = good;
    for (uint32_t part = 1; part <= 6; ++part) {
        const std::string to = dir.File("damaged" + std::to_string(part) + ".mp3");
        size_t begin = bytes.size() * part / 8;
        while (begin < bytes.size() && !header(begin)) ++begin;
        EXPECT_TRUE(CorruptCopy(from, to, begin + 4, begin + 104, part));
        from = to;
    }
    EXPECT_EQ(std::rename(from.c_str(), damaged.c_str()), 0);
    return damaged;
}

// A process whose stderr is a pipe nobody reads: the MP3 decoder's complaints about a damaged
// file go to the library's log, and the library's own lines to stderr (when its log directory
// cannot be made) cost the lines, not the process. Decode and playback each end once.
TEST(ProcessFaultsTest, AStderrNobodyReadsDoesNotEndTheProcess)
{
    TempDir dir;
    const std::string damaged = DamagedMp3(dir);
    const std::string home = dir.File("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    for (const std::string& childHome : {home, dir.File("missing/home")}) {
        SCOPED_TRACE(childHome);
        const ProgramRun child =
            RunBuiltProgram(ChildProgram(), {"sigpipe", damaged},
                            {"QEP_TEST_HOME=" + childHome, "QEPSIM_PACING=8"}, ProgramRunOptions{true});
        ASSERT_TRUE(child.exited) << DescribeRun(child);
        ASSERT_TRUE(WIFEXITED(child.status)) << DescribeRun(child);
        EXPECT_EQ(WEXITSTATUS(child.status), 0) << DescribeRun(child);
        // Each request's one terminal event, then the end of the program.
        EXPECT_NE(child.output.find("decoder"), std::string::npos) << child.output;
        EXPECT_NE(child.output.find("player"), std::string::npos) << child.output;
        ASSERT_GE(child.output.size(), 5u);
        EXPECT_EQ(child.output.substr(child.output.size() - 5), "done\n") << child.output;
    }
    // The decoder's complaints are in the log, a few at a time.
    size_t complaints = 0;
    for (const std::string& line : ReadLogLines(home + "/QEPLogs/qepaudiolog1.txt", vlogger::kLogScrambleKey))
        complaints += line.find("mp3 decoder --") != std::string::npos ? 1 : 0;
    EXPECT_GT(complaints, 0u);
}

// A log file that stops taking lines raises error 15 once, however many lines are lost; once
// lines are written again, the next failure is reported again.
TEST(ProcessFaultsTest, ALogFileThatStopsTakingLinesIsReportedOncePerStreak)
{
    TempDir dir;
    const ProgramRun child =
        RunBuiltProgram(ChildProgram(), {"logfull"}, {"QEP_TEST_HOME=" + dir.File(""), "QEPSIM_PACING=8"});
    ASSERT_TRUE(child.exited) << DescribeRun(child);
    ASSERT_TRUE(WIFEXITED(child.status)) << DescribeRun(child);
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << DescribeRun(child);
    const size_t streak = child.output.find("streak\n");
    ASSERT_NE(streak, std::string::npos) << child.output;
    const std::string first = child.output.substr(0, streak);
    EXPECT_EQ(first.rfind("error 15 log file cannot be written: ", 0), 0u) << first;
    EXPECT_NE(first.find("File too large"), std::string::npos) << first;
    EXPECT_NE(child.output.find("\nerrors 2\n"), std::string::npos) << child.output;
}

// The newest log file a FIFO nobody reads, with no reader open or with one that never reads: the
// library neither waits on it (the first request would never return, or a write, once the pipe
// is full) nor writes into it. It is refused as a log that cannot be used is, with error 15
// once, and the library works on without a log.
TEST(ProcessFaultsTest, ALogFileThatIsAFifoIsRefusedAndTheLibraryWorksOn)
{
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "a reader that never reads" : "no reader");
        TempDir dir;
        const std::string home = dir.File("home");
        const std::string fifo = home + "/QEPLogs/qepaudiolog1.txt";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/QEPLogs").c_str(), 0700), 0);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const int held = reader ? open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(held >= 0, reader);
        const ProgramRun child = RunBuiltProgram(ChildProgram(), {"fifolog", dir.File("message.m4a")},
                                                 {"QEP_TEST_HOME=" + home, "QEPSIM_PACING=8"});
        if (held >= 0) close(held);
        ASSERT_TRUE(child.exited) << DescribeRun(child);
        ASSERT_TRUE(WIFEXITED(child.status)) << DescribeRun(child);
        EXPECT_EQ(WEXITSTATUS(child.status), 0) << DescribeRun(child);
        size_t errors = 0;
        for (size_t at = child.output.find("error 15 "); at != std::string::npos;
             at = child.output.find("error 15 ", at + 1))
            ++errors;
        EXPECT_EQ(errors, 1u) << child.output;
        EXPECT_NE(child.output.find("error 15 [KWT] error: Invalid log path"), std::string::npos)
            << child.output;
        EXPECT_NE(child.output.find("recorderCompleted\n"), std::string::npos) << child.output;
        ASSERT_GE(child.output.size(), 14u) << child.output;
        EXPECT_EQ(child.output.substr(child.output.size() - 14), "errors 1\ndone\n") << child.output;
        struct stat st {};
        ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_TRUE(DecodeFile(dir.File("message.m4a")).ok);
    }
}

// A log path the library cannot use, in each way a user's home may have it: error 15 comes once,
// its message (and the system log's line, stderr here) says why, nothing is called fatal, and
// the library works on without a log. Nor does the first call wait for the log: the open is not
// tried again after a pause on the caller's thread (it held Node's JavaScript thread 100 ms).
TEST(ProcessFaultsTest, ALogPathThatCannotBeUsedIsReportedWithWhyAndNeverWaitedFor)
{
    struct Case {
        const char* name;
        void (*make)(const std::string& logs);
        std::string file;  // under the home
        const char* why;
    };
    const Case cases[] = {
        {"the newest file is a directory",
         [](const std::string& logs) { mkdir((logs + "/qepaudiolog1.txt").c_str(), 0700); },
         "/QEPLogs/qepaudiolog1.txt", "a directory is in its place, not a regular file"},
        {"the newest file links to /dev/null",
         [](const std::string& logs) { (void)symlink("/dev/null", (logs + "/qepaudiolog1.txt").c_str()); },
         "/QEPLogs/qepaudiolog1.txt", "a symbolic link is in its place, which the log never follows"},
        {"the newest file is a FIFO",
         [](const std::string& logs) { mkfifo((logs + "/qepaudiolog1.txt").c_str(), 0600); },
         "/QEPLogs/qepaudiolog1.txt", "a FIFO or a device is in its place, not a regular file"},
        {"QEPLogs is a file",
         [](const std::string& logs) {
             rmdir(logs.c_str());
             WriteText(logs, "not a folder");
         },
         "/QEPLogs/qepaudiolog1.txt", "a part of its directory path is not a directory"},
        {"QEPLogs cannot be written", [](const std::string& logs) { chmod(logs.c_str(), 0500); },
         "/QEPLogs/qepaudiolog1.txt", "no permission (Permission denied)"},
    };
#if defined(QEPTEST_ASAN) || defined(QEPTEST_TSAN)
    // The sanitizers' runtime must be the first library loaded: the sleeps are not counted.
    const std::vector<std::string> shim;
#else
    const std::vector<std::string> shim = {"LD_PRELOAD=" + BuiltProgramDir() + "/libqep_sleep_count_shim.so"};
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string home = dir.File("home");
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((home + "/QEPLogs").c_str(), 0700), 0);
        c.make(home + "/QEPLogs");
        std::vector<std::string> env = {"QEP_TEST_HOME=" + home, "QEPSIM_PACING=8", "QEP_OWNER_ONLY=1"};
        env.insert(env.end(), shim.begin(), shim.end());
        ProgramRunOptions options;
        options.readStderr = true;
        const ProgramRun child =
            RunBuiltProgram(ChildProgram(), {"logpath", dir.File("message.m4a")}, env, options);
        chmod((home + "/QEPLogs").c_str(), 0700);
        ASSERT_TRUE(child.exited) << DescribeRun(child);
        ASSERT_TRUE(WIFEXITED(child.status)) << DescribeRun(child);
        EXPECT_EQ(WEXITSTATUS(child.status), 0) << DescribeRun(child);
        const std::string error = "[KWT] error: Invalid log path: cannot open " + home + c.file +
                                  " for writing: " + c.why + "; no log is written, audio goes on";
        const std::string sleeps = shim.empty() ? "main thread sleeps unknown\n" : "main thread sleeps 0\n";
        EXPECT_EQ(child.output, sleeps + "error 15 " + error + "\nrecorderCompleted\nerrors 1\ndone\n");
        EXPECT_NE(child.errors.find(error), std::string::npos) << child.errors;
        EXPECT_EQ(child.errors.find("fatal"), std::string::npos) << child.errors;
        EXPECT_TRUE(DecodeFile(dir.File("message.m4a")).ok);
    }
}

// A log writer that never gets through (here it waits in the open of its rotation lock, a FIFO
// nobody writes, as it would in a write to a hung disk) with more lines than its queue takes:
// the requests return, and the process still ends by itself, its exit waiting for the writer a
// limited time only.
TEST(ProcessFaultsTest, AProcessEndsWhileItsLogWriterIsHeld)
{
    TempDir dir;
    const std::string home = dir.File("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const auto start = std::chrono::steady_clock::now();
    int out = -1;
    const pid_t pid = SpawnBuiltProgram(ChildProgram(), {"heldwriter", "3000"},
                                        {"QEP_TEST_HOME=" + home, "QEPSIM_PACING=8"}, &out);
    ASSERT_GT(pid, 0);
    std::string seen;
    const bool returned = ReadBuiltProgramUntil(out, "returned\n", &seen);
    const auto atReturn = std::chrono::steady_clock::now();
    const ProgramRun child = FinishBuiltProgram(pid, out, -1, seen);
    const auto end = std::chrono::steady_clock::now();
    using Seconds = std::chrono::duration<double>;
    std::printf("requests and uninit %.1f s, then the end %.1f s\n", Seconds(atReturn - start).count(),
                Seconds(end - atReturn).count());
    EXPECT_TRUE(returned) << DescribeRun(child);
    ASSERT_TRUE(child.exited) << DescribeRun(child);
    ASSERT_TRUE(WIFEXITED(child.status)) << DescribeRun(child);
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << DescribeRun(child);
    EXPECT_EQ(child.output, "returned\ndone\n");
}

// Lines logged while the log writer is held are dropped beyond what its queue takes. The process
// then lets the writer go on and ends: no later line carries the count of the last ones dropped,
// and the count reaches the file all the same. Each number logged is in the file or counted,
// exactly.
TEST(ProcessFaultsTest, LinesDroppedAtTheEndAreCountedInTheFile)
{
    constexpr uint64_t kLines = 10000;
    TempDir dir;
    const std::string home = dir.File("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const ProgramRun child =
        RunBuiltProgram(ChildProgram(), {"droppedlines", std::to_string(kLines)}, {"QEP_TEST_HOME=" + home});
    ASSERT_TRUE(child.exited) << DescribeRun(child);
    ASSERT_TRUE(WIFEXITED(child.status)) << DescribeRun(child);
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << DescribeRun(child);
    EXPECT_EQ(child.output, "logged\n");
    const std::vector<std::string> lines =
        ReadLogLines(home + "/QEPLogs/qepaudiolog1.txt", vlogger::kLogScrambleKey);
    std::vector<bool> written(kLines + 1, false);
    uint64_t present = 0;
    uint64_t dropped = 0;
    for (const std::string& line : lines) {
        const size_t number = line.find("context: ");
        if (number != std::string::npos) {
            const uint64_t n = std::stoull(line.substr(number + 9));
            if (n >= 1 && n <= kLines && !written[n]) {
                written[n] = true;
                ++present;
            }
        }
        const size_t note = line.find("{dropped_lines:");
        if (note != std::string::npos) dropped += std::stoull(line.substr(note + 15));
    }
    std::printf("%llu of %llu lines written, %llu counted as dropped\n",
                static_cast<unsigned long long>(present), static_cast<unsigned long long>(kLines),
                static_cast<unsigned long long>(dropped));
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(present + dropped, kLines);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("{dropped_lines:"), std::string::npos) << lines.back();
}

// Size in bytes of what is at `path`, or -1.
long long SizeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// Permission bits of what is at `path`, or -1.
int ModeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Names in `dir` that start with a dot (the hidden names recordings write under), "." and ".."
// aside.
std::vector<std::string> HiddenNames(const std::string& dir)
{
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n[0] == '.' && n != "." && n != "..") found.push_back(n);
        }
        closedir(d);
    }
    return found;
}

// With SIGXFSZ's default action, which ends the process, a file-size limit (16 KiB, far less
// than the 20 s each recording may take) fails the library's own writes instead: each
// recording ends with recorder failed 8 and leaves no hidden file behind (the .m4a, which does
// not play without its index, is removed; the .aac and .mp3 are kept at their paths within the
// limit and play), and the log file past the limit raises error 15. Without the limit the next
// recording completes and the audio plays; the process ends by itself.
TEST(ProcessFaultsTest, AFileSizeLimitFailsTheWritesNotTheProcess)
{
    constexpr long long kLimit = 16384;
    TempDir dir;
    const std::string home = dir.File("home");
    const std::string messages = dir.File("messages");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(messages.c_str(), 0700), 0);
    const ProgramRun child =
        RunBuiltProgram(ChildProgram(), {"filesize", messages}, {"QEP_TEST_HOME=" + home, "QEPSIM_PACING=8"});
    ASSERT_TRUE(child.exited) << DescribeRun(child);
    ASSERT_TRUE(WIFEXITED(child.status)) << DescribeRun(child);
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << DescribeRun(child);
    EXPECT_EQ(child.output,
              "recorderFailed 8\nrecorderFailed 8\nrecorderFailed 8\nlogger error\n"
              "recorderCompleted\nplayerEnded\nplayerEnded\nplayerEnded\ndone\n");
    EXPECT_EQ(HiddenNames(messages), std::vector<std::string>());
    EXPECT_EQ(SizeOf(messages + "/limited.m4a"), -1);
    for (const char* name : {"limited.aac", "limited.mp3"}) {
        SCOPED_TRACE(name);
        const std::string path = messages + "/" + name;
        EXPECT_GT(SizeOf(path), 0);
        EXPECT_LE(SizeOf(path), kLimit);
        // What was written up to the limit: a couple of seconds at the library's bit rates.
        const DecodedAudio audio = DecodeFile(path);
        ASSERT_TRUE(audio.ok);
        EXPECT_GT(audio.Seconds(), 1.0);
    }
    const DecodedAudio after = DecodeFile(messages + "/after.m4a");
    ASSERT_TRUE(after.ok);
    EXPECT_NEAR(after.Seconds(), 1.0, 0.15);
}

// The callbacks run on the library's threads, which hold SIGXFSZ back: a write past the
// file-size limit from one of them fails with EFBIG, whichever thread it runs on, and the
// process (with the signal's default action, which would end it) goes on.
TEST(ProcessFaultsTest, AWritePastTheFileSizeLimitFromACallbackFailsNotTheProcess)
{
    TempDir dir;
    const std::string home = dir.File("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const ProgramRun child =
        RunBuiltProgram(ChildProgram(), {"callbackwrites", dir.File("message.m4a"), home},
                        {"QEP_TEST_HOME=" + home, "QEPSIM_PACING=8"});
    ASSERT_TRUE(child.exited) << DescribeRun(child);
    ASSERT_TRUE(WIFEXITED(child.status)) << DescribeRun(child);
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << DescribeRun(child);
    EXPECT_EQ(child.output,
              "recorderCompleted\nplayerEnded\nplayer started: EFBIG\ndecoderEnded 0\n"
              "decoder frame: EFBIG\ndone\n");
}

// A log folder made under a narrow umask (0277: not even the owner may write) is 0700 all the
// same and its log file 0600, so that the user's next process, with its usual umask, logs into
// them too; whether the narrow process made the folder, or only the file in a folder that was
// there. The children run with the permission bits holding for them, even as root. A recording
// made under that umask keeps the mode the umask gives it, as any file the process makes.
TEST(ProcessFaultsTest, ALogFolderMadeUnderANarrowUmaskStaysOpenToItsUser)
{
    for (const bool folderThere : {false, true}) {
        SCOPED_TRACE(folderThere ? "only the file is made" : "the folder is made");
        TempDir dir;
        const std::string home = dir.File("home");
        const std::string logs = home + "/QEPLogs";
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        if (folderThere) {
            ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
        }
        const std::vector<std::string> env = {"QEP_OWNER_ONLY=1", "QEP_TEST_HOME=" + home, "QEPSIM_PACING=8"};
        std::vector<std::string> narrowEnv = env;
        narrowEnv.push_back("QEP_UMASK=0277");
        const ProgramRun narrow =
            RunBuiltProgram(ChildProgram(), {"logs", "1001", dir.File("narrow.m4a")}, narrowEnv);
        EXPECT_EQ(narrow.output, "recorderCompleted\nerrors 0\ndone\n") << DescribeRun(narrow);
        EXPECT_EQ(ModeOf(logs), 0700);
        EXPECT_EQ(ModeOf(logs + "/qepaudiolog1.txt"), 0600);
        EXPECT_EQ(ModeOf(dir.File("narrow.m4a")), 0400);

        std::vector<std::string> usualEnv = env;
        usualEnv.push_back("QEP_UMASK=022");
        const ProgramRun usual =
            RunBuiltProgram(ChildProgram(), {"logs", "1002", dir.File("usual.m4a")}, usualEnv);
        EXPECT_EQ(usual.output, "recorderCompleted\nerrors 0\ndone\n") << DescribeRun(usual);
        EXPECT_EQ(ModeOf(dir.File("usual.m4a")), 0644);
        std::string log;
        for (const std::string& line : ReadLogLines(logs + "/qepaudiolog1.txt", vlogger::kLogScrambleKey))
            log += line + "\n";
        for (const char* number : {"context: 1001\n", "context: 1002\n"})
            EXPECT_NE(log.find(number), std::string::npos) << number;
    }
}

// The child ended by itself; its first round answered every request (one line each at least)
// and its second round, `clean`, ran as without the fault.
void ExpectTwoRounds(const ProgramRun& child, const std::string& clean)
{
    ASSERT_TRUE(child.exited) << DescribeRun(child);
    ASSERT_TRUE(WIFEXITED(child.status)) << DescribeRun(child);
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << DescribeRun(child);
    const size_t first = child.output.find("round\n");
    ASSERT_NE(first, std::string::npos) << child.output;
    const std::string round = child.output.substr(0, first);
    EXPECT_GE(std::count(round.begin(), round.end(), '\n'), 3) << child.output;
    EXPECT_EQ(child.output.substr(first + 6), clean + "done\n") << child.output;
}

// Thread creation that fails once, at each creation of a first round of requests in turn (init,
// record, play, decode, uninit): every request of that round is answered, with its terminal
// event or an error, and the second round, where threads can be made, works.
TEST(ProcessFaultsTest, AThreadThatCannotBeMadeEndsItsRequestAndTheNextWorks)
{
#if defined(QEPTEST_ASAN) || defined(QEPTEST_TSAN)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded: no preloaded shim";
#endif
    TempDir dir;
    const std::string shim = "LD_PRELOAD=" + BuiltProgramDir() + "/libqep_fail_thread_shim.so";
    const std::string message = dir.File("message.m4a");
    const std::string clean = "recorderCompleted\nplayerEnded\ndecoderEnded 0\nround\n";
    // How many threads the two rounds make.
    const ProgramRun counted =
        RunBuiltProgram(ChildProgram(), {"threads", message},
                        {shim, "QEP_COUNT_THREADS=1", "QEP_TEST_HOME=" + dir.File(""), "QEPSIM_PACING=8"});
    ASSERT_EQ(counted.output.rfind(clean + clean + "done\nthread creations: ", 0), 0u)
        << DescribeRun(counted);
    const int creations = std::stoi(counted.output.substr(counted.output.rfind(' ') + 1));
    std::printf("two rounds make %d threads\n", creations);
    for (int at = 1; at <= creations / 2; ++at) {
        SCOPED_TRACE("thread creation " + std::to_string(at) + " fails");
        const std::string home = dir.File("home" + std::to_string(at));
        ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
        const ProgramRun child = RunBuiltProgram(
            ChildProgram(), {"threads", home + "/message.m4a"},
            {shim, "QEP_FAIL_THREAD_AT=" + std::to_string(at), "QEP_TEST_HOME=" + home, "QEPSIM_PACING=8"});
        ExpectTwoRounds(child, clean);
    }
}

// Runs two rounds of requests in a child whose first round has `megabytes` of address space:
// every request of that round is answered, with its terminal event or an error, and the second
// round, without the limit, works. The child's output.
std::string ExpectAnsweredUnderLimit(TempDir& dir, int megabytes)
{
    SCOPED_TRACE("address space " + std::to_string(megabytes) + " MB");
    const std::string clean = "recorderCompleted\nplayerEnded\ndecoderEnded 0\nround\n";
    const std::string home = dir.File("home" + std::to_string(megabytes));
    EXPECT_EQ(mkdir(home.c_str(), 0700), 0);
    const ProgramRun child = RunBuiltProgram(
        ChildProgram(), {"threads", home + "/message.m4a"},
        {"QEP_LIMIT_AS_MB=" + std::to_string(megabytes), "QEP_TEST_HOME=" + home, "QEPSIM_PACING=8"});
    ExpectTwoRounds(child, clean);
    return child.output;
}

// Limits at which the engine's own start runs out (allocations and thread stacks fail during
// init and the first requests).
TEST(ProcessFaultsTest, AnAllocationThatFailsEndsItsRequestAndTheNextWorks)
{
#if defined(QEPTEST_ASAN) || defined(QEPTEST_TSAN)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limits leave";
#endif
    TempDir dir;
    for (int megabytes : {150, 200}) ExpectAnsweredUnderLimit(dir, megabytes);
}

// Higher limits, where the engine starts and its own threads (device, encoder, decoder, muxer)
// run out later, some for good: which request runs short varies from run to run, and at each
// limit every request of the first round has exactly one terminal event (or an error) and the
// second round works.
TEST(ProcessFaultsTest, AnAllocationThatFailsOnAnEngineThreadEndsItsRequest)
{
#if defined(QEPTEST_ASAN) || defined(QEPTEST_TSAN)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limits leave";
#endif
    TempDir dir;
    for (int megabytes = 250; megabytes <= 700; megabytes += 50) {
        const std::string output = ExpectAnsweredUnderLimit(dir, megabytes);
        // The first round's lines: one answer per request, then any answers beyond.
        const std::string lines = "\n" + output.substr(0, output.find("round\n"));
        for (const char* request : {"\nrecorder", "\nplayer", "\ndecoder"}) {
            size_t ends = 0;
            for (size_t at = lines.find(request); at != std::string::npos; at = lines.find(request, at + 1))
                ++ends;
            EXPECT_LE(ends, 1u) << megabytes << " MB, " << request + 1 << ": " << output;
        }
    }
}

}  // namespace
}  // namespace qeptest
