// Runs closures on a task thread on behalf of an owner. Each closure carries the owner's guard:
// once the owner invalidated it, queued closures are dropped unrun.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/ref_count.h"
#include "base/task_thread.h"
#include "base/vost_event.h"

using Closure = std::function<void()>;

// The word holding the owner's guard. The owner keeps it alive as long as it lives.
using GuardCell = CRefCountSafe*;

// Owns a guard cell with a fresh TaskGuard; invalidates and releases it on destruction.
class TaskGuardCell {
public:
    TaskGuardCell() : cell_(new TaskGuard()) {}  // the cell holds the guard's first reference
    ~TaskGuardCell() { Reset(); }
    TaskGuardCell(const TaskGuardCell&) = delete;
    TaskGuardCell& operator=(const TaskGuardCell&) = delete;

    GuardCell* cell() { return &cell_; }
    // Closures still queued for this owner will not run.
    void Reset();

private:
    GuardCell cell_;
};

// Set once the closure has run, or once it is destroyed unrun.
struct ClosureCompletion {
    CVOSTEvent event;
    std::atomic<bool> ran{false};
};

class QueueRunner {
public:
    // The common step of Dispatch, DelayRun and SyncRun: queues immediately when delay_ms < 1.
    static uint32_t Post(GuardCell* cell, Closure closure, CVOSTTaskBase* task, int64_t delay_ms,
                         std::shared_ptr<ClosureCompletion> completion, int32_t selector);
    // The call made by the task thread while the guard is valid.
    static int32_t RunClosure(void* cell, CRefCountSafe* arg);
};

// On the task thread itself: runs the closure at once and returns 0. Elsewhere: queues it and
// returns its task id (0 when it could not be queued).
uint32_t Dispatch(GuardCell* cell, Closure closure, CVOSTTaskBase* task);
// Always queues, even on the task thread itself; immediate when delay_ms < 1.
uint32_t DelayRun(GuardCell* cell, Closure closure, CVOSTTaskBase* task, int64_t delay_ms);
// Runs the closure on the task thread and waits up to wait_ms (-1: without limit) for it.
// True when it ran within the wait. Never hangs on a task thread that is stopped, stopping or
// gone, nor on a closure that is dropped unrun: those answer false.
bool SyncRun(GuardCell* cell, Closure closure, CVOSTTaskBase* task, int64_t wait_ms);

// The queue runner's log lines. Nothing is installed in the product, so they are discarded.
using QueueRunnerLogSink = void (*)(int level, const char* module, int line, const char* text);
void SetQueueRunnerLogSink(QueueRunnerLogSink sink);
void QueueRunnerLog(int level, const char* module, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
