// Linux stand-in for OpenHarmony's OHAudio common result codes (simulated device).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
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
