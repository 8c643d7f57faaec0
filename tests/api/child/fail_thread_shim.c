/* Preloaded into tests/api/child/request_child.cpp: the Nth thread creation of the process
 * ($QEP_FAIL_THREAD_AT, counted from 1) fails with EAGAIN, as when a process has reached its
 * thread limit; every other one is made. At exit the number of creations is printed on stdout
 * ("thread creations: N") when $QEP_COUNT_THREADS is set. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

typedef int (*CreateFn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

static atomic_int g_calls;

static void PrintCount(void)
{
    printf("thread creations: %d\n", atomic_load(&g_calls));
    fflush(stdout);
}

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg)
{
    static CreateFn real = NULL;
    static int failAt = -1;
    if (real == NULL) {
        real = (CreateFn)dlsym(RTLD_NEXT, "pthread_create");
        const char* at = getenv("QEP_FAIL_THREAD_AT");
        failAt = at != NULL ? atoi(at) : 0;
        if (getenv("QEP_COUNT_THREADS") != NULL) atexit(PrintCount);
    }
    const int call = atomic_fetch_add(&g_calls, 1) + 1;
    if (call == failAt) {
        if (getenv("QEP_SHOW_FAILED_THREAD") != NULL) {
            void* frames[16];
            backtrace_symbols_fd(frames, backtrace(frames, 16), 2);
        }
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}
