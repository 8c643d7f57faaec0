// A sink that accepts records and drops them.
#pragma once

#include "vlogger/src/sink.h"

namespace vlogger {

class MsvcSink : public LockedSink {
public:
    void log(const LogMsg&) override {}
    void flush() override {}

protected:
    void write_line(const LogMsg&) override {}
    void flush_file() override {}
};

}  // namespace vlogger
