// What the device's parts ask of the device itself: the operations that stop, restart or pause
// both directions together. Called on the proxy thread only.
#pragma once

namespace VAV {

class IDeviceControl {
public:
    virtual int Restart() = 0;
    virtual int RestartRender() = 0;
    virtual int RestartOnError() = 0;
    // keepCapture: the platform paused the capturer itself; it is kept so that its resume is
    // heard (a released capturer never gets one).
    virtual int PauseFor(int reason, bool keepRender, bool keepCapture = false) = 0;

protected:
    ~IDeviceControl() = default;
};

}  // namespace VAV
