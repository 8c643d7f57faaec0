// Test addon for ArkTS helper objects inside Node: installs real thread-safe functions with a JS
// factory and method caller, and runs creations and calls from native threads (libuv's worker
// pool), resolving a promise with what the native side got back. The library itself never
// installs these functions; only this addon does.
//
// JS interface (all ids are helper numbers made here):
//   install(factory, caller) / uninstall()
//   create(className[, id]) -> Promise<{rc, id}>         InternalNewJsObj (again, given an id)
//   callInt|callVoid|callBool(id, method), callIntI(id, method, a), callIntJZ(id, method, a, b)
//                                                        -> Promise<{rc, value, lastError}>
//   remove(id) -> Promise<{rc}>                          JsObj::Delete, then destroy
//   rawNew(className, args, timeoutMs) -> Promise<{rc, id}>
//   rawCall(id, method, args, returnType, timeoutMs, destroyAfter) -> Promise<{rc, value, untouched}>
//       args: [[typeCode, value], ...]; destroyAfter destroys the object as soon as Call returns
//   blockedCallInt(id, method) -> {value, lastError, ms}  runs on a native thread while the JS
//       thread stays blocked, so the posted step cannot start before the caller's time-out
//   blockedRemove(id, timeoutMs) -> {rc, ms, constructed}  JsObj::Delete, the same way
//   waitLateSteps(n), waitReturned(n) -> bool             block the JS thread (hang guard 60 s)
//   lateSteps(), returned(), liveCount(), lastSlotIntact(), takeLog()
//   resetSimulator()                                     the simulated device, paced by hand
//   routing(outputs, inputs)                             the simulator's preferred devices, each
//       list [[deviceType, [rates...]], ...]
//   failRouting(n)                                       the next n routing calls fail
//   deviceRates(profile[, failQueries]) -> Promise<{render, capture}>   an audio device
//       recording with this "audio_profile": made (its helper through the installed functions),
//       initialised (the first failQueries routing calls after its creation failing), its render
//       and capture rates read, uninitialised and destroyed
#include <node_api.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ave/engine/device/device_impl.h"
#include "ave/engine/device/js_helper.h"
#include "ave/engine/device/js_obj.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "qepsim/qepsim.h"

namespace {

using VAV::JsHelper;
using VAV::JsObj;

// Bounds the waits that block the JS thread, so a step that never comes gives false instead of a
// hung test run.
constexpr auto kHangGuard = std::chrono::seconds(60);
// Fill pattern for g_slot. A test's return value must differ from it: an int8 of -85 is the byte
// 0xAB and would count as untouched.
constexpr unsigned char kCanary = 0xAB;

// In the order new, call, delete, as SetJsObjFunctions takes them. Null means not installed, which
// lets Cleanup run repeatedly.
napi_threadsafe_function g_functions[3] = {nullptr, nullptr, nullptr};

// Guards the helper map, the next id, both counters and the log, which worker threads and the JS
// thread share. It does not cover g_slot.
std::mutex g_mutex;
std::condition_variable g_cv;
// Owns the helpers through raw pointers. Whoever drops an entry must also delete the helper.
std::map<int, JsHelper*> g_helpers;
// Starts at 1 because a missing id argument reads as 0, which therefore never names a helper.
int g_next_id = 1;
int g_late_steps = 0;
// Counts raw calls whose native side is completely done, including a requested destruction.
int g_returned = 0;
std::vector<std::string> g_log;
unsigned char g_slot[16];  // the last raw call's return slot, kept to catch late writes

// Log lines can come from worker threads, hence the lock. A null text is stored as an empty line,
// so the number of lines still matches the number of callbacks.
void OnLog(unsigned /*level*/, const char* text)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_log.emplace_back(text != nullptr ? text : "");
}

// Raises the counter under the mutex that WaitCounter holds while testing it, so a waiter cannot
// miss the wake-up.
void OnLateStep(JsObj* /*obj*/)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    ++g_late_steps;
    g_cv.notify_all();
}

// The lock covers the lookup, not the use of the result. The pointer is good until remove or a
// destroyAfter call deletes the helper, so scripts must await one operation before starting
// another that ends the same helper.
JsHelper* FindHelper(int id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_helpers.find(id);
    return it != g_helpers.end() ? it->second : nullptr;
}

// Ids are handed out once and not reused, so an id kept after removal finds null rather than some
// newer helper.
int AddHelper(JsHelper* helper)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_helpers[g_next_id] = helper;
    return g_next_id++;
}

