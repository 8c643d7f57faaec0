// Audio routes as the platform reports them. The device chooses its work mode and output by
// them; pre-processing chooses its echo path by them.
#pragma once

#include <cstdint>

namespace VAV {

enum AudioRoute : int32_t {
    kRouteSpeaker = 0,
    kRouteHeadSet = 1,
    kRouteBluetooth = 2,
    kRouteReceiver = 3,
    kRouteUsbAudio = 4,
    kRouteAirPlay = 5,
    kRouteBluetoothA2dp = 6,
    kRouteUsbHeadSet = 7,
};

// Name of a route in log lines; "Unknown" outside the table.
inline const char* RouteName(int route)
{
    static const char* const kNames[] = {"Speaker",  "HeadSet", "Bluetooth",      "Receiver",
                                         "UsbAudio", "AirPlay", "Bluetooth_A2DP", "UsbHeadSet"};
    return route >= kRouteSpeaker && route <= kRouteUsbHeadSet ? kNames[route] : "Unknown";
}

// Listeners know fewer routes: a USB headset is a headset, A2DP is Bluetooth.
inline int ReportedRoute(int route)
{
    return route == kRouteUsbHeadSet ? kRouteHeadSet
                                     : (route == kRouteBluetoothA2dp ? kRouteBluetooth : route);
}

// The route as reported beside the listener's one: only A2DP folds into Bluetooth.
inline int RawRoute(int route)
{
    return route == kRouteBluetoothA2dp ? kRouteBluetooth : route;
}

// Routes that play at the ear (headsets, the receiver): echo handling takes the near-ear path.
inline bool IsNearEarRoute(int route)
{
    return route == kRouteHeadSet || route == kRouteReceiver || route == kRouteUsbHeadSet;
}

}  // namespace VAV
