/*
 * Remembers the first claiming process's id in one atomic; until a claim, no process counts as a
 * forked child.
 */
#include "base/process_owner.h"

#include <unistd.h>

#include <atomic>

namespace {
std::atomic<pid_t> g_owner{0};
}  // namespace

void ClaimProcess()
{
    pid_t none = 0;
    g_owner.compare_exchange_strong(none, getpid());
}

bool InForkedChild()
{
    const pid_t owner = g_owner.load(std::memory_order_acquire);
    return owner != 0 && owner != getpid();
}
