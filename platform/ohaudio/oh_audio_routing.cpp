// OH_AudioRoutingManager_* and OH_AudioDeviceDescriptor_* over the simulated device lists.
#include "ohaudio/native_audio_routing_manager.h"

#include <memory>
#include <new>
#include <vector>

#include "platform/ohaudio/sim_state.h"

// Answers routing queries from the simulator's device lists. Preferred checks arguments and
// faults, then PreferredOrThrow turns the listed devices into an array of separately allocated
// descriptors. The caller reads these through the descriptor getters and gives the whole array
// back with ReleaseDevices, which ends the life of everything in it. The manager holds no routing
// state, so the queries merely require it not to be null.
struct OH_AudioRoutingManager {
    int unused = 0;
};

// One device as seen by the caller. The role comes from the direction queried, not from the device
// list, and the rates vector owns the memory that GetDeviceSampleRates points into.
struct OH_AudioDeviceDescriptor {
    OH_AudioDevice_Type type;
    OH_AudioDevice_Role role;
    std::vector<uint32_t> rates;
};

namespace {

// Frees an array as Preferred made it: each descriptor, their table, then the array.
struct ArrayFree {
    void operator()(OH_AudioDeviceDescriptorArray* a) const
    {
        // The owners are declared so that the table is freed before the array. The loop runs while
        // both are still alive, and null entries are harmless, which lets this also free a
        // half-filled array.
        std::unique_ptr<OH_AudioDeviceDescriptorArray> array(a);
        std::unique_ptr<OH_AudioDeviceDescriptor*[]> table(array->descriptors);
        for (uint32_t i = 0; i < array->size; ++i)
            std::unique_ptr<OH_AudioDeviceDescriptor> descriptor(table[i]);
    }
};
using ArrayOwner = std::unique_ptr<OH_AudioDeviceDescriptorArray, ArrayFree>;

OH_AudioCommon_Result PreferredOrThrow(bool input, OH_AudioDeviceDescriptorArray** out)
{
    std::vector<ohsim::RoutingDevice> devices = ohsim::Sim::Get().RoutingDevices(input);
    // Value initialization starts the array with a null table and size 0, so ArrayFree can run
    // even if the table allocation below throws. The release() hands it over to the owner with the
    // custom deleter.
    ArrayOwner array(std::make_unique<OH_AudioDeviceDescriptorArray>().release());
    // With no devices the call still succeeds and returns an array whose table is null and size is
    // 0.
    array->descriptors =
        devices.empty() ? nullptr : std::make_unique<OH_AudioDeviceDescriptor*[]>(devices.size()).release();
    // The size is set before filling so that a failure midway frees what exists. With three
    // devices and a failed allocation at index 1, entry 0 is deleted and entries 1 and 2 are null.
    array->size = static_cast<uint32_t>(devices.size());  // the table is all null until filled
    for (size_t i = 0; i < devices.size(); ++i) {
        array->descriptors[i] =
            std::make_unique<OH_AudioDeviceDescriptor>(
                OH_AudioDeviceDescriptor{static_cast<OH_AudioDevice_Type>(devices[i].type),
                                         input ? AUDIO_DEVICE_ROLE_INPUT : AUDIO_DEVICE_ROLE_OUTPUT,
                                         devices[i].rates})
                .release();
    }
    *out = array.release();  // the caller's until OH_AudioRoutingManager_ReleaseDevices
    return AUDIOCOMMON_RESULT_SUCCESS;
}

OH_AudioCommon_Result Preferred(OH_AudioRoutingManager* manager, bool input,
                                OH_AudioDeviceDescriptorArray** out)
{
    // Arguments are checked before the fault lookup, so a null pointer does not reach it.
    if (!manager || !out) return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
    int error = 0;
    if (ohsim::Sim::Get().TakeFault(QEPSIM_OP_ROUTING, 0, &error))
        return static_cast<OH_AudioCommon_Result>(error);
    // The array owner has already freed any partial result when the exception arrives here, and
    // *out is unwritten.
    try {
        return PreferredOrThrow(input, out);
    } catch (const std::bad_alloc&) {
        return AUDIOCOMMON_RESULT_ERROR_NO_MEMORY;  // nothing is thrown through the C interface
    }
}

}  // namespace

