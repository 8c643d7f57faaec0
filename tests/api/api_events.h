// Records every callback of the C interface (name, arguments, thread name) so that tests can
// wait for events and check their order; and a private home directory for the log files of
// the test process, handed to the library through the password-database lookup.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/qep_audio.h"
#include "tests/support/log_file_reader.h"
#include "tests/support/thread_probe.h"
#include "vlogger/src/scramble_key.h"

namespace qeptest {

struct ApiEvent {
    std::string name;
    std::vector<int32_t> args;
    std::string message;
    std::string thread;
};

class ApiEvents {
public:
    static ApiEvents& Get()
    {
        static ApiEvents* events = new ApiEvents();
        return *events;
    }
    void Add(ApiEvent e)
    {
        e.thread = CurrentThreadComm();
        std::function<void(const ApiEvent&)> hook;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(e);
            hook = hook_;
        }
        cv_.notify_all();
        if (hook) hook(e);
    }
    std::vector<ApiEvent> All()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        for (const auto& e : All()) names.push_back(e.name);
        return names;
    }
    std::vector<ApiEvent> Named(const std::string& name)
    {
        std::vector<ApiEvent> out;
        for (const auto& e : All()) {
            if (e.name == name) out.push_back(e);
        }
        return out;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }
    // Waits (hang guard: 20 s) until `count` events named `name` arrived.
    bool WaitFor(const std::string& name, size_t count = 1)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            size_t n = 0;
            for (const auto& e : events_) n += e.name == name ? 1 : 0;
            return n >= count;
        });
    }
    // Waits (hang guard: 20 s) until `done` holds for the events so far.
    bool WaitUntil(const std::function<bool(const std::vector<ApiEvent>&)>& done)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done(events_); });
    }
    // Runs inside every callback, on the callback's thread.
    void SetHook(std::function<void(const ApiEvent&)> hook)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook_ = std::move(hook);
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<ApiEvent> events_;
    std::function<void(const ApiEvent&)> hook_;
};

inline void OnErrorCb(int32_t code, const char* msg)
{
    ApiEvents::Get().Add({"error", {code}, msg, ""});
}
inline void OnRecStartedCb()
{
    ApiEvents::Get().Add({"recorderStarted", {}, "", ""});
}
inline void OnRecProgressCb(int32_t ms)
{
    ApiEvents::Get().Add({"recorderProgress", {ms}, "", ""});
}
inline void OnRecCompletedCb(int32_t ms)
{
    ApiEvents::Get().Add({"recorderCompleted", {ms}, "", ""});
}
inline void OnRecCancelledCb()
{
    ApiEvents::Get().Add({"recorderCancelled", {}, "", ""});
}
inline void OnRecFailedCb(int32_t code)
{
    ApiEvents::Get().Add({"recorderFailed", {code}, "", ""});
}
inline void OnPlayStartedCb(int32_t ms)
{
    ApiEvents::Get().Add({"playerStarted", {ms}, "", ""});
}
inline void OnPlayProgressCb(int32_t ms)
{
    ApiEvents::Get().Add({"playerProgress", {ms}, "", ""});
}
inline void OnPlayEndedCb()
{
    ApiEvents::Get().Add({"playerEnded", {}, "", ""});
}
inline void OnPlayInterruptedCb()
{
    ApiEvents::Get().Add({"playerInterrupted", {}, "", ""});
}
inline void OnPlayStoppedCb()
{
    ApiEvents::Get().Add({"playerStopped", {}, "", ""});
}
inline void OnPlayFailedCb(int32_t code)
{
    ApiEvents::Get().Add({"playerFailed", {code}, "", ""});
}
inline void OnDecStartedCb(int32_t ch, int32_t ms)
{
    ApiEvents::Get().Add({"decoderStarted", {ch, ms}, "", ""});
}
inline void OnDecEndedCb(int32_t ch)
{
    ApiEvents::Get().Add({"decoderEnded", {ch}, "", ""});
}
inline void OnDecStoppedCb(int32_t ch)
{
    ApiEvents::Get().Add({"decoderStopped", {ch}, "", ""});
}
inline void OnDecFailedCb(int32_t ch, int32_t code)
{
    ApiEvents::Get().Add({"decoderFailed", {ch, code}, "", ""});
}

