/*
 * Wraps pthread mutexes so that a null pointer is logged and reported as EINVAL, or as null from
 * MutexInit, while other calls pass the platform's result through.
 */
#include "base/base_mutex.h"

#include <cerrno>

#include "base/base_log.h"

namespace {
constexpr const char* kModule = "lock";

// Takes the caller's line so that the log names the wrapper that was misused.
int IllegalArgument(int line)
{
    BaseLog(kBaseLogError, kModule, line, "illegal argument!");
    errno = EINVAL;
    return EINVAL;
}
}  // namespace

pthread_mutex_t* MutexInit(pthread_mutex_t* mutex)
{
    if (mutex == nullptr) {
        BaseLog(kBaseLogError, kModule, __LINE__, "illegal argument!");
        return nullptr;
    }
    if (pthread_mutex_init(mutex, nullptr) != 0) {
        BaseLog(kBaseLogError, kModule, __LINE__, "faile to init mutex object!");
        return nullptr;
    }
    return mutex;
}

// The mutex must be unlocked; its storage stays the caller's.
int MutexDestroy(pthread_mutex_t* mutex)
{
    return mutex != nullptr ? pthread_mutex_destroy(mutex) : IllegalArgument(__LINE__);
}

// A thread must not lock a mutex it already holds.
int MutexLock(pthread_mutex_t* mutex)
{
    return mutex != nullptr ? pthread_mutex_lock(mutex) : IllegalArgument(__LINE__);
}

int MutexUnlock(pthread_mutex_t* mutex)
{
    return mutex != nullptr ? pthread_mutex_unlock(mutex) : IllegalArgument(__LINE__);
}
