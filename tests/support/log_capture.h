// Captures engine log lines (through the engine's log receiver) and hilog records.
// Install one capture at a time; the destructor restores the previous output.
#pragma once

#include <hilog/log.h>

#include <mutex>
#include <string>
#include <vector>

namespace qeptest {

struct LogLine {
    unsigned level;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogLine> Lines() const;
    // Lines whose text contains `needle`.
    std::vector<LogLine> Matching(const std::string& needle) const;
    size_t Count(const std::string& needle) const { return Matching(needle).size(); }
    bool Contains(const std::string& needle) const { return Count(needle) > 0; }
    void Clear();

private:
    static void Receive(unsigned level, const char* text);
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

class HilogCapture {
public:
    HilogCapture();
    ~HilogCapture();
    HilogCapture(const HilogCapture&) = delete;
    HilogCapture& operator=(const HilogCapture&) = delete;

    std::vector<hilog_sim::Record> Records() const;
    void Clear();

private:
    static void Receive(const hilog_sim::Record& record, void* user);
    mutable std::mutex mutex_;
    std::vector<hilog_sim::Record> records_;
};

}  // namespace qeptest