inline void RegisterAllCallbacks()
{
    qep_audio_register_on_error_event(&OnErrorCb);
    qep_audio_register_on_recorder_started_event(&OnRecStartedCb);
    qep_audio_register_on_recorder_progress_event(&OnRecProgressCb);
    qep_audio_register_on_recorder_completed_event(&OnRecCompletedCb);
    qep_audio_register_on_recorder_cancelled_event(&OnRecCancelledCb);
    qep_audio_register_on_recorder_failed_event(&OnRecFailedCb);
    qep_audio_register_on_player_started_event(&OnPlayStartedCb);
    qep_audio_register_on_player_progress_event(&OnPlayProgressCb);
    qep_audio_register_on_player_ended_event(&OnPlayEndedCb);
    qep_audio_register_on_player_interrupted_event(&OnPlayInterruptedCb);
    qep_audio_register_on_player_stopped_event(&OnPlayStoppedCb);
    qep_audio_register_on_player_failed_event(&OnPlayFailedCb);
    qep_audio_register_on_decoder_started_event(&OnDecStartedCb);
    qep_audio_register_on_decoder_ended_event(&OnDecEndedCb);
    qep_audio_register_on_decoder_stopped_event(&OnDecStoppedCb);
    qep_audio_register_on_decoder_failed_event(&OnDecFailedCb);
}

// The home directory the library sees for this process, made on first use.
inline const std::string& TestHome()
{
    // On the heap: the at-exit removal runs after static destructors registered later.
    static const std::string* home = [] {
        const char* preset = getenv("QEP_TEST_HOME");
        if (preset != nullptr && preset[0] != '\0') return new std::string(preset);
        std::string pattern = (std::filesystem::temp_directory_path() / "qep_api_home_XXXXXX").string();
        const char* made = mkdtemp(&pattern[0]);
        if (made == nullptr) return new std::string("/tmp");
        // Removed at exit; the log file still open then is written to the removed inode.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(TestHome(), ec);
        });
        return new std::string(made);
    }();
    return *home;
}

// Ends a death-test child at once, without the at-exit handlers, removing its home first.
[[noreturn]] inline void ExitChild(bool ok)
{
    std::error_code ec;
    std::filesystem::remove_all(TestHome(), ec);
    std::_Exit(ok ? 0 : 1);
}

inline std::string LogFilePath()
{
    return TestHome() + "/QEPLogs/qepaudiolog1.txt";
}

// Descrambled lines of the two newest log files, oldest first: a line written before a rotation
// is still found after it, and counts never fall. Read again when the newest file was replaced
// while it was read.
inline std::vector<std::string> LogLines()
{
    const std::string newest = LogFilePath();
    const std::string previous = TestHome() + "/QEPLogs/qepaudiolog2.txt";
    for (;;) {
        struct stat before {};
        const bool had = stat(newest.c_str(), &before) == 0;
        std::vector<std::string> lines = ReadLogLines(previous, vlogger::kLogScrambleKey);
        std::vector<std::string> last = ReadLogLines(newest, vlogger::kLogScrambleKey);
        struct stat after {};
        const bool has = stat(newest.c_str(), &after) == 0;
        if (had == has && (!had || before.st_ino == after.st_ino)) {
            lines.insert(lines.end(), last.begin(), last.end());
            return lines;
        }
    }
}

