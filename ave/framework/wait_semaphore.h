// Timed wait on a platform semaphore.
#pragma once

#include <semaphore.h>

namespace VAV {

// 0 when the semaphore was taken (at once or within `ms` milliseconds), 1 otherwise.
int WaitSemaphoreMs(sem_t* sem, int ms);

}  // namespace VAV
