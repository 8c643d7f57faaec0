// Log lines of the engine wrapper: file tag "engine"; tag "ve" for engine events and relayed
// engine lines, "engine" for everything else.
#pragma once

#include "api/audio_context.h"

#define ENGINE_LOG(level, ...) \
    LogFront(MakeLogTags("engine"), (level), "engine", __LINE__, FormatString(__VA_ARGS__))
#define VE_LOG(level, ...) LogFront(MakeLogTags("ve"), (level), "engine", __LINE__, FormatString(__VA_ARGS__))
