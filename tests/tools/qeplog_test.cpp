#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/alloc_counter.h"
#include "tests/support/child_process.h"
#include "tests/support/emulation.h"
#include "tests/support/log_file_reader.h"
#include "tests/support/media_fixtures.h"
#include "tests/support/wav.h"
#include "vlogger/src/log_descrambler.h"
#include "vlogger/src/logger_factory.h"
#include "vlogger/src/scramble_key.h"

namespace {

namespace fs = std::filesystem;

std::string QeplogPath()
{
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "qeplog").string();
}

std::string QeplogCommand()
{
    return qeptest::BuiltProgramCommand(QeplogPath());
}

struct RunResult {
    int status;
    std::string out;
};

RunResult RunQeplog(const std::string& args)
{
    const std::string cmd = QeplogCommand() + " " + args + " 2>/dev/null";
    RunResult r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// Writes `count` lines through a rotating sink with `key`; returns the plain lines of the
// files, oldest first.
std::string WriteLog(const std::string& base, const std::string& key, int count, uint64_t max_size)
{
    auto sink = CreateRotatingFileSink(base, max_size, 3, key, 0);
    EXPECT_TRUE(sink);
    sink->set_head_info("HEAD");
    std::string texts[64];
    for (int i = 0; i < count; ++i) {
        vlogger::LogMsg m;
        m.level = vlogger::LogLevel::Info;
        m.time_us = vlogger::WallClockMicros();
        m.thread_id = 1;
        texts[i % 64] = "line " + std::to_string(i) + " with bytes \x01\x7f\xc3\xa9 [x]";
        m.payload = texts[i % 64];
        sink->log(m);
    }
    sink.reset();
    std::string plain;
    for (const auto& f : vlogger::LogFilesInDirectory(fs::path(base).parent_path().string(),
                                                      fs::path(base).filename().string())) {
        for (const auto& l : qeptest::ReadLogLines(f, key)) plain += l + "\n";
    }
    return plain;
}

TEST(Qeplog, PrintsLogFilesInPlainText)
{
    ASSERT_TRUE(fs::exists(QeplogPath())) << QeplogPath();
    qeptest::TempDir dir;
    const std::string plain = WriteLog(dir.File("qepaudiolog.txt"), vlogger::kLogScrambleKey, 40, 1000);
    ASSERT_TRUE(fs::exists(dir.File("qepaudiolog3.txt")));
    EXPECT_NE(plain.find("]:line 39 with"), std::string::npos);

    // A directory prints files 3, 2, 1; so do the three files named oldest first.
    RunResult r = RunQeplog(dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain);
    r = RunQeplog(dir.File("qepaudiolog3.txt") + " " + dir.File("qepaudiolog2.txt") + " " +
                  dir.File("qepaudiolog1.txt"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain);
    r = RunQeplog("- < " + dir.File("qepaudiolog1.txt"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain.substr(plain.size() - r.out.size()));
    EXPECT_FALSE(r.out.empty());
}

TEST(Qeplog, ReadsTheLogsOfAnotherKey)
{
    qeptest::TempDir dir;
    const std::string plain = WriteLog(dir.File("x.txt"), "abc", 3, 1 << 20);
    RunResult r = RunQeplog("-k abc " + dir.File("x1.txt"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain);
}

TEST(Qeplog, DescrambleStreamKeepsALastLineWithoutNewline)
{
    std::string scrambled = "abcdef\nxyz";
    vlogger::ScrambleLine(&scrambled[0], 6, "k3y");
    vlogger::ScrambleLine(&scrambled[7], 3, "k3y");
    FILE* in = fmemopen(&scrambled[0], scrambled.size(), "rb");
    char* out_buf = nullptr;
    size_t out_size = 0;
    FILE* out = open_memstream(&out_buf, &out_size);
    ASSERT_TRUE(vlogger::DescrambleStream(in, out, "k3y"));
    fclose(in);
    fclose(out);
    EXPECT_EQ(std::string(out_buf, out_size), "abcdef\nxyz");
    free(out_buf);
}

// Lines longer than any read buffer, with keys of several lengths: streaming keeps each line's
// key position across reads.
TEST(Qeplog, LongLinesDescrambleAcrossReads)
{
    std::string plain;
    for (int i = 0; i < 200000; ++i) plain.push_back(static_cast<char>(32 + (i * 7919) % 200));
    plain += "\nshort\n\n";
    for (int i = 0; i < 70000; ++i) plain.push_back(static_cast<char>(1 + i % 250 == 10 ? 11 : 1 + i % 250));
    for (const char* key : {"k3y", "abcd", "x"}) {
        SCOPED_TRACE(key);
        std::string scrambled = plain;
        size_t start = 0;
        for (size_t i = 0; i <= scrambled.size(); ++i) {
            if (i == scrambled.size() || scrambled[i] == '\n') {
                vlogger::ScrambleLine(&scrambled[start], i - start, key);
                start = i + 1;
            }
        }
        ASSERT_NE(scrambled, plain);
        FILE* in = fmemopen(&scrambled[0], scrambled.size(), "rb");
        char* out_buf = nullptr;
        size_t out_size = 0;
        FILE* out = open_memstream(&out_buf, &out_size);
        ASSERT_TRUE(vlogger::DescrambleStream(in, out, key));
        fclose(in);
        fclose(out);
        EXPECT_TRUE(std::string(out_buf, out_size) == plain);
        free(out_buf);
    }
}

// An endless line (a corrupt or hostile file) is streamed, never held whole in memory.
TEST(Qeplog, AnEndlessLineIsStreamed)
{
    struct Source {
        size_t left;
        static ssize_t Read(void* cookie, char* buf, size_t size)
        {
            auto* self = static_cast<Source*>(cookie);
            const size_t n = std::min(size, self->left);
            std::memset(buf, 'a', n);
            self->left -= n;
            return static_cast<ssize_t>(n);
        }
    } source{64u << 20};
    cookie_io_functions_t io{};
    io.read = &Source::Read;
    FILE* in = fopencookie(&source, "r", io);
    FILE* out = fopen("/dev/null", "wb");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    char first[1];
    ASSERT_EQ(fread(first, 1, 1, in), 1u);  // the streams have their buffers before counting
    fputc('a', out);
    size_t allocations = 0;
    {
        qeptest::AllocationCounter counter;
        EXPECT_TRUE(vlogger::DescrambleStream(in, out, "k3y"));
        allocations = counter.Count();
    }
    EXPECT_EQ(source.left, 0u);
    EXPECT_LE(allocations, 2u);
    fclose(in);
    fclose(out);
}

// qeplog run with `args`: its exit code (-1 when it did not exit), stdout and stderr.
struct Answer {
    int code;
    std::string out;
    std::string err;
};
Answer Qeplog(const std::vector<std::string>& args)
{
    qeptest::ProgramRunOptions options;
    options.readStderr = true;
    const qeptest::ProgramRun run = qeptest::RunBuiltProgram(QeplogPath(), args, {}, options);
    return {run.exited && WIFEXITED(run.status) ? WEXITSTATUS(run.status) : -1, run.output, run.errors};
}

// Lines descrambled start with the time stamp every log line starts with; a file of which no
// line does (not a log, or the logs of another key) is not printed: qeplog says so and fails.
TEST(Qeplog, RefusesWhatIsNotALogOfItsKey)
{
    qeptest::TempDir dir;
    const std::string key = vlogger::kLogScrambleKey;
    const std::string plain = WriteLog(dir.File("qepaudiolog.txt"), key, 3, 1 << 20);
    const std::string log = dir.File("qepaudiolog1.txt");
    const std::string notLog = dir.File("passwd");
    ASSERT_TRUE(
        qeptest::WriteText(notLog, "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/bin/sh\n"));
    // Keys that differ in one byte, by a bit that keeps digits digits where it can.
    std::vector<std::string> otherKeys;
    for (size_t i = 0; i < key.size(); ++i) {
        std::string other = key;
        other[i] = static_cast<char>(other[i] ^ 1);
        otherKeys.push_back(other);
    }
    otherKeys.push_back("abc");
    const std::string refused =
        " is not a log, or was scrambled with another key: no line starts with a log "
        "line's time stamp\n";
    struct Case {
        std::vector<std::string> args;
        std::string name;
    };
    std::vector<Case> cases = {{{notLog}, notLog}};
    for (const std::string& other : otherKeys) cases.push_back({{"-k", other, log}, log});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
        const Answer a = Qeplog(c.args);
        EXPECT_EQ(a.code, 1);
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(a.err, "qeplog: " + c.name + refused);
    }

    // The log itself, with its key given or built in.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{log}, std::vector<std::string>{"-k", key, log}}) {
        const Answer a = Qeplog(args);
        EXPECT_EQ(a.code, 0) << a.err;
        EXPECT_EQ(a.out, plain);
        EXPECT_EQ(a.err, "");
    }
    // A directory with a file that is no log prints the others and fails.
    ASSERT_TRUE(qeptest::WriteText(dir.File("qepaudiolog2.txt"), "not a log\n"));
    Answer a = Qeplog({dir.path()});
    EXPECT_EQ(a.code, 1);
    EXPECT_EQ(a.out, plain);
    EXPECT_EQ(a.err, "qeplog: " + dir.File("qepaudiolog2.txt") + refused);
}

// A log whose first lines are damaged (a line cut short by a crash, then the next run's lines)
// is printed whole once a line starts as a log line does, also when that comes only near the
// end of the window qeplog looks through; beyond it, the file is no log.
TEST(Qeplog, PrintsALogWhoseFirstLinesAreDamaged)
{
    qeptest::TempDir dir;
    const std::string key = vlogger::kLogScrambleKey;
    const std::string plain = WriteLog(dir.File("qepaudiolog.txt"), key, 3, 1 << 20);
    const std::string scrambledLog = qeptest::ReadFileText(dir.File("qepaudiolog1.txt"));
    for (size_t damage : {size_t{7}, vlogger::kLogStartWindow - 200, vlogger::kLogStartWindow + 1}) {
        SCOPED_TRACE(damage);
        std::string junk(damage - 1, 'x');
        junk += '\n';
        const std::string path = dir.File("damaged" + std::to_string(damage) + ".txt");
        ASSERT_TRUE(qeptest::WriteText(path, junk + scrambledLog));
        const Answer a = Qeplog({path});
        if (damage <= vlogger::kLogStartWindow) {
            EXPECT_EQ(a.code, 0) << a.err;
            std::string descrambledJunk = junk;
            vlogger::ScrambleLine(&descrambledJunk[0], descrambledJunk.size() - 1, key);
            EXPECT_TRUE(a.out == descrambledJunk + plain);
        } else {
            EXPECT_EQ(a.code, 1);
            EXPECT_EQ(a.out.size(), 0u);
        }
    }
}

// A key of another length than the built-in one is a usage error.
TEST(Qeplog, RefusesAKeyOfTheWrongLength)
{
    qeptest::TempDir dir;
    WriteLog(dir.File("qepaudiolog.txt"), vlogger::kLogScrambleKey, 3, 1 << 20);
    for (const std::string key : {"abcd", "ab", ""}) {
        SCOPED_TRACE(key);
        const Answer a = Qeplog({"-k", key, dir.File("qepaudiolog1.txt")});
        EXPECT_EQ(a.code, 2);
        EXPECT_EQ(a.out, "");
        EXPECT_EQ(a.err.rfind("qeplog: the key must have 3 characters, not " + std::to_string(key.size()) +
                                  "\nusage: qeplog",
                              0),
                  0u)
            << a.err;
    }
}

// What qeplog prints, says on stderr and exits with, run from a shell as a user runs it: 0 when
// every file named printed its lines; 1 when one could not be read, is no log or is empty, or
// standard output cannot be written (said once, naming it, whatever was left to print); 2 for a
// usage error.
TEST(Qeplog, ExitCodesAndWhatItSays)
{
    qeptest::TempDir dir;
    ASSERT_TRUE(fs::create_directory(dir.File("logs")));
    const std::string plain =
        WriteLog(dir.File("logs/qepaudiolog.txt"), vlogger::kLogScrambleKey, 3, 1 << 20);
    const std::string log = dir.File("logs/qepaudiolog1.txt");
    const std::string empty = dir.File("empty.txt");
    ASSERT_TRUE(qeptest::WriteText(empty, ""));
    // A log directory whose newest file the library made before its first line.
    ASSERT_TRUE(fs::create_directory(dir.File("rotated")));
    fs::copy_file(log, dir.File("rotated/qepaudiolog2.txt"));
    ASSERT_TRUE(qeptest::WriteText(dir.File("rotated/qepaudiolog1.txt"), ""));
    ASSERT_TRUE(fs::create_directory(dir.File("fresh")));
    ASSERT_TRUE(qeptest::WriteText(dir.File("fresh/qepaudiolog1.txt"), ""));
    ASSERT_TRUE(fs::create_directory(dir.File("none")));
    // A FIFO nobody writes in the newest file's place: read, it would hold qeplog for good.
    ASSERT_TRUE(fs::create_directory(dir.File("fifo")));
    fs::copy_file(log, dir.File("fifo/qepaudiolog2.txt"));
    const std::string fifo = dir.File("fifo/qepaudiolog1.txt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string fifoRefused =
        "qeplog: " + fifo + " is a FIFO, not a log file: not read (a pipe is read as -)\n";
    const std::string usage = "usage: qeplog [-k KEY] PATH...\n";
    const std::string full = "qeplog: error while writing standard output: No space left on device\n";
    struct Case {
        std::string args;  // after the program, in a shell
        int code;
        std::string out;
        std::string err;  // a prefix when it ends in "..."
    };
    const Case cases[] = {
        {log, 0, plain, ""},
        {"- < " + log, 0, plain, ""},
        {dir.File("logs"), 0, plain, ""},
        {dir.File("rotated"), 0, plain, ""},
        {dir.File("missing.txt"), 1, "",
         "qeplog: cannot open " + dir.File("missing.txt") + ": No such file or directory\n"},
        {empty, 1, "", "qeplog: " + empty + " is empty: it holds no log lines\n"},
        {"- < " + empty, 1, "", "qeplog: standard input is empty: it holds no log lines\n"},
        {"- < " + dir.path(), 1, "", "qeplog: error while reading standard input: Is a directory\n"},
        // The other files are printed all the same.
        {empty + " " + log, 1, plain, "qeplog: " + empty + " is empty: it holds no log lines\n"},
        {dir.File("fresh"), 1, "",
         "qeplog: the log files in " + dir.File("fresh") + " are empty: they hold no log lines\n"},
        {dir.File("none"), 1, "", "qeplog: no log files in " + dir.File("none") + "\n"},
        {dir.File("fifo"), 1, plain, fifoRefused},
        {fifo, 1, "", fifoRefused},
        {log + " > /dev/full", 1, "", full},
        {dir.File("logs") + " " + log + " > /dev/full", 1, "", full},
        {"- < " + log + " > /dev/full", 1, "", full},
        {"", 2, "", usage + "..."},
        {"-k", 2, "", usage + "..."},
        {"--help", 0, usage + "...", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string errFile = dir.File("stderr.txt");
        // The limit is a hang guard only.
        const std::string cmd = "timeout -s KILL 120 " + QeplogCommand() + " " + c.args + " 2>" + errFile;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
        const int st = pclose(p);
        const std::string err = qeptest::ReadFileText(errFile);
        EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, c.code) << err;
        const auto matches = [](const std::string& got, const std::string& want) {
            const size_t dots = want.size() >= 3 ? want.rfind("...") : std::string::npos;
            if (dots != std::string::npos && dots == want.size() - 3)
                return got.rfind(want.substr(0, dots), 0) == 0;
            return got == want;
        };
        EXPECT_TRUE(matches(out, c.out)) << out;
        EXPECT_TRUE(matches(err, c.err)) << err;
    }
}

}  // namespace
