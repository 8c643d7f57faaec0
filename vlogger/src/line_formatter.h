// The fixed log line:
// [MMDD hh:mm:ss.mmm][ms since logger start][L][context:tid][module:line][tag]...:text\n
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "vlogger/src/log_msg.h"

namespace vlogger {

using LineBuffer = fmt::basic_memory_buffer<char, 250>;

class FieldWriter {
public:
    virtual ~FieldWriter() = default;
    virtual void format(const LogMsg& msg, const std::tm& local, LineBuffer& out) = 0;
};

// Writes the whole prefix and the text; the date part is rebuilt once per second.
class FullLineWriter : public FieldWriter {
public:
    void format(const LogMsg& msg, const std::tm& local, LineBuffer& out) override;

private:
    int64_t cached_second_ = 0;
    LineBuffer date_;
};

// Not thread-safe: each sink owns one and uses it under its own lock.
class LineFormatter {
public:
    LineFormatter();
    // Appends the formatted line, newline included.
    void format(const LogMsg& msg, LineBuffer& out);

private:
    int64_t cached_second_ = 0;
    bool cache_valid_ = false;
    std::tm cached_local_{};
    std::vector<std::unique_ptr<FieldWriter>> writers_;
};

}  // namespace vlogger
