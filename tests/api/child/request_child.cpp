// A program that makes requests of the library under conditions only a process of its own can
// have, run by tests/api/process_faults_test.cpp:
//   request_child sigpipe <damaged mp3>
//     its stderr is a pipe nobody reads: decodes and plays the file, whose damage the MP3
//     decoder complains about, with a log directory that cannot be made (the library says so
//     on stderr).
//   request_child logfull
//     the log file stops taking lines (a file size limit), takes them again, and stops again:
//     prints "error 15 <message>" for each logger error, in between "streak", at the end
//     "errors <count>".
//   request_child threads <message to record>
//     twice: init, record a short message, play it, decode it, uninit (run with a thread
//     creation that fails, tests/api/child/fail_thread_shim.c); each request's answer is
//     printed (a terminal event, or an error: "error 13"), the rounds end with "round". With
//     $QEP_LIMIT_AS_MB the first round runs with the address space limited to that much.
//   request_child memory <message> <megabytes>
//     records the message, then with the address space limited to what the process has plus
//     <megabytes>: decodes it, plays it, records another; then without the limit decodes it
//     again. Each answer is printed; the limited requests end with "limited".
//   request_child simulator <message to record> <message to play>
//     records a short message and plays the other, with the simulated device set up by the
//     QEPSIM_* variables the test gives it; then prints the answers beyond one per request.
//   request_child switches <directory>
//     records five messages of 2.5 s from the microphone the QEPSIM_* variables set up:
//     default.m4a with the switches as a new process has them, ans.m4a after noise suppression
//     is switched on, ans0.m4a and ans2.m4a after its mode is set to 0 and 2, agc.m4a with
//     noise suppression off and gain control on.
//   request_child filesize <directory>
//     with the default action of SIGXFSZ and files limited to 16 KiB: records limited.m4a,
//     limited.aac and limited.mp3 (20 s each) into the directory, then with the log file
//     limited to its size logs until a logger error comes ("logger error"); then without the
//     limit records after.m4a (1 s) and plays limited.aac, limited.mp3 and after.m4a.
//   request_child callbackwrites <message to record> <directory>
//     records the message, then with the default action of SIGXFSZ and files limited to 64 KiB
//     writes 128 KiB into a new file of the directory from the callbacks of its play and its
//     decode: player started (on "qep_audio_mt") and the first decoder frame (on the decode
//     thread). After each terminal event prints how the write ended ("player started: EFBIG").
//   request_child logs <number> <message to record>
//     logs the number (qep_audio_set_android_context) and records the message (1 s); prints
//     "error 15 <message>" for each logger error, at the end "errors <count>".
//   request_child fifolog <message to record>
//     (the test made the newest log file a FIFO nobody reads) records the message; prints
//     "error 15 <message>" for each logger error, at the end "errors <count>".
//   request_child logpath <message to record>
//     (the test made the log path one the library cannot use) prints how often the main thread
//     slept in its first calls ("main thread sleeps N", with tests/api/child/sleep_count_shim.c
//     preloaded; "unknown" without it), then does as fifolog does.
//   request_child heldwriter <requests>
//     holds the log writer for good (as a hung disk would), makes <requests> requests that log
//     and uninits; the process must still end.
//   request_child droppedlines <lines>
//     without init: sets the logger up (qep_audio_set_android_context 0), holds the log writer,
//     logs the numbers 1 to <lines> the same way (one line each), far more than its queue
//     takes, lets the writer go on, prints "logged" and exits without another line.
// $QEP_UMASK (octal) is the process's umask from its start; with $QEP_OWNER_ONLY set, the
// permission bits of files hold for it even when it runs as root.
// Each request's terminal event is printed on stdout, one line each ("decoderFailed 0 1"), then
// "done"; the exit status is 0.
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "api/qep_audio.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
// Answers as they came, in storage made before any request: a process short of memory must
// still be able to take them.
constexpr size_t kMaxEnds = 256;
char g_ends[kMaxEnds][64];
size_t g_endCount = 0;
size_t printed = 0;

