// The ArkTS module "QEPAudio": fifteen methods over the C interface. Every argument is one
// plain object whose properties are read by name; a property that is missing, null, of the
// wrong type, not a whole 32-bit number, a text with a NUL in it, or whose getter throws rejects
// the promise before any C call, with an Error of code -1 that names the method and the property
// and says what is wrong. Promises resolve once the request is queued; outcomes arrive as events
// at the listener that initAudio was given. Before the first initAudio there is no listener: a
// request that needs the engine rejects with the error 2 it would have raised.
#include "platform/napi/qep_ohos_bridge.h"

#include <hilog/log.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/qep_audio.h"
#include "base/no_destructor.h"
#include "base/process_owner.h"
#include "platform/napi/tsfn_manager.h"

namespace {

constexpr const char* kTag = "VOST_OHOS";

// What one load of the module keeps in its own Node-API environment: every require() or
// process.dlopen() gets an environment of its own, also on a thread that loaded it before.
struct EnvData {
    // Stands in for a missing argument.
    napi_ref empty_object = nullptr;
};

// The engine and its events are the process's own, so they serve one JavaScript thread (the
// main thread or one Worker): the thread that loaded the module first, until its environment
// ends. Further loads on that thread share it; a load on another thread meanwhile throws.
std::mutex g_home_mutex;
std::thread::id g_home_thread;
int g_home_loads = 0;
// Whether the thread that has the engine called initAudio: until then no listener would get the
// error 2 of a request that needs the engine, so its promise rejects with it instead.
std::atomic<bool> g_init_called{false};

constexpr const char* kElsewhereCode = "ERR_QEPAUDIO_THREAD";
constexpr const char* kElsewhere =
    "QEPAudio is already loaded by another JavaScript thread of this process (the main thread or a "
    "Worker): its audio engine and events serve one thread at a time. Load it on that thread, or "
    "after that thread has ended.";

bool EnterHome()
{
    std::lock_guard<std::mutex> lock(g_home_mutex);
    if (g_home_loads > 0 && g_home_thread != std::this_thread::get_id()) return false;
    g_home_thread = std::this_thread::get_id();
    ++g_home_loads;
    return true;
}

// A clean-up hook of the loading environment; `token` only tells the loads apart.
void LeaveHome(void* /*token*/)
{
    std::lock_guard<std::mutex> lock(g_home_mutex);
    if (g_home_loads > 0 && --g_home_loads == 0) {
        g_home_thread = std::thread::id();
        g_init_called.store(false);
    }
}

void DeleteEnvData(napi_env /*env*/, void* data, void* /*hint*/)
{
    std::unique_ptr<EnvData> owned(static_cast<EnvData*>(data));  // handed over by Init
}

EnvData* GetEnvData(napi_env env)
{
    void* data = nullptr;
    if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
    return static_cast<EnvData*>(data);
}

napi_value GetCallBackInfo(napi_env env, napi_callback_info info, bool* given = nullptr)
{
    size_t argc = 1;
    napi_value argument = nullptr;
    if (napi_get_cb_info(env, info, &argc, &argument, nullptr, nullptr) != napi_ok) {
        QEPOHOSBridge::Log("GetCallBackInfo failed!");
        argc = 0;
    }
    napi_valuetype type = napi_undefined;
    // An explicit undefined is no argument either.
    if (argc >= 1 && argument != nullptr && napi_typeof(env, argument, &type) == napi_ok &&
        type != napi_undefined) {
        if (given != nullptr) *given = true;
        return argument;
    }
    if (given != nullptr) *given = false;
    napi_value empty = nullptr;
    EnvData* data = GetEnvData(env);
    if (data != nullptr && data->empty_object != nullptr) {
        QEPOHOSBridge::Log("GetCallBackInfo. reuse empty object");
        napi_get_reference_value(env, data->empty_object, &empty);
    }
    if (empty == nullptr) {
        napi_create_object(env, &empty);
        if (data != nullptr) napi_create_reference(env, empty, 1, &data->empty_object);
        QEPOHOSBridge::Log("GetCallBackInfo. create empty object");
    }
    return empty;
}

// The argument of a method that reads its properties. None (or undefined) is refused as the
// argument, in the words null or a number get, not as the first property it lacks.
napi_value GetArgument(napi_env env, napi_callback_info info)
{
    bool given = false;
    napi_value argument = GetCallBackInfo(env, info, &given);
    if (!given) napi_get_undefined(env, &argument);
    return argument;
}

// Why a property was refused: the kind of Error the promise rejects with, and what is wrong.
struct Refusal {
    enum class Kind { kType, kRange, kError };
    Kind kind = Kind::kType;
    std::string text;
    // What the property's getter threw, kept as the Error's cause.
    napi_value cause = nullptr;
};

bool Refuse(Refusal* why, Refusal::Kind kind, std::string text, napi_value cause = nullptr)
{
    why->kind = kind;
    why->text = std::move(text);
    why->cause = cause;
    return false;
}

std::string TypeName(napi_valuetype type)
{
    switch (type) {
        case napi_undefined: return "undefined";
        case napi_null: return "null";
        case napi_boolean: return "a boolean";
        case napi_number: return "a number";
        case napi_string: return "a string";
        case napi_symbol: return "a symbol";
        case napi_object: return "an object";
        case napi_function: return "a function";
        case napi_external: return "an external value";
        case napi_bigint: return "a bigint";
    }
    return "a value of another kind";
}

// The exception a Node-API call left pending (a throwing getter), taken so that it neither
// reaches the caller as a throw nor fails the calls that follow.
napi_value TakeException(napi_env env)
{
    bool pending = false;
    napi_value thrown = nullptr;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_get_and_clear_last_exception(env, &thrown);
    }
    return thrown;
}

