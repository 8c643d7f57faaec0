// A program that returns from main while the library is busy, run by tests/api/exit_test.cpp:
//   exit_while_busy <message to play> <file to record> busy
//     its own threads keep playing, stopping and recording while main returns;
//   exit_while_busy <message to play> <file to record> stuck
//     the player-started callback never returns (an application bug) when main returns.
// It prints "busy" once the library is in that state, and must then exit by itself.
#include <atomic>
#include <condition_variable>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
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
