// The shared OHAudio device and its uses.
#include "ave/engine/device/native_device_uses.h"

#include <new>

#include "ave/framework/ave_log.h"

namespace VAV {

// Builds the shared OHAudio device on demand and destroys it once the last direction lets go. Get
// makes the device but takes no use, so a direction follows it with its own Take, and each Release
// counts back toward the reset. Destruction releases both directions.
NativeDeviceUses::~NativeDeviceUses()
{
    ReleaseCapture();
    ReleaseRender();
}

COHAudioDev* NativeDeviceUses::Get(int deviceType)
{
    if (native_ == nullptr) {
        // The links are read here alone: a later SetLinks shows up in the next device built.
        native_.reset(new (std::nothrow)
                          COHAudioDev(links_.pull, links_.capture, links_.event, links_.error,
                                      links_.loopback, links_.loopbackAfterPrep, links_.handedOn));
        if (native_ == nullptr) {
            AveLog("[ERROR] device -- create native device error");
            return nullptr;
        }
    }
    native_->SetOutputDeviceLock(deviceType);
    return native_.get();
}

void NativeDeviceUses::Take(COHAudioDev** use)
{
    if (*use == nullptr) {
        *use = native_.get();
        ++users_;
    }
}

void NativeDeviceUses::Release(COHAudioDev** use)
{
    if (*use == nullptr) {
        return;
    }
    *use = nullptr;
    if (--users_ <= 0) {
        users_ = 0;
        AveLog("[Info] device -- destroy native dev");
        native_.reset();
    }
}

}  // namespace VAV
