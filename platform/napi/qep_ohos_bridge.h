// The ArkTS module "QEPAudio": fifteen methods over the C interface. libQEPAudio.so registers it
// when it is loaded (entry/library_entry.cpp); the Node addon qepaudio.node names it as its entry
// point (entry/addon_entry.cpp).
#pragma once

#include <memory>

#include "platform/napi/node_api_weak.h"

class QEPOHOSBridge {
public:
    static std::shared_ptr<QEPOHOSBridge> Get();
    // A debug line to the system log.
    static void Log(const char* text);
    // The module's register function: defines the methods on every exports object of the
    // thread that has the engine; on another thread it throws an Error saying so.
    static napi_value Init(napi_env env, napi_value exports);
};
