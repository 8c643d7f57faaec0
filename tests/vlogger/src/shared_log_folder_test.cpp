// Several processes logging into one folder at once, as several programs of one user do: each
// is a real process (tests/vlogger/child/log_writer_child.cpp) writing numbered lines through
// the C interface, with small log files so that they rotate many times while the others write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/log_file_reader.h"
#include "tests/support/wav.h"
#include "vlogger/src/log_descrambler.h"
#include "vlogger/src/scramble_key.h"

namespace {

using qeptest::ProgramRun;

constexpr char kNumbered[] = "qep_audio_set_android_context, context: ";

struct WriterLine {
    unsigned long long number;  // 0 .. lines of the writer
    std::string stamp;          // "MMDD HH:MM:SS.mmm", ordered as text
};

// The writers' numbered lines in the order `qeplog DIR` prints them (files 3, 2, 1), by writer.
std::map<unsigned long long, std::vector<WriterLine>> NumberedLinesByWriter(
    const std::vector<std::string>& files)
{
    std::map<unsigned long long, std::vector<WriterLine>> byWriter;
    for (const std::string& file : files) {
        for (const std::string& line : qeptest::ReadLogLines(file, vlogger::kLogScrambleKey)) {
            const size_t at = line.find(kNumbered);
            if (at == std::string::npos) continue;
            const unsigned long long value = std::stoull(line.substr(at + sizeof(kNumbered) - 1));
            byWriter[value / 1000000000ULL].push_back({value % 1000000000ULL, line.substr(1, 17)});
        }
    }
    return byWriter;
}

// Opens the FIFO `gate` for the children waiting at it (and any that come later); -1 on failure.
int OpenGate(const std::string& gate)
{
    return ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
}

// Four processes write 2,500 numbered lines each at once into files of 32 KiB (about 30
// rotations in all), then, once all of them are written, 40 more each. Every rotation is one
// step, whoever makes it: a writer whose file another one rotated away goes on in the new file
// instead of rotating again. So the three files hold the newest lines of every writer, each
// writer's without a gap up to its last and in the order written (oldest first through files
// 3, 2, 1, as `qeplog DIR` prints them), and a file is rotated only when full.
TEST(SharedLogFolder, ProcessesRotateInTurnAndLoseOnlyTheOldestLines)
{
    constexpr int kWriters = 4;
    constexpr unsigned long long kLines = 2500;
    constexpr unsigned long long kTail = 120;
    constexpr unsigned long long kFileSize = 32 * 1024;
    qeptest::TempDir dir;
    const std::string home = dir.File("home");
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string gate = dir.File("gate");
    const std::string tailGate = dir.File("tail_gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(tailGate.c_str(), 0600), 0);

    struct Writer {
        pid_t pid = -1;
        int out = -1;
        std::string seen;
    };
    std::vector<Writer> writers(kWriters);
    for (int i = 0; i < kWriters; ++i) {
        Writer& w = writers[static_cast<size_t>(i)];
        w.pid = qeptest::SpawnBuiltProgram(qeptest::BuiltProgramDir() + "/qep_log_writer_child",
                                           {std::to_string(i + 1), std::to_string(kLines),
                                            std::to_string(kTail), std::to_string(kFileSize), gate, tailGate},
                                           {"QEP_TEST_HOME=" + home}, &w.out);
        ASSERT_GT(w.pid, 0);
    }
    // Every writer has its logger and waits at the gate; opening it lets them all go at once.
    // A writer that failed ends, and its output says so below.
    bool atGates = true;
    int gates[2] = {-1, -1};
    for (Writer& w : writers) atGates = qeptest::ReadBuiltProgramUntil(w.out, "ready\n", &w.seen) && atGates;
    gates[0] = OpenGate(gate);
    for (Writer& w : writers)
        atGates = qeptest::ReadBuiltProgramUntil(w.out, "written\n", &w.seen) && atGates;
    gates[1] = OpenGate(tailGate);
    for (Writer& w : writers) {
        const ProgramRun run = qeptest::FinishBuiltProgram(w.pid, w.out, -1, w.seen);
        EXPECT_TRUE(run.exited && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
            << qeptest::DescribeRun(run);
        EXPECT_EQ(run.output, "ready\nwritten\ndone\n");
    }
    for (int fd : gates) {
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
    }
    ASSERT_TRUE(atGates);

    const std::string logs = home + "/QEPLogs";
    const std::vector<std::string> files = vlogger::LogFilesInDirectory(logs);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_FALSE(vlogger::PathExists(logs + "/qepaudiolog4.txt"));

    // Full when rotated: the next line would not have fitted. Another writer's line may have
    // come between a writer's check and its write.
    size_t longest = 0;
    for (const std::string& file : files) {
        for (const std::string& line : qeptest::SplitLines(qeptest::ReadFileText(file)))
            longest = std::max(longest, line.size() + 1);
    }
    for (size_t i = 0; i + 1 < files.size(); ++i) {
        const size_t size = qeptest::ReadFileText(files[i]).size();
        EXPECT_GT(size + longest, kFileSize) << files[i] << " was rotated before it was full";
        EXPECT_LE(size, kFileSize + kWriters * longest) << files[i];
        // A rotation starts a file with its head-info line.
        const auto lines = qeptest::ReadLogLines(files[i], vlogger::kLogScrambleKey);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("ridezur headinfo"), std::string::npos) << files[i] << ": " << lines[0];
    }

    const auto byWriter = NumberedLinesByWriter(files);
    EXPECT_EQ(byWriter.size(), static_cast<size_t>(kWriters));
    for (const auto& [id, lines] : byWriter) {
        SCOPED_TRACE("writer " + std::to_string(id));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().number, kLines + kTail) << "the newest line is kept";
        EXPECT_GE(lines.size(), kTail) << "the lines written after all others are kept";
        size_t gaps = 0;
        size_t backInTime = 0;
        for (size_t i = 1; i < lines.size(); ++i) {
            gaps += lines[i].number != lines[i - 1].number + 1 ? 1 : 0;
            backInTime += lines[i].stamp < lines[i - 1].stamp ? 1 : 0;
        }
        EXPECT_EQ(gaps, 0u) << "lines " << lines.front().number << " to " << lines.back().number << ", "
                            << lines.size() << " of them";
        EXPECT_EQ(backInTime, 0u);
    }

    // The lock that makes a rotation one step is private to the user, like the logs.
    struct stat st {};
    ASSERT_EQ(stat((logs + "/qepaudiolog.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
