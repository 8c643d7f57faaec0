// Where the wrapper gets its engine object. Tests put a scripted engine in its place.
#pragma once

#include "ave/engine/audio_tool_box.h"

struct EngineFactory {
    VAV::CAudioToolBox* (*create)();
    void (*destroy)(VAV::CAudioToolBox* engine);
};

// The engine's own CreateInstance/DestroyInstance unless a test replaced them.
EngineFactory CurrentEngineFactory();
// {nullptr, nullptr} restores the engine's own factory. Not part of the exported interface.
void SetEngineFactoryForTest(EngineFactory factory);