// Takes out the map entry only; the caller deletes the helper afterwards.
void DropHelper(int id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_helpers.erase(id);
}

// ---- small Node-API helpers --------------------------------------------------------------

napi_value Int(napi_env env, int64_t v)
{
    napi_value out;
    napi_create_int64(env, v, &out);
    return out;
}

napi_value Bool(napi_env env, bool v)
{
    napi_value out;
    napi_get_boolean(env, v, &out);
    return out;
}

napi_value Undefined(napi_env env)
{
    napi_value out;
    napi_get_undefined(env, &out);
    return out;
}

void Set(napi_env env, napi_value object, const char* name, napi_value value)
{
    napi_set_named_property(env, object, name, value);
}

std::vector<napi_value> Args(napi_env env, napi_callback_info info, size_t want)
{
    std::vector<napi_value> argv(want, nullptr);
    size_t argc = want;
    napi_get_cb_info(env, info, &argc, argv.data(), nullptr, nullptr);
    // argc now holds the number of arguments actually passed. For callInt(id, method) with want 4,
    // slots 2 and 3 become undefined; arguments beyond want are dropped.
    for (size_t i = argc; i < want; ++i) argv[i] = Undefined(env);
    return argv;
}

// A value that is not a number leaves the result at 0, so missing ids, time-outs and counts all
// read as 0.
int32_t ToInt(napi_env env, napi_value v)
{
    int32_t out = 0;
    napi_get_value_int32(env, v, &out);
    return out;
}

// Asks for the length in bytes first, then copies. The second call is given length + 1 because
// Node-API also writes a terminator, which lands on the string's own. Anything but a string gives
// an empty result.
std::string ToString(napi_env env, napi_value v)
{
    size_t length = 0;
    if (napi_get_value_string_utf8(env, v, nullptr, 0, &length) != napi_ok) return std::string();
    std::string s(length, '\0');
    napi_get_value_string_utf8(env, v, &s[0], length + 1, &length);
    return s;
}

// ---- one asynchronous operation ------------------------------------------------------------

// A value cell for one argument, by type code.
struct ArgCell {
    int32_t type = 0;
    // The type field tells which member is in use. All members start at the same address, so
    // Describe can pass the union's address for every type except text.
    union {
        int8_t i8;
        int16_t i16;
        int32_t i32;
        uint32_t u32;
        int64_t i64;
        float f;
        double d;
        uint8_t b;
        // A strong reference, needed because a plain napi_value is no longer valid once the
        // exported function has returned.
        napi_ref ref;
    } v{};
    // Kept outside the union because a std::string needs its constructor and destructor run.
    std::string text;
};

// State of one promise, allocated by an exported function and deleted in Complete. The run step
// leaves its outcome in shared state that the result step reads; libuv finishes the first before
// the second starts, so that state needs no lock.
struct Operation {
    napi_async_work work = nullptr;
    napi_deferred deferred = nullptr;
    std::function<void()> run;                       // on a worker thread
    std::function<napi_value(napi_env env)> result;  // on the JS thread
    std::vector<ArgCell> cells;
};

// Runs off the JS thread, so nothing reached from here may create or read JS values through env.
void Execute(napi_env /*env*/, void* data)
{
    static_cast<Operation*>(data)->run();
}

void Complete(napi_env env, napi_status /*status*/, void* data)
{
    auto* op = static_cast<Operation*>(data);
    // The result must be built before the clean-up below: the function that builds it, and the
    // state it captured, belong to op.
    napi_resolve_deferred(env, op->deferred, op->result(env));
    for (ArgCell& cell : op->cells) {
        // The type test matters because the union is shared: for a number, the bits seen through
        // ref would be no reference at all.
        if (cell.type == VAV::kJsRef && cell.v.ref != nullptr) napi_delete_reference(env, cell.v.ref);
    }
    napi_delete_async_work(env, op->work);
    delete op;
}

// Hands op over to the queued work and returns the promise at once. That leaves the JS thread
// free, which it must be, since the worker waits for steps that run there.
napi_value Start(napi_env env, Operation* op)
{
    napi_value promise, name;
    napi_create_promise(env, &op->deferred, &promise);
    napi_create_string_utf8(env, "jsobj", NAPI_AUTO_LENGTH, &name);
    napi_create_async_work(env, nullptr, name, &Execute, &Complete, op, &op->work);
    napi_queue_async_work(env, op->work);
    return promise;
}

