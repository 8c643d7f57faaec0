/*
 * Supplies the clock readings, thread id and level letter of log records.
 */
#include "vlogger/src/log_msg.h"

#include <chrono>

#include "base/base_thread.h"

namespace vlogger {

char LevelLetter(LogLevel level)
{
    static const char kLetters[] = "DIWECO";
    const auto v = static_cast<int32_t>(level);
    // Off (5) gives 'O'; unchecked, 6 would return the array's NUL and -1 would read before it.
    return (v >= 0 && v <= 5) ? kLetters[v] : '?';
}

int64_t WallClockMicros()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t SteadyClockNanos()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

uint64_t CurrentThreadId()
{
    // Looked up at a thread's first call, then reused.
    thread_local const uint64_t tid = static_cast<uint64_t>(ThreadSelfId());
    return tid;
}

}  // namespace vlogger
