#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/log_file_reader.h"
#include "tests/support/wav.h"
#include "vlogger/src/log_file.h"
#include "vlogger/src/logger_factory.h"
#include "vlogger/src/rotating_file_sink.h"
#include "vlogger/src/vlogger_ex.h"

namespace {

namespace fs = std::filesystem;
using qeptest::ReadFileText;
using qeptest::ReadLogLines;
using vlogger::LogLevel;
using vlogger::LogMsg;
using vlogger::RotatingFileSink;

const std::string kKey = "k3y";
const std::string kHead = "HEAD-INFO";

// A record as the logger would hand it to the sink; it points at `text`.
LogMsg Record(std::string_view text, LogLevel level = LogLevel::Info)
{
    LogMsg m;
    m.level = level;
    m.time_us = vlogger::WallClockMicros();
    m.steady_ns = vlogger::SteadyClockNanos();
    m.start_ns = m.steady_ns;
    m.thread_id = 77;
    m.tags = {"t"};
    m.module = "mod";
    m.source_line = 12;
    m.payload = text;
    return m;
}

void Log(RotatingFileSink& sink, const std::string& text)
{
    const LogMsg m = Record(text);
    sink.log(m);
}

bool EndsWith(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Payload(const std::string& line)
{
    const size_t p = line.find("]:");
    return p == std::string::npos ? std::string() : line.substr(p + 2);
}

void MakeNonEmptyDir(const std::string& path)
{
    fs::create_directories(path + "/keep");
}

TEST(FileNaming, NumberGoesBeforeTheExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        {"d/qepaudiolog.txt", "d/qepaudiolog1.txt"},
        {"log", "log1"},
        {"a.b/log", "a.b/log1"},
        {".hidden", ".hidden1"},
        {"file.", "file.1"},
        {"d/.x", "d/.x1"},
        {"/abs/dir/x.tar.gz", "/abs/dir/x.tar1.gz"},
        {"", "1"},
    };
    for (const auto& c : cases) EXPECT_EQ(vlogger::FileNameForIndex(c.first, 0), c.second) << c.first;
    EXPECT_EQ(vlogger::FileNameForIndex("d/qepaudiolog.txt", 2), "d/qepaudiolog3.txt");
    EXPECT_EQ(vlogger::DirectoryOf("a/b/c.txt"), "a/b");
    EXPECT_EQ(vlogger::DirectoryOf("c.txt"), "");
}

// 200 numbered lines through 3 files of at most 4096 bytes.
TEST(RotatingFileSink, RotatesThroughThreeFilesAndDescramblesToWhatWasLogged)
{
    qeptest::TempDir dir;
    const std::string base = dir.File("T/qepaudiolog.txt");
    auto sink = CreateRotatingFileSink(base, 4096, 3, kKey, 0);
    ASSERT_TRUE(sink);
    sink->set_head_info(kHead);
    std::vector<std::string> logged;
    for (int i = 0; i < 200; ++i) {
        logged.push_back("line " + std::to_string(i) + " " + std::string(40 + i % 37, 'a' + i % 26));
        Log(*sink, logged.back());
    }
    sink->flush();
    sink.reset();

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.File("T"))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // The files, and the lock that makes a rotation one step for every process writing them.
    EXPECT_EQ(names, (std::vector<std::string>{"qepaudiolog.lock", "qepaudiolog1.txt", "qepaudiolog2.txt",
                                               "qepaudiolog3.txt"}));

    std::vector<std::string> payloads;  // oldest first across the files
    for (int n = 3; n >= 1; --n) {
        const std::string path = dir.File("T/qepaudiolog" + std::to_string(n) + ".txt");
        const std::string bytes = ReadFileText(path);
        EXPECT_LE(bytes.size(), 4096u) << path;
        EXPECT_EQ(bytes.find('\0'), std::string::npos) << path;
        const auto lines = ReadLogLines(path, kKey);
        ASSERT_GE(lines.size(), 2u) << path;
        EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), static_cast<long>(lines.size())) << path;
        EXPECT_EQ(bytes.back(), '\n');
        // Every one of these files was started by a rotation.
        EXPECT_TRUE(
            EndsWith(lines[0], "[I][:" + std::to_string(vlogger::CurrentThreadId()) + "][:]:" + kHead))
            << lines[0];
        for (size_t i = 1; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find("[I][:77][mod:12][t]:"), std::string::npos) << lines[i];
            payloads.push_back(Payload(lines[i]));
        }
        // The raw bytes really are scrambled.
        EXPECT_EQ(bytes.find("line "), std::string::npos);
    }
    // The files hold the newest lines, in order, ending with the last one.
    ASSERT_FALSE(payloads.empty());
    const std::vector<std::string> tail(logged.end() - static_cast<long>(payloads.size()), logged.end());
    EXPECT_EQ(payloads, tail);
    EXPECT_GT(payloads.size(), 60u);
}

