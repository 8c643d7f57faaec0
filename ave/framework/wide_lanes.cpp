#include "ave/framework/wide_lanes.h"

#include <atomic>

namespace VAV {
namespace wide {
namespace {

std::atomic<bool> allowed{true};

bool Supported()
{
#if defined(QEP_WIDE_LANES)
    // libgcc's probe also checks that the system saves the wide registers.
    static const bool supported = __builtin_cpu_supports("avx512f");
    return supported;
#else
    return false;
#endif
}

}  // namespace

bool Available()
{
    return Supported() && allowed.load(std::memory_order_relaxed);
}

void SetAllowed(bool allow)
{
    allowed.store(allow, std::memory_order_relaxed);
}

}  // namespace wide
}  // namespace VAV
