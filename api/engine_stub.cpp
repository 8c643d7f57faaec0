// Stand-in for the engine object until it is built: no engine can be made yet.
#include "ave/engine/audio_tool_box.h"

namespace VAV {

CAudioToolBox* CreateInstance()
{
    return nullptr;
}

void DestroyInstance(CAudioToolBox*) {}

}  // namespace VAV