// Follows the newest log file: each Read returns the lines completed since the last one, also
// across a rotation (the file followed is kept open, and read to its end before the new one).
// A wait that read the whole log again at each poll took a second per read under the
// sanitizers, on the cores the library it waited for needed.
class LogTail {
public:
    enum class From { kEnd, kStart };
    // kEnd: only lines written from now on; kStart: the previous file's lines and the newest's
    // too, as LogLines has them.
    explicit LogTail(From from)
    {
        if (from == From::kStart) {
            for (auto& l : ReadLogLines(TestHome() + "/QEPLogs/qepaudiolog2.txt", vlogger::kLogScrambleKey))
                backlog_.push_back(std::move(l));
        }
        fd_ = open(LogFilePath().c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (from == From::kEnd && fd_ >= 0 && fstat(fd_, &st) == 0) offset_ = st.st_size;
    }
    ~LogTail()
    {
        if (fd_ >= 0) close(fd_);
    }
    LogTail(const LogTail&) = delete;
    LogTail& operator=(const LogTail&) = delete;

    std::vector<std::string> Read()
    {
        std::vector<std::string> lines;
        lines.swap(backlog_);
        for (;;) {
            Drain(&lines);
            // Rotated: the newest file is another one now; what the old one got is read above.
            struct stat now {};
            struct stat mine {};
            if (stat(LogFilePath().c_str(), &now) != 0) break;
            if (fd_ >= 0 && fstat(fd_, &mine) == 0 && mine.st_ino == now.st_ino && mine.st_dev == now.st_dev)
                break;
            if (fd_ >= 0) close(fd_);
            fd_ = open(LogFilePath().c_str(), O_RDONLY | O_CLOEXEC);
            offset_ = 0;
            partial_.clear();
            if (fd_ < 0) break;
        }
        return lines;
    }

private:
    void Drain(std::vector<std::string>* lines)
    {
        if (fd_ < 0) return;
        char buffer[65536];
        for (;;) {
            const ssize_t n = pread(fd_, buffer, sizeof(buffer), offset_);
            if (n <= 0) break;
            offset_ += n;
            partial_.append(buffer, static_cast<size_t>(n));
        }
        size_t start = 0;
        for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string line = partial_.substr(start, nl - start);
            vlogger::ScrambleLine(&line[0], line.size(), vlogger::kLogScrambleKey);
            lines->push_back(std::move(line));
        }
        partial_.erase(0, start);
    }

    int fd_ = -1;
    off_t offset_ = 0;
    std::string partial_;  // a line not yet ended
    std::vector<std::string> backlog_;
};

// Waits (hang guard: 20 s) until at least `count` log lines of the two newest files, and those
// written since, contain `needle`.
inline bool WaitForLogCount(const std::string& needle, size_t count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    LogTail tail(LogTail::From::kStart);
    size_t n = 0;
    for (;;) {
        for (const auto& l : tail.Read()) n += l.find(needle) != std::string::npos ? 1 : 0;
        if (n >= count) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(5000);
    }
}

// Waits (hang guard: 20 s) until a log line contains `needle`; the logger writes on a worker.
inline bool WaitForLogLine(const std::string& needle)
{
    return WaitForLogCount(needle, 1);
}

// What is wrong with the player events from the first playerStarted or terminal on, for
// `files` playbacks in a row: each one's events, at most one started and progress before one
// terminal event, nothing of it after; empty when nothing is.
inline std::string PlayerOrderFault(const std::vector<ApiEvent>& events, size_t files)
{
    static const char* const kEnds[] = {"playerEnded", "playerStopped", "playerInterrupted", "playerFailed"};
    size_t ended = 0;
    bool started = false;
    for (const ApiEvent& e : events) {
        if (e.name.rfind("player", 0) != 0) continue;
        bool terminal = false;
        for (const char* t : kEnds) terminal = terminal || e.name == t;
        if (ended == files) return e.name + " after the last terminal event";
        if (terminal) {
            ++ended;
            started = false;
        } else if (e.name == "playerStarted") {
            if (started) return "a second playerStarted";
            started = true;
        } else if (e.name == "playerProgress" && !started) {
            return "progress outside started..terminal";
        }
    }
    return ended == files ? "" : std::to_string(ended) + " of " + std::to_string(files) + " terminal events";
}

inline size_t CountLogLines(const std::string& needle)
{
    size_t n = 0;
    for (const auto& l : LogLines()) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace qeptest

// The library finds its log directory in the password database; this process's record
// points at TestHome() so that no test writes into a real home. Defined in one test file.
#define QEP_TEST_DEFINE_PASSWORD_LOOKUP()                                              \
    extern "C" int getpwuid_r(uid_t uid, struct passwd* pwd, char* buf, size_t buflen, \
                              struct passwd** result)                                  \
    {                                                                                  \
        const std::string& home = qeptest::TestHome();                                 \
        if (buflen < home.size() + 8) {                                                \
            *result = nullptr;                                                         \
            return ERANGE;                                                             \
        }                                                                              \
        memset(pwd, 0, sizeof(*pwd));                                                  \
        memcpy(buf, home.c_str(), home.size() + 1);                                    \
        memcpy(buf + home.size() + 1, "qep", 4);                                       \
        pwd->pw_dir = buf;                                                             \
        pwd->pw_name = buf + home.size() + 1;                                          \
        pwd->pw_uid = uid;                                                             \
        *result = pwd;                                                                 \
        return 0;                                                                      \
    }
