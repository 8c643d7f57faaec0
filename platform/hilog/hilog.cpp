// hilog on Linux: records go to the test capture hook when one is installed (all of them),
// otherwise to stderr from warnings up, or from the level QEP_HILOG_LEVEL names.
#include <hilog/log.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace hilog_sim {
namespace {

std::mutex g_captureMutex;
CaptureFn g_capture = nullptr;
void* g_captureUser = nullptr;

char LevelLetter(int level)
{
    switch (level) {
        case LOG_DEBUG: return 'D';
        case LOG_INFO: return 'I';
        case LOG_WARN: return 'W';
        case LOG_ERROR: return 'E';
        case LOG_FATAL: return 'F';
        default: return '?';
    }
}

// Read once, on the first record: a library's start-up lines should not depend on when a test
// changes the environment.
int StderrThreshold()
{
    static const int threshold = [] {
        const char* name = std::getenv("QEP_HILOG_LEVEL");
        const int level = ParseLevel(name, -1);
        if (level >= 0) return level;
        // A misspelt level would otherwise hide the records asked for without a word.
        if (name != nullptr) {
            WriteToStderr(std::string("hilog: QEP_HILOG_LEVEL=") + name +
                          " cannot be used: must be debug, info, warn, error or fatal; showing warnings and "
                          "errors\n");
        }
        return static_cast<int>(LOG_WARN);
    }();
    return threshold;
}

}  // namespace

void WriteToStderr(const std::string& line)
{
    // A reader of stderr that has gone must not end the process, nor a stderr redirected to a
    // file past the file-size limit: SIGPIPE and SIGXFSZ are held back in this thread while the
    // line is written, and one the write raised is taken off again. The process's own handling
    // of the signals is left as it is.
    const int savedErrno = errno;
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGPIPE);
    sigaddset(&held, SIGXFSZ);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &held, &old);
    sigset_t pending;
    sigemptyset(&pending);
    const bool readable = sigpending(&pending) == 0;
    const bool pipeWasPending = readable && sigismember(&pending, SIGPIPE) == 1;
    const bool sizeWasPending = readable && sigismember(&pending, SIGXFSZ) == 1;
    int failure = 0;
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            failure = n < 0 ? errno : 0;
            break;
        }
    }
    const int raised = failure == EPIPE ? SIGPIPE : failure == EFBIG ? SIGXFSZ : 0;
    if (raised != 0 && !(raised == SIGPIPE ? pipeWasPending : sizeWasPending)) {
        sigset_t taken;
        sigemptyset(&taken);
        sigaddset(&taken, raised);
        const timespec now{0, 0};
        while (sigtimedwait(&taken, nullptr, &now) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = savedErrno;
}

int ParseLevel(const char* name, int fallback)
{
    if (name == nullptr) return fallback;
    struct Name {
        const char* text;
        int level;
    };
    static const Name kNames[] = {{"debug", LOG_DEBUG},  {"info", LOG_INFO},   {"warn", LOG_WARN},
                                  {"warning", LOG_WARN}, {"error", LOG_ERROR}, {"fatal", LOG_FATAL}};
    for (const Name& n : kNames) {
        if (strcasecmp(name, n.text) == 0) return n.level;
    }
    return fallback;
}

void SetCapture(CaptureFn fn, void* user)
{
    std::lock_guard<std::mutex> lock(g_captureMutex);
    g_capture = fn;
    g_captureUser = user;
}

std::string StripPrivacyFlags(const char* fmt)
{
    std::string out;
    if (fmt == nullptr) {
        return out;
    }
    for (const char* p = fmt; *p != '\0'; ++p) {
        out.push_back(*p);
        if (*p != '%') {
            continue;
        }
        if (p[1] == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        if (p[1] == '{') {
            const char* close = p + 2;
            while (*close != '\0' && *close != '}') {
                ++close;
            }
            if (*close == '}') {
                p = close;
            }
        }
    }
    return out;
}

}  // namespace hilog_sim

extern "C" int OH_LOG_Print(LogType type, LogLevel level, unsigned int domain, const char* tag,
                            const char* fmt, ...)
{
    {
        // Below the threshold and nobody capturing: not even formatted.
        std::lock_guard<std::mutex> lock(hilog_sim::g_captureMutex);
        if (hilog_sim::g_capture == nullptr && static_cast<int>(level) < hilog_sim::StderrThreshold()) {
            return 0;
        }
    }
    const std::string plain = hilog_sim::StripPrivacyFlags(fmt);
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, plain.c_str(), copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        std::vector<char> buf(static_cast<size_t>(needed) + 1);
        std::vsnprintf(buf.data(), buf.size(), plain.c_str(), args);
        text.assign(buf.data(), static_cast<size_t>(needed));
    }
    va_end(args);

    {
        std::lock_guard<std::mutex> lock(hilog_sim::g_captureMutex);
        if (hilog_sim::g_capture != nullptr) {
            hilog_sim::Record rec{static_cast<int>(type), static_cast<int>(level), domain, tag ? tag : "",
                                  text};
            hilog_sim::g_capture(rec, hilog_sim::g_captureUser);
            return 0;
        }
    }
    if (static_cast<int>(level) < hilog_sim::StderrThreshold()) return 0;  // capture removed meanwhile
    // The system log shows one line per record; trailing newlines are not part of it.
    size_t len = text.size();
    while (len > 0 && text[len - 1] == '\n') {
        --len;
    }
    std::string line;
    line.reserve(len + 64);
    line.push_back(hilog_sim::LevelLetter(level));
    line.push_back(' ');
    line.append(tag ? tag : "");
    line.append(": ");
    line.append(text, 0, len);
    line.push_back('\n');
    hilog_sim::WriteToStderr(line);
    return 0;
}