extern "C" {

OH_AudioCommon_Result OH_AudioManager_GetAudioRoutingManager(OH_AudioRoutingManager** audioRoutingManager)
{
    if (!audioRoutingManager) return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
    int error = 0;
    // Uses the same operation code as the device queries, so a routing fault can surface here as
    // well as there.
    if (ohsim::Sim::Get().TakeFault(QEPSIM_OP_ROUTING, 0, &error))
        return static_cast<OH_AudioCommon_Result>(error);
    // One manager is built on first use and lasts until the program exits. Each successful call
    // returns this same address, and the caller must not free it.
    static OH_AudioRoutingManager manager;
    *audioRoutingManager = &manager;
    return AUDIOCOMMON_RESULT_SUCCESS;
}

OH_AudioCommon_Result OH_AudioRoutingManager_GetPreferredOutputDevice(
    OH_AudioRoutingManager* audioRoutingManager, OH_AudioStream_Usage,
    OH_AudioDeviceDescriptorArray** audioDeviceDescriptorArray)
{
    // The usage parameter is unnamed because it has no influence: the output list is the same for
    // each usage.
    return Preferred(audioRoutingManager, false, audioDeviceDescriptorArray);
}

OH_AudioCommon_Result OH_AudioRoutingManager_GetPreferredInputDevice(
    OH_AudioRoutingManager* audioRoutingManager, OH_AudioStream_SourceType,
    OH_AudioDeviceDescriptorArray** audioDeviceDescriptorArray)
{
    return Preferred(audioRoutingManager, true, audioDeviceDescriptorArray);
}

OH_AudioCommon_Result OH_AudioRoutingManager_ReleaseDevices(
    OH_AudioRoutingManager* audioRoutingManager, OH_AudioDeviceDescriptorArray* audioDeviceDescriptorArray)
{
    if (!audioRoutingManager || !audioDeviceDescriptorArray) return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
    // The owner runs ArrayFree on return. Descriptors taken from the array, and rate pointers
    // taken from those descriptors, must not be used afterwards.
    ArrayOwner released(audioDeviceDescriptorArray);
    return AUDIOCOMMON_RESULT_SUCCESS;
}

OH_AudioCommon_Result OH_AudioDeviceDescriptor_GetDeviceType(OH_AudioDeviceDescriptor* descriptor,
                                                             OH_AudioDevice_Type* deviceType)
{
    if (!descriptor || !deviceType) return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
    *deviceType = descriptor->type;
    return AUDIOCOMMON_RESULT_SUCCESS;
}

OH_AudioCommon_Result OH_AudioDeviceDescriptor_GetDeviceRole(OH_AudioDeviceDescriptor* descriptor,
                                                             OH_AudioDevice_Role* deviceRole)
{
    if (!descriptor || !deviceRole) return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
    *deviceRole = descriptor->role;
    return AUDIOCOMMON_RESULT_SUCCESS;
}

// Lends the descriptor's own rate storage instead of a copy, so the caller must not free it and
// may use it just until the array is released. Rates of 16000 and 48000 give a size of 2; an empty
// list gives null and 0.
OH_AudioCommon_Result OH_AudioDeviceDescriptor_GetDeviceSampleRates(OH_AudioDeviceDescriptor* descriptor,
                                                                    uint32_t** sampleRates, uint32_t* size)
{
    if (!descriptor || !sampleRates || !size) return AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM;
    *sampleRates = descriptor->rates.empty() ? nullptr : descriptor->rates.data();
    *size = static_cast<uint32_t>(descriptor->rates.size());
    return AUDIOCOMMON_RESULT_SUCCESS;
}

}  // extern "C"
