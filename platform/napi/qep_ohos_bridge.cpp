// The ArkTS module "QEPAudio": fifteen methods over the C interface. Every argument is one
// plain object whose properties are read by name; a property that is missing, null, of the
// wrong type, not a whole 32-bit number, a text with a NUL in it, or whose getter throws rejects
// the promise with {code: -1, message: ""} before any C call. Promises resolve once the request
// is queued; outcomes arrive as events at the listener that initAudio was given.
#include "platform/napi/qep_ohos_bridge.h"

#include <hilog/log.h>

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
    if (g_home_loads > 0 && --g_home_loads == 0) g_home_thread = std::thread::id();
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

napi_value GetCallBackInfo(napi_env env, napi_callback_info info)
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
        return argument;
    }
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

// 0 read; 1 absent, undefined or null; -1 another type, or a getter that threw.
int ReadProperty(napi_env env, napi_value object, const char* name, napi_valuetype want, napi_value* value)
{
    napi_valuetype type;
    // null, or a number or text given in place of the object, has none of the properties.
    if (napi_typeof(env, object, &type) != napi_ok || (type != napi_object && type != napi_function))
        return 1;
    if (napi_get_named_property(env, object, name, value) != napi_ok) {
        ClearPendingException(env);
        return -1;
    }
    if (napi_typeof(env, *value, &type) != napi_ok) return -1;
    if (type == napi_undefined || type == napi_null) return 1;
    return type == want ? 0 : -1;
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

int ReadString(napi_env env, napi_value object, const char* name, std::string* out)
{
    napi_value value;
    int rc = ReadProperty(env, object, name, napi_string, &value);
    if (rc != 0) return rc;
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
            ClearPendingException(env);
            return -1;
        }
        text += Utf8Of(env, tail, 4 * kTextTailUnits);
    }
    // The C interface would see only the text before a NUL: "a.m4a\0.txt" would write "a.m4a".
    if (std::memchr(text.data(), '\0', text.size()) != nullptr) return -1;
    *out = std::move(text);
    return 0;
}

int ReadBool(napi_env env, napi_value object, const char* name, bool* out)
{
    napi_value value;
    int rc = ReadProperty(env, object, name, napi_boolean, &value);
    if (rc == 0) napi_get_value_bool(env, value, out);
    return rc;
}

// Whole numbers in the 32-bit range only: no truncation of 1.9, no wrap-around of 2**32 + 800,
// no NaN read as 0.
int ReadInt32(napi_env env, napi_value object, const char* name, int32_t* out)
{
    napi_value value;
    int rc = ReadProperty(env, object, name, napi_number, &value);
    if (rc != 0) return rc;
    double number = 0;
    if (napi_get_value_double(env, value, &number) != napi_ok) return -1;
    if (!(number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) ||
        std::trunc(number) != number) {
        return -1;
    }
    *out = static_cast<int32_t>(number);
    return 0;
}

// A request is queued on "qep_audio_mt": its events are to come.
void Queued(napi_env env)
{
    TsfnManager::Instance().HoldUntilIdle(env);
}

struct Promise {
    napi_env env;
    napi_deferred deferred = nullptr;
    napi_value promise = nullptr;

