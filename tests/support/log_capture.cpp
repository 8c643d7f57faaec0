/*
 * Two captures collect log output into vectors that tests read as copies. The engine's callback
 * carries no context, so its receiver finds the capture through a global pointer, while the hilog
 * receiver gets its capture as the user argument. A mutex in each capture guards its list, because
 * lines may arrive from other threads.
 */
#include "tests/support/log_capture.h"

#include <atomic>

#include "ave/framework/ave_log.h"

namespace qeptest {
namespace {
std::atomic<LogCapture*> g_active{nullptr};
}  // namespace

LogCapture::LogCapture()
{
    // The pointer is stored before the callback is installed, so that the first line already finds
    // its capture.
    g_active.store(this);
    SetAveLogCallback(&LogCapture::Receive);
}

LogCapture::~LogCapture()
{
    SetAveLogCallback(nullptr);
    g_active.store(nullptr);
}

void LogCapture::Receive(unsigned level, const char* text)
{
    LogCapture* self = g_active.load();
    if (self == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    // A null text is kept as an empty line, as std::string cannot be built from null.
    self->lines_.push_back({level, text != nullptr ? text : ""});
}

std::vector<LogLine> LogCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<LogLine> LogCapture::Matching(const std::string& needle) const
{
    std::vector<LogLine> out;
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty needle matches every line.
    for (const auto& l : lines_) {
        if (l.text.find(needle) != std::string::npos) {
            out.push_back(l);
        }
    }
    return out;
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

HilogCapture::HilogCapture()
{
    hilog_sim::SetCapture(&HilogCapture::Receive, this);
}
HilogCapture::~HilogCapture()
{
    hilog_sim::SetCapture(nullptr, nullptr);
}

void HilogCapture::Receive(const hilog_sim::Record& record, void* user)
{
    auto* self = static_cast<HilogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->records_.push_back(record);
}

std::vector<hilog_sim::Record> HilogCapture::Records() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
}

void HilogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    records_.clear();
}

}  // namespace qeptest