// "name", "name a" or "name a b".
void Ended(const char* name, int a = -1, int b = -1)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_endCount < kMaxEnds) {
            char* line = g_ends[g_endCount++];
            if (b >= 0) {
                std::snprintf(line, sizeof(g_ends[0]), "%s %d %d", name, a, b);
            } else if (a >= 0) {
                std::snprintf(line, sizeof(g_ends[0]), "%s %d", name, a);
            } else {
                std::snprintf(line, sizeof(g_ends[0]), "%s", name);
            }
        }
    }
    g_changed.notify_all();
}

// Waits for the next terminal event and prints it.
void PrintNextEnd()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [] { return g_endCount > printed; });
    std::printf("%s\n", g_ends[printed++]);
    std::fflush(stdout);
}

// The process's address space now (VmSize).
long long AddressSpaceBytes()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    long long kb = 0;
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        if (std::strncmp(line, "VmSize:", 7) == 0) kb = std::atoll(line + 7);
    }
    std::fclose(status);
    return kb * 1024;
}

void OnAnyError(int32_t code, const char*)
{
    if (code != 15) Ended("error", code);
}

void RegisterEnds()
{
    qep_audio_register_on_error_event(&OnAnyError);
    qep_audio_register_on_recorder_completed_event([](int32_t) { Ended("recorderCompleted"); });
    qep_audio_register_on_recorder_cancelled_event([] { Ended("recorderCancelled"); });
    qep_audio_register_on_recorder_failed_event([](int32_t c) { Ended("recorderFailed", c); });
    qep_audio_register_on_player_ended_event([] { Ended("playerEnded"); });
    qep_audio_register_on_player_stopped_event([] { Ended("playerStopped"); });
    qep_audio_register_on_player_interrupted_event([] { Ended("playerInterrupted"); });
    qep_audio_register_on_player_failed_event([](int32_t c) { Ended("playerFailed", c); });
    qep_audio_register_on_decoder_ended_event([](int32_t ch) { Ended("decoderEnded", ch); });
    qep_audio_register_on_decoder_stopped_event([](int32_t ch) { Ended("decoderStopped", ch); });
    qep_audio_register_on_decoder_failed_event([](int32_t ch, int32_t c) { Ended("decoderFailed", ch, c); });
}

int g_loggerErrors = 0;

void OnError(int32_t code, const char* message)
{
    if (code != 15) return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_loggerErrors;
        std::printf("error 15 %s\n", message);
        std::fflush(stdout);
    }
    g_changed.notify_all();
}

void WaitLoggerErrors(int count)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [count] { return g_loggerErrors >= count; });
}

