/* Preloaded into tests/api/child/request_child.cpp: counts the sleeps (nanosleep,
 * clock_nanosleep, usleep) made on the process's main thread, which a caller of the library's
 * functions runs on, and sleeps as asked. The child reads the count through
 * qep_test_main_thread_sleeps (looked up with dlsym, so it runs without the shim too). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static atomic_int g_sleeps;

static void Count(void)
{
    if (syscall(SYS_gettid) == getpid()) atomic_fetch_add(&g_sleeps, 1);
}

__attribute__((visibility("default"))) int qep_test_main_thread_sleeps(void)
{
    return atomic_load(&g_sleeps);
}

__attribute__((visibility("default"))) int nanosleep(const struct timespec* req, struct timespec* rem)
{
    typedef int (*Fn)(const struct timespec*, struct timespec*);
    static Fn real = NULL;
    if (real == NULL) real = (Fn)dlsym(RTLD_NEXT, "nanosleep");
    Count();
    return real(req, rem);
}

__attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags,
                                                           const struct timespec* req, struct timespec* rem)
{
    typedef int (*Fn)(clockid_t, int, const struct timespec*, struct timespec*);
    static Fn real = NULL;
    if (real == NULL) real = (Fn)dlsym(RTLD_NEXT, "clock_nanosleep");
    Count();
    return real(clock, flags, req, rem);
}

__attribute__((visibility("default"))) int usleep(useconds_t usec)
{
    typedef int (*Fn)(useconds_t);
    static Fn real = NULL;
    if (real == NULL) real = (Fn)dlsym(RTLD_NEXT, "usleep");
    Count();
    return real(usec);
}
