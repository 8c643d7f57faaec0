// Linux stand-in for OpenHarmony's OHAudio routing manager (simulated device).
#pragma once

#include "ohaudio/native_audio_common.h"
#include "ohaudio/native_audio_device_base.h"
#include "ohaudio/native_audiostream_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OH_AudioRoutingManager OH_AudioRoutingManager;

// One process-wide manager; it is never freed.
OH_AudioCommon_Result OH_AudioManager_GetAudioRoutingManager(OH_AudioRoutingManager** audioRoutingManager);

// A fresh array of the preferred devices; give it back with OH_AudioRoutingManager_ReleaseDevices.
OH_AudioCommon_Result OH_AudioRoutingManager_GetPreferredOutputDevice(
    OH_AudioRoutingManager* audioRoutingManager, OH_AudioStream_Usage streamUsage,
    OH_AudioDeviceDescriptorArray** audioDeviceDescriptorArray);
OH_AudioCommon_Result OH_AudioRoutingManager_GetPreferredInputDevice(
    OH_AudioRoutingManager* audioRoutingManager, OH_AudioStream_SourceType sourceType,
    OH_AudioDeviceDescriptorArray** audioDeviceDescriptorArray);
OH_AudioCommon_Result OH_AudioRoutingManager_ReleaseDevices(
    OH_AudioRoutingManager* audioRoutingManager, OH_AudioDeviceDescriptorArray* audioDeviceDescriptorArray);

#ifdef __cplusplus
}
#endif
