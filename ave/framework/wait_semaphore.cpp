/*
 * Takes a free semaphore at once, otherwise waits until a deadline fixed before the loop, so
 * interrupting signals do not lengthen the wait.
 */
#include "ave/framework/wait_semaphore.h"

#include <cerrno>
#include <ctime>

namespace VAV {

int WaitSemaphoreMs(sem_t* sem, int ms)
{
    if (sem == nullptr) {
        return 1;
    }
    if (sem_trywait(sem) == 0) {
        return 0;
    }
    if (ms < 0) {
        ms = 0;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // sem_timedwait rejects nanoseconds of a full second: 1500 ms from 10.7 s gives 11 s plus 1.2
    // s, carried to 12.2 s.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_timedwait(sem, &deadline) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return 1;
        }
    }
}

}  // namespace VAV
