// A mutex-and-condition event with manual or automatic reset.
#pragma once

#include <cstdint>

struct BaseEvent;

// Null when memory, the mutex or the condition cannot be had.
BaseEvent* BaseEventCreate(bool manual_reset, bool initially_set);
// Each returns 0, or 22 (EINVAL, also in errno) for a null event.
int BaseEventDestroy(BaseEvent* event);
int BaseEventSet(BaseEvent* event);
int BaseEventReset(BaseEvent* event);
// Waits up to ms milliseconds (-1: without limit). 0 when set, 110 (ETIMEDOUT) on time-out,
// 22 for a null event. An automatic-reset event is cleared by the wait that sees it set.
int BaseEventWait(BaseEvent* event, int64_t ms);
