// Linux stand-in for OpenHarmony's OHAudio common result codes (simulated device).
#pragma once

#include <stdint.h>

// In C++ the enumerations have a fixed 32-bit type, so that any value a caller passes is a
// valid value the simulator can check and refuse.
#ifndef QEPSIM_OH_ENUM
#ifdef __cplusplus
#define QEPSIM_OH_ENUM(name) enum name : int32_t
#else
#define QEPSIM_OH_ENUM(name) enum name
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef QEPSIM_OH_ENUM(OH_AudioCommon_Result){
    AUDIOCOMMON_RESULT_SUCCESS = 0,
    AUDIOCOMMON_RESULT_ERROR_INVALID_PARAM = 6800101,
    AUDIOCOMMON_RESULT_ERROR_NO_MEMORY = 6800102,
    AUDIOCOMMON_RESULT_ERROR_ILLEGAL_STATE = 6800103,
    AUDIOCOMMON_RESULT_ERROR_UNSUPPORTED = 6800104,
    AUDIOCOMMON_RESULT_ERROR_TIMEOUT = 6800105,
    AUDIOCOMMON_RESULT_ERROR_SYSTEM = 6800301,
} OH_AudioCommon_Result;

#ifdef __cplusplus
}
#endif
