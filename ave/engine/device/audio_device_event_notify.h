// What the ArkTS helper object tells the audio device: the route at start and its changes, the
// call state and the system render volume. Any thread may call; the device relays what changes
// its streams onto the proxy thread.
#pragma once

#include <cstdint>

namespace VAV {

class IAudioDeviceEventNotify {
public:
    virtual void OnAudioInitialized(int32_t route) = 0;
    virtual void OnRouteChanged(int32_t route) = 0;
    virtual void OnCallStateChanged(int32_t state) = 0;
    virtual void OnRenderVolumeChanged(int32_t volume) = 0;

protected:
    ~IAudioDeviceEventNotify() = default;  // never deleted through the interface
};

}  // namespace VAV
