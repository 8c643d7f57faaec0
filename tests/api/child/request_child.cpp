// A program that makes requests of the library under conditions only a process of its own can
// have, run by tests/api/process_faults_test.cpp:
//   request_child sigpipe <damaged mp3>
//     its stderr is a pipe nobody reads: decodes and plays the file, whose damage the MP3
//     decoder complains about, with a log directory that cannot be made (the library says so
//     on stderr).
// Each request's terminal event is printed on stdout, one line each ("decoderFailed 0 1"), then
// "done"; the exit status is 0.
#include <condition_variable>
#include <cstdio>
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

// Waits for the next terminal event and prints it.
void PrintNextEnd()
{
    static size_t printed = 0;
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [] { return g_ends.size() > printed; });
    std::printf("%s\n", g_ends[printed++].c_str());
    std::fflush(stdout);
}

void RegisterEnds()
{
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

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    RegisterEnds();
    qep_audio_init("");
    const std::string mode = argv[1];
    if (mode == "sigpipe") {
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