// Files may grow to `bytes` (the log file is larger already: its writes fail).
void LimitFileSize(rlim_t bytes)
{
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Requests that each write log lines.
void LoggedRequests(int count)
{
    for (int i = 0; i < count; ++i) qep_audio_set_route_type(i % 2);
    (void)qep_audio_is_playing();
}

off_t LogSize(const std::string& home)
{
    struct stat st {};
    return stat((home + "/QEPLogs/qepaudiolog1.txt").c_str(), &st) == 0 ? st.st_size : -1;
}

// Lifts the limit and makes requests until the log file takes lines again (it may wait a while
// before it opens the file again). The file grows twice: the first growth may be only the
// logger's note of the lines it dropped, written just before the record that then fails if the
// limit comes back at once (and a record that fails does not end the streak); a second growth
// means a record went through.
void LogWritesAgain(const std::string& home)
{
    off_t size = LogSize(home);
    LimitFileSize(RLIM_INFINITY);
    for (int grown = 0; grown < 2;) {
        LoggedRequests(1);
        const off_t now = LogSize(home);
        if (now > size) {
            ++grown;
            size = now;
        }
    }
}

void LogFull(const std::string& home)
{
    // A write past the limit fails with EFBIG instead of ending the process.
    signal(SIGXFSZ, SIG_IGN);
    qep_audio_register_on_error_event(&OnError);
    LoggedRequests(10);
    LimitFileSize(1);
    LoggedRequests(10);
    WaitLoggerErrors(1);
    // The streak goes on: many more lines fail, and none is reported again.
    LoggedRequests(300);
    LogWritesAgain(home);
    std::printf("streak\n");
    std::fflush(stdout);
    LimitFileSize(1);
    LoggedRequests(10);
    WaitLoggerErrors(2);
    LoggedRequests(300);
    LogWritesAgain(home);
    std::lock_guard<std::mutex> lock(g_mutex);
    std::printf("errors %d\n", g_loggerErrors);
}

// The limit of the recordings in `filesize`: a few seconds of any of the formats.
constexpr rlim_t kRecordLimit = 16384;

void OnErrorCounted(int32_t code, const char*)
{
    if (code != 15) {
        Ended("error", code);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        ++g_loggerErrors;
    }
    g_changed.notify_all();
}

void FileSize(const std::string& dir, const std::string& home)
{
    qep_audio_register_on_error_event(&OnErrorCounted);
    for (const char* name : {"limited.m4a", "limited.aac", "limited.mp3"}) {
        LimitFileSize(kRecordLimit);
        qep_audio_start_record((dir + "/" + name).c_str(), 20000);
        PrintNextEnd();
    }
    const off_t logSize = LogSize(home);
    LimitFileSize(logSize > 0 ? static_cast<rlim_t>(logSize) : 1);
    LoggedRequests(10);
    WaitLoggerErrors(1);
    std::printf("logger error\n");
    LimitFileSize(RLIM_INFINITY);
    qep_audio_start_record((dir + "/after.m4a").c_str(), 1000);
    PrintNextEnd();
    for (const char* name : {"limited.aac", "limited.mp3", "after.m4a"}) {
        qep_audio_start_play((dir + "/" + name).c_str(), 0);
        PrintNextEnd();
    }
}

// How a write past the limit from a callback ended: an errno name, or "written".
constexpr rlim_t kCallbackLimit = 65536;
std::string g_callbackDir;
char g_writeEnd[64] = "no write";

void WriteFromCallback(const char* name)
{
    const std::string path = g_callbackDir + "/" + name + ".bin";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const char* end = "written";
    if (fd < 0) {
        end = "not opened";
    } else {
        static const char block[4096] = {};
        for (rlim_t done = 0; done < 2 * kCallbackLimit; done += sizeof(block)) {
            if (write(fd, block, sizeof(block)) < 0) {
                end = errno == EFBIG ? "EFBIG" : "failed";
                break;
            }
        }
        close(fd);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    std::snprintf(g_writeEnd, sizeof(g_writeEnd), "%s", end);
}

void PrintWriteEnd(const char* callback)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::printf("%s: %s\n", callback, g_writeEnd);
    std::fflush(stdout);
}

void CallbackWrites(const std::string& message, const std::string& dir)
{
    g_callbackDir = dir;
    qep_audio_start_record(message.c_str(), 300);
    PrintNextEnd();
    LimitFileSize(kCallbackLimit);
    qep_audio_register_on_player_started_event([](int32_t) { WriteFromCallback("started"); });
    qep_audio_start_play(message.c_str(), 0);
    PrintNextEnd();
    PrintWriteEnd("player started");
    static std::atomic<bool> written{false};
    qep_audio_register_on_decoder_frame_event([](int32_t, const uint8_t*, uint32_t, qep_audio_format) {
        if (!written.exchange(true)) WriteFromCallback("frame");
    });
    qep_audio_start_decode(message.c_str(), 20, 0);
    PrintNextEnd();
    PrintWriteEnd("decoder frame");
}

void Logs(unsigned long long number, const std::string& message)
{
    qep_audio_register_on_error_event(&OnError);
    qep_audio_set_android_context(number);
    qep_audio_start_record(message.c_str(), 1000);
    PrintNextEnd();
    std::lock_guard<std::mutex> lock(g_mutex);
    std::printf("errors %d\n", g_loggerErrors);
}

void FifoLog(const std::string& message)
{
    qep_audio_start_record(message.c_str(), 300);
    PrintNextEnd();
    WaitLoggerErrors(1);
    (void)qep_audio_is_playing();
    std::lock_guard<std::mutex> lock(g_mutex);
    std::printf("errors %d\n", g_loggerErrors);
}

void PrintMainThreadSleeps()
{
    using Count = int (*)();
    const auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "qep_test_main_thread_sleeps"));
    if (count != nullptr) {
        std::printf("main thread sleeps %d\n", count());
    } else {
        std::printf("main thread sleeps unknown\n");
    }
    std::fflush(stdout);
}

