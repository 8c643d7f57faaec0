// libQEPAudio.so registers the module "QEPAudio" when it is loaded, as on the device, so that
// loading the library is enough; a native application has no Node-API and registers nothing.
#include "platform/napi/qep_ohos_bridge.h"

namespace {

napi_module g_module = {
    1, 0, nullptr, &QEPOHOSBridge::Init, "QEPAudio", nullptr, {nullptr, nullptr, nullptr, nullptr}};

__attribute__((constructor)) void RegisterModule()
{
    if (NodeApiPresent()) napi_module_register(&g_module);
}

}  // namespace