// The answer {rc, id} of a creation, built on the JS thread once the step has run.
std::function<napi_value(napi_env)> RcAndId(std::shared_ptr<int> rc, int id)
{
    // rc is captured as a pointer because the worker sets it later; id is already final and is
    // copied.
    return [rc, id](napi_env e) {
        napi_value o;
        napi_create_object(e, &o);
        Set(e, o, "rc", Int(e, *rc));
        Set(e, o, "id", Int(e, id));
        return o;
    };
}

// [[code, value], ...] into cells; the descriptor points at them.
void ReadArgs(napi_env env, napi_value list, Operation* op)
{
    // Stays 0 when the list is not an array, which makes a call without arguments.
    uint32_t count = 0;
    napi_get_array_length(env, list, &count);
    // Sized once, before Describe takes addresses into the cells; growing the vector after that
    // would leave the descriptor's pointers dangling.
    op->cells.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        napi_value pair, code, value;
        napi_get_element(env, list, i, &pair);
        napi_get_element(env, pair, 0, &code);
        napi_get_element(env, pair, 1, &value);
        ArgCell& cell = op->cells[i];
        cell.type = ToInt(env, code);
        switch (cell.type) {
            // Narrowing keeps the low bits, so 300 arrives as the int8 44.
            case VAV::kJsInt8: cell.v.i8 = static_cast<int8_t>(ToInt(env, value)); break;
            case VAV::kJsInt16: cell.v.i16 = static_cast<int16_t>(ToInt(env, value)); break;
            case VAV::kJsUint32: napi_get_value_uint32(env, value, &cell.v.u32); break;
            case VAV::kJsInt64:
            case VAV::kJsLong: napi_get_value_int64(env, value, &cell.v.i64); break;
            case VAV::kJsFloat: {
                double d = 0;
                napi_get_value_double(env, value, &d);
                // JS numbers are doubles, so a value such as 0.1 is rounded here and comes back
                // slightly different.
                cell.v.f = static_cast<float>(d);
                break;
            }
            case VAV::kJsDouble: napi_get_value_double(env, value, &cell.v.d); break;
            case VAV::kJsBool: {
                bool b = false;
                napi_get_value_bool(env, value, &b);
                cell.v.b = b ? 1 : 0;
                break;
            }
            case VAV::kJsRef: napi_create_reference(env, value, 1, &cell.v.ref); break;
            case VAV::kJsText: cell.text = ToString(env, value); break;
            // Covers kJsInt32 and also codes that are not known here, so a test can send an
            // invalid type code through to the library.
            default: cell.v.i32 = ToInt(env, value); break;
        }
    }
}

// Fills the object's descriptor (count, codes, pointers) from the cells.
void Describe(JsObj* obj, Operation* op)
{
    // Carries the full number of arguments even above kJsMaxArgs, while the loop fills no more
    // entries than the arrays hold.
    obj->argCount = static_cast<int32_t>(op->cells.size());
    for (size_t i = 0; i < op->cells.size() && i < VAV::kJsMaxArgs; ++i) {
        ArgCell& cell = op->cells[i];
        obj->argTypes[i] = cell.type;
        // For text the entry is the character pointer itself; for the other types it points at the
        // value, so a reference is passed as a pointer to the napi_ref.
        obj->args[i] = cell.type == VAV::kJsText ? static_cast<const void*>(cell.text.c_str()) : &cell.v;
    }
}

// True while the first bytes still hold the fill pattern. A request larger than the slot is cut to
// its size.
bool SlotIntact(size_t bytes)
{
    for (size_t i = 0; i < bytes && i < sizeof g_slot; ++i) {
        if (g_slot[i] != kCanary) return false;
    }
    return true;
}

// Width of what a return type writes into the slot. The default of 8 serves the 64-bit integers,
// double, and the pointers stored for references and text.
size_t SlotBytes(int32_t type)
{
    switch (type) {
        case VAV::kJsInt8:
        case VAV::kJsBool: return 1;
        case VAV::kJsInt16: return 2;
        case VAV::kJsInt32:
        case VAV::kJsUint32:
        case VAV::kJsFloat: return 4;
        default: return 8;
    }
}