std::string LockPath(const std::string& home)
{
    return home + "/QEPLogs/qepaudiolog.lock";
}

// Holds the log writer without end, as a hung disk or network home would: a FIFO nobody writes
// takes the place of the rotation lock, and the log file goes, so that the writer's next line
// opens the lock to make the file again, and waits in that open.
bool HoldLogWriter(const std::string& home)
{
    unlink(LockPath(home).c_str());
    if (mkfifo(LockPath(home).c_str(), 0600) != 0) return false;
    return unlink((home + "/QEPLogs/qepaudiolog1.txt").c_str()) == 0;
}

// Lets the writer go on, once it waits at the lock.
void ReleaseLogWriter(const std::string& home)
{
    while (true) {
        const int fd = open(LockPath(home).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            return;
        }
        usleep(1000);
    }
}

// Drops the capabilities that pass over permission bits (a test run as root, as in a container,
// has them): what the bits of a file allow is then what its owner may do.
bool DropPermissionOverrides()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (const unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
    }
    return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    // Before the first call: the library makes its log folder at once.
    if (const char* mask = std::getenv("QEP_UMASK"))
        umask(static_cast<mode_t>(std::strtoul(mask, nullptr, 8)));
    if (std::getenv("QEP_OWNER_ONLY") != nullptr && !DropPermissionOverrides()) return 3;
    const std::string mode = argv[1];
    const char* testHome = std::getenv("QEP_TEST_HOME");
    const std::string home = testHome != nullptr ? testHome : "";
    if (mode == "droppedlines" && argc > 2) {
        // No engine wrapper (nothing registered): the numbers are the only lines logged, and
        // none follows them at the exit.
        const unsigned long long lines = std::strtoull(argv[2], nullptr, 10);
        qep_audio_set_android_context(0);
        if (!HoldLogWriter(home)) return 3;
        for (unsigned long long n = 1; n <= lines; ++n) qep_audio_set_android_context(n);
        ReleaseLogWriter(home);
        std::printf("logged\n");
        return 0;
    }
    RegisterEnds();
    rlimit addressSpace{};
    getrlimit(RLIMIT_AS, &addressSpace);
    const rlim_t unlimited = addressSpace.rlim_cur;
    const char* limitMb = std::getenv("QEP_LIMIT_AS_MB");
    if (mode == "threads" && limitMb != nullptr) {
        addressSpace.rlim_cur = static_cast<rlim_t>(std::atoll(limitMb)) * 1024 * 1024;
        setrlimit(RLIMIT_AS, &addressSpace);
    }
    const bool badLogPath = mode == "fifolog" || mode == "logpath";
    if (badLogPath) qep_audio_register_on_error_event(&OnError);
    qep_audio_init("");
    if (mode == "logpath") PrintMainThreadSleeps();
    if (mode == "logfull") {
        const char* home = std::getenv("QEP_TEST_HOME");
        LogFull(home != nullptr ? home : "");
    } else if (mode == "threads" && argc > 2) {
        for (int round = 0; round < 2; ++round) {
            if (round > 0) {
                addressSpace.rlim_cur = unlimited;
                setrlimit(RLIMIT_AS, &addressSpace);
                qep_audio_init("");
            }
            qep_audio_start_record(argv[2], 300);
            PrintNextEnd();
            qep_audio_start_play(argv[2], 0);
            PrintNextEnd();
            qep_audio_start_decode(argv[2], 20, 0);
            PrintNextEnd();
            qep_audio_uninit();
            (void)qep_audio_is_playing();
            // Answers beyond one per request.
            {
                std::lock_guard<std::mutex> lock(g_mutex);
                while (printed < g_endCount) std::printf("%s\n", g_ends[printed++]);
            }
            std::printf("round\n");
        }
    } else if (mode == "memory" && argc > 3) {
        qep_audio_start_record(argv[2], 500);
        PrintNextEnd();
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        const rlim_t unlimited = limit.rlim_cur;
        limit.rlim_cur = static_cast<rlim_t>(AddressSpaceBytes() + std::atoll(argv[3]) * 1024 * 1024);
        setrlimit(RLIMIT_AS, &limit);
        qep_audio_start_decode(argv[2], 20, 0);
        PrintNextEnd();
        qep_audio_start_play(argv[2], 0);
        PrintNextEnd();
        qep_audio_start_record((std::string(argv[2]) + ".2.m4a").c_str(), 300);
        PrintNextEnd();
        limit.rlim_cur = unlimited;
        setrlimit(RLIMIT_AS, &limit);
        (void)qep_audio_is_playing();
        std::printf("limited\n");
        qep_audio_start_decode(argv[2], 20, 0);
        PrintNextEnd();
    } else if (mode == "simulator" && argc > 3) {
        qep_audio_start_record(argv[2], 300);
        PrintNextEnd();
        qep_audio_start_play(argv[3], 0);
        PrintNextEnd();
        qep_audio_uninit();
        (void)qep_audio_is_playing();
        std::lock_guard<std::mutex> lock(g_mutex);
        while (printed < g_endCount) std::printf("%s\n", g_ends[printed++]);
        std::printf("done\n");
        return 0;
    } else if (mode == "switches" && argc > 2) {
        const std::string dir = argv[2];
        const struct {
            const char* name;
            void (*set)();
        } steps[] = {
            {"default.m4a", [] {}},
            {"ans.m4a", [] { qep_audio_enable_ans(true); }},
            {"ans0.m4a", [] { qep_audio_set_ans_param(0); }},
            {"ans2.m4a", [] { qep_audio_set_ans_param(2); }},
            {"agc.m4a",
             [] {
                 qep_audio_enable_ans(false);
                 qep_audio_enable_agc(true);
             }},
        };
        for (const auto& step : steps) {
            step.set();
            qep_audio_start_record((dir + "/" + step.name).c_str(), 2500);
            PrintNextEnd();
        }
    } else if (mode == "filesize" && argc > 2) {
        const char* home = std::getenv("QEP_TEST_HOME");
        FileSize(argv[2], home != nullptr ? home : "");
    } else if (mode == "callbackwrites" && argc > 3) {
        CallbackWrites(argv[2], argv[3]);
    } else if (mode == "logs" && argc > 3) {
        Logs(std::strtoull(argv[2], nullptr, 10), argv[3]);
    } else if (badLogPath && argc > 2) {
        FifoLog(argv[2]);
    } else if (mode == "heldwriter" && argc > 2) {
        if (!HoldLogWriter(home)) return 3;
        LoggedRequests(std::atoi(argv[2]));
        qep_audio_uninit();
        (void)qep_audio_is_playing();
        std::printf("returned\n");
        std::fflush(stdout);
    } else if (mode == "sigpipe" && argc > 2) {
        qep_audio_start_decode(argv[2], 20, 0);
        PrintNextEnd();
        qep_audio_start_play(argv[2], 0);
        PrintNextEnd();
    } else {
        return 2;
    }
    qep_audio_uninit();
    std::printf("done\n");
    return 0;
}
