/*
 * Builds each record's line and prints it while holding one process-wide mutex.
 */
#include "vlogger/src/stdout_console_sink.h"

#include <cstdio>
#include <string>

namespace vlogger {

namespace {
std::shared_ptr<std::mutex> ConsoleMutex()
{
    // Each sink holds a reference too, so the mutex outlives this static if a sink is still
    // logging during exit.
    static const std::shared_ptr<std::mutex> kMutex = std::make_shared<std::mutex>();
    return kMutex;
}
}  // namespace

StdoutConsoleSink::StdoutConsoleSink() : console_mutex_(ConsoleMutex()) {}

void StdoutConsoleSink::log(const LogMsg& msg)
{
    std::lock_guard<std::mutex> lock(*console_mutex_);
    LineBuffer line;
    if (msg.raw) {
        line.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        line.push_back('\n');
    } else {
        formatter_.format(msg, line);
    }
    const std::string text(line.data(), line.size());
    // As an argument, a '%' in the message is printed literally.
    std::printf("%s", text.c_str());
}

}  // namespace vlogger