// The returned value, read from g_slot by type.
napi_value SlotValue(napi_env env, int32_t type)
{
    // Remains the answer for a type code that has no case below.
    napi_value out = Undefined(env);
    switch (type) {
        case VAV::kJsInt8: return Int(env, *reinterpret_cast<int8_t*>(g_slot));
        case VAV::kJsInt16: return Int(env, *reinterpret_cast<int16_t*>(g_slot));
        case VAV::kJsInt32: return Int(env, *reinterpret_cast<int32_t*>(g_slot));
        case VAV::kJsUint32: return Int(env, *reinterpret_cast<uint32_t*>(g_slot));
        case VAV::kJsInt64:
        case VAV::kJsLong: return Int(env, *reinterpret_cast<int64_t*>(g_slot));
        case VAV::kJsFloat: napi_create_double(env, *reinterpret_cast<float*>(g_slot), &out); return out;
        case VAV::kJsDouble: napi_create_double(env, *reinterpret_cast<double*>(g_slot), &out); return out;
        case VAV::kJsBool: return Bool(env, *reinterpret_cast<bool*>(g_slot));
        case VAV::kJsRef: {
            // The slot's reference belongs to the reader and is deleted once its value is fetched,
            // so a slot may be converted only once.
            napi_ref ref = *reinterpret_cast<napi_ref*>(g_slot);
            napi_get_reference_value(env, ref, &out);
            napi_delete_reference(env, ref);
            return out;
        }
        case VAV::kJsText: {
            // The slot holds a pointer to a heap string that is released here with free, which
            // again allows a single conversion per call.
            char* text = *reinterpret_cast<char**>(g_slot);
            napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &out);
            std::free(text);
            return out;
        }
        default: return out;
    }
}

// ---- exported functions --------------------------------------------------------------------

void Cleanup(void*)
{
    // Withdraws the functions from the library before releasing them, so that no new step is
    // posted to one that is going away. Runs on uninstall, before each install and when the
    // environment ends.
    VAV::SetJsObjFunctions(nullptr, nullptr, nullptr);
    for (auto& f : g_functions) {
        if (f != nullptr) napi_release_threadsafe_function(f, napi_tsfn_release);
        f = nullptr;
    }
}

napi_value Install(napi_env env, napi_callback_info info)
{
    auto argv = Args(env, info, 2);
    // Installing again replaces the earlier set instead of leaking it.
    Cleanup(nullptr);
    // The delete function has no JS callee; Node-API accepts null here because a native dispatch
    // callback is given.
    napi_value functions[3] = {argv[0], argv[1], nullptr};
    const char* names[3] = {"JsObjNew", "JsObjCall", "JsObjDelete"};
    for (int i = 0; i < 3; ++i) {
        napi_value name;
        napi_create_string_utf8(env, names[i], NAPI_AUTO_LENGTH, &name);
        // The 0 leaves the queue unlimited, so posting does not fail or block for want of room.
        // The 1 is the initial thread count, which the single release in Cleanup gives back.
        napi_create_threadsafe_function(env, functions[i], nullptr, name, 0, 1, nullptr, nullptr, nullptr,
                                        &JsObj::Dispatch, &g_functions[i]);
        // Pending steps must not keep the test process alive.
        napi_unref_threadsafe_function(env, g_functions[i]);
    }
    // Published only after all three have been created, so native callers do not see a partial
    // set.
    VAV::SetJsObjFunctions(g_functions[0], g_functions[1], g_functions[2]);
    return Undefined(env);
}

napi_value Uninstall(napi_env env, napi_callback_info /*info*/)
{
    Cleanup(nullptr);
    return Undefined(env);
}

napi_value Create(napi_env env, napi_callback_info info)
{
    auto argv = Args(env, info, 2);
    auto* op = new Operation();
    // Shared with the run step because this function returns before the worker uses the name.
    auto name = std::make_shared<std::string>(ToString(env, argv[0]));
    // An existing helper is created again; otherwise a new one is made.
    int id = ToInt(env, argv[1]);
    // Without an id the lookup is for 0 and finds nothing, so create("A") makes a new helper,
    // while create("A", 3) works on helper 3 if it is still registered.
    JsHelper* helper = FindHelper(id);
    if (helper == nullptr) {
        helper = new JsHelper();
        id = AddHelper(helper);
    }
    auto rc = std::make_shared<int>(0);
    op->run = [helper, name, rc] {
        *rc = VAV::InternalNewJsObj(helper, name->c_str(), "V(V)");
        // After a failure the helper stays registered and its id is still returned, so the script
        // can try again with that id or remove it.
        helper->ready = *rc == 0;
    };
    op->result = RcAndId(rc, id);
    return Start(env, op);
}

