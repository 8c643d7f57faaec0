#include "base/queue_runner.h"

#include <cstdarg>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "base/base_thread.h"

namespace {
constexpr const char* kModule = "QueueRunner";
// LogLevel values of the logger.
constexpr int kLogWarning = 2;
constexpr int kLogError = 3;
// How often a SyncRun without limit checks that its task thread still runs.
constexpr int64_t kSyncRunCheckMs = 100;

std::atomic<QueueRunnerLogSink> g_log_sink{nullptr};

struct ClosureBody {
    std::shared_ptr<ClosureCompletion> completion;
    Closure closure;

    ~ClosureBody()
    {
        // A closure dropped unrun still releases its waiter.
        if (completion && !completion->ran.load()) {
            completion->event.Set();
        }
    }
};

class ClosureTask : public CRefCountSafe {
public:
    ClosureBody* body() { return body_.get(); }
    void Take(std::unique_ptr<ClosureBody> body) { body_ = std::move(body); }

private:
    std::unique_ptr<ClosureBody> body_;
};
}  // namespace

void TaskGuardCell::Reset()
{
    if (cell_ != nullptr) {
        static_cast<TaskGuard*>(cell_)->Invalidate();
        std::exchange(cell_, nullptr)->Release();
    }
}

void SetQueueRunnerLogSink(QueueRunnerLogSink sink)
{
    g_log_sink.store(sink);
}

void QueueRunnerLog(int level, const char* module, int line, const char* format, ...)
{
    QueueRunnerLogSink sink = g_log_sink.load();
    if (sink == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text;
    if (n < 0) {
        text = std::string(format) + "(vsnprintf error)";
    } else {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(n));
    }
    va_end(args);
    sink(level, module, line, text.c_str());
}

uint32_t QueueRunner::Post(GuardCell* cell, Closure closure, CVOSTTaskBase* task, int64_t delay_ms,
                           std::shared_ptr<ClosureCompletion> completion, int32_t selector)
{
    CRefCountSafe* guard = cell != nullptr ? *cell : nullptr;
    // Out of memory, the post is lost, not the process: a thread that reports an event must
    // go on to its end. A waiter is released as for a closure dropped unrun.
    // The task starts with one reference, the one released below.
    ClosureTask* arg = new (std::nothrow) ClosureTask();
    std::unique_ptr<ClosureBody> body(
        arg != nullptr ? new (std::nothrow) ClosureBody{completion, std::move(closure)} : nullptr);
    if (body == nullptr) {
        if (arg != nullptr) arg->Release();
        if (completion) completion->event.Set();
        return 0;
    }
    arg->Take(std::move(body));
    uint32_t id = 0;
    if (guard != nullptr && task != nullptr) {
        try {
            TaskCall call = TaskCall::BindFunction(guard, cell, &QueueRunner::RunClosure, arg);
            id = delay_ms < 1 ? task->PushTask(call, selector)
                              : task->PushDelayTask(call, static_cast<uint64_t>(delay_ms), 0);
        } catch (const std::bad_alloc&) {
            id = 0;  // not logged: the log's own line needs memory too
        }
    }
    arg->Release();
    return id;
}

int32_t QueueRunner::RunClosure(void* /*cell*/, CRefCountSafe* arg)
{
    ClosureBody* body = arg != nullptr ? static_cast<ClosureTask*>(arg)->body() : nullptr;
    if (body == nullptr) {
        return 0;
    }
    if (body->closure) {
        // Out of memory in a task: the task is lost, not the process (requests answer their
        // own failures where they can).
        try {
            body->closure();
        } catch (const std::bad_alloc&) {}
    }
    if (body->completion) {
        body->completion->ran.store(true);
        body->completion->event.Set();
    }
    return 0;
}

uint32_t Dispatch(GuardCell* cell, Closure closure, CVOSTTaskBase* task)
{
    if (task == nullptr) {
        QueueRunnerLog(kLogError, kModule, __LINE__, "Dispatch task nullptr");
        return 0;
    }
    if (ThreadSelfId() != task->ThreadId()) {
        return QueueRunner::Post(cell, std::move(closure), task, 0, nullptr, 2);
    }
    if (closure) {
        closure();
    }
    return 0;
}

uint32_t DelayRun(GuardCell* cell, Closure closure, CVOSTTaskBase* task, int64_t delay_ms)
{
    if (task == nullptr) {
        QueueRunnerLog(kLogError, kModule, __LINE__, "DelayRun task nullptr");
        return 0;
    }
    return QueueRunner::Post(cell, std::move(closure), task, delay_ms, nullptr, 2);
}

bool SyncRun(GuardCell* cell, Closure closure, CVOSTTaskBase* task, int64_t wait_ms)
{
    if (task == nullptr) {
        QueueRunnerLog(kLogError, kModule, __LINE__, "SyncRun task nullptr");
        return false;
    }
    if (ThreadSelfId() == task->ThreadId()) {
        QueueRunnerLog(kLogWarning, kModule, __LINE__, "SyncRun wait self will run now");
        if (closure) {
            closure();
        }
        return true;
    }
    if (!task->IsRunning()) {
        return false;
    }
    auto completion = std::make_shared<ClosureCompletion>();
    if (!completion->event.IsValid()) {
        return false;
    }
    uint32_t id = QueueRunner::Post(cell, std::move(closure), task, 0, completion, 2);
    if (id == 0) {
        return completion->ran.load();
    }
    int64_t left = wait_ms;
    for (;;) {
        int64_t slice = (left < 0 || left > kSyncRunCheckMs) ? kSyncRunCheckMs : left;
        if (completion->event.Wait(slice) == 0) {
            return completion->ran.load();
        }
        if (left >= 0) {
            left -= slice;
            if (left <= 0) {
                return false;
            }
        }
        // The loop left (or is leaving) without our task: it will not run before a restart.
        if (!task->IsRunning() && !task->LoopActive()) {
            task->CancelTask(id);
            return completion->event.Wait(0) == 0 && completion->ran.load();
        }
    }
}
