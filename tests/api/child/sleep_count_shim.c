/* Preloaded into the child programs (tests/api/child/request_child.cpp,
 * tests/api/exit/exit_while_busy.cpp): counts the sleeps (nanosleep, clock_nanosleep, usleep)
 * made on the process's main thread, which a caller of the library's functions runs on, and
 * its waits: the sleeps and the timed waits on a condition or a semaphore (a wait for another
 * thread, given up after a while). Each sleeps and waits as asked. The children read the counts
 * through qep_test_main_thread_sleeps and qep_test_main_thread_waits (looked up with dlsym, so
 * they run without the shim too). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static atomic_int g_sleeps;
static atomic_int g_waits;

static int OnMainThread(void)
{
    return syscall(SYS_gettid) == getpid();
}

static void CountSleep(void)
{
    if (!OnMainThread()) return;
    atomic_fetch_add(&g_sleeps, 1);
    atomic_fetch_add(&g_waits, 1);
}

static void CountWait(void)
{
    if (OnMainThread()) atomic_fetch_add(&g_waits, 1);
}

__attribute__((visibility("default"))) int qep_test_main_thread_sleeps(void)
{
    return atomic_load(&g_sleeps);
}

__attribute__((visibility("default"))) int qep_test_main_thread_waits(void)
{
    return atomic_load(&g_waits);
}

__attribute__((visibility("default"))) int nanosleep(const struct timespec* req, struct timespec* rem)
{
    typedef int (*Fn)(const struct timespec*, struct timespec*);
    static Fn real = NULL;
    if (real == NULL) real = (Fn)dlsym(RTLD_NEXT, "nanosleep");
    CountSleep();
    return real(req, rem);
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags,
                                                           const struct timespec* req, struct timespec* rem)
{
    typedef int (*Fn)(clockid_t, int, const struct timespec*, struct timespec*);
    static Fn real = NULL;
    if (real == NULL) real = (Fn)dlsym(RTLD_NEXT, "clock_nanosleep");
    CountSleep();
    return real(clock, flags, req, rem);
}

__attribute__((visibility("default"))) int usleep(useconds_t usec)
{
    typedef int (*Fn)(useconds_t);
    static Fn real = NULL;
    if (real == NULL) real = (Fn)dlsym(RTLD_NEXT, "usleep");
    CountSleep();
    return real(usec);
}

__attribute__((visibility("default"))) int pthread_cond_timedwait(pthread_cond_t* cond,
                                                                  pthread_mutex_t* mutex,
                                                                  const struct timespec* abstime)
{
    typedef int (*Fn)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
    static Fn real = NULL;
    if (real == NULL) real = (Fn)dlsym(RTLD_NEXT, "pthread_cond_timedwait");
    CountWait();
    return real(cond, mutex, abstime);
}

__attribute__((visibility("default"))) int pthread_cond_clockwait(pthread_cond_t* cond,
                                                                  pthread_mutex_t* mutex, clockid_t clock,
                                                                  const struct timespec* abstime)
{
    typedef int (*Fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
    static Fn real = NULL;
    if (real == NULL) real = (Fn)dlsym(RTLD_NEXT, "pthread_cond_clockwait");
    CountWait();
    return real(cond, mutex, clock, abstime);
}

__attribute__((visibility("default"))) int sem_timedwait(sem_t* sem, const struct timespec* abstime)
{
    typedef int (*Fn)(sem_t*, const struct timespec*);
    static Fn real = NULL;
    if (real == NULL) real = (Fn)dlsym(RTLD_NEXT, "sem_timedwait");
    CountWait();
    return real(sem, abstime);
}

__attribute__((visibility("default"))) int sem_clockwait(sem_t* sem, clockid_t clock,
                                                         const struct timespec* abstime)
{
    typedef int (*Fn)(sem_t*, clockid_t, const struct timespec*);
    static Fn real = NULL;
    if (real == NULL) real = (Fn)dlsym(RTLD_NEXT, "sem_clockwait");
    CountWait();
    return real(sem, clock, abstime);
}
