// Linux stand-in for OpenHarmony's OHAudio device descriptors (simulated device).
#pragma once

#include <stdint.h>

#include "ohaudio/native_audio_common.h"

#ifdef __cplusplus
extern "C" {
#endif

// Lets a caller find out what an audio device is and which sample rates it takes. The routing
// manager hands out an array of descriptors; the getters here read one descriptor at a time,
// giving a status as the return value and the answer through a pointer.
typedef QEPSIM_OH_ENUM(OH_AudioDevice_Type){
    AUDIO_DEVICE_TYPE_DEFAULT = 0,       AUDIO_DEVICE_TYPE_EARPIECE = 1,      AUDIO_DEVICE_TYPE_SPEAKER = 2,
    AUDIO_DEVICE_TYPE_WIRED_HEADSET = 3, AUDIO_DEVICE_TYPE_BLUETOOTH_SCO = 7, AUDIO_DEVICE_TYPE_MIC = 15,
} OH_AudioDevice_Type;

typedef QEPSIM_OH_ENUM(OH_AudioDevice_Role){
    AUDIO_DEVICE_ROLE_INPUT = 1,
    AUDIO_DEVICE_ROLE_OUTPUT = 2,
} OH_AudioDevice_Role;

// Incomplete type: callers can hold only pointers to it and must read it through the getters
// below.
typedef struct OH_AudioDeviceDescriptor OH_AudioDeviceDescriptor;

typedef struct OH_AudioDeviceDescriptorArray {
    // Number of pointers in `descriptors`, so the bound for a loop over them.
    uint32_t size;
    OH_AudioDeviceDescriptor** descriptors;
} OH_AudioDeviceDescriptorArray;

OH_AudioCommon_Result OH_AudioDeviceDescriptor_GetDeviceType(OH_AudioDeviceDescriptor* descriptor,
                                                             OH_AudioDevice_Type* deviceType);
OH_AudioCommon_Result OH_AudioDeviceDescriptor_GetDeviceRole(OH_AudioDeviceDescriptor* descriptor,
                                                             OH_AudioDevice_Role* deviceRole);
// The rates stay owned by the descriptor (valid until the array is released).
OH_AudioCommon_Result OH_AudioDeviceDescriptor_GetDeviceSampleRates(OH_AudioDeviceDescriptor* descriptor,
                                                                    uint32_t** sampleRates, uint32_t* size);

#ifdef __cplusplus
}
#endif
