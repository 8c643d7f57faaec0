// Native handle of one ArkTS object. Any native thread creates the object (by class name) or
// calls one of its methods (by name); the work is posted to the ArkTS thread through one of
// three process-wide thread-safe functions and the caller waits for the answer with a time-out.
//
// Contract:
// - The ArkTS side is three thread-safe functions whose call-back is `JsObj::Dispatch`: the
//   creation one carries a factory called as factory(className, args...), the method one a
//   caller called as caller(object, methodName, args...); the deletion one needs no function.
//   While none is installed (the library never installs them itself) every post fails at once
//   and the caller gets the post's code without waiting.
// - A step that has not started when the caller's time-out ends is skipped when it comes up
//   (-2). A step that has started is waited for once more, as long again; if it still runs the
//   caller gets -2, the step's result is dropped, and the object stays alive until the step ends.
// - A returned value of an unsupported type code, or of another type than asked for, leaves the
//   return slot as it was; the call still succeeds.
// - Every post keeps the object alive until the ArkTS side is done with it; `Destroy` drops
//   only the owner's hold, so a late step never runs on freed memory.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/napi/node_api_weak.h"

namespace VAV {

// Type codes of arguments and return values.
enum JsType : int32_t {
    kJsNone = 0,    // no value (return only: nothing is stored)
    kJsInt8 = 1,    // int8_t
    kJsInt16 = 2,   // int16_t
    kJsInt32 = 3,   // int32_t
    kJsUint32 = 4,  // uint32_t
    kJsInt64 = 5,   // int64_t
    kJsFloat = 7,   // float
    kJsDouble = 8,  // double
    kJsBool = 9,    // bool (one byte); passed to ArkTS as a number
    kJsRef = 10,    // napi_ref; a returned object comes back as a new reference (count 1)
    kJsText = 11,   // argument: the const char* itself; return: char** that receives a malloc'ed
                    // 128-byte buffer (free() it) holding at most 126 bytes and the terminator
    kJsLong = 12,   // int64_t
};

constexpr int kJsMaxArgs = 16;
constexpr int kJsTextBufferSize = 128;

// Result codes of the ArkTS-side creation step.
enum : int32_t {
    kJsNewNoUndefined = -1,
    kJsNewBadArgument = -2,
    kJsNewCallFailed = -3,
    kJsNewNotObject = -4,
    kJsNewNoReference = -5,
};
// Result codes of the ArkTS-side method step.
enum : int32_t {
    kJsCallNoUndefined = -1,
    kJsCallNoObject = -2,
    kJsCallBadArgument = -3,
    kJsCallFailed = -4,
};
constexpr int kJsDeleteTimeoutMs = 3000;
// `Call` and `Delete` when the answer did not come in time.
constexpr int32_t kJsTimedOut = -2;
// Step states.
enum : int32_t { kJsPosted = 0, kJsRunning = 1, kJsDone = 2 };

// What travels through a thread-safe function: four machine words.
struct JsObj;
using JsStepFn = void (*)(napi_env env, napi_value fn, void* data, JsObj* obj);
using JsDeleteFn = void (*)(napi_env env, JsObj* obj, void* data);
struct JsRecord {
    JsDeleteFn deleteFn;  // set for a deletion only
    JsStepFn stepFn;      // set for a creation or a method call
    void* data;           // the call's number: a step only runs for the call that posted it
    JsObj* obj;
};

struct JsObj {
    std::recursive_mutex callMutex;  // held by the native side for the whole of one call
    sem_t semaphore;                 // posted by the ArkTS side when a step ends
    napi_ref objectRef = nullptr;
    int32_t resultCode = 0;
    std::atomic<bool> constructed{false};
    char* className = nullptr;         // owned copy
    const char* methodName = nullptr;  // borrowed from the caller for one call
    int32_t state = kJsDone;
    std::recursive_mutex stateMutex;  // guards state, callId and the descriptor's return slot
    // Call descriptor.
    int32_t argCount = 0;
    int32_t argTypes[kJsMaxArgs] = {};
    const void* args[kJsMaxArgs] = {};
    int32_t returnType = kJsNone;
    void* returnSlot = nullptr;
    // Cells the call variants copy their arguments into.
    int32_t argInt32 = 0;
    int64_t argInt64 = 0;

    // Readies the object and registers it; the caller holds one reference.
    void Init(const char* name);
    // Unregisters the object and drops the owner's reference. The memory goes with the last
    // reference, which may be a step still running on the ArkTS thread.
    void Destroy();
    // Runs a creation (isMethod false) or the described method call and waits up to
    // `timeoutMs`. 0 or a step's code; the post's code when posting failed; kJsTimedOut.
    int Call(bool isMethod, int timeoutMs);
    // Releases the ArkTS object, waiting up to `timeoutMs`. 0, -3 not constructed, the post's
    // code, kJsTimedOut (the object then counts as not constructed).
    int Delete(int timeoutMs = kJsDeleteTimeoutMs);

    // ArkTS-thread steps.
    static void NewObjectOnJs(napi_env env, napi_value factory, void* data, JsObj* obj);
    static void CallMethodOnJs(napi_env env, napi_value caller, void* data, JsObj* obj);
    static void DeleteOnJs(napi_env env, JsObj* obj, void* data);
    // The call-back of the three thread-safe functions: runs one posted record.
    static void Dispatch(napi_env env, napi_value fn, void* context, void* data);

    // Objects whose memory is still held (owners and posted records), for tests.
    static int LiveCount();

    // Test hook: called on the waiting thread when a step outlived the first wait and the
    // caller starts its second one.
    using LateStepObserver = void (*)(JsObj* obj);
    static void SetLateStepObserver(LateStepObserver observer);

    // Holds taken by posted records. The last release frees the object; with an environment
    // (on the ArkTS thread) it also deletes a reference still held.
    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release(napi_env env);

    JsObj();
    ~JsObj();
    JsObj(const JsObj&) = delete;
    JsObj& operator=(const JsObj&) = delete;

private:
    void* StartCall();                 // a new call's number; state posted
    bool IsCurrent(void* data) const;  // under stateMutex: the record belongs to the call at hand
    int WaitAnswer(int timeoutMs);
    void Consume();

    std::atomic<int> refs_{1};
    uintptr_t callId_ = 0;  // under stateMutex
};

// Installs the three thread-safe functions (null clears). The caller owns them and releases
// them after clearing.
void SetJsObjFunctions(napi_threadsafe_function newObject, napi_threadsafe_function callMethod,
                       napi_threadsafe_function deleteObject);

// 0; -1 no function or no thread-safe function; -2 no memory; -3 Node-API refused the call.
int PostNewObject(JsStepFn function, void* data, JsObj* obj, napi_threadsafe_function_call_mode mode);
int PostCallMethod(JsStepFn function, void* data, JsObj* obj, napi_threadsafe_function_call_mode mode);
int PostDelete(JsDeleteFn function, void* data, JsObj* obj, napi_threadsafe_function_call_mode mode);

}  // namespace VAV
