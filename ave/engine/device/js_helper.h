// Native side of an ArkTS helper object: create an object of an application class and call
// its methods by name. Work reaches the ArkTS thread through process-wide thread-safe
// functions; while none is registered (always, in this library) a creation fails at once
// (no time-out wait) and every method call fails at once because the helper is not ready.
#pragma once

#include <cstdint>

namespace VAV {

struct JsObj;

struct JsHelper {
    bool ready = false;  // set by the user after a successful InternalNewJsObj
    int32_t lastError = 0;
    JsObj* obj = nullptr;
};

// 0, or -1 (no class name, or the ArkTS side cannot be reached).
int InternalNewJsObj(JsHelper* helper, const char* className, const char* signature);
// Deletes and frees the helper's object.
void InternalDeleteJsObj(JsHelper* helper);

// The call variants. Status 0 on success; -1 when the helper is not ready.
int InternalCallMethodInt(JsHelper* helper, const char* method, const char* signature);  // the int, or -1
int InternalCallMethodIntJZ(JsHelper* helper, const char* method, const char* signature, int64_t a, int32_t b,
                            int32_t* ret);
void InternalCallMethodVoid(JsHelper* helper, const char* method, const char* signature);
int InternalCallMethodIntI(JsHelper* helper, const char* method, const char* signature, int32_t a,
                           int32_t* ret);
int InternalCallMethodBool(JsHelper* helper, const char* method, const char* signature, bool* ret);

}  // namespace VAV
