// An ArkTS helper object as its native user sees it: create an object of an application class
// once, then call its methods by name from any native thread. Creation waits up to 2000 ms and
// a method call up to 3000 ms for the ArkTS thread; while no ArkTS side is installed (always,
// in this library) both fail at once, and calls on a helper that is not ready fail with -1.
#pragma once

#include <cstdint>

namespace VAV {

struct JsObj;

struct JsHelper {
    bool ready = false;  // set by the user after a successful InternalNewJsObj
    int32_t lastError = 0;
    JsObj* obj = nullptr;  // owned; may stay set after a failed creation
};

// 0, or -1 (no class name, no memory, or the ArkTS side did not make the object). A helper
// whose object is already constructed gets 0 without a new creation.
int InternalNewJsObj(JsHelper* helper, const char* className, const char* signature);
// Deletes the ArkTS object (when constructed) and destroys the native one.
void InternalDeleteJsObj(JsHelper* helper);

// The call variants; signatures are used only in log lines. Status: 0; -1 helper not ready
// or nothing could be posted; -3 object not constructed; -2 time-out; or the ArkTS step's code.
// The returned int, or -1. Stores the status in lastError.
int InternalCallMethodInt(JsHelper* helper, const char* method, const char* signature);
// Passes (a as a 64-bit number, b); the method's int goes to *ret.
int InternalCallMethodIntJZ(JsHelper* helper, const char* method, const char* signature, int64_t a, int32_t b,
                            int32_t* ret);
// Stores the status in lastError.
void InternalCallMethodVoid(JsHelper* helper, const char* method, const char* signature);
// Passes a; the method's int goes to *ret.
int InternalCallMethodIntI(JsHelper* helper, const char* method, const char* signature, int32_t a,
                           int32_t* ret);
// The method's boolean goes to *ret. Stores the status in lastError.
int InternalCallMethodBool(JsHelper* helper, const char* method, const char* signature, bool* ret);

}  // namespace VAV
