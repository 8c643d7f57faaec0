// The logger the system uses: callers only build and queue records; the pool's worker
// formats and writes them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "vlogger/src/log_thread_pool.h"
#include "vlogger/src/logger.h"
#include "vlogger/src/overflow_policy.h"

namespace vlogger {

class AsyncLogger : public Logger {
public:
    // Queues the begin banner. The logger must hold the last reference to `pool`: destruction
    // stops it, after every pending message.
    AsyncLogger(const std::shared_ptr<Sink>* sinks, size_t count, std::shared_ptr<LogThreadPool> pool,
                OverflowPolicy policy);
    ~AsyncLogger() override;

    // Stores the head-info banner in every sink and logs it once.
    void set_head_info(const std::string& text) override;
    void set_file_name(const std::string& name) override;
    void set_file_limits(uint64_t max_size, uint64_t max_files) override;
    // Records and commands not yet written and freed by the worker: memory measures of the
    // process wait for 0, so that they judge what is kept, not what is in flight.
    size_t unfinished() const { return pool_ ? pool_->unfinished() : 0; }
    // Ends the logging: the worker writes what is queued, then what the file is still owed (the
    // count of records dropped at the end), and ends; later records are dropped. True when that
    // took at most `limit`. False: the worker is still busy (a write that hangs) and goes on
    // alone, so this logger must be kept, never destroyed.
    bool stop(std::chrono::milliseconds limit);

    // Worker side.
    void backend_log(LogMsg& msg);
    void backend_flush();
    void backend_set_file_name(const std::string& name);
    void backend_set_file_limits(uint64_t max_size, uint64_t max_files);
    void backend_count_dropped(uint64_t count);
    void backend_finish();

protected:
    void dispatch(LogMsg& msg) override;
    void dispatch_flush() override;

private:
    void dispatch_banner(const std::string& text);

    OverflowPolicy policy_;
    std::shared_ptr<LogThreadPool> pool_;
};

}  // namespace vlogger
