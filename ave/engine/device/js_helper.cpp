// The native user's side of ArkTS helper objects: creation and the five call variants over
// JsObj, with their log lines.
#include "ave/engine/device/js_helper.h"

#include <mutex>
#include <new>

#include "ave/engine/device/js_obj.h"
#include "ave/framework/ave_log.h"

namespace VAV {

namespace {

constexpr int kNewTimeoutMs = 2000;
constexpr int kCallTimeoutMs = 3000;

// Keeps the low 32 bits, enough to match log lines printed with %x but not a full 64-bit address.
unsigned Address(const void* p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// A null pointer must not reach a %s in the log format.
const char* Text(const char* s)
{
    return s != nullptr ? s : "";
}

// One method call: up to two arguments from the object's cells, a return slot by type.
struct MethodCall {
    const char* method;
    const char* signature;
    int argCount;
    int64_t arg64;  // first argument when there are two (as a 64-bit number)
    int32_t arg32;  // the int argument
    int32_t returnType;
    void* returnSlot;
};

// Fills the object's call descriptor, posts it and waits. callMutex is held from the fill to the
// clean-up, so calls on one object run one after another and cannot mix their descriptors.
// stateMutex is taken inside it and let go for the wait, because the ArkTS step needs it to read
// the descriptor and to answer.
int CallMethod(JsHelper* helper, const MethodCall& call)
{
    if (helper == nullptr || !helper->ready || helper->obj == nullptr) {
        AveLog(
            "[ERROR] jshelp -- InternalCallMethod internal call method [%s] of obj [0x%x] with sig [%s] and "
            "[%d] "
            "arguments  not ready!\n",
            Text(call.method), Address(helper != nullptr ? helper->obj : nullptr), Text(call.signature),
            call.argCount);
        return -1;
    }
    JsObj* obj = helper->obj;
    int status;
    {
        std::lock_guard<std::recursive_mutex> lock(obj->callMutex);
        if (!obj->constructed) {
            AveLog("[ERROR] osutils jsobj -- not construct yet\n");
            return -3;
        }
        {
            std::lock_guard<std::recursive_mutex> state(obj->stateMutex);
            obj->methodName = call.method;
            obj->argCount = call.argCount;
            if (call.argCount == 2) {
                // The arguments are copied into the object and args points at those copies, not at
                // the caller's stack: the posted record keeps the object alive, so the pointers
                // hold even if the caller has given up.
                obj->argInt64 = call.arg64;
                obj->argInt32 = call.arg32;
                obj->argTypes[0] = kJsLong;
                obj->args[0] = &obj->argInt64;
                obj->argTypes[1] = kJsInt32;
                obj->args[1] = &obj->argInt32;
            } else if (call.argCount == 1) {
                obj->argInt32 = call.arg32;
                obj->argTypes[0] = kJsInt32;
                obj->args[0] = &obj->argInt32;
            }
            obj->returnType = call.returnType;
            obj->returnSlot = call.returnSlot;
        }
        // A step already running at the time-out is given as long again, so the wait can reach
        // about 2 x 3000 = 6000 ms, with callMutex held throughout.
        status = obj->Call(true, kCallTimeoutMs);
        std::lock_guard<std::recursive_mutex> state(obj->stateMutex);
        // Both pointers are borrowed from the caller and may dangle once this returns, so they are
        // cleared while other calls are still kept out.
        obj->methodName = nullptr;
        obj->returnSlot = nullptr;
    }
    if (status != 0) {
        AveLog("[ERROR] jshelp -- InternalCallMethod FAILED [method=%s, sig=%s, error:%d]\n",
               Text(call.method), Text(call.signature), status);
    }
    return status;
}

}  // namespace

int InternalNewJsObj(JsHelper* helper, const char* className, const char* /*signature*/)
{
    if (helper == nullptr || className == nullptr) {
        AveLog("[ERROR] jshelp -- InternalNewJsObj className is NULL [this=0x%x]\n", Address(helper));
        return -1;
    }
    // An object left by a failed creation is used again with the class name it was first given; a
    // className passed on the retry then shows up only in the log.
    if (helper->obj == nullptr) {
        JsObj* obj = new (std::nothrow) JsObj();  // reference counted: the last Release frees it
        if (obj == nullptr) {
            AveLog("[ERROR] jshelp -- InternalNewJsObj new JsObj FAILED [this=0x%x, className=%s]\n",
                   Address(helper), className);
            return -1;
        }
        obj->Init(className);
        helper->obj = obj;
    }
    JsObj* obj = helper->obj;
    std::lock_guard<std::recursive_mutex> lock(obj->callMutex);
    // Tested under callMutex, so of two threads creating through the same object the second finds
    // it constructed.
    if (obj->constructed) {
        AveLog("[WARNING] osutils jsobj -- already construct\n");
        return 0;
    }
    {
        std::lock_guard<std::recursive_mutex> state(obj->stateMutex);
        // With no extra arguments the ArkTS factory receives the class name alone.
        obj->argCount = 0;
        obj->returnType = kJsNone;
        obj->returnSlot = nullptr;
    }
    const int rval = obj->Call(false, kNewTimeoutMs);
    // Time-outs, refused posts and step codes all become -1 for the caller; the log line keeps the
    // real value. The object stays in the helper for another try.
    if (rval != 0) {
        AveLog("[ERROR] jshelp -- InternalNewJsObj NewJsObject FAILED [this=0x%x, className=%s, rval=%d]\n",
               Address(helper), className, rval);
        return -1;
    }
    obj->constructed = true;
    return 0;
}

void InternalDeleteJsObj(JsHelper* helper)
{
    if (helper == nullptr || helper->obj == nullptr) {
        return;
    }
    // Delete comes first, while the ArkTS reference can still be dropped on its own thread; the
    // release in Destroy has no environment to do it with. For an object never constructed, Delete
    // returns -3 at once and Destroy still gives up the helper's hold.
    helper->obj->Delete();
    helper->obj->Destroy();
    helper->obj = nullptr;
    helper->ready = false;
}

int InternalCallMethodInt(JsHelper* helper, const char* method, const char* signature)
{
    // Also the result when the method succeeds but returns no number, since the slot is then left
    // as it was. Only lastError tells such a -1 from a failed call.
    int32_t value = -1;
    const int status = CallMethod(helper, MethodCall{method, signature, 0, 0, 0, kJsInt32, &value});
    if (helper != nullptr) helper->lastError = status;
    return status == 0 ? value : -1;
}

int InternalCallMethodIntJZ(JsHelper* helper, const char* method, const char* signature, int64_t a, int32_t b,
                            int32_t* ret)
{
    // Leaves lastError as it was: the returned status is the only report of a failure.
    return CallMethod(helper, MethodCall{method, signature, 2, a, b, kJsInt32, ret});
}

void InternalCallMethodVoid(JsHelper* helper, const char* method, const char* signature)
{
    int32_t discarded = 0;
    // An int is asked for and dropped. A method that returns nothing still gives status 0, as a
    // value of another type is just not stored.
    const int status = CallMethod(helper, MethodCall{method, signature, 0, 0, 0, kJsInt32, &discarded});
    if (helper != nullptr) helper->lastError = status;
}

int InternalCallMethodIntI(JsHelper* helper, const char* method, const char* signature, int32_t a,
                           int32_t* ret)
{
    return CallMethod(helper, MethodCall{method, signature, 1, 0, a, kJsInt32, ret});
}

int InternalCallMethodBool(JsHelper* helper, const char* method, const char* signature, bool* ret)
{
    // The slot is written only when the call succeeds with a boolean, so a caller that reads *ret
    // regardless must set it beforehand.
    const int status = CallMethod(helper, MethodCall{method, signature, 0, 0, 0, kJsBool, ret});
    if (helper != nullptr) helper->lastError = status;
    return status;
}

}  // namespace VAV
