// A bounded ring of records (with their texts) kept for a later replay.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vlogger/src/queued_msg.h"

namespace vlogger {

class MessageRing {
public:
    explicit MessageRing(size_t capacity);
    // Copies the record and its text; a full ring drops its oldest record.
    void push(const LogMsg& msg);
    size_t size() const;
    uint64_t overrun_count() const;
    // The newest min(count, size) records (all when count is 0), oldest first; then the
    // ring is empty.
    std::vector<std::unique_ptr<QueuedMsg>> take(uint64_t count);

private:
    mutable std::recursive_mutex mutex_;
    std::vector<std::unique_ptr<QueuedMsg>> slots_;
    size_t head_ = 0;
    size_t tail_ = 0;
    uint64_t overrun_ = 0;
};

}  // namespace vlogger
