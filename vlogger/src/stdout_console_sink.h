// Prints lines to standard output, never scrambled. All console sinks share one mutex so
// their lines never interleave.
#pragma once

#include <memory>
#include <mutex>

#include "vlogger/src/sink.h"

namespace vlogger {

class StdoutConsoleSink : public Sink {
public:
    StdoutConsoleSink();
    void log(const LogMsg& msg) override;
    void flush() override {}

private:
    std::shared_ptr<std::mutex> console_mutex_;
    LineFormatter formatter_;
};

}  // namespace vlogger
