// A write past the process's file-size limit (RLIMIT_FSIZE) raises SIGXFSZ at the writing
// thread, and the signal's default action ends the process. The library's threads that write
// files keep it blocked, so that such a write fails with EFBIG and ends only what it wrote
// for; how the process itself handles the signal is left as it is.
#pragma once

#include <pthread.h>
#include <signal.h>

// Blocks SIGXFSZ on the calling thread for the rest of its life. What a write raises then stays
// pending on this thread, never delivered, and goes with it.
inline void BlockFileSizeSignal()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGXFSZ);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