    explicit Promise(napi_env e) : env(e) { napi_create_promise(env, &deferred, &promise); }
    napi_value Resolve()
    {
        napi_value undefined;
        napi_get_undefined(env, &undefined);
        napi_resolve_deferred(env, deferred, undefined);
        return promise;
    }
    napi_value Reject()
    {
        napi_value error, code, message;
        napi_create_object(env, &error);
        napi_create_int64(env, -1, &code);
        napi_create_string_utf8(env, "", 0, &message);
        napi_set_named_property(env, error, "code", code);
        napi_set_named_property(env, error, "message", message);
        napi_reject_deferred(env, deferred, error);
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
    Promise p(env);
    napi_value arg = GetCallBackInfo(env, info);
    std::string key, value;
    if (ReadString(env, arg, "key", &key) != 0 || ReadString(env, arg, "value", &value) != 0)
        return p.Reject();
    qep_audio_set_advanced_config(key.c_str(), value.c_str());
    return p.Resolve();
}

napi_value InitAudio(napi_env env, napi_callback_info info)
{
    Promise p(env);
    napi_value arg = GetCallBackInfo(env, info);
    RegisterEventAdapters();
    std::string config;
    if (ReadString(env, arg, "config", &config) != 0) return p.Reject();
    napi_value listener;
    // The listener must be a function: nothing usable could be made of anything else.
    if (ReadProperty(env, arg, "tsfn", napi_function, &listener) != 0) return p.Reject();
    qep_audio_init(config.c_str());
    TsfnManager::Instance().SetEnv(env);
    TsfnManager::Instance().CreateTsfn("Resource", listener);
    Queued(env);
    return p.Resolve();
}

napi_value UninitAudio(napi_env env, napi_callback_info info)
{
    Promise p(env);
    GetCallBackInfo(env, info);
    qep_audio_uninit();
    Queued(env);
    return p.Resolve();
}

napi_value EnableAgc(napi_env env, napi_callback_info info)
{
    Promise p(env);
    napi_value arg = GetCallBackInfo(env, info);
    bool enable = false;
    if (ReadBool(env, arg, "enable", &enable) != 0) return p.Reject();
    qep_audio_enable_agc(enable);
    Queued(env);
    return p.Resolve();
}

napi_value EnableAns(napi_env env, napi_callback_info info)
{
    Promise p(env);
    napi_value arg = GetCallBackInfo(env, info);
    bool enable = false;
    if (ReadBool(env, arg, "enable", &enable) != 0) return p.Reject();
    qep_audio_enable_ans(enable);
    Queued(env);
    return p.Resolve();
}

napi_value SetAnsParam(napi_env env, napi_callback_info info)
{
    Promise p(env);
    napi_value arg = GetCallBackInfo(env, info);
    int32_t mode = 0;
    if (ReadInt32(env, arg, "mode", &mode) != 0) return p.Reject();
    qep_audio_set_ans_param(mode);
    Queued(env);
    return p.Resolve();
}

napi_value SetAudioRouteType(napi_env env, napi_callback_info info)
{
    napi_value arg = GetCallBackInfo(env, info);
    int32_t route = 0;
    if (ReadInt32(env, arg, "routeType", &route) == 0) {
        qep_audio_set_route_type(route);
        Queued(env);
    }
    napi_value undefined;
    napi_get_undefined(env, &undefined);
    return undefined;
}

napi_value StartRecord(napi_env env, napi_callback_info info)
{
    Promise p(env);
    napi_value arg = GetCallBackInfo(env, info);
    std::string path;
    int32_t max = 0;
    if (ReadString(env, arg, "filePath", &path) != 0 || ReadInt32(env, arg, "maxDuration", &max) != 0) {
        return p.Reject();
    }
    qep_audio_start_record(path.c_str(), max);
    Queued(env);
    return p.Resolve();
}

napi_value CompleteRecord(napi_env env, napi_callback_info info)
{
    Promise p(env);
    GetCallBackInfo(env, info);
    qep_audio_complete_record();
    Queued(env);
    return p.Resolve();
}

napi_value CancelRecord(napi_env env, napi_callback_info info)
{
    Promise p(env);
    GetCallBackInfo(env, info);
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
    Promise p(env);
    napi_value arg = GetCallBackInfo(env, info);
    int32_t route = 0;
    std::string path;
    if (ReadInt32(env, arg, "routeType", &route) != 0 || ReadString(env, arg, "filePath", &path) != 0) {
        return p.Reject();
    }
    qep_audio_start_play(path.c_str(), route);
    Queued(env);
    return p.Resolve();
}

napi_value StopPlay(napi_env env, napi_callback_info info)
{
    Promise p(env);
    GetCallBackInfo(env, info);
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
    std::call_once(once, [] { std::atexit([] { holder->reset(); }); });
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
