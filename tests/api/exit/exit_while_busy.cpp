// A program that returns from main while the library is busy, run by tests/api/exit_test.cpp:
//   exit_while_busy <message to play> <file to record> busy
//     its own threads keep playing, stopping and recording while main returns;
//   exit_while_busy <message to play> <file to record> stuck
//     the player-started callback never returns (an application bug) when main returns.
// It prints "busy" once the library is in that state, and must then exit by itself.
// Two more modes run one recording of <file to record>:
//   exit_while_busy - <file to record> killed
//     prints "busy" once the recording has progressed, and waits to be killed;
//   exit_while_busy - <file to record> limit <bytes>
//     with a file-size limit of <bytes> (SIGXFSZ ignored), prints how the recording ended
//     ("failed <code>" or "completed <ms>") and exits.
// Two exit while the log writer has work:
//   exit_while_busy <message to play> - stucklines <lines>
//     as "stuck", and an at-exit handler of its own, which runs after the library has waited
//     for its stuck thread, logs the numbers 1 to <lines> (qep_audio_set_android_context): lines
//     the log writer still has to write when the exit comes to it;
//   exit_while_busy <message to decode> - frameexit
//     calls exit(0) from the first decoder frame callback, after printing "exiting".
// And one forks:
//   exit_while_busy <message to play> <file to record> fork <children> exit|calls
//     records the file, then while the message plays forks <children> children one after the
//     other. Each child calls exit(0), with "calls" after a few calls of the library, whose
//     answers it prints ("playing 0", "error 2 <message>"). Last in its exit, after the
//     library's own at-exit work, each child prints how often it waited ("waits N": sleeps and
//     timed waits for other threads, counted by tests/api/child/sleep_count_shim.c when it is
//     preloaded; "waits unknown" without it). The parent prints how each child ended ("child
//     exit 0", "child signal 11", "child hung" when it had not ended after a minute, a guard
//     only a hang reaches), then "done", and exits.
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/qep_audio.h"

namespace {

std::atomic<int> g_rounds{0};
std::atomic<bool> g_stuck{false};

void Player(std::string file)
{
    for (;;) {
        qep_audio_start_play(file.c_str(), 0);
        (void)qep_audio_is_playing();
        qep_audio_stop_play();
        g_rounds.fetch_add(1);
    }
}

void Recorder(std::string file)
{
    for (;;) {
        qep_audio_start_record(file.c_str(), 2000);
        (void)qep_audio_is_recording();
        qep_audio_cancel_record();
        g_rounds.fetch_add(1);
    }
}

void BlockForEver(int32_t)
{
    g_stuck.store(true);
    std::mutex m;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(m);
    never.wait(lock, [] { return false; });
}

void PrintOnce(const char* text, int32_t value)
{
    static std::atomic<bool> printed{false};
    if (printed.exchange(true)) return;
    std::printf(text, static_cast<int>(value));
    std::fflush(stdout);
}

void ProgressOnce(int32_t)
{
    PrintOnce("busy\n", 0);
}

std::mutex g_end_mutex;
std::condition_variable g_end_cv;
bool g_ended = false;

void End()
{
    std::lock_guard<std::mutex> lock(g_end_mutex);
    g_ended = true;
    g_end_cv.notify_all();
}

void Failed(int32_t code)
{
    PrintOnce("failed %d\n", code);
    End();
}

void Completed(int32_t ms)
{
    PrintOnce("completed %d\n", ms);
    End();
}

void WaitForever()
{
    std::mutex m;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(m);
    never.wait(lock, [] { return false; });
}

void WaitForEnd()
{
    std::unique_lock<std::mutex> lock(g_end_mutex);
    g_end_cv.wait(lock, [] { return g_ended; });
    g_ended = false;
}

std::atomic<bool> g_playing{false};

void ChildError(int32_t code, const char* message)
{
    std::printf("error %d %s\n", static_cast<int>(code), message);
}

// The waits of the main thread so far, or -1 without the counting shim.
int MainThreadWaits()
{
    using Count = int (*)();
    const auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, "qep_test_main_thread_waits"));
    return count != nullptr ? count() : -1;
}

// In a forked child: the waits counted when it began.
int g_waits_at_fork = -1;
bool g_forked_child = false;

// At exit, after the library's own at-exit work (registered before the library's first use).
void PrintChildWaits()
{
    if (!g_forked_child) return;
    if (g_waits_at_fork < 0) {
        std::printf("waits unknown\n");
    } else {
        std::printf("waits %d\n", MainThreadWaits() - g_waits_at_fork);
    }
    std::fflush(stdout);
}

