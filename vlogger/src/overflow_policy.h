#pragma once

#include <cstdint>

namespace vlogger {

// What a log call does when the worker's queue is full.
enum class OverflowPolicy : int32_t {
    Block = 0,            // wait for a free slot
    OverwriteOldest = 1,  // drop the oldest queued message and count it
    DropNewest = 2,       // drop the new message and count it; the next one queued carries the
                          // count, so the gap is told where it is (a flush is carried, not counted)
};

}  // namespace vlogger