// The five call variants by name.
napi_value Variant(napi_env env, napi_callback_info info, int variant)
{
    // All variants read four arguments; those a variant does not take are undefined and become 0.
    auto argv = Args(env, info, 4);
    JsHelper* helper = FindHelper(ToInt(env, argv[0]));
    auto method = std::make_shared<std::string>(ToString(env, argv[1]));
    // Read as 64 bits for the long of variant 4. Variant 3 cuts it to 32 bits, so 4294967297
    // arrives there as 1.
    int64_t a = 0;
    napi_get_value_int64(env, argv[2], &a);
    const int32_t b = ToInt(env, argv[3]);
    struct Out {
        int rc = 0;
        // A marker that shows whether the call wrote a value. Variants 0 and 1 have no output
        // argument, so they report 12345 every time.
        int32_t value = 12345;
        bool flag = false;
        int32_t lastError = 0;
    };
    auto out = std::make_shared<Out>();
    auto* op = new Operation();
    op->run = [helper, method, a, b, out, variant] {
        const char* m = method->c_str();
        switch (variant) {
            // This form returns the method's integer directly, so rc is the method's result here
            // and not a status.
            case 0: out->rc = VAV::InternalCallMethodInt(helper, m, "()I"); break;
            case 1: VAV::InternalCallMethodVoid(helper, m, "()V"); break;
            case 2: out->rc = VAV::InternalCallMethodBool(helper, m, "()Z", &out->flag); break;
            case 3:
                out->rc =
                    VAV::InternalCallMethodIntI(helper, m, "(I)I", static_cast<int32_t>(a), &out->value);
                break;
            default: out->rc = VAV::InternalCallMethodIntJZ(helper, m, "(JZ)I", a, b, &out->value); break;
        }
        // Read on the worker right after the call, before another operation on the helper can
        // replace it. For an unknown id the library was handed a null helper and 0 is reported.
        if (helper != nullptr) out->lastError = helper->lastError;
    };
    op->result = [out, variant](napi_env e) {
        napi_value o;
        napi_create_object(e, &o);
        Set(e, o, "rc", Int(e, out->rc));
        Set(e, o, "value", variant == 2 ? Bool(e, out->flag) : Int(e, out->value));
        Set(e, o, "lastError", Int(e, out->lastError));
        return o;
    };
    return Start(env, op);
}

napi_value CallInt(napi_env env, napi_callback_info info)
{
    return Variant(env, info, 0);
}
napi_value CallVoid(napi_env env, napi_callback_info info)
{
    return Variant(env, info, 1);
}
napi_value CallBool(napi_env env, napi_callback_info info)
{
    return Variant(env, info, 2);
}
napi_value CallIntI(napi_env env, napi_callback_info info)
{
    return Variant(env, info, 3);
}
napi_value CallIntJZ(napi_env env, napi_callback_info info)
{
    return Variant(env, info, 4);
}

napi_value Remove(napi_env env, napi_callback_info info)
{
    auto argv = Args(env, info, 1);
    const int id = ToInt(env, argv[0]);
    JsHelper* helper = FindHelper(id);
    // Stays at -100 when Delete was not called: the id is unknown, or the helper has no object.
    auto rc = std::make_shared<int>(-100);
    auto* op = new Operation();
    op->run = [helper, rc, id] {
        if (helper == nullptr) return;
        // Delete runs the JS side's removal step and needs the object, so Destroy comes second. It
        // is done whatever Delete returned.
        if (helper->obj != nullptr) {
            *rc = helper->obj->Delete();
            helper->obj->Destroy();
        }
        // The id goes first, so that a lookup cannot hand out a pointer to a deleted helper.
        DropHelper(id);
        delete helper;
    };
    op->result = [rc](napi_env e) {
        napi_value o;
        napi_create_object(e, &o);
        Set(e, o, "rc", Int(e, *rc));
        return o;
    };
    return Start(env, op);
}

