// Plain (non-recursive) mutexes that report misuse instead of crashing.
#pragma once

#include <pthread.h>

// The storage, or null for null storage or a failed initialisation.
pthread_mutex_t* MutexInit(pthread_mutex_t* mutex);
// 0 or the platform error; 22 (EINVAL, also in errno) for a null mutex.
int MutexDestroy(pthread_mutex_t* mutex);
int MutexLock(pthread_mutex_t* mutex);
int MutexUnlock(pthread_mutex_t* mutex);
