// One element of the log worker's queue: a record with its own copy of the text, or a
// control message.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "vlogger/src/log_msg.h"

namespace vlogger {

class AsyncLogger;

enum class QueuedMsgKind : int32_t {
    Log = 0,
    Flush = 1,
    Terminate = 2,
    SetFileName = 3,
    SetLimits = 4,
};

struct QueuedMsg {
    QueuedMsg() = default;
    QueuedMsg(const QueuedMsg&) = delete;
    QueuedMsg& operator=(const QueuedMsg&) = delete;

    // Copies the record; the payload then points into `text`.
    void set_record(const LogMsg& record)
    {
        msg = record;
        text.clear();
        text.append(record.payload.data(), record.payload.data() + record.payload.size());
        msg.payload = std::string_view(text.data(), text.size());
    }

    LogMsg msg;
    fmt::basic_memory_buffer<char, 250> text;
    QueuedMsgKind kind = QueuedMsgKind::Log;
    // Not owned; outlives the message. A Terminate's is the logger that ends the pool.
    AsyncLogger* target = nullptr;
    std::string file_name;
    uint64_t max_size = 0;
    uint64_t max_files = 0;
    // Owed to `owed_to` before this message is handled: the count of its records dropped
    // (DropNewest) just before this one, and a flush that found the queue full.
    uint64_t dropped_before = 0;
    bool flush_before = false;
    AsyncLogger* owed_to = nullptr;  // not owned
};

}  // namespace vlogger
