// ArkTS helper objects: posting to the ArkTS thread, the steps run there, and the native waits.
// Every step checks, under the state mutex, that it belongs to the call the native side still
// waits for; a step posted by an abandoned call is skipped, so it can neither answer a later
// call nor write into a return slot its caller has left.
#include "ave/engine/device/js_obj.h"

#include <hilog/log.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <shared_mutex>
#include <unordered_set>

#include "ave/framework/ave_log.h"
#include "ave/framework/wait_semaphore.h"
#include "base/no_destructor.h"

#pragma weak napi_create_uint32
#pragma weak napi_create_double
#pragma weak napi_get_value_uint32
#pragma weak napi_get_value_int64
#pragma weak napi_get_value_double
#pragma weak napi_delete_reference

namespace VAV {

namespace {

// Live objects, so that a deletion reaching the ArkTS thread late skips an object already
// destroyed. Never freed: an owner may destroy its object from an at-exit handler.
struct JsObjRegistry {
    std::recursive_mutex mutex;
    std::unordered_set<const JsObj*> objects;
    JsObjRegistry() { objects.max_load_factor(1.0f); }
};

JsObjRegistry& Registry()
{
    static NoDestructor<JsObjRegistry> registry;
    return *registry;
}
// Made at load, before any thread can create an object.
[[maybe_unused]] const JsObjRegistry& g_registry_at_load = Registry();

// The three thread-safe functions; posts read them under the shared lock, so a function is
// never released under a post.
std::shared_mutex g_functions_mutex;
napi_threadsafe_function g_new_object = nullptr;
napi_threadsafe_function g_call_method = nullptr;
napi_threadsafe_function g_delete_object = nullptr;

std::atomic<int> g_live{0};
std::atomic<JsObj::LateStepObserver> g_late_step_observer{nullptr};

bool TsfnCallable()
{
    return &napi_call_threadsafe_function != nullptr;
}

int PostRecord(napi_threadsafe_function* which, const JsRecord& record,
               napi_threadsafe_function_call_mode mode, bool logRefusal)
{
    std::shared_lock<std::shared_mutex> lock(g_functions_mutex);
    // Node-API aborts the process on a null function: refuse it here.
    napi_threadsafe_function tsfn = *which;
    if (tsfn == nullptr || !TsfnCallable()) {
        return -1;
    }
    std::unique_ptr<JsRecord> copy(new (std::nothrow) JsRecord(record));
    if (copy == nullptr) {
        return -2;
    }
    record.obj->AddRef();
    const napi_status status = napi_call_threadsafe_function(tsfn, copy.get(), mode);
    if (status == napi_ok) {
        copy.release();  // Dispatch's now, on the ArkTS thread
    } else {
        copy.reset();
        record.obj->Release(nullptr);  // the caller's own hold remains
        if (logRefusal) {
            OH_LOG_Print(LOG_APP, LOG_ERROR, 1, "ate",
                         "[ERROR] napi -- Failed to call js method,err:%{public}d\n",
                         static_cast<int>(status));
        }
        return -3;
    }
    return 0;
}

// A pending exception must not leave the step: Node would treat it as uncaught.
void ClearException(napi_env env)
{
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value ignored;
        napi_get_and_clear_last_exception(env, &ignored);
    }
}

// One argument to its ArkTS value; false when the type code has no conversion.
bool ToJs(napi_env env, int32_t type, const void* arg, napi_value* out)
{
    if (arg == nullptr) {
        return false;
    }
    napi_status status = napi_invalid_arg;
    switch (type) {
        case kJsInt8: status = napi_create_int32(env, *static_cast<const int8_t*>(arg), out); break;
        case kJsInt16: status = napi_create_int32(env, *static_cast<const int16_t*>(arg), out); break;
        case kJsInt32: status = napi_create_int32(env, *static_cast<const int32_t*>(arg), out); break;
        case kJsUint32: status = napi_create_uint32(env, *static_cast<const uint32_t*>(arg), out); break;
        case kJsInt64:
        case kJsLong: status = napi_create_int64(env, *static_cast<const int64_t*>(arg), out); break;
        case kJsFloat: status = napi_create_double(env, *static_cast<const float*>(arg), out); break;
        case kJsDouble: status = napi_create_double(env, *static_cast<const double*>(arg), out); break;
        case kJsBool: status = napi_create_int32(env, *static_cast<const uint8_t*>(arg), out); break;
        case kJsRef:
            status = napi_get_reference_value(env, *static_cast<const napi_ref*>(arg), out);
            if (status == napi_ok && *out == nullptr) {
                status = napi_invalid_arg;
            }
            break;
        case kJsText:
            status = napi_create_string_utf8(env, static_cast<const char*>(arg), NAPI_AUTO_LENGTH, out);
            break;
        default:  // none and unsupported codes are no argument types
            break;
    }
    return status == napi_ok;
}

// Stores a returned value by the return type. Unsupported codes and values of another type
// leave the slot as it was.
void StoreResult(napi_env env, int32_t type, napi_value value, void* slot)
{
    if (slot == nullptr || value == nullptr) {
        return;
    }
    switch (type) {
        case kJsInt8:
        case kJsInt16:
        case kJsInt32: {
            int32_t v = 0;
            if (napi_get_value_int32(env, value, &v) != napi_ok) return;
            if (type == kJsInt8) {
                *static_cast<int8_t*>(slot) = static_cast<int8_t>(v);
            } else if (type == kJsInt16) {
                *static_cast<int16_t*>(slot) = static_cast<int16_t>(v);
            } else {
                *static_cast<int32_t*>(slot) = v;
            }
            return;
        }
        case kJsUint32: {
            uint32_t v = 0;
            if (napi_get_value_uint32(env, value, &v) == napi_ok) *static_cast<uint32_t*>(slot) = v;
            return;
        }
        case kJsInt64:
        case kJsLong: {
            int64_t v = 0;
            if (napi_get_value_int64(env, value, &v) == napi_ok) *static_cast<int64_t*>(slot) = v;
            return;
        }
        case kJsFloat:
        case kJsDouble: {
            double v = 0;
            if (napi_get_value_double(env, value, &v) != napi_ok) return;
            if (type == kJsFloat) {
                *static_cast<float*>(slot) = static_cast<float>(v);
            } else {
                *static_cast<double*>(slot) = v;
            }
            return;
        }
        case kJsBool: {
            bool v = false;
            if (napi_get_value_bool(env, value, &v) == napi_ok) *static_cast<bool*>(slot) = v;
            return;
        }
        case kJsRef: {
            napi_ref ref = nullptr;
            if (napi_create_reference(env, value, 1, &ref) == napi_ok) *static_cast<napi_ref*>(slot) = ref;
            return;
        }
        case kJsText: {
            auto* buffer = static_cast<char*>(std::malloc(kJsTextBufferSize));
            if (buffer == nullptr) return;
            size_t length = 0;
            if (napi_get_value_string_utf8(env, value, buffer, kJsTextBufferSize - 1, &length) != napi_ok) {
                std::free(buffer);
                return;
            }
            *static_cast<char**>(slot) = buffer;
            return;
        }
        default: return;
    }
}

// Converts the descriptor's arguments into argv[first...]; false on the first failure.
bool BuildArguments(napi_env env, const JsObj& obj, napi_value* argv, int first)
{
    if (obj.argCount < 0 || obj.argCount > kJsMaxArgs) {
        return false;
    }
    for (int i = 0; i < obj.argCount; ++i) {
        if (!ToJs(env, obj.argTypes[i], obj.args[i], &argv[first + i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

JsObj::JsObj()
{
    sem_init(&semaphore, 0, 0);
    g_live.fetch_add(1);
}

JsObj::~JsObj()
{
    std::free(className);
    sem_destroy(&semaphore);
    g_live.fetch_sub(1);
}

int JsObj::LiveCount()
{
    return g_live.load();
}

void JsObj::SetLateStepObserver(LateStepObserver observer)
{
    g_late_step_observer.store(observer);
}

void JsObj::Release(napi_env env)
{
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // Off the ArkTS thread a reference cannot be deleted; owners delete the object first.
    if (env != nullptr && objectRef != nullptr && TsfnCallable()) {
        napi_delete_reference(env, objectRef);
    }
    delete this;  // the count owns the object
}

void JsObj::Init(const char* name)
{
    objectRef = nullptr;
    resultCode = 0;
    constructed = false;
    std::free(className);
    className = name != nullptr ? strdup(name) : nullptr;
    methodName = nullptr;
    state = kJsDone;
    argCount = 0;
    returnType = kJsNone;
    returnSlot = nullptr;
    JsObjRegistry& registry = Registry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    registry.objects.insert(this);
}

void JsObj::Destroy()
{
    {
        JsObjRegistry& registry = Registry();
        std::lock_guard<std::recursive_mutex> lock(registry.mutex);
        registry.objects.erase(this);
    }
    Release(nullptr);
}

void* JsObj::StartCall()
{
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    ++callId_;
    state = kJsPosted;
    return reinterpret_cast<void*>(callId_);
}

bool JsObj::IsCurrent(void* data) const
{
    return reinterpret_cast<uintptr_t>(data) == callId_;
}

void JsObj::Consume()
{
    while (sem_wait(&semaphore) != 0 && errno == EINTR) {}
}

int JsObj::WaitAnswer(int timeoutMs)
{
    if (WaitSemaphoreMs(&semaphore, timeoutMs) == 0) {
        return resultCode;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(stateMutex);
        if (state == kJsPosted) {
            // Not started: the step will skip itself when it comes up.
            state = kJsDone;
            AveLog("[ERROR] osutils jsobj -- call js method time out\n");
            return kJsTimedOut;
        }
        if (state == kJsDone) {
            // Answered between the time-out and the lock.
            Consume();
            return resultCode;
        }
    }
    // The step runs on the ArkTS thread: give it as long again, not for ever.
    if (LateStepObserver observer = g_late_step_observer.load()) {
        observer(this);
    }
    if (WaitSemaphoreMs(&semaphore, timeoutMs) == 0) {
        return resultCode;
    }
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    if (state == kJsDone) {
        Consume();
        return resultCode;
    }
    // Its answer is dropped when it comes; the record's hold keeps this object alive till then.
    state = kJsDone;
    AveLog("[ERROR] osutils jsobj -- call js method time out\n");
    return kJsTimedOut;
}

int JsObj::Call(bool isMethod, int timeoutMs)
{
    void* id = StartCall();
    const int posted = isMethod ? PostCallMethod(&JsObj::CallMethodOnJs, id, this, napi_tsfn_blocking)
                                : PostNewObject(&JsObj::NewObjectOnJs, id, this, napi_tsfn_blocking);
    if (posted != 0) {
        // Nobody will answer: waiting out the time-out would only stall the caller.
        std::lock_guard<std::recursive_mutex> lock(stateMutex);
        state = kJsDone;
        return posted;
    }
    return WaitAnswer(timeoutMs);
}

int JsObj::Delete(int timeoutMs)
{
    std::lock_guard<std::recursive_mutex> call(callMutex);
    if (!constructed) {
        AveLog("[ERROR] osutils jsobj -- not construct yet\n");
        return -3;
    }
    void* id = StartCall();
    const int posted = PostDelete(&JsObj::DeleteOnJs, id, this, napi_tsfn_blocking);
    if (posted != 0) {
        std::lock_guard<std::recursive_mutex> lock(stateMutex);
        state = kJsDone;
        return posted;
    }
    if (WaitSemaphoreMs(&semaphore, timeoutMs) == 0) {
        return resultCode;
    }
    std::lock_guard<std::recursive_mutex> lock(stateMutex);
    if (state == kJsDone) {
        Consume();
        return resultCode;
    }
    state = kJsDone;
    AveLog("[ERROR] osutils jsobj -- delete object time out\n");
    constructed = false;
    // A time-out is a failure, whatever an earlier step left in resultCode.
    return kJsTimedOut;
}

void JsObj::NewObjectOnJs(napi_env env, napi_value factory, void* data, JsObj* obj)
{
    std::unique_lock<std::recursive_mutex> lock(obj->stateMutex);
    if (obj->state != kJsPosted || !obj->IsCurrent(data)) {
        return;
    }
    obj->state = kJsRunning;
    int32_t code = 0;
    napi_value receiver = nullptr;
    napi_value result = nullptr;
    napi_value argv[kJsMaxArgs + 1] = {};
    napi_status status = napi_get_undefined(env, &receiver);
    if (status != napi_ok) {
        code = kJsNewNoUndefined;
    } else if (napi_create_string_utf8(env, obj->className, NAPI_AUTO_LENGTH, &argv[0]) != napi_ok ||
               !BuildArguments(env, *obj, argv, 1)) {
        code = kJsNewBadArgument;
    }
    const size_t argc = static_cast<size_t>(obj->argCount) + 1;
    // Application code runs without the lock: the waiting side must be able to give up.
    lock.unlock();
    if (code == 0) {
        status = napi_call_function(env, receiver, factory, argc, argv, &result);
        if (status != napi_ok) {
            code = kJsNewCallFailed;
        }
    }
    if (code == 0) {
        napi_valuetype type = napi_undefined;
        status = napi_typeof(env, result, &type);
        if (status != napi_ok || type != napi_object) {
            code = kJsNewNotObject;
        }
    }
    ClearException(env);
    lock.lock();
    const bool waited = obj->state == kJsRunning && obj->IsCurrent(data);
    if (code == 0 && waited) {
        napi_ref ref = nullptr;
        status = napi_create_reference(env, result, 1, &ref);
        if (status != napi_ok) {
            code = kJsNewNoReference;
        } else {
            if (obj->objectRef != nullptr) napi_delete_reference(env, obj->objectRef);
            obj->objectRef = ref;
        }
    }
    if (code != 0) {
        AveLog("[ERROR] osutils jsobj -- failed to new js object, err:%d, status:%d\n", code,
               static_cast<int>(status));
    }
    if (waited) {
        obj->resultCode = code;
        obj->state = kJsDone;
        sem_post(&obj->semaphore);
    }
}

void JsObj::CallMethodOnJs(napi_env env, napi_value caller, void* data, JsObj* obj)
{
    std::unique_lock<std::recursive_mutex> lock(obj->stateMutex);
    if (obj->state != kJsPosted || !obj->IsCurrent(data)) {
        return;
    }
    obj->state = kJsRunning;
    int32_t code = 0;
    napi_value receiver = nullptr;
    napi_value result = nullptr;
    napi_value argv[kJsMaxArgs + 2] = {};
    napi_status status = napi_get_undefined(env, &receiver);
    if (status != napi_ok) {
        code = kJsCallNoUndefined;
    } else {
        status = obj->objectRef != nullptr ? napi_get_reference_value(env, obj->objectRef, &argv[0])
                                           : napi_invalid_arg;
        if (status != napi_ok || argv[0] == nullptr) {
            code = kJsCallNoObject;
        } else if (napi_create_string_utf8(env, obj->methodName, NAPI_AUTO_LENGTH, &argv[1]) != napi_ok ||
                   !BuildArguments(env, *obj, argv, 2)) {
            code = kJsCallBadArgument;
        }
    }
    const size_t argc = static_cast<size_t>(obj->argCount) + 2;
    const int32_t returnType = obj->returnType;
    lock.unlock();
    if (code == 0) {
        status = napi_call_function(env, receiver, caller, argc, argv, &result);
        if (status != napi_ok) {
            code = kJsCallFailed;
        }
    }
    ClearException(env);
    lock.lock();
    const bool waited = obj->state == kJsRunning && obj->IsCurrent(data);
    if (code != 0) {
        AveLog("[ERROR] osutils jsobj -- failed to call js method, err:%d, status:%d\n", code,
               static_cast<int>(status));
    }
    if (waited) {
        // The slot is the waiting caller's: written only while it still waits.
        if (code == 0) StoreResult(env, returnType, result, obj->returnSlot);
        obj->resultCode = code;
        obj->state = kJsDone;
        sem_post(&obj->semaphore);
    }
}

void JsObj::DeleteOnJs(napi_env env, JsObj* obj, void* data)
{
    if (obj == nullptr) {
        return;
    }
    JsObjRegistry& registry = Registry();
    std::lock_guard<std::recursive_mutex> registered(registry.mutex);
    if (registry.objects.count(obj) == 0) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(obj->stateMutex);
    if (!obj->IsCurrent(data)) {
        return;
    }
    if (obj->objectRef != nullptr) {
        napi_delete_reference(env, obj->objectRef);
        obj->objectRef = nullptr;
    }
    obj->constructed = false;
    if (obj->state == kJsPosted) {
        obj->resultCode = 0;
        obj->state = kJsDone;
        sem_post(&obj->semaphore);
    }
    // Otherwise the caller gave up on this deletion: the reference is gone all the same.
}

void JsObj::Dispatch(napi_env env, napi_value fn, void* /*context*/, void* data)
{
    std::unique_ptr<JsRecord> record(static_cast<JsRecord*>(data));  // posted by PostRecord
    if (record == nullptr) {
        return;
    }
    JsObj* obj = record->obj;
    // Without an environment the function is being torn down: only the hold is dropped.
    if (env != nullptr && obj != nullptr) {
        if (record->deleteFn != nullptr) {
            record->deleteFn(env, obj, record->data);
        } else if (record->stepFn != nullptr) {
            record->stepFn(env, fn, record->data, obj);
        }
    }
    if (obj != nullptr) {
        obj->Release(env);
    }
}

void SetJsObjFunctions(napi_threadsafe_function newObject, napi_threadsafe_function callMethod,
                       napi_threadsafe_function deleteObject)
{
    std::unique_lock<std::shared_mutex> lock(g_functions_mutex);
    g_new_object = newObject;
    g_call_method = callMethod;
    g_delete_object = deleteObject;
}

int PostNewObject(JsStepFn function, void* data, JsObj* obj, napi_threadsafe_function_call_mode mode)
{
    if (function == nullptr || obj == nullptr) {
        return -1;
    }
    return PostRecord(&g_new_object, JsRecord{nullptr, function, data, obj}, mode, true);
}

int PostCallMethod(JsStepFn function, void* data, JsObj* obj, napi_threadsafe_function_call_mode mode)
{
    if (function == nullptr || obj == nullptr) {
        return -1;
    }
    return PostRecord(&g_call_method, JsRecord{nullptr, function, data, obj}, mode, true);
}

int PostDelete(JsDeleteFn function, void* data, JsObj* obj, napi_threadsafe_function_call_mode mode)
{
    if (function == nullptr || obj == nullptr) {
        return -1;
    }
    return PostRecord(&g_delete_object, JsRecord{function, nullptr, data, obj}, mode, false);
}

}  // namespace VAV
