/*
 * Hands out task ids and keeps delayed tasks in due order.
 */
#include "base/task_queues.h"

TaskQueues::~TaskQueues()
{
    name.Assign(nullptr);
    index.clear();
    cancelled.clear();
    lists[kDelayed].clear();
    lists[kSecond].clear();
    lists[kFirst].clear();
}

uint32_t TaskQueues::AllocateId()
{
    uint32_t candidate = next_id;
    // After 4294967295 the candidate wraps to 0, which is skipped, so 1 is tried next.
    while (candidate == 0 || index.count(candidate) != 0) {
        ++candidate;
    }
    next_id = candidate + 1;
    return candidate;
}

void TaskQueues::InsertDelayed(List& from, List::iterator record)
{
    List& delayed = lists[kDelayed];
    auto at = delayed.begin();
    // With 10, 20 and 30 queued, a new 20 goes just before 30.
    while (at != delayed.end() && at->due <= record->due) {
        ++at;
    }
    delayed.splice(at, from, record);
}