std::string Utf8Of(napi_env env, napi_value value, size_t capacity);

// Reading `name` threw: the exception is the cause, and its message, when it has one, is told.
bool Threw(napi_env env, const char* name, Refusal* why)
{
    napi_value thrown = TakeException(env);
    std::string text = std::string("reading ") + name + " threw";
    napi_valuetype type = napi_undefined;
    napi_value message;
    if (thrown != nullptr && napi_typeof(env, thrown, &type) == napi_ok && type == napi_object) {
        // A message that is itself a throwing getter adds nothing.
        if (napi_get_named_property(env, thrown, "message", &message) == napi_ok &&
            napi_typeof(env, message, &type) == napi_ok && type == napi_string) {
            text += ": " + Utf8Of(env, message, 200);
        }
        TakeException(env);
    }
    return Refuse(why, Refusal::Kind::kError, std::move(text), thrown);
}

// True when `name` of `object` is of type `want`; else `why` says what it is.
bool ReadProperty(napi_env env, napi_value object, const char* name, napi_valuetype want, napi_value* value,
                  Refusal* why)
{
    napi_valuetype type = napi_undefined;
    // null, or a number or text given in place of the object, has none of the properties.
    if (napi_typeof(env, object, &type) != napi_ok || (type != napi_object && type != napi_function))
        return Refuse(why, Refusal::Kind::kType, "the argument must be an object, got " + TypeName(type));
    if (napi_get_named_property(env, object, name, value) != napi_ok) return Threw(env, name, why);
    type = napi_undefined;
    napi_typeof(env, *value, &type);
    if (type == want) return true;
    return Refuse(why, Refusal::Kind::kType,
                  std::string(name) + " must be " + TypeName(want) + ", got " + TypeName(type));
}

// The longest text read whole: beyond the library's own limits for any text it is given (paths,
// configuration keys and values), so a longer one is refused there whatever it holds. Of a
// longer text only its start and its end (a path's extension) are read: converting megabytes
// would block the caller for as long.
constexpr size_t kWholeTextUnits = 65536 + 64;
constexpr int kTextTailUnits = 16;

// The UTF-8 of `value`, up to `capacity` bytes (whole characters).
std::string Utf8Of(napi_env env, napi_value value, size_t capacity)
{
    std::vector<char> buffer(capacity + 1, '\0');
    size_t length = 0;
    napi_get_value_string_utf8(env, value, buffer.data(), buffer.size(), &length);
    return std::string(buffer.data(), length);
}

