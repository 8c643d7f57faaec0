// One of several processes logging into one log folder, run by
// tests/vlogger/src/shared_log_folder_test.cpp:
//   qep_log_writer_child <id> <lines> <tail lines> <file size> <gate> <tail gate>
// Logs through the C interface with log files of <file size> bytes in $QEP_TEST_HOME/QEPLogs.
// qep_audio_set_android_context logs exactly one line with its number: id * 1000000000 + n,
// n = 0 to set the logger up. The child prints "ready" and waits until the test opens the FIFO
// <gate> (for every child at once), logs n = 1 .. <lines>, waits until its logger has written
// them, prints "written" and waits at the FIFO <tail gate> in the same way, then logs <tail
// lines> more, prints "done" and exits 0. The log is written out as the process exits.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "api/audio_context.h"
#include "api/qep_audio.h"

namespace {

// Says `what` and waits until the test opens the FIFO `gate`.
bool WaitAt(const char* what, const char* gate)
{
    std::printf("%s\n", what);
    std::fflush(stdout);
    const int fd = open(gate, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 7) {
        std::fprintf(stderr, "usage: qep_log_writer_child ID LINES TAIL_LINES FILE_SIZE GATE TAIL_GATE\n");
        return 2;
    }
    const unsigned long long id = std::strtoull(argv[1], nullptr, 10);
    const unsigned long long lines = std::strtoull(argv[2], nullptr, 10);
    const unsigned long long tail = std::strtoull(argv[3], nullptr, 10);
    // The library's own files are 10 MiB: smaller ones rotate often enough to meet each other.
    GetAudioContext().log_size_limit = std::strtoull(argv[4], nullptr, 10);
    const unsigned long long base = id * 1000000000ULL;
    qep_audio_set_android_context(base);
    if (!WaitAt("ready", argv[5])) return 3;
    for (unsigned long long n = 1; n <= lines; ++n) qep_audio_set_android_context(base + n);
    // The lines wait in the logger's queue: the tails of all children come after all of them.
    const auto logger = GetLogger()->Logger();
    while (logger && logger->unfinished() > 0) sched_yield();
    if (!WaitAt("written", argv[6])) return 3;
    for (unsigned long long n = lines + 1; n <= lines + tail; ++n) qep_audio_set_android_context(base + n);
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}