// Builds the object by hand instead of through InternalNewJsObj, which gives the script control
// over argument types and the time-out.
napi_value RawNew(napi_env env, napi_callback_info info)
{
    auto argv = Args(env, info, 3);
    auto* op = new Operation();
    // Done here because JS values can be read on the JS thread only; the worker sees just the
    // cells.
    ReadArgs(env, argv[1], op);
    const int timeout = ToInt(env, argv[2]);
    auto* helper = new JsHelper();
    helper->obj = new JsObj();
    helper->obj->Init(ToString(env, argv[0]).c_str());
    // Registered before the outcome is known, so an object whose creation failed can still be
    // removed by id.
    const int id = AddHelper(helper);
    auto rc = std::make_shared<int>(0);
    op->run = [helper, op, timeout, rc] {
        JsObj* obj = helper->obj;
        // Held from filling the descriptor until Call returns, because the descriptor lives in the
        // object and a second caller would overwrite it.
        std::lock_guard<std::recursive_mutex> lock(obj->callMutex);
        Describe(obj, op);
        obj->returnType = VAV::kJsNone;
        obj->returnSlot = nullptr;
        *rc = obj->Call(false, timeout);
        // Both flags are set only on success; a creation that failed or timed out leaves the
        // object marked as not constructed.
        if (*rc == 0) {
            obj->constructed = true;
            helper->ready = true;
        }
    };
    op->result = RcAndId(rc, id);
    return Start(env, op);
}

napi_value RawCall(napi_env env, napi_callback_info info)
{
    auto argv = Args(env, info, 6);
    const int id = ToInt(env, argv[0]);
    JsHelper* helper = FindHelper(id);
    auto* op = new Operation();
    auto method = std::make_shared<std::string>(ToString(env, argv[1]));
    ReadArgs(env, argv[2], op);
    const int32_t returnType = ToInt(env, argv[3]);
    const int timeout = ToInt(env, argv[4]);
    bool destroyAfter = false;
    napi_get_value_bool(env, argv[5], &destroyAfter);
    auto rc = std::make_shared<int>(-100);
    // Refilled for each raw call, which also wipes traces of an earlier one. There is one slot for
    // all calls, so raw calls must not overlap, and a check for late writes must come before the
    // next call.
    std::memset(g_slot, kCanary, sizeof g_slot);
    op->run = [helper, op, method, returnType, timeout, destroyAfter, rc, id] {
        // This early way out leaves rc at -100 and does not raise the returned counter, so
        // waitReturned must not count on such a call.
        if (helper == nullptr || helper->obj == nullptr) return;
        JsObj* obj = helper->obj;
        {
            std::lock_guard<std::recursive_mutex> lock(obj->callMutex);
            Describe(obj, op);
            obj->methodName = method->c_str();
            obj->returnType = returnType;
            obj->returnSlot = g_slot;
            *rc = obj->Call(true, timeout);
            // After a time-out the step may still run on the JS thread. Clearing both pointers
            // under stateMutex takes the slot and the name away from it; the name's memory ends
            // with this operation.
            std::lock_guard<std::recursive_mutex> state(obj->stateMutex);
            obj->returnSlot = nullptr;
            obj->methodName = nullptr;
        }
        if (destroyAfter) {
            // The owner goes away at once; a step still running keeps the memory alive.
            obj->constructed = false;
            obj->Destroy();
            // The helper must not keep a pointer to an object it has given up, since it is itself
            // deleted just below.
            helper->obj = nullptr;
            DropHelper(id);
            delete helper;
        }
        std::lock_guard<std::mutex> lock(g_mutex);
        // Counted last, so a script released by waitReturned knows that the destruction, if asked
        // for, is over as well.
        ++g_returned;
        g_cv.notify_all();
    };
    op->result = [rc, returnType](napi_env e) {
        napi_value o;
        napi_create_object(e, &o);
        Set(e, o, "rc", Int(e, *rc));
        // Only the bytes of the return type are checked: for kJsInt16, the first two.
        const bool untouched = SlotIntact(SlotBytes(returnType));
        Set(e, o, "untouched", Bool(e, untouched));
        // Both conditions are needed. For references and text, converting an unwritten slot would
        // treat the fill pattern as a pointer.
        Set(e, o, "value", *rc == 0 && !untouched ? SlotValue(e, returnType) : Undefined(e));
        return o;
    };
    return Start(env, op);
}

// The helper's time-outs run on the realtime clock, so that is the clock they are measured on: a
// machine whose realtime clock is being corrected runs it at another rate than the monotonic one
// (0.5 % faster was seen), and a 3000 ms wait then lasts 2985 ms by the monotonic clock.
using WaitClock = std::chrono::system_clock;

