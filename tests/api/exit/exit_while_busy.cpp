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
#include <signal.h>
#include <sys/resource.h>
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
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
    qep_audio_init("");
    (void)qep_audio_is_playing();  // the init has run
    if (std::strcmp(argv[3], "stuck") == 0) {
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
