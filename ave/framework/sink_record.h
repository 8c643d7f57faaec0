// The four callbacks one module hands to the module upstream of it.
#pragma once

#include <cstdint>

#include "ave/framework/delegate.h"

namespace VAV {

class IDataBuffer;
struct AudioFormatRecord;
struct EventRecord;  // begins with a 32-bit event type; codes and accessor in event_codes.h

using DataDelegate = Delegate<IDataBuffer*, intptr_t>;
using FormatDelegate = Delegate<AudioFormatRecord*>;
using EventDelegate = Delegate<EventRecord*, intptr_t>;
using NotifyDelegate = Delegate<>;

struct SinkRecord {
    DataDelegate data;      // each frame pushed into the port
    FormatDelegate format;  // the stream format, before the first frame and on change
    EventDelegate event;    // stream events
    NotifyDelegate spare;   // always unbound
};

}  // namespace VAV
