// Device routes.
#include "ave/engine/device/device_routes.h"

#include "ave/engine/device/device_status.h"
#include "ave/engine/device/oh_audio_dev.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/config_store.h"

namespace VAV {

// The route is rewritten in place even when the answer is false. With the speakerphone on, a
// request for the receiver becomes the speaker; if the speaker is in use, that gives false unless
// forced.
bool DeviceRoutes::Choose(int* route, bool speakerphone, bool forced) const
{
    if (*route == kRouteSpeaker || *route == kRouteReceiver) {
        *route = speakerphone ? kRouteSpeaker : kRouteReceiver;
    }
    return *route != route_ || forced;
}

int DeviceRoutes::AdaptMode(int route, int mode, int stereoCapture, int* wantedChannels)
{
    ConfigStore& config = ConfigStore::Instance();
    const bool karaoke = config.GetBool("adapt_to_system_karaoke", false);
    const bool detectHeadset = config.GetBool("audio_device_detect_headset", true);
    // Karaoke alone makes any route count as wired; without it, switching headset detection off
    // still leaves USB audio counted.
    const bool wired =
        ((route == kRouteHeadSet || route == kRouteUsbHeadSet) && (detectHeadset || karaoke)) ||
        route == kRouteUsbAudio || karaoke;
    // This step comes first and the rules below see its result: with karaoke on, VOIP on the
    // receiver turns to record here and back to VOIP there.
    if (wired) {
        if (mode == kWorkModeVoip) {
            mode = kWorkModeRecord;
        } else if (mode == kWorkModeVoipPlay) {
            mode = kWorkModeMusic;
        }
    }
    bool forcedVoip = false;
    if (!config.GetBool("bluetooth_capture_only_voip", false) && route == kRouteBluetooth &&
        mode == kWorkModeRecord) {
        mode = kWorkModeVoip;
        forcedVoip = true;
        AveLog("[INFO] device -- alert mode to VOIP for AUDIO_ROUTE_BLUETOOTH");
    } else if (route == kRouteReceiver) {
        if (mode == kWorkModeRecord) {
            mode = kWorkModeVoip;
        } else if (mode == kWorkModeMusic) {
            mode = kWorkModeVoipPlay;
        }
    }
    int channels = 1;
    // The adapted mode counts, not the requested one: VOIP on USB audio has become record by now,
    // so a nonzero stereoCapture gives 2 channels.
    if (!forcedVoip && mode == kWorkModeRecord && stereoCapture != 0 &&
        (route == kRouteSpeaker || route == kRouteUsbAudio || route == kRouteUsbHeadSet)) {
        channels = 2;
    }
    if (wantedChannels != nullptr) {
        *wantedChannels = channels;
    }
    return mode;
}

void DeviceRoutes::SteerOutput(COHAudioDev* device) const
{
    // One load, so both tests see the same route.
    const int route = route_.load();
    if (route == kRouteSpeaker) {
        device->SetDefaultOutputDevice(true);
    } else if (route == kRouteReceiver) {
        device->SetDefaultOutputDevice(false);
    }
}

}  // namespace VAV
