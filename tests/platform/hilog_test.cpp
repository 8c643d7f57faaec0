/*
 * Exercises the simulated HiLog through the same OH_LOG_Print call that device code makes. Printed
 * records are checked on two paths: an in-memory capture, which holds level, domain, tag and
 * formatted text, and stderr, which shows warnings and above by default. The format rewriting and
 * the level parser are also called directly. The stderr cases depend on the default threshold, so
 * they skip themselves when QEP_HILOG_LEVEL is set.
 */
#include <fcntl.h>
#include <hilog/log.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/wav.h"

TEST(Hilog, StripsPrivacyFlagsAndCapturesRecords)
{
    // Only the privacy word goes; width, precision and the %% escape stay, so %{public}5.2f
    // becomes %5.2f.
    EXPECT_EQ(hilog_sim::StripPrivacyFlags("%{public}s=%{private}d %% %{public}5.2f"), "%s=%d %% %5.2f");
    EXPECT_EQ(hilog_sim::StripPrivacyFlags("plain %s"), "plain %s");

    // The capture has to exist before the print whose record it is to hold.
    qeptest::HilogCapture capture;
    OH_LOG_Print(LOG_APP, LOG_WARN, 0xD00, "VOST_OHOS", "%{public}s:%{private}d", "bridge", 42);
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LOG_WARN);
    EXPECT_EQ(records[0].domain, 0xD00u);
    EXPECT_EQ(records[0].tag, "VOST_OHOS");
    // The private 42 appears in clear: the flag is stripped, not applied as a mask.
    EXPECT_EQ(records[0].text, "bridge:42");
}

TEST(Hilog, LevelNames)
{
    struct Case {
        const char* name;
        int level;
    };
    // Names match in any letter case. The empty, unknown and null names at the end get the
    // fallback passed as second argument.
    for (const Case& c : {Case{"debug", LOG_DEBUG}, Case{"INFO", LOG_INFO}, Case{"warn", LOG_WARN},
                          Case{"Warning", LOG_WARN}, Case{"error", LOG_ERROR}, Case{"fatal", LOG_FATAL},
                          Case{"", LOG_WARN}, Case{"loud", LOG_WARN}, Case{nullptr, LOG_WARN}}) {
        EXPECT_EQ(hilog_sim::ParseLevel(c.name, LOG_WARN), c.level) << (c.name ? c.name : "(null)");
    }
}

TEST(Hilog, CaptureSeesEveryLevel)
{
    qeptest::HilogCapture capture;
    for (LogLevel level : {LOG_DEBUG, LOG_INFO, LOG_WARN, LOG_ERROR, LOG_FATAL}) {
        OH_LOG_Print(LOG_APP, level, 0xD00, "ate", "level %d", static_cast<int>(level));
    }
    auto records = capture.Records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].level, LOG_DEBUG);
    // Record 1 is the LOG_INFO one, whose numeric value is 4.
    EXPECT_EQ(records[1].text, "level 4");
}

TEST(Hilog, StderrShowsWarningsAndErrorsByDefault)
{
    if (std::getenv("QEP_HILOG_LEVEL") != nullptr) GTEST_SKIP() << "QEP_HILOG_LEVEL is set";
    testing::internal::CaptureStderr();
    OH_LOG_Print(LOG_APP, LOG_DEBUG, 0xD00, "ate", "%{public}s", "quiet debug");
    OH_LOG_Print(LOG_APP, LOG_INFO, 0xD00, "ate", "%{public}s", "quiet info");
    OH_LOG_Print(LOG_APP, LOG_WARN, 0xD00, "ate", "%{public}s", "shown warning");
    // This message brings its own newline, yet the expected output has just one at its end.
    OH_LOG_Print(LOG_APP, LOG_ERROR, 0xD00, "ate", "%{public}s\n", "shown error");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "W ate: shown warning\nE ate: shown error\n");
}

// A stderr redirected to a file past the file-size limit loses the lines, not the process, with
// SIGXFSZ's default action (which ends it), and leaves no signal pending that would end it once
// unblocked. In a process of its own: the limit and the signal are the process's.
TEST(Hilog, StderrPastTheFileSizeLimitDoesNotEndTheProcess)
{
    if (std::getenv("QEP_HILOG_LEVEL") != nullptr) GTEST_SKIP() << "QEP_HILOG_LEVEL is set";
    // Each line is 35 bytes with prefix and newline, so the first fits, the second is cut after 29
    // bytes, and later ones find the file full.
    constexpr rlim_t kLimit = 64;
    qeptest::TempDir dir;
    const std::string file = dir.File("stderr.txt");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // _exit keeps the child from running the test program's exit handlers. Code 2 means the
        // set-up failed, 3 a pending signal.
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(2);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit drops; the hard limit stays as read.
        limit.rlim_cur = kLimit;
        setrlimit(RLIMIT_FSIZE, &limit);
        for (int i = 0; i < 4; ++i)
            OH_LOG_Print(LOG_APP, LOG_ERROR, 0xD00, "ate", "line %d of forty bytes or so", i);
        sigset_t pending;
        sigemptyset(&pending);
        _exit(sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Exactly 64 bytes proves that the limit was really reached, not merely that the child
    // survived.
    EXPECT_EQ(st.st_size, static_cast<off_t>(kLimit));
}