bool ReadString(napi_env env, napi_value object, const char* name, std::string* out, Refusal* why)
{
    napi_value value;
    if (!ReadProperty(env, object, name, napi_string, &value, why)) return false;
    // A runtime without the two functions used for the long case has every text read whole.
    const bool canCut = &napi_get_value_string_utf16 != nullptr && &napi_coerce_to_object != nullptr;
    size_t units = 0;
    if (canCut) napi_get_value_string_utf16(env, value, nullptr, 0, &units);
    std::string text;
    if (units <= kWholeTextUnits) {
        size_t length = 0;
        napi_get_value_string_utf8(env, value, nullptr, 0, &length);
        text = Utf8Of(env, value, length);
    } else {
        text = Utf8Of(env, value, kWholeTextUnits);
        napi_value object_value;
        napi_value slice;
        napi_value from;
        napi_value tail;
        if (napi_coerce_to_object(env, value, &object_value) != napi_ok ||
            napi_get_named_property(env, object_value, "slice", &slice) != napi_ok ||
            napi_create_int32(env, -kTextTailUnits, &from) != napi_ok ||
            napi_call_function(env, value, slice, 1, &from, &tail) != napi_ok) {
            return Threw(env, name, why);
        }
        text += Utf8Of(env, tail, 4 * kTextTailUnits);
    }
    // The C interface would see only the text before a NUL: "a.m4a\0.txt" would write "a.m4a".
    if (std::memchr(text.data(), '\0', text.size()) != nullptr)
        return Refuse(why, Refusal::Kind::kType, std::string(name) + " must not contain a NUL character");
    *out = std::move(text);
    return true;
}

bool ReadBool(napi_env env, napi_value object, const char* name, bool* out, Refusal* why)
{
    napi_value value;
    if (!ReadProperty(env, object, name, napi_boolean, &value, why)) return false;
    napi_get_value_bool(env, value, out);
    return true;
}

// Whole numbers in the 32-bit range only: no truncation of 1.9, no wrap-around of 2**32 + 800,
// no NaN read as 0.
bool ReadInt32(napi_env env, napi_value object, const char* name, int32_t* out, Refusal* why)
{
    napi_value value;
    if (!ReadProperty(env, object, name, napi_number, &value, why)) return false;
    double number = 0;
    napi_get_value_double(env, value, &number);
    if (!(number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) ||
        std::trunc(number) != number) {
        // The number as JavaScript writes it (NaN, Infinity, 1000.5).
        napi_value shown;
        std::string got = napi_coerce_to_string(env, value, &shown) == napi_ok ? Utf8Of(env, shown, 64) : "";
        return Refuse(
            why, Refusal::Kind::kRange,
            std::string(name) + " must be a whole number from -2147483648 to 2147483647, got " + got);
    }
    *out = static_cast<int32_t>(number);
    return true;
}

// A request is queued on "qep_audio_mt": its events are to come.
void Queued(napi_env env)
{
    TsfnManager::Instance().HoldUntilIdle(env);
}

// The Error a promise rejects with: `code` -1 for a refused argument, 2 for a request made
// before initAudio, and a message that names the method.
napi_value MakeError(napi_env env, Refusal::Kind kind, int32_t code, const std::string& text,
                     napi_value cause)
{
    napi_value message, error, code_value;
    napi_create_string_utf8(env, text.data(), text.size(), &message);
    switch (kind) {
        case Refusal::Kind::kType: napi_create_type_error(env, nullptr, message, &error); break;
        case Refusal::Kind::kRange: napi_create_range_error(env, nullptr, message, &error); break;
        case Refusal::Kind::kError: napi_create_error(env, nullptr, message, &error); break;
    }
    napi_create_int32(env, code, &code_value);
    napi_set_named_property(env, error, "code", code_value);
    if (cause != nullptr) {
        // As `new Error(text, {cause})` makes it: not enumerable.
        const napi_property_descriptor property = {
            "cause",
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            cause,
            napi_property_attributes(napi_writable | napi_configurable),
            nullptr};
        napi_define_properties(env, error, 1, &property);
    }
    return error;
}

struct Promise {
    napi_env env;
    const char* method;
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;

    Promise(napi_env e, const char* name) : env(e), method(name)
    {
        napi_create_promise(env, &deferred, &promise);
    }
    napi_value Resolve()
    {
        napi_value undefined;
        napi_get_undefined(env, &undefined);
        napi_resolve_deferred(env, deferred, undefined);
        return promise;
    }
    napi_value Reject(const Refusal& why)
    {
        napi_reject_deferred(env, deferred,
                             MakeError(env, why.kind, -1, std::string(method) + ": " + why.text, why.cause));
        return promise;
    }
    // Before initAudio the library's error 2 would reach no listener: the promise carries it.
    napi_value RejectBeforeInit(const char* request)
    {
        const std::string text =
            std::string(method) + ": initAudio has not been called (" + request + ", ate not init!)";
        napi_reject_deferred(env, deferred, MakeError(env, Refusal::Kind::kError, 2, text, nullptr));
        return promise;
    }
};

