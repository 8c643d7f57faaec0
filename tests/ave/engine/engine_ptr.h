// An engine made by CreateInstance for a test, destroyed when the test lets go of it, and its
// implementation for the checks that look inside.
#pragma once

#include <memory>

#include "ave/engine/audio_tool_box.h"
#include "ave/engine/audio_tool_box_impl.h"

namespace enginetest {

struct EngineDeleter {
    void operator()(VAV::CAudioToolBox* e) const { DestroyInstance(e); }
};
using EnginePtr = std::unique_ptr<VAV::CAudioToolBox, EngineDeleter>;

inline VAV::CAudioToolBoxImpl& Impl(const EnginePtr& e)
{
    return *static_cast<VAV::CAudioToolBoxImpl*>(e.get());
}

}  // namespace enginetest
