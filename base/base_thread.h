// Threads with a coarse priority class, thread names and kernel thread ids.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

using ThreadBody = void (*)(void* arg);

struct ThreadRecord {
    pthread_t thread;
    ThreadBody body;
    void* arg;
    // Set when the thread gave up its own join; it then frees the record when its body returns.
    bool detached;
};

// Longest thread name the platform keeps, in bytes.
constexpr size_t kThreadNameMax = 15;

// Scheduling priority of a class: 0 the minimum, 1 the middle, anything else the maximum.
int ThreadPriorityForClass(int priority_class, int min_priority, int max_priority);

// Null with errno EINVAL for a null body; null when memory or thread creation fails.
ThreadRecord* ThreadCreate(ThreadBody body, void* arg, int priority_class);
// Waits for the thread and frees the record. The time-out is ignored. A thread joining itself
// is detached instead and returns EDEADLK. 22 (EINVAL) for a null record.
int ThreadJoin(ThreadRecord* record, int timeout_ms);
// Names the calling thread. The platform name is cut to 15 bytes; the text pointer itself is
// kept (not copied) and must outlive the thread's use of it.
int ThreadSetName(const char* name);
// The text given to ThreadSetName on this thread, or null.
const char* ThreadGetName();
pid_t ThreadSelfId();