napi_value GetVersion(napi_env env, napi_callback_info info)
{
    GetCallBackInfo(env, info);
    napi_value text;
    napi_create_string_utf8(env, qep_audio_get_version(), NAPI_AUTO_LENGTH, &text);
    return text;
}

napi_value SetAdvancedConfig(napi_env env, napi_callback_info info)
{
    Promise p(env, "setAdvancedConfig");
    napi_value arg = GetArgument(env, info);
    std::string key, value;
    Refusal why;
    if (!ReadString(env, arg, "key", &key, &why) || !ReadString(env, arg, "value", &value, &why))
        return p.Reject(why);
    qep_audio_set_advanced_config(key.c_str(), value.c_str());
    return p.Resolve();
}

napi_value InitAudio(napi_env env, napi_callback_info info)
{
    Promise p(env, "initAudio");
    napi_value arg = GetArgument(env, info);
    RegisterEventAdapters();
    std::string config;
    napi_value listener;
    Refusal why;
    // The listener must be a function: nothing usable could be made of anything else.
    if (!ReadString(env, arg, "config", &config, &why) ||
        !ReadProperty(env, arg, "tsfn", napi_function, &listener, &why))
        return p.Reject(why);
    g_init_called.store(true);
    qep_audio_init(config.c_str());
    TsfnManager::Instance().SetEnv(env);
    TsfnManager::Instance().CreateTsfn("Resource", listener);
    Queued(env);
    return p.Resolve();
}

napi_value UninitAudio(napi_env env, napi_callback_info info)
{
    Promise p(env, "uninitAudio");
    GetCallBackInfo(env, info);
    qep_audio_uninit();
    Queued(env);
    return p.Resolve();
}

napi_value EnableAgc(napi_env env, napi_callback_info info)
{
    Promise p(env, "enableAgc");
    napi_value arg = GetArgument(env, info);
    bool enable = false;
    Refusal why;
    if (!ReadBool(env, arg, "enable", &enable, &why)) return p.Reject(why);
    if (!g_init_called.load()) return p.RejectBeforeInit("EnableAGC");
    qep_audio_enable_agc(enable);
    Queued(env);
    return p.Resolve();
}

napi_value EnableAns(napi_env env, napi_callback_info info)
{
    Promise p(env, "enableAns");
    napi_value arg = GetArgument(env, info);
    bool enable = false;
    Refusal why;
    if (!ReadBool(env, arg, "enable", &enable, &why)) return p.Reject(why);
    if (!g_init_called.load()) return p.RejectBeforeInit("EnableANS");
    qep_audio_enable_ans(enable);
    Queued(env);
    return p.Resolve();
}

napi_value SetAnsParam(napi_env env, napi_callback_info info)
{
    Promise p(env, "setAnsParam");
    napi_value arg = GetArgument(env, info);
    int32_t mode = 0;
    Refusal why;
    if (!ReadInt32(env, arg, "mode", &mode, &why)) return p.Reject(why);
    if (!g_init_called.load()) return p.RejectBeforeInit("SetANSParam");
    qep_audio_set_ans_param(mode);
    Queued(env);
    return p.Resolve();
}

napi_value SetAudioRouteType(napi_env env, napi_callback_info info)
{
    napi_value arg = GetCallBackInfo(env, info);
    int32_t route = 0;
    Refusal why;
    // Without a promise to carry it, the error 2 of a request before initAudio is not raised.
    if (ReadInt32(env, arg, "routeType", &route, &why) && g_init_called.load()) {
        qep_audio_set_route_type(route);
        Queued(env);
    }
    napi_value undefined;
    napi_get_undefined(env, &undefined);
    return undefined;
}

napi_value StartRecord(napi_env env, napi_callback_info info)
{
    Promise p(env, "startRecord");
    napi_value arg = GetArgument(env, info);
    std::string path;
    int32_t max = 0;
    Refusal why;
    if (!ReadString(env, arg, "filePath", &path, &why) || !ReadInt32(env, arg, "maxDuration", &max, &why))
        return p.Reject(why);
    if (!g_init_called.load()) return p.RejectBeforeInit("StartRecord");
    qep_audio_start_record(path.c_str(), max);
    Queued(env);
    return p.Resolve();
}