napi_value BlockedCallInt(napi_env env, napi_callback_info info)
{
    auto argv = Args(env, info, 2);
    JsHelper* helper = FindHelper(ToInt(env, argv[0]));
    const std::string method = ToString(env, argv[1]);
    int value = 0;
    int64_t ms = 0;
    // Capturing locals by reference works because the join below ends the thread before they go
    // out of scope. It also makes value and ms readable afterwards without a lock.
    std::thread worker([&] {
        const auto start = WaitClock::now();
        value = VAV::InternalCallMethodInt(helper, method.c_str(), "()I");
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(WaitClock::now() - start).count();
    });
    worker.join();
    napi_value o;
    napi_create_object(env, &o);
    Set(env, o, "value", Int(env, value));
    // Read after the join, when the worker no longer touches the helper.
    Set(env, o, "lastError", Int(env, helper != nullptr ? helper->lastError : 0));
    Set(env, o, "ms", Int(env, ms));
    return o;
}

napi_value BlockedRemove(napi_env env, napi_callback_info info)
{
    auto argv = Args(env, info, 2);
    JsHelper* helper = FindHelper(ToInt(env, argv[0]));
    const int timeout = ToInt(env, argv[1]);
    int rc = -100;
    int64_t ms = 0;
    std::thread worker([&] {
        // With nothing to delete, rc stays -100 and ms 0.
        if (helper == nullptr || helper->obj == nullptr) return;
        const auto start = WaitClock::now();
        // Passes the script's time-out, whereas Remove relies on the default one.
        rc = helper->obj->Delete(timeout);
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(WaitClock::now() - start).count();
    });
    worker.join();
    napi_value o;
    napi_create_object(env, &o);
    Set(env, o, "rc", Int(env, rc));
    Set(env, o, "ms", Int(env, ms));
    // Shows what the attempt left behind: the object is not destroyed here, so its flag can still
    // be read and the helper still needs a remove.
    Set(env, o, "constructed",
        Bool(env, helper != nullptr && helper->obj != nullptr && helper->obj->constructed));
    return o;
}

// The number wanted is a total since the addon was loaded, as the counters are not reset. A test
// that has seen lateSteps() give 2 and expects one more must wait for 3.
napi_value WaitCounter(napi_env env, napi_callback_info info, const int* counter)
{
    auto argv = Args(env, info, 1);
    const int want = ToInt(env, argv[0]);
    std::unique_lock<std::mutex> lock(g_mutex);
    // The wait gives up the mutex while sleeping, which lets other threads raise the counter, and
    // tests it again at each wake-up. A total already reached returns at once.
    const bool reached = g_cv.wait_for(lock, kHangGuard, [&] { return *counter >= want; });
    return Bool(env, reached);
}

napi_value WaitLateSteps(napi_env env, napi_callback_info info)
{
    return WaitCounter(env, info, &g_late_steps);
}

napi_value WaitReturned(napi_env env, napi_callback_info info)
{
    return WaitCounter(env, info, &g_returned);
}

napi_value LateSteps(napi_env env, napi_callback_info /*info*/)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Int(env, g_late_steps);
}

napi_value Returned(napi_env env, napi_callback_info /*info*/)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Int(env, g_returned);
}

napi_value LiveCount(napi_env env, napi_callback_info /*info*/)
{
    return Int(env, JsObj::LiveCount());
}

napi_value LastSlotIntact(napi_env env, napi_callback_info /*info*/)
{
    // Checks all 16 bytes, so it also finds writes beyond the return type's width. It says
    // something only after a raw call: before the first one the slot is zeros and the answer is
    // false.
    return Bool(env, SlotIntact(sizeof g_slot));
}

napi_value TakeLog(napi_env env, napi_callback_info /*info*/)
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Taking the lines empties the log, so each line is delivered once. The JS strings are
        // built after the lock is released, so logging threads do not wait for that.
        lines.swap(g_log);
    }
    napi_value array;
    napi_create_array_with_length(env, lines.size(), &array);
    for (size_t i = 0; i < lines.size(); ++i) {
        napi_value s;
        napi_create_string_utf8(env, lines[i].c_str(), lines[i].size(), &s);
        napi_set_element(env, array, static_cast<uint32_t>(i), s);
    }
    return array;
}

// ---- the audio device over the simulator ------------------------------------------------

