// qeplog: prints QEPAudio log files in plain text.
//
//   qeplog [-k KEY] PATH...
//
// PATH is a log file, or a log directory whose qepaudiolog3.txt, qepaudiolog2.txt and
// qepaudiolog1.txt are printed oldest first. "-" reads standard input. The key defaults to
// the one built into the library. A file none of whose lines starts as a log line does (not a
// log, or another key), and an empty file, are not printed: qeplog says so and exits with 1.
// What is not a regular file (a FIFO, a device) is not read either, as the library never writes
// a log there: qeplog says so and exits with 1.
// In a directory an empty file is passed over (the library makes the newest file before its
// first line); a directory without a line is reported.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vlogger/src/log_descrambler.h"
#include "vlogger/src/scramble_key.h"

namespace {

// Every key has the length of the built-in one.
constexpr size_t kKeySize = sizeof(vlogger::kLogScrambleKey) - 1;

void Usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: qeplog [-k KEY] PATH...\n"
                 "  PATH  a log file, a log directory (qepaudiolog3..1.txt, oldest first), or - for stdin\n"
                 "  -k    descramble with KEY (%zu characters) instead of the built-in key\n",
                 kKeySize);
}

bool IsDirectory(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

enum class Printed { kOk, kEmpty, kFailed, kOutputFailed };

const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// A named file, opened without waiting: a FIFO (or a device) is refused, as the library refuses
// it for a log, rather than read until a writer comes, which may be never. A pipe is read as
// standard input ("-"). Null with a line on stderr when refused or not opened.
std::FILE* OpenLogFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "qeplog: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        ::close(fd);
        if (st.st_mode == 0) {
            std::fprintf(stderr, "qeplog: cannot open %s: %s\n", path.c_str(), std::strerror(err));
        } else {
            std::fprintf(stderr, "qeplog: %s is %s, not a log file: not read (a pipe is read as -)\n",
                         path.c_str(), KindOf(st.st_mode));
        }
        return nullptr;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* in = ::fdopen(fd, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "qeplog: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
    }
    return in;
}

Printed PrintFile(const std::string& path, const std::string& key)
{
    const bool standardInput = path == "-";
    std::FILE* in = standardInput ? stdin : OpenLogFile(path);
    if (in == nullptr) return Printed::kFailed;
    const char* name = standardInput ? "standard input" : path.c_str();
    errno = 0;
    // Looked at first, as a pipe cannot be measured.
    const int first = std::fgetc(in);
    if (first == EOF) {
        const int err = errno;
        const bool failed = std::ferror(in) != 0;
        if (!standardInput) std::fclose(in);
        if (failed) {
            std::fprintf(stderr, "qeplog: error while reading %s: %s\n", name, std::strerror(err));
            return Printed::kFailed;
        }
        return Printed::kEmpty;
    }
    std::ungetc(first, in);
    const vlogger::DescrambleResult r = vlogger::DescrambleLogResult(in, stdout, key);
    const int err = errno;
    if (!standardInput) std::fclose(in);
    switch (r) {
        case vlogger::DescrambleResult::kOk: return Printed::kOk;
        case vlogger::DescrambleResult::kReadError:
            std::fprintf(stderr, "qeplog: error while reading %s: %s\n", name, std::strerror(err));
            return Printed::kFailed;
        case vlogger::DescrambleResult::kWriteError:
            std::fprintf(stderr, "qeplog: error while writing standard output: %s\n", std::strerror(err));
            return Printed::kOutputFailed;
        case vlogger::DescrambleResult::kNotALog:
            std::fprintf(stderr,
                         "qeplog: %s is not a log, or was scrambled with another key: no line starts with a "
                         "log line's time stamp\n",
                         name);
            return Printed::kFailed;
    }
    return Printed::kFailed;
}

void SayEmpty(const std::string& path)
{
    std::fprintf(stderr, "qeplog: %s is empty: it holds no log lines\n",
                 path == "-" ? "standard input" : path.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    std::string key = vlogger::kLogScrambleKey;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        }
        if (arg == "-k") {
            if (i + 1 >= argc) {
                Usage(stderr);
                return 2;
            }
            key = argv[++i];
            if (key.size() != kKeySize) {
                std::fprintf(stderr, "qeplog: the key must have %zu characters, not %zu\n", kKeySize,
                             key.size());
                Usage(stderr);
                return 2;
            }
            continue;
        }
        paths.push_back(arg);
    }
    if (paths.empty()) {
        Usage(stderr);
        return 2;
    }
    bool ok = true;
    for (const auto& p : paths) {
        if (p != "-" && IsDirectory(p.c_str())) {
            const auto files = vlogger::LogFilesInDirectory(p);
            if (files.empty()) {
                std::fprintf(stderr, "qeplog: no log files in %s\n", p.c_str());
                ok = false;
            }
            bool anyLines = false;
            bool failed = false;
            for (const auto& f : files) {
                const Printed printed = PrintFile(f, key);
                // Nothing more can be written.
                if (printed == Printed::kOutputFailed) return 1;
                anyLines = anyLines || printed == Printed::kOk;
                failed = failed || printed == Printed::kFailed;
            }
            ok = ok && !failed;
            if (!files.empty() && !anyLines && !failed) {
                std::fprintf(stderr, "qeplog: the log files in %s are empty: they hold no log lines\n",
                             p.c_str());
                ok = false;
            }
        } else {
            const Printed printed = PrintFile(p, key);
            if (printed == Printed::kOutputFailed) return 1;
            if (printed == Printed::kEmpty) SayEmpty(p);
            ok = ok && printed == Printed::kOk;
        }
    }
    return ok ? 0 : 1;
}
