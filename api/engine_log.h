// Log lines of the engine wrapper: file tag "engine"; tag "ve" for engine events and relayed
// engine lines, "engine" for everything else.
#pragma once

#include <new>

#include "api/audio_context.h"

// A line that cannot be made for want of memory is lost; the request it tells of goes on.
template <typename F>
void LogOrDrop(F write) noexcept
{
    try {
        write();
    } catch (const std::bad_alloc&) {}
}

#define ENGINE_LOG(level, ...) \
    LogOrDrop(                 \
        [&] { LogFront(MakeLogTags("engine"), (level), "engine", __LINE__, FormatString(__VA_ARGS__)); })
#define VE_LOG(level, ...) \
    LogOrDrop([&] { LogFront(MakeLogTags("ve"), (level), "engine", __LINE__, FormatString(__VA_ARGS__)); })
