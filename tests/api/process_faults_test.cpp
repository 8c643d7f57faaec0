// Faults that only a process of its own can show, through the C interface over the simulated
// device: the program tests/api/child/request_child.cpp is run as a child process and its
// requests' terminal events read from its output.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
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

// An MP3 file damaged in several places: the decoder resynchronises and complains each time.
std::string DamagedMp3(TempDir& dir)
{
    const std::string good = dir.File("good.mp3");
    EXPECT_TRUE(EncodeWithFfmpeg(Sweep(22050, 2.0, 200.0, 3000.0, -16.0), 22050, 1,
                                 "-c:a libmp3lame -b:a 64k", good));
    const size_t size = ReadFileBytes(good).size();
    const std::string damaged = dir.File("damaged.mp3");
    std::string from = good;
    for (uint32_t part = 1; part <= 6; ++part) {
        const std::string to = dir.File("damaged" + std::to_string(part) + ".mp3");
        const size_t begin = size * part / 8;
        EXPECT_TRUE(CorruptCopy(from, to, begin, begin + 200, part));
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
