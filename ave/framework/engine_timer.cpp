/*
 * Runs a periodic callback as one long command on a ring thread. Start posts Run, which loops
 * until the duration has passed or running_ turns false. Stop clears running_ before posting the
 * semaphore, so a woken Run sees the change, and then queues a no-op behind Run to learn that it
 * has ended.
 */
#include "ave/framework/engine_timer.h"

#include <ctime>

#include "ave/framework/wait_semaphore.h"

namespace VAV {

namespace {

struct NoOp {
    int Run() { return 0; }
};
NoOp gNoOp;

}  // namespace

int64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Adding half a millisecond before dividing rounds to nearest: 1600000 ns gives 2.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + (static_cast<int64_t>(ts.tv_nsec) + 500000) / 1000000;
}

EngineTimer::EngineTimer(const char* name) : name_(name != nullptr ? name : "")
{
    sem_init(&wait_, 0, 0);
}

EngineTimer::~EngineTimer()
{
    Stop();
    ring_.Destroy();
    sem_destroy(&wait_);
}

int EngineTimer::Start()
{
    if (!tick.IsBound()) {
        return -1;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (once && started_) {
            return -1;
        }
        started_ = true;
        if (running_) {
            return 0;
        }
        running_ = true;
    }
    // Run can end without consuming Stop's post, which would cut short the first wait of the next
    // run.
    while (sem_trywait(&wait_) == 0) {
        // a wake-up left over from an earlier stop
    }
    if (ring_.Start(name_.c_str()) != 0 || ring_.Post(Delegate<>::Bind(this, &EngineTimer::Run)) != 0) {
        running_ = false;
        return -1;
    }
    return 0;
}

int EngineTimer::Stop()
{
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!running_) {
            return 0;
        }
        running_ = false;
    }
    sem_post(&wait_);
    RunOnRing(&ring_, Delegate<>::Bind(&gNoOp, &NoOp::Run));  // returns once Run has ended
    ring_.Stop();
    return 0;
}

int EngineTimer::Run()
{
    const int64_t start = MonotonicMs();
    int64_t due = start;
    if (!running_) {
        return 0;
    }
    for (;;) {
        tick.Invoke();
        due += intervalMs;
        const int64_t now = MonotonicMs();
        if (start + durationMs < now) {
            return 0;
        }
        const int64_t remaining = due - now;
        // With interval 20 and start 1000, a tick done at 1005 waits 15 ms for 1020. One done at
        // 1018 has 2 ms left and goes straight on.
        if (remaining > 3) {
            WaitSemaphoreMs(&wait_, static_cast<int>(remaining));
        }
        if (!running_) {
            return 0;
        }
    }
}

}  // namespace VAV
