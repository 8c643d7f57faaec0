// qepaudio.node: the module as a conventional Node addon, whose entry point Node looks up by
// name when require() loads the file.
#include "platform/napi/qep_ohos_bridge.h"

NAPI_MODULE_INIT()
{
    return QEPOHOSBridge::Init(env, exports);
}
