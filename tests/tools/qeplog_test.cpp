#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/alloc_counter.h"
#include "tests/support/emulation.h"
#include "tests/support/log_file_reader.h"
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

TEST(Qeplog, OtherKeysAndErrors)
{
    qeptest::TempDir dir;
    const std::string plain = WriteLog(dir.File("x.txt"), "abc", 3, 1 << 20);
    RunResult r = RunQeplog("-k abc " + dir.File("x1.txt"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain);

    EXPECT_EQ(RunQeplog(dir.File("missing.txt")).status, 1);
    EXPECT_EQ(RunQeplog("").status, 2);
    EXPECT_EQ(RunQeplog("-k").status, 2);
    EXPECT_EQ(RunQeplog("--help").status, 0);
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

// A failed write is reported as one, not as a read error.
TEST(Qeplog, WriteErrorsSayWriting)
{
    qeptest::TempDir dir;
    WriteLog(dir.File("qepaudiolog.txt"), vlogger::kLogScrambleKey, 3, 1 << 20);
    const std::string cmd = QeplogCommand() + " " + dir.File("qepaudiolog1.txt") + " 2>&1 >/dev/full";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string err;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) err.append(buf, n);
    const int st = pclose(p);
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, 1);
    EXPECT_NE(err.find("qeplog: error while writing " + dir.File("qepaudiolog1.txt")), std::string::npos)
        << err;
    EXPECT_EQ(err.find("reading"), std::string::npos) << err;
}

}  // namespace
