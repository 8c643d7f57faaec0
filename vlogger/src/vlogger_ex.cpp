/*
 * Builds the whole message at construction, so what() only returns a pointer, valid while the
 * exception lives unchanged.
 */
#include "vlogger/src/vlogger_ex.h"

#include <fmt/format.h>

namespace vlogger {

vlogger_ex::vlogger_ex(std::string msg) : msg_(std::move(msg)) {}

vlogger_ex::vlogger_ex(const std::string& msg, int last_errno)
{
    fmt::memory_buffer out;
    fmt::format_system_error(out, last_errno, msg.c_str());
    msg_.assign(out.data(), out.size());
}

}  // namespace vlogger
