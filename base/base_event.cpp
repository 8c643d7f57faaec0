/*
 * Builds a waitable flag from a pthread mutex and condition. BaseEventSet raises the flag and
 * signals, BaseEventWait sleeps until it sees the flag, and BaseEventReset lowers it. Since the
 * flag is remembered, a set that comes before the wait is not lost. Both the condition and the
 * deadlines use the monotonic clock, and the two must stay on the same one.
 */
#include "base/base_event.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <new>

#include "base/base_log.h"

struct BaseEvent {
    pthread_mutex_t mutex;
    // Timed waits run on the monotonic clock so that wall-clock jumps do not stretch them.
    pthread_cond_t cond;
    // When false, the wait that sees the flag lowers it again, so one set satisfies one wait; when
    // true, it stays up until BaseEventReset.
    bool manual_reset;
    // Read and written under mutex once the event has been handed out.
    bool signalled;
};

namespace {
constexpr const char* kModule = "event";

// Callers pass their own __LINE__, so the log points at the function that got the null event.
int IllegalArgument(int line)
{
    BaseLog(kBaseLogError, kModule, line, "illegal argument!");
    errno = EINVAL;
    return EINVAL;
}

struct timespec DeadlineAfter(int64_t ms)
{
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Negative times other than -1, which BaseEventWait handles itself, give a deadline already
    // reached: the wait then just polls the flag.
    if (ms < 0) {
        return now;
    }
    // Cap the wait at about 68 years so the seconds cannot overflow.
    constexpr int64_t kMaxSeconds = 1LL << 31;
    int64_t seconds = ms / 1000;
    if (seconds > kMaxSeconds) {
        seconds = kMaxSeconds;
    }
    // Carries surplus nanoseconds into the seconds. For 1500 ms from 10.7 s, nanos is 1200000000,
    // so the seconds grow by 1 + 1 and the deadline is 12.2 s.
    int64_t nanos = static_cast<int64_t>(now.tv_nsec) + (ms % 1000) * 1000000;
    struct timespec deadline = now;
    deadline.tv_sec += static_cast<time_t>(seconds + nanos / 1000000000);
    deadline.tv_nsec = static_cast<long>(nanos % 1000000000);
    return deadline;
}
}  // namespace

BaseEvent* BaseEventCreate(bool manual_reset, bool initially_set)
{
    std::unique_ptr<BaseEvent> event(new (std::nothrow) BaseEvent);
    if (event == nullptr) {
        BaseLog(kBaseLogError, kModule, __LINE__, "out of memory!");
        return nullptr;
    }
    if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
        BaseLog(kBaseLogError, kModule, __LINE__, "failed to create mutex for new event!");
        return nullptr;
    }
    pthread_condattr_t attr;
    bool cond_ok = pthread_condattr_init(&attr) == 0;
    if (cond_ok) {
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        cond_ok = pthread_cond_init(&event->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!cond_ok) {
        // The unique_ptr frees only the memory, so the mutex already made has to be destroyed by
        // hand.
        pthread_mutex_destroy(&event->mutex);
        BaseLog(kBaseLogError, kModule, __LINE__, "failed to create cond for new event!");
        return nullptr;
    }
    event->manual_reset = manual_reset;
    event->signalled = initially_set;
    return event.release();  // the caller's until BaseEventDestroy
}

// No thread may still be waiting on the event or using it, as its condition, mutex and memory all
// go here.
int BaseEventDestroy(BaseEvent* event)
{
    if (event == nullptr) {
        return IllegalArgument(__LINE__);
    }
    pthread_cond_destroy(&event->cond);
    pthread_mutex_destroy(&event->mutex);
    std::unique_ptr<BaseEvent> owned(event);
    return 0;
}

int BaseEventSet(BaseEvent* event)
{
    if (event == nullptr) {
        return IllegalArgument(__LINE__);
    }
    pthread_mutex_lock(&event->mutex);
    event->signalled = true;
    // Signalled under the mutex: a waiter that sees the flag may destroy the event as soon as
    // it gets the mutex, and must not find a signal still on its way.
    pthread_cond_signal(&event->cond);
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

int BaseEventReset(BaseEvent* event)
{
    if (event == nullptr) {
        return IllegalArgument(__LINE__);
    }
    pthread_mutex_lock(&event->mutex);
    event->signalled = false;
    pthread_mutex_unlock(&event->mutex);
    return 0;
}

int BaseEventWait(BaseEvent* event, int64_t ms)
{
    if (event == nullptr) {
        return IllegalArgument(__LINE__);
    }
    pthread_mutex_lock(&event->mutex);
    if (ms == -1) {
        while (!event->signalled) {
            pthread_cond_wait(&event->cond, &event->mutex);
        }
    } else {
        struct timespec deadline = DeadlineAfter(ms);
        // The loop absorbs spurious wake-ups. The flag is tested again after a time-out because a
        // set may have slipped in before the mutex was regained; that counts as success.
        while (!event->signalled) {
            if (pthread_cond_timedwait(&event->cond, &event->mutex, &deadline) == ETIMEDOUT &&
                !event->signalled) {
                pthread_mutex_unlock(&event->mutex);
                return ETIMEDOUT;
            }
        }
    }
    if (!event->manual_reset) {
        event->signalled = false;
    }
    pthread_mutex_unlock(&event->mutex);
    return 0;
}
