// Queues of a task thread: two immediate FIFO queues and a list of delayed tasks ordered by due
// time. Callers hold the task thread's queue mutex around every operation.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>

#include "base/strutf8.h"
#include "base/task_call.h"

class CVOSTTaskBase;

struct TaskRecord {
    TaskCall call;
    int32_t repeat = 0;  // 1: a delayed task that repeats every delay
    uint64_t delay = 0;  // milliseconds; 0 for immediate tasks
    int64_t due = 0;     // monotonic ms; 0 for immediate tasks
    uint32_t id = 0;
    int64_t queued_at = 0;  // wall-clock ms
};

enum TaskEventKind : uint32_t { kTaskKindImmediate = 1, kTaskKindDelayed = 2 };
enum TaskEventType : uint32_t { kTaskQueued = 1, kTaskStarted = 2, kTaskFinished = 3 };

struct TaskEvent {
    uint32_t id;
    uint32_t kind;
    uint32_t event;
    int64_t queued_at;
    int64_t start;
    int64_t end;
};

using TaskObserver = void (*)(CVOSTTaskBase* task, const TaskEvent* event);

struct TaskQueues {
    enum Queue { kFirst = 0, kSecond = 1, kDelayed = 2, kQueueCount = 3 };
    using List = std::list<TaskRecord>;

    List lists[kQueueCount];
    std::set<uint32_t> cancelled;
    std::map<uint32_t, Queue> index;
    uint32_t next_id = 1;
    vost::strutf8 name;
    TaskObserver observer = nullptr;

    ~TaskQueues();

    // The next id not in the index; 0 is never handed out.
    uint32_t AllocateId();
    // After every record due at or before it, so equal due times keep their queuing order.
    void InsertDelayed(List& from, List::iterator record);
    bool HasImmediate() const { return !lists[kFirst].empty() || !lists[kSecond].empty(); }
    bool Empty() const { return !HasImmediate() && lists[kDelayed].empty(); }
};
