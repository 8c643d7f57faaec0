// A manual-reset, initially clear event owning one BaseEvent.
#pragma once

#include <cstdint>

#include "base/base_event.h"

class CVOSTEvent {
public:
    CVOSTEvent() : event_(BaseEventCreate(true, false)) {}
    CVOSTEvent(const CVOSTEvent&) = delete;
    CVOSTEvent& operator=(const CVOSTEvent&) = delete;
    virtual ~CVOSTEvent() { BaseEventDestroy(event_); }

    // False when the event could not be made.
    bool IsValid() const { return event_ != nullptr; }
    int Set() { return BaseEventSet(event_); }
    int Reset() { return BaseEventReset(event_); }
    // 0 when set, 110 on time-out (-1 waits without limit).
    int Wait(int64_t ms) { return BaseEventWait(event_, ms); }

private:
    BaseEvent* event_;
};
