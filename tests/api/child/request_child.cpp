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
//     printed (a terminal event, or an error: "error 13"), the rounds end with "round".
// Each request's terminal event is printed on stdout, one line each ("decoderFailed 0 1"), then
// "done"; the exit status is 0.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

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
std::vector<std::string> g_ends;

void Ended(const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_ends.push_back(line);
    }
    g_changed.notify_all();
}

size_t printed = 0;

// Waits for the next terminal event and prints it.
void PrintNextEnd()
{
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [] { return g_ends.size() > printed; });
    std::printf("%s\n", g_ends[printed++].c_str());
    std::fflush(stdout);
}

void OnAnyError(int32_t code, const char*)
{
    if (code != 15) Ended("error " + std::to_string(code));
}

void RegisterEnds()
{
    qep_audio_register_on_error_event(&OnAnyError);
    qep_audio_register_on_recorder_completed_event([](int32_t) { Ended("recorderCompleted"); });
    qep_audio_register_on_recorder_cancelled_event([] { Ended("recorderCancelled"); });
    qep_audio_register_on_recorder_failed_event(
        [](int32_t c) { Ended("recorderFailed " + std::to_string(c)); });
    qep_audio_register_on_player_ended_event([] { Ended("playerEnded"); });
    qep_audio_register_on_player_stopped_event([] { Ended("playerStopped"); });
    qep_audio_register_on_player_interrupted_event([] { Ended("playerInterrupted"); });
    qep_audio_register_on_player_failed_event([](int32_t c) { Ended("playerFailed " + std::to_string(c)); });
    qep_audio_register_on_decoder_ended_event(
        [](int32_t ch) { Ended("decoderEnded " + std::to_string(ch)); });
    qep_audio_register_on_decoder_stopped_event(
        [](int32_t ch) { Ended("decoderStopped " + std::to_string(ch)); });
    qep_audio_register_on_decoder_failed_event([](int32_t ch, int32_t c) {
        Ended("decoderFailed " + std::to_string(ch) + " " + std::to_string(c));
    });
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
// before it opens the file again).
void LogWritesAgain(const std::string& home)
{
    const off_t before = LogSize(home);
    LimitFileSize(RLIM_INFINITY);
    while (LogSize(home) <= before) LoggedRequests(1);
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    RegisterEnds();
    qep_audio_init("");
    const std::string mode = argv[1];
    if (mode == "logfull") {
        const char* home = std::getenv("QEP_TEST_HOME");
        LogFull(home != nullptr ? home : "");
    } else if (mode == "threads" && argc > 2) {
        for (int round = 0; round < 2; ++round) {
            if (round > 0) qep_audio_init("");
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
                while (printed < g_ends.size()) std::printf("%s\n", g_ends[printed++].c_str());
            }
            std::printf("round\n");
        }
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
