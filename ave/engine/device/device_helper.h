// The ArkTS helper object "ZuZozuvUvoruz" as the device uses it: preferred rates, the
// microphone permission, the audio source and stream type, and the device type. Created with the
// device, and with it the platform's routing manager, which knows the preferred devices' rates.
// Without an ArkTS side the creation fails at once and every answer is the native default (no
// preferred rates, no routing manager, no permission check). Proxy thread only.
#pragma once

#include <cstdint>

#include "ave/engine/device/js_helper.h"

namespace VAV {

class DeviceHelper {
public:
    DeviceHelper();
    ~DeviceHelper();
    DeviceHelper(const DeviceHelper&) = delete;
    DeviceHelper& operator=(const DeviceHelper&) = delete;

    // Initialises the object once ("Init"); returns the device type (0 when unknown).
    int Init();
    void Uninit();
    void Delete();
    bool Initialised() const { return record_.initialised; }

    // The preferred capture or render rate, or 0 (logged) when nobody can tell: the routing
    // manager's, else the helper's. `startIndex` (1 to 4) is the first capture candidate.
    int PreferredRate(bool capture, int startIndex = 1);
    // The preferred device's rate by the routing manager, or -1. For input, the last of the
    // candidates from `startIndex` on that the device supports replaces its first rate.
    int GetPreferredRate(bool output, int startIndex);
    // 0 with *granted set, or the call's error.
    int CheckPermission(bool* granted);
    void SetAudioSource(int source);
    void SetStreamType(int type);

private:
    void CallWithInt(const char* method, const char* signature, int value);

    struct Record {
        bool initialised = false;
        JsHelper helper;
        int streamType = 1;
        int audioSource = 0;
        void* routingManager = nullptr;
        int candidateRates[4] = {48000, 32000, 16000, 8000};
    } record_;
};

}  // namespace VAV
