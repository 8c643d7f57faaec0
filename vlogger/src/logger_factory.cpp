#include "vlogger/src/logger_factory.h"

#include <exception>

#include "vlogger/src/log_format.h"

namespace {
// The report is built and dropped: a logger has nowhere to report its own failure.
void DiscardFailure(const char* name)
{
    (void)FormatString("%s @ %s", "nullptr", name);
}
}  // namespace

std::shared_ptr<vlogger::MsvcSink> CreateMsvcSink()
{
    try {
        return std::make_shared<vlogger::MsvcSink>();
    } catch (...) {
        DiscardFailure("msvc");
        return nullptr;
    }
}

std::shared_ptr<vlogger::RotatingFileSink> CreateRotatingFileSink(const std::string& base_name,
                                                                  uint64_t max_size, uint64_t max_files,
                                                                  const std::string& scramble_key,
                                                                  int32_t rotate_on_open, std::string* why)
{
    try {
        return std::make_shared<vlogger::RotatingFileSink>(base_name, max_size, max_files, scramble_key,
                                                           rotate_on_open != 0);
    } catch (const std::exception& e) {
        try {
            if (why != nullptr) *why = e.what();
        } catch (...) {}
        DiscardFailure("rotating_file");
        return nullptr;
    } catch (...) {
        DiscardFailure("rotating_file");
        return nullptr;
    }
}

std::shared_ptr<vlogger::StdoutConsoleSink> CreateStdoutConsoleSink()
{
    try {
        return std::make_shared<vlogger::StdoutConsoleSink>();
    } catch (...) {
        DiscardFailure("stdout_console");
        return nullptr;
    }
}

std::shared_ptr<vlogger::AsyncLogger> CreateAsyncLogger(const std::shared_ptr<vlogger::Sink>* sinks,
                                                        size_t count)
{
    try {
        auto pool =
            std::make_shared<vlogger::LogThreadPool>(vlogger::LogThreadPool::kDefaultQueueSize, 1, [] {});
        // A caller never waits for the log file: a request made while the worker is held (a
        // rotation by another process, a slow disk) is queued at once, and the lines the queue
        // cannot take are counted in the file instead.
        auto logger =
            std::make_shared<vlogger::AsyncLogger>(sinks, count, pool, vlogger::OverflowPolicy::DropNewest);
        pool.reset();
        return logger;
    } catch (...) {
        DiscardFailure("multi_sink");
        return nullptr;
    }
}