// The child of a process that uses the library: a few calls, then exit.
void ForkedChild(bool calls, const char* message)
{
    g_forked_child = true;
    g_waits_at_fork = MainThreadWaits();
    if (calls) {
        std::printf("playing %d\n", qep_audio_is_playing() ? 1 : 0);
        qep_audio_start_play(message, 0);
        qep_audio_stop_play();
    }
    std::fflush(stdout);
    std::exit(0);
}

// How the child ended; a minute is far beyond any exit, so only a hang reaches it.
const char* AwaitChild(pid_t pid, int* signal_number)
{
    for (int waited_ms = 0; waited_ms < 60000; waited_ms += 10) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            *signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status);
            return WIFSIGNALED(status) ? "signal" : "exit";
        }
        if (done < 0) return "lost";
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return "hung";
}

int Forks(const char* message, const char* record, int children, bool calls)
{
    std::atexit(&PrintChildWaits);
    qep_audio_register_on_recorder_completed_event([](int32_t) { End(); });
    qep_audio_register_on_recorder_failed_event(&Failed);
    qep_audio_register_on_player_started_event([](int32_t) {
        g_playing.store(true);
        End();
    });
    qep_audio_register_on_player_failed_event(&Failed);
    qep_audio_init("");
    qep_audio_start_record(record, 300);
    WaitForEnd();
    qep_audio_register_on_error_event(&ChildError);
    qep_audio_start_play(message, 0);
    WaitForEnd();
    if (!g_playing.load()) return 3;
    for (int i = 0; i < children; ++i) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid < 0) return 4;
        if (pid == 0) ForkedChild(calls, message);
        int value = 0;
        const char* how = AwaitChild(pid, &value);
        if (std::strcmp(how, "hung") == 0) {
            std::printf("child hung\n");
        } else {
            std::printf("child %s %d\n", how, value);
        }
    }
    qep_audio_stop_play();
    qep_audio_uninit();
    (void)qep_audio_is_playing();
    std::printf("done\n");
    return 0;
}

int g_exit_lines = 0;

void LogLinesAtExit()
{
    for (int n = 1; n <= g_exit_lines; ++n) qep_audio_set_android_context(static_cast<uint64_t>(n));
}

void ExitFromFrame(int32_t, const uint8_t*, uint32_t, qep_audio_format)
{
    std::printf("exiting\n");
    std::fflush(stdout);
    std::exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    if (std::strcmp(argv[3], "fork") == 0 && argc > 5)
        return Forks(argv[1], argv[2], std::atoi(argv[4]), std::strcmp(argv[5], "calls") == 0);
    if (std::strcmp(argv[3], "killed") == 0) {
        qep_audio_register_on_recorder_progress_event(&ProgressOnce);
        qep_audio_init("");
        qep_audio_start_record(argv[2], 300000);
        WaitForever();
    }
    if (std::strcmp(argv[3], "limit") == 0 && argc > 4) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = std::strtoul(argv[4], nullptr, 10);
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
        qep_audio_register_on_recorder_failed_event(&Failed);
        qep_audio_register_on_recorder_completed_event(&Completed);
        qep_audio_init("");
        qep_audio_start_record(argv[2], 300000);
        {
            std::unique_lock<std::mutex> lock(g_end_mutex);
            g_end_cv.wait(lock, [] { return g_ended; });
        }
        qep_audio_uninit();
        (void)qep_audio_is_recording();  // the uninit has run
        return 0;
    }
    if (std::strcmp(argv[3], "frameexit") == 0) {
        qep_audio_register_on_decoder_frame_event(&ExitFromFrame);
        qep_audio_init("");
        qep_audio_start_decode(argv[1], 20, 0);
        WaitForever();
    }
    if (std::strcmp(argv[3], "stucklines") == 0 && argc > 4) {
        g_exit_lines = std::atoi(argv[4]);
        // Before the init: the library's own at-exit handlers are then on both sides of this one,
        // the wait for the engine's thread before it, the log writer's after it.
        qep_audio_set_android_context(0);
        std::atexit(&LogLinesAtExit);
    }
    qep_audio_init("");
    (void)qep_audio_is_playing();  // the init has run
    if (std::strncmp(argv[3], "stuck", 5) == 0) {
        qep_audio_register_on_player_started_event(&BlockForEver);
        qep_audio_start_play(argv[1], 0);
        while (!g_stuck.load()) std::this_thread::yield();
    } else {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back(Player, std::string(argv[1]));
        threads.emplace_back(Recorder, std::string(argv[2]));
        for (std::thread& t : threads) t.detach();
        while (g_rounds.load() < 20) std::this_thread::yield();
    }
    std::printf("busy\n");
    std::fflush(stdout);
    return 0;  // the library is still busy
}