napi_value Routing(napi_env env, napi_callback_info info)
{
    auto argv = Args(env, info, 2);
    // Each call replaces the whole routing; an empty or missing list leaves that direction without
    // devices.
    qepsim_routing_clear();
    // The index is both the argument position and the simulator's direction flag: 0 for outputs, 1
    // for inputs. So routing([[2, [48000]]], []) adds one output of type 2 with a single rate.
    for (int input = 0; input < 2; ++input) {
        uint32_t count = 0;
        napi_get_array_length(env, argv[input], &count);
        for (uint32_t i = 0; i < count; ++i) {
            napi_value device, type, list;
            napi_get_element(env, argv[input], i, &device);
            napi_get_element(env, device, 0, &type);
            napi_get_element(env, device, 1, &list);
            uint32_t n = 0;
            napi_get_array_length(env, list, &n);
            std::vector<uint32_t> rates(n);
            for (uint32_t k = 0; k < n; ++k) {
                napi_value r;
                napi_get_element(env, list, k, &r);
                rates[k] = static_cast<uint32_t>(ToInt(env, r));
            }
            qepsim_routing_add_device(input, ToInt(env, type), rates.data(), static_cast<int>(n));
        }
    }
    return Undefined(env);
}

napi_value ResetSimulator(napi_env env, napi_callback_info /*info*/)
{
    qepsim_reset();
    // Set again after every reset, so each test starts with the same pacing.
    qepsim_set_manual(1);
    return Undefined(env);
}

napi_value FailRouting(napi_env env, napi_callback_info info)
{
    auto argv = Args(env, info, 1);
    qepsim_fail_next(QEPSIM_OP_ROUTING, 0, ToInt(env, argv[0]), 0);
    return Undefined(env);
}

napi_value DeviceRates(napi_env env, napi_callback_info info)
{
    auto argv = Args(env, info, 2);
    auto profile = std::make_shared<std::string>(ToString(env, argv[0]));
    const int failQueries = ToInt(env, argv[1]);
    struct Out {
        int render = 0;
        int capture = 0;
    };
    auto out = std::make_shared<Out>();
    auto* op = new Operation();
    // The whole life of the device runs on a worker, because its helper is created through the
    // installed functions and that needs the JS thread free.
    op->run = [profile, out, failQueries] {
        // The store is one shared instance, so the profile must be set before the device is made,
        // and runs with different profiles must not overlap.
        VAV::ConfigStore::Instance().SetConfig(("audio_profile=" + *profile).c_str());
        auto* device = new VAV::CDeviceImpl();
        // Armed after the constructor, so routing calls made during construction do not use up the
        // failures.
        if (failQueries > 0) qepsim_fail_next(QEPSIM_OP_ROUTING, 0, failQueries, 0);
        device->SetMode(2);  // recording: capture and render
        device->InitModule();
        // Both rates are read while the device is still initialised, ahead of UninitModule.
        out->render = device->RenderRate();
        out->capture = device->CaptureRate();
        device->UninitModule();
        delete device;
    };
    op->result = [out](napi_env e) {
        napi_value o;
        napi_create_object(e, &o);
        Set(e, o, "render", Int(e, out->render));
        Set(e, o, "capture", Int(e, out->capture));
        return o;
    };
    return Start(env, op);
}

}  // namespace

NAPI_MODULE_INIT()
{
    // The log callback and the late-step observer are set at load time, before a script can call
    // anything, so no early event is lost.
    SetAveLogCallback(&OnLog);
    JsObj::SetLateStepObserver(&OnLateStep);
    // Covers a script that ends without calling uninstall: the functions are withdrawn and
    // released while env is still valid.
    napi_add_env_cleanup_hook(env, &Cleanup, nullptr);
    const napi_property_descriptor methods[] = {
        {"install", nullptr, Install, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"uninstall", nullptr, Uninstall, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"create", nullptr, Create, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"callInt", nullptr, CallInt, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"callVoid", nullptr, CallVoid, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"callBool", nullptr, CallBool, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"callIntI", nullptr, CallIntI, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"callIntJZ", nullptr, CallIntJZ, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"remove", nullptr, Remove, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"rawNew", nullptr, RawNew, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"rawCall", nullptr, RawCall, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"blockedCallInt", nullptr, BlockedCallInt, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"blockedRemove", nullptr, BlockedRemove, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"waitLateSteps", nullptr, WaitLateSteps, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"waitReturned", nullptr, WaitReturned, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"lateSteps", nullptr, LateSteps, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"returned", nullptr, Returned, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"liveCount", nullptr, LiveCount, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"lastSlotIntact", nullptr, LastSlotIntact, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"takeLog", nullptr, TakeLog, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"resetSimulator", nullptr, ResetSimulator, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"routing", nullptr, Routing, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"failRouting", nullptr, FailRouting, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"deviceRates", nullptr, DeviceRates, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, sizeof methods / sizeof methods[0], methods);
    return exports;
}
