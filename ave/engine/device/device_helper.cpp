// The device's ArkTS helper.
#include "ave/engine/device/device_helper.h"

#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"

namespace VAV {

namespace {
constexpr const char* kHelperClass = "ZuZozuvUvoruz";
}  // namespace

DeviceHelper::DeviceHelper()
{
    const int err = InternalNewJsObj(&record_.helper, kHelperClass, "V(V)");
    if (err != 0) {
        AveLog("[ERROR] jshelp -- NewJsObj Failed[className=%s, err:%d]", kHelperClass, err);
        AveLog("[ERROR] device -- failed to new js object, err:%d", -1);
    } else {
        record_.helper.ready = true;
        // The routing manager would be fetched here (OH_AudioManager_GetAudioRoutingManager).
    }
}

DeviceHelper::~DeviceHelper()
{
    Delete();
}

void DeviceHelper::Delete()
{
    Uninit();
    InternalDeleteJsObj(&record_.helper);
}

int DeviceHelper::Init()
{
    AveLog("[INFO] device -- init");
    if (!record_.initialised && record_.helper.ready) {
        int32_t answer = -1;
        const int err =
            InternalCallMethodIntJZ(&record_.helper, "Init", "(JZ)I",
                                    static_cast<int64_t>(reinterpret_cast<intptr_t>(&record_)), 1, &answer);
        if (err != 0) {
            AveLog("[ERROR] device -- failed to call Init function, err:%d", err);
        } else if (answer != 0) {
            AveLog("[ERROR] device -- failed to Init, err:%d", answer);
        } else {
            record_.initialised = true;
        }
    }
    constexpr int kAbsent = INT32_MIN;
    int type = ConfigStore::Instance().GetInt("ohos_device_type", kAbsent);
    if (type == kAbsent) {
        type = -1;
    }
    if (type == -1 && ConfigStore::Instance().GetInt("ohos_device_type", kAbsent) == kAbsent &&
        record_.initialised) {
        type = InternalCallMethodInt(&record_.helper, "GetDeviceType", "()Z");
    }
    return type < 0 ? 0 : type;
}

void DeviceHelper::Uninit()
{
    if (record_.initialised) {
        InternalCallMethodVoid(&record_.helper, "UnInit", "()V");
        record_.initialised = false;
    }
}

int DeviceHelper::PreferredRate(bool capture)
{
    // Preferred rates come from the routing manager or the helper; neither exists here.
    if (record_.initialised) {
        const int rate = InternalCallMethodInt(
            &record_.helper, capture ? "GetPreferredCapSampleRate" : "GetPreferredRndSampleRate", "()I");
        if (rate > 0) {
            return rate;
        }
    }
    AveLog("[WARNING] device -- failed to get preferred %s sample rate", capture ? "cap" : "rnd");
    return 0;
}

int DeviceHelper::CheckPermission(bool* granted)
{
    return InternalCallMethodBool(&record_.helper, "CheckPermission", "()Z", granted);
}

void DeviceHelper::CallWithInt(const char* method, const char* signature, int value)
{
    if (!record_.initialised) {
        return;
    }
    int32_t ignored = 0;
    const int err = InternalCallMethodIntI(&record_.helper, method, signature, value, &ignored);
    if (err != 0) {
        AveLog("[ERROR] device -- failed to call %s function, err:%d", method, err);
    }
}

void DeviceHelper::SetAudioSource(int source)
{
    record_.audioSource = source;
    CallWithInt("SetAudioSource", "(I)V", source);
}

void DeviceHelper::SetStreamType(int type)
{
    record_.streamType = type;
    CallWithInt("SetStreamType", "(I)I", type);
}

}  // namespace VAV