TEST(RotatingFileSink, EmptyKeyWritesPlainTextAndRawRecordsHaveNoPrefix)
{
    qeptest::TempDir dir;
    auto sink = CreateRotatingFileSink(dir.File("qepaudiolog.txt"), 1 << 20, 3, "", 0);
    ASSERT_TRUE(sink);
    Log(*sink, "hello");
    LogMsg raw = Record("raw text");
    raw.raw = true;
    sink->log(raw);
    sink->flush();
    const auto lines = qeptest::SplitLines(ReadFileText(dir.File("qepaudiolog1.txt")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(EndsWith(lines[0], "[I][:77][mod:12][t]:hello"));
    EXPECT_EQ(lines[1], "raw text");

    // The same raw record is scrambled when a key is set.
    sink->set_scramble_key(kKey);
    sink->log(raw);
    sink->flush();
    const std::string bytes = ReadFileText(dir.File("qepaudiolog1.txt"));
    std::string last = qeptest::SplitLines(bytes).back();
    EXPECT_NE(last, "raw text");
    vlogger::ScrambleLine(&last[0], last.size(), kKey);
    EXPECT_EQ(last, "raw text");
}

TEST(RotatingFileSink, ANewRunAppendsToFileOneAndItsSizeCounts)
{
    qeptest::TempDir dir;
    const std::string base = dir.File("qepaudiolog.txt");
    const std::string line(100, 'x');
    {
        auto sink = CreateRotatingFileSink(base, 1000, 3, kKey, 0);
        ASSERT_TRUE(sink);
        sink->set_head_info(kHead);
        for (int i = 0; i < 5; ++i) Log(*sink, line);
    }
    const size_t first_run = ReadFileText(dir.File("qepaudiolog1.txt")).size();
    ASSERT_GT(first_run, 500u);
    {
        auto sink = CreateRotatingFileSink(base, 1000, 3, kKey, 0);
        ASSERT_TRUE(sink);
        sink->set_head_info(kHead);
        // Opening writes no head info; the old content still counts toward the limit.
        Log(*sink, line);
        sink->flush();
        auto lines = ReadLogLines(dir.File("qepaudiolog1.txt"), kKey);
        EXPECT_EQ(lines.size(), 6u);
        EXPECT_FALSE(fs::exists(dir.File("qepaudiolog2.txt")));
        while (!fs::exists(dir.File("qepaudiolog2.txt"))) Log(*sink, line);
        sink->flush();
        EXPECT_LE(ReadFileText(dir.File("qepaudiolog2.txt")).size(), 1000u);
        lines = ReadLogLines(dir.File("qepaudiolog1.txt"), kKey);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(EndsWith(lines[0], ":" + kHead));
        EXPECT_EQ(Payload(lines[1]), line);
    }
}

// Two processes logging to one directory each have their own sink on the same files. A writer
// whose file the other rotated away goes on in the new file 1 instead of rotating again, also
// with a line short enough for the room left in the old one: every file is rotated only when
// full and never passes the limit, and the files hold the newest lines in the order written,
// oldest first through files 3, 2, 1, without a gap.
TEST(RotatingFileSink, TwoWritersOfTheSameFilesRotateInTurn)
{
    qeptest::TempDir dir;
    const std::string base = dir.File("qepaudiolog.txt");
    constexpr size_t kLimit = 1000;
    auto first = CreateRotatingFileSink(base, kLimit, 3, kKey, 0);
    auto second = CreateRotatingFileSink(base, kLimit, 3, kKey, 0);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    RotatingFileSink* writers[2] = {first.get(), second.get()};
    for (RotatingFileSink* w : writers) {
        w->set_head_info(kHead);
        w->set_name_check_interval_ms(0);  // at every line
    }
    size_t longest = 0;
    int rotations = 0;
    auto inode = [&] {
        struct stat st {};
        return stat(dir.File("qepaudiolog1.txt").c_str(), &st) == 0 ? st.st_ino : 0;
    };
    constexpr int kLines = 200;
    for (int i = 0; i < kLines; ++i) {
        // Runs of lines of each writer, long and short ones.
        const int w = (i / 3 + i / 7) % 2;
        const ino_t before = inode();
        Log(*writers[w],
            std::to_string(i) + " " + std::string(static_cast<size_t>(i % 5 == 0 ? 1 : 60 + i % 11), 'x'));
        rotations += inode() != before ? 1 : 0;
        for (const std::string name : {"qepaudiolog1.txt", "qepaudiolog2.txt", "qepaudiolog3.txt"}) {
            if (fs::exists(dir.File(name)))
                longest = std::max<size_t>(longest, fs::file_size(dir.File(name)));
        }
    }
    EXPECT_LE(longest, kLimit);
    EXPECT_GE(rotations, 20);
    std::vector<int> seen;
    for (const std::string name : {"qepaudiolog3.txt", "qepaudiolog2.txt", "qepaudiolog1.txt"}) {
        const auto lines = ReadLogLines(dir.File(name), kKey);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(EndsWith(lines[0], ":" + kHead)) << name;
        for (size_t i = 1; i < lines.size(); ++i) seen.push_back(std::stoi(Payload(lines[i])));
        // Rotated when full: the line that started the next file would not have fitted.
        if (name != "qepaudiolog1.txt") {
            const auto next_file = ReadLogLines(
                dir.File(name == "qepaudiolog3.txt" ? "qepaudiolog2.txt" : "qepaudiolog1.txt"), kKey);
            ASSERT_GE(next_file.size(), 2u);
            EXPECT_GT(fs::file_size(dir.File(name)) + next_file[1].size() + 1, kLimit) << name;
        }
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), kLines - 1);
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << i;
}

TEST(RotatingFileSink, ExactlyFullIsAllowedAndZeroLimitRotatesEveryLine)
{
    qeptest::TempDir dir;
    const std::string base = dir.File("log");
    const LogMsg probe = Record("abc");
    vlogger::LineFormatter f;
    vlogger::LineBuffer buf;
    f.format(probe, buf);
    const size_t len = buf.size();
    {
        auto sink = CreateRotatingFileSink(base, 2 * len, 2, "", 0);
        ASSERT_TRUE(sink);
        sink->log(probe);
        sink->log(probe);
        sink->flush();
        EXPECT_EQ(ReadFileText(dir.File("log1")).size(), 2 * len);
        EXPECT_FALSE(fs::exists(dir.File("log2")));
        sink->log(probe);
        sink->flush();
        EXPECT_EQ(ReadFileText(dir.File("log2")).size(), 2 * len);
    }
    {
        qeptest::TempDir dir0;
        auto sink = CreateRotatingFileSink(dir0.File("z.txt"), 0, 0, "", 0);  // 0 files act as 1
        ASSERT_TRUE(sink);
        sink->set_head_info("H");
        for (int i = 0; i < 3; ++i) Log(*sink, "n" + std::to_string(i));
        sink->flush();
        const auto lines = qeptest::SplitLines(ReadFileText(dir0.File("z1.txt")));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(EndsWith(lines[0], ":H"));
        EXPECT_EQ(Payload(lines[1]), "n2");
        EXPECT_FALSE(fs::exists(dir0.File("z2.txt")));
    }
}

TEST(RotatingFileSink, FileLimitsAndFileNameSetDirectly)
{
    qeptest::TempDir dir;
    auto sink = CreateRotatingFileSink(dir.File("a/x.txt"), 300, 2, "", 0);
    ASSERT_TRUE(sink);
    sink->set_file_limits(0, 4);  // size kept, four files
    for (int i = 0; i < 40; ++i) Log(*sink, std::string(60, 'q'));
    sink->flush();
    for (int n = 1; n <= 4; ++n) {
        const std::string p = dir.File("a/x" + std::to_string(n) + ".txt");
        EXPECT_TRUE(fs::exists(p)) << p;
        EXPECT_LE(ReadFileText(p).size(), 300u) << p;
    }
    EXPECT_FALSE(fs::exists(dir.File("a/x5.txt")));

    sink->set_file_name(dir.File("b/c/y.log"));
    Log(*sink, "moved");
    sink->flush();
    const auto lines = qeptest::SplitLines(ReadFileText(dir.File("b/c/y1.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Payload(lines[0]), "moved");
}

TEST(RotatingFileSink, FailedRenamesAreReportedInTheHeadInfoLine)
{
    struct Case {
        const char* name;
        bool block_file2;
        const char* expected_suffix;
        double min_seconds;
    };
    const Case cases[] = {
        // Both pairs fail 8 times 100 ms apart; the last pair (1 -> 2) sets the error.
        {"both targets blocked", true, ":HEAD-INFO{rename_error:-1}", 1.5},
        // 2 -> 3 fails, then 1 -> 2 succeeds and clears the error.
        {"only file 3 blocked", false, ":HEAD-INFO", 0.75},
    };
    for (const auto& c : cases) {
        qeptest::TempDir dir;
        const std::string base = dir.File("qepaudiolog.txt");
        if (c.block_file2) {
            MakeNonEmptyDir(dir.File("qepaudiolog2.txt"));
        } else {
            std::ofstream(dir.File("qepaudiolog2.txt")) << "old\n";
        }
        MakeNonEmptyDir(dir.File("qepaudiolog3.txt"));
        auto sink = CreateRotatingFileSink(base, 200, 3, kKey, 0);
        ASSERT_TRUE(sink) << c.name;
        sink->set_head_info(kHead);
        Log(*sink, std::string(150, 'a'));
        const auto t0 = std::chrono::steady_clock::now();
        Log(*sink, "after rotation");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        sink->flush();
        EXPECT_GE(took, c.min_seconds) << c.name;
        const auto lines = ReadLogLines(dir.File("qepaudiolog1.txt"), kKey);
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_TRUE(EndsWith(lines[0], c.expected_suffix)) << c.name << ": " << lines[0];
        EXPECT_EQ(Payload(lines[1]), "after rotation") << c.name;
    }
}

TEST(RotatingFileSink, UncreatablePathGivesNoSink)
{
    // Refused at once (no pause to try again: the first caller would wait for it), with why.
    std::string why;
    EXPECT_FALSE(CreateRotatingFileSink("/proc/forbidden/x.txt", 4096, 3, kKey, 0, &why));
    EXPECT_EQ(why.rfind("cannot open /proc/forbidden/x1.txt for writing: its directory cannot be made: ", 0),
              0u)
        << why;
    EXPECT_THROW(RotatingFileSink("/proc/forbidden/x.txt", 1, 1, "", false), vlogger::vlogger_ex);
}

TEST(RotatingFileSink, FailedReopenBacksOffInsteadOfRotatingOnEveryLine)
{
    qeptest::TempDir dir;
    const std::string file1 = dir.File("qepaudiolog1.txt");
    auto sink = CreateRotatingFileSink(dir.File("qepaudiolog.txt"), 200, 3, kKey, 0);
    ASSERT_TRUE(sink);
    sink->set_head_info(kHead);
    sink->set_reopen_retry_interval_ms(600000);
    int before_rotate = 0;
    sink->set_before_rotate_callback([&] { ++before_rotate; });
    // The handler leaves a directory where file 1 must be reopened.
    sink->set_rotate_handler([&](const std::string&, int32_t files) {
        EXPECT_EQ(files, 3);
        fs::rename(file1, dir.File("qepaudiolog2.txt"));
        MakeNonEmptyDir(file1);
    });
    Log(*sink, std::string(150, 'a'));
    EXPECT_THROW(Log(*sink, std::string(150, 'b')), vlogger::vlogger_ex);
    EXPECT_EQ(before_rotate, 1);

    // While the file is closed, records are dropped without another rotation.
    for (int i = 0; i < 20; ++i) EXPECT_NO_THROW(Log(*sink, "dropped " + std::to_string(i)));
    EXPECT_EQ(before_rotate, 1);

    // Once the path is usable and the pause is over, the file comes back with its head info.
    fs::remove_all(file1);
    sink->set_reopen_retry_interval_ms(0);
    EXPECT_NO_THROW(Log(*sink, "back"));
    sink->flush();
    EXPECT_EQ(before_rotate, 1);
    // Then a line that counts what was lost: the record whose rotation failed and the 20.
    const auto lines = ReadLogLines(file1, kKey);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(EndsWith(lines[0], ":" + kHead));
    EXPECT_EQ(Payload(lines[1]), "{dropped_lines:21}");
    EXPECT_EQ(Payload(lines[2]), "back");
}

// The log directory removed while the logger runs: the next line notices that its file is gone
// and makes the directory (private) and the file again, so nothing more is written into the
// deleted file.
TEST(RotatingFileSink, RemovedFileOrDirectoryIsMadeAgain)
{
    for (bool directory : {false, true}) {
        SCOPED_TRACE(directory ? "directory" : "file");
        qeptest::TempDir dir;
        const std::string logs = dir.File("QEPLogs");
        const std::string file1 = logs + "/qepaudiolog1.txt";
        auto sink = CreateRotatingFileSink(logs + "/qepaudiolog.txt", 1 << 20, 3, kKey, 0);
        ASSERT_TRUE(sink);
        sink->set_head_info(kHead);
        Log(*sink, "before");
        if (directory) {
            fs::remove_all(logs);
        } else {
            fs::remove(file1);
        }
        Log(*sink, "after");
        Log(*sink, "and more");
        sink->flush();
        struct stat st {};
        ASSERT_EQ(stat(logs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        const auto lines = ReadLogLines(file1, kKey);
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(EndsWith(lines[0], ":" + kHead));
        EXPECT_EQ(Payload(lines[1]), "after");
        EXPECT_EQ(Payload(lines[2]), "and more");
    }
}

// Directories the logger makes are private like its files.
TEST(RotatingFileSink, CreatedDirectoriesArePrivate)
{
    qeptest::TempDir dir;
    auto sink = CreateRotatingFileSink(dir.File("a/b/log.txt"), 4096, 3, kKey, 0);
    ASSERT_TRUE(sink);
    for (const std::string& d : {dir.File("a"), dir.File("a/b")}) {
        struct stat st {};
        ASSERT_EQ(stat(d.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
    }
    ASSERT_TRUE(vlogger::MakeDirectories(dir.File("c/d")));
    struct stat st {};
    ASSERT_EQ(stat(dir.File("c/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A write that fails part-way (a full disk; here a file size limit) leaves no partial line: the
// lines after recovery read back whole, after one that says how many were lost.
TEST(RotatingFileSink, FailedWriteLeavesNoPartialLine)
{
    qeptest::TempDir dir;
    const std::string file1 = dir.File("log1.txt");
    auto sink = CreateRotatingFileSink(dir.File("log.txt"), 1 << 20, 3, kKey, 0);
    ASSERT_TRUE(sink);
    Log(*sink, "first");
    sink->flush();
    const auto size = static_cast<rlim_t>(fs::file_size(file1));
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = size + 40;  // room for part of the next line only
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    EXPECT_THROW(Log(*sink, std::string(200, 'x')), vlogger::vlogger_ex);
    EXPECT_THROW(Log(*sink, std::string(200, 'y')), vlogger::vlogger_ex);
    const auto sizeWhileFull = fs::file_size(file1);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(sizeWhileFull, size) << "the partial line was cut back";
    Log(*sink, "second");
    sink->flush();
    const auto lines = ReadLogLines(file1, kKey);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Payload(lines[0]), "first");
    EXPECT_EQ(Payload(lines[1]), "{dropped_lines:2}");
    EXPECT_EQ(Payload(lines[2]), "second");
}

TEST(RotatingFileSink, FilesArePrivateAndSymlinksAreNotFollowed)
{
    qeptest::TempDir dir;
    auto sink = CreateRotatingFileSink(dir.File("p.txt"), 4096, 3, kKey, 0);
    ASSERT_TRUE(sink);
    struct stat st {};
    ASSERT_EQ(stat(dir.File("p1.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);

    fs::create_symlink(dir.File("target"), dir.File("s1.txt"));
    EXPECT_FALSE(CreateRotatingFileSink(dir.File("s.txt"), 4096, 3, kKey, 0));
    EXPECT_FALSE(fs::exists(dir.File("target")));
}

}  // namespace
