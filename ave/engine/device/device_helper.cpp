// The device's ArkTS helper.
#include "ave/engine/device/device_helper.h"

#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"
#include "ohaudio/native_audio_manager.h"
#include "ohaudio/native_audio_routing_manager.h"

namespace VAV {

namespace {
// Holds one script object in record_ and passes the device's questions and settings to it. The
// constructor creates the object and fetches the native routing manager; Init then hands the
// record's address to the script side and marks it initialised, which rate queries and forwarded
// settings depend on. Preferred rates come from the routing manager first and from the script
// object when that gives none. The stored audio source and stream type select the device asked
// about, so they should be set before a rate is queried.
constexpr const char* kHelperClass = "ZuZozuvUvoruz";
}  // namespace

DeviceHelper::DeviceHelper()
{
    const int err = InternalNewJsObj(&record_.helper, kHelperClass, "V(V)");
    if (err != 0) {
        AveLog("[ERROR] jshelp -- NewJsObj Failed[className=%s, err:%d]", kHelperClass, err);
        AveLog("[ERROR] device -- failed to new js object, err:%d", -1);
    } else {
        // Init calls the object only when this is set. If the routing manager cannot be fetched
        // the object still serves, and GetPreferredRate then answers -1.
        record_.helper.ready = true;
        OH_AudioRoutingManager* manager = nullptr;
        const int result = OH_AudioManager_GetAudioRoutingManager(&manager);
        if (result != AUDIOCOMMON_RESULT_SUCCESS || manager == nullptr) {
            AveLogLevel(kAveLogError, "[ERROR] device -- Failed to get audio routing manager:%d", result);
        } else {
            record_.routingManager = manager;
        }
    }
}

DeviceHelper::~DeviceHelper()
{
    Delete();
}

void DeviceHelper::Delete()
{
    // Uninit calls a method on the object, so it has to run before the object is deleted.
    Uninit();
    InternalDeleteJsObj(&record_.helper);
}

int DeviceHelper::Init()
{
    AveLog("[INFO] device -- init");
    // A repeated call skips this block once it has succeeded. The script side receives the address
    // of record_, which therefore must stay in place while initialised.
    if (!record_.initialised && record_.helper.ready) {
        int32_t answer = -1;
        const int err =
            InternalCallMethodIntJZ(&record_.helper, "Init", "(JZ)I",
                                    static_cast<int64_t>(reinterpret_cast<intptr_t>(&record_)), 1, &answer);
        // err tells whether the call went through, answer what the method itself returned; both
        // must be zero.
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
    // A setting stored as -1 and a missing one both arrive here as -1; the second read separates
    // them. The object is asked only when the setting is missing, while a stored -1 ends as 0.
    if (type == -1 && ConfigStore::Instance().GetInt("ohos_device_type", kAbsent) == kAbsent &&
        record_.initialised) {
        type = InternalCallMethodInt(&record_.helper, "GetDeviceType", "()Z");
    }
    // The result is the device type, not a status: a failed initialisation does not show in it.
    return type < 0 ? 0 : type;
}

void DeviceHelper::Uninit()
{
    if (record_.initialised) {
        InternalCallMethodVoid(&record_.helper, "UnInit", "()V");
        record_.initialised = false;
    }
}

// Asks the routing manager for the preferred device and takes a rate from the first descriptor.
// Returns -1 when there is no manager, no device or no rate list.
int DeviceHelper::GetPreferredRate(bool output, int startIndex)
{
    auto* manager = static_cast<OH_AudioRoutingManager*>(record_.routingManager);
    if (manager == nullptr) {
        return -1;
    }
    OH_AudioDeviceDescriptorArray* devices = nullptr;
    const OH_AudioCommon_Result result =
        output ? OH_AudioRoutingManager_GetPreferredOutputDevice(
                     manager, static_cast<OH_AudioStream_Usage>(record_.streamType), &devices)
               : OH_AudioRoutingManager_GetPreferredInputDevice(
                     manager, static_cast<OH_AudioStream_SourceType>(record_.audioSource), &devices);
    if (result != AUDIOCOMMON_RESULT_SUCCESS || devices == nullptr || devices->size == 0 ||
        devices->descriptors == nullptr) {
        AveLogLevel(kAveLogError, "[ERROR] device -- Failed to get current route");
        // A successful query may still return an empty array, which has to be released as well.
        if (result == AUDIOCOMMON_RESULT_SUCCESS && devices != nullptr) {
            OH_AudioRoutingManager_ReleaseDevices(manager, devices);
        }
        return -1;
    }
    uint32_t* rates = nullptr;
    uint32_t count = 0;
    int rate = -1;
    if (OH_AudioDeviceDescriptor_GetDeviceSampleRates(devices->descriptors[0], &rates, &count) ==
            AUDIOCOMMON_RESULT_SUCCESS &&
        rates != nullptr && count > 0) {
        // The first listed rate is the answer for output, and for capture when no candidate
        // matches.
        rate = static_cast<int>(rates[0]);
        if (!output) {
            // Candidates from the profile's start on; the last the device supports wins.
            constexpr int kCandidates = 4;
            // A start index of 3 looks at candidates 2 and 3 counted from zero; an index below 1
            // begins at the first.
            for (int i = startIndex < 1 ? 0 : startIndex - 1; i < kCandidates; ++i) {
                for (uint32_t k = 0; k < count; ++k) {
                    if (rates[k] == static_cast<uint32_t>(record_.candidateRates[i])) {
                        rate = record_.candidateRates[i];
                    }
                }
            }
        }
    }
    // Released after the last use of rates, which was obtained from a descriptor in this array.
    OH_AudioRoutingManager_ReleaseDevices(manager, devices);
    return rate;
}

int DeviceHelper::PreferredRate(bool capture, int startIndex)
{
    // Without an initialised helper nobody is asked.
    if (record_.initialised) {
        // The flag is inverted because GetPreferredRate asks for output where this method asks for
        // capture.
        int rate = GetPreferredRate(!capture, startIndex);
        if (rate <= 0) {
            rate = InternalCallMethodInt(
                &record_.helper, capture ? "GetPreferredCapSampleRate" : "GetPreferredRndSampleRate", "()I");
        }
        if (rate > 0) {
            return rate;
        }
    }
    AveLog("[WARNING] device -- failed to get preferred %s sample rate", capture ? "cap" : "rnd");
    // Callers get a positive rate or 0, so the -1 from the routing query does not reach them.
    return 0;
}

int DeviceHelper::CheckPermission(bool* granted)
{
    // There is no test for initialisation here; Start makes it before calling.
    return InternalCallMethodBool(&record_.helper, "CheckPermission", "()Z", granted);
}

void DeviceHelper::CallWithInt(const char* method, const char* signature, int value)
{
    // Before initialisation the call is skipped silently. Afterwards a failure is only logged and
    // the method's own answer is dropped, so callers learn of neither.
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
    // Stored even when the script call is skipped, because GetPreferredRate uses it to choose the
    // input device.
    record_.audioSource = source;
    CallWithInt("SetAudioSource", "(I)V", source);
}

void DeviceHelper::SetStreamType(int type)
{
    record_.streamType = type;
    CallWithInt("SetStreamType", "(I)I", type);
}

}  // namespace VAV