napi_value CompleteRecord(napi_env env, napi_callback_info info)
{
    Promise p(env, "completeRecord");
    GetCallBackInfo(env, info);
    if (!g_init_called.load()) return p.RejectBeforeInit("CompleteRecord");
    qep_audio_complete_record();
    Queued(env);
    return p.Resolve();
}

napi_value CancelRecord(napi_env env, napi_callback_info info)
{
    Promise p(env, "cancelRecord");
    GetCallBackInfo(env, info);
    if (!g_init_called.load()) return p.RejectBeforeInit("CancelRecord");
    qep_audio_cancel_record();
    Queued(env);
    return p.Resolve();
}

napi_value IsRecording(napi_env env, napi_callback_info info)
{
    GetCallBackInfo(env, info);
    napi_value result;
    napi_create_int32(env, qep_audio_is_recording() ? 1 : 0, &result);
    return result;
}

napi_value StartPlay(napi_env env, napi_callback_info info)
{
    Promise p(env, "startPlay");
    napi_value arg = GetArgument(env, info);
    int32_t route = 0;
    std::string path;
    Refusal why;
    if (!ReadInt32(env, arg, "routeType", &route, &why) || !ReadString(env, arg, "filePath", &path, &why))
        return p.Reject(why);
    if (!g_init_called.load()) return p.RejectBeforeInit("StartPlay");
    qep_audio_start_play(path.c_str(), route);
    Queued(env);
    return p.Resolve();
}

napi_value StopPlay(napi_env env, napi_callback_info info)
{
    Promise p(env, "stopPlay");
    GetCallBackInfo(env, info);
    if (!g_init_called.load()) return p.RejectBeforeInit("StopPlay");
    qep_audio_stop_play();
    Queued(env);
    return p.Resolve();
}

napi_value IsPlaying(napi_env env, napi_callback_info info)
{
    GetCallBackInfo(env, info);
    napi_value result;
    napi_create_int32(env, qep_audio_is_playing() ? 1 : 0, &result);
    return result;
}

}  // namespace

std::shared_ptr<QEPOHOSBridge> QEPOHOSBridge::Get()
{
    // Never destroyed, only emptied at exit: a late call still finds the holder.
    static NoDestructor<std::shared_ptr<QEPOHOSBridge>> holder(std::make_shared<QEPOHOSBridge>());
    static std::once_flag once;
    // Not in a forked child: the bridge's release reaches threads only its parent has.
    std::call_once(once, [] {
        std::atexit([] {
            if (!InForkedChild()) holder->reset();
        });
    });
    return *holder;
}

void QEPOHOSBridge::Log(const char* text)
{
    OH_LOG_Print(LOG_APP, LOG_DEBUG, 1, kTag, "%{public}s", text);
}

napi_value QEPOHOSBridge::Init(napi_env env, napi_value exports)
{
    Log("QEPOHOSBridge::init");
    OH_LOG_Print(LOG_APP, LOG_INFO, 1, kTag, "%{public}s", "QEPOHOSBridge::init");
    if (GetEnvData(env) == nullptr) {
        if (!EnterHome()) {
            Log(kElsewhere);
            napi_throw_error(env, kElsewhereCode, kElsewhere);
            return nullptr;
        }
        auto owned = std::make_unique<EnvData>();
        EnvData* data = owned.get();
        napi_set_instance_data(env, owned.release(), &DeleteEnvData, nullptr);  // freed by DeleteEnvData
        napi_add_env_cleanup_hook(env, &LeaveHome, data);
    }
    const napi_property_descriptor methods[] = {
        {"getVersion", nullptr, GetVersion, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"setAdvancedConfig", nullptr, SetAdvancedConfig, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"initAudio", nullptr, InitAudio, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"uninitAudio", nullptr, UninitAudio, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"enableAgc", nullptr, EnableAgc, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"enableAns", nullptr, EnableAns, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"setAnsParam", nullptr, SetAnsParam, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"setAudioRouteType", nullptr, SetAudioRouteType, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"startRecord", nullptr, StartRecord, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"completeRecord", nullptr, CompleteRecord, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"cancelRecord", nullptr, CancelRecord, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"isRecording", nullptr, IsRecording, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"startPlay", nullptr, StartPlay, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"stopPlay", nullptr, StopPlay, nullptr, nullptr, nullptr, napi_default, nullptr},
        {"isPlaying", nullptr, IsPlaying, nullptr, nullptr, nullptr, napi_default, nullptr},
    };
    napi_define_properties(env, exports, sizeof(methods) / sizeof(methods[0]), methods);
    return exports;
}
