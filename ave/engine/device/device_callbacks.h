// Callback shapes between the audio device, its proxy and the engine, and the texts and
// ports they use. The engine binds these on the proxy; the proxy hands them to the device.
#pragma once

#include <cstdint>

#include "ave/framework/delegate.h"

namespace VAV {

class CDevice;

// Error kinds on the device-error callback: (kind, code, 0).
constexpr const char* kDeviceErrorMicrophone = "microphone";
constexpr const char* kDeviceErrorSpeaker = "speaker";
// Codes sent with "microphone": 0 first start failure after a success, -1 later failures,
// -3 no permission, -4 capture delivered nothing for 4000 ms while recording.
constexpr int kMicErrorFirstFailure = 0;
constexpr int kMicErrorRepeatedFailure = -1;
constexpr int kMicErrorNoPermission = -3;
constexpr int kMicErrorStalled = -4;
// Codes sent with "speaker": 0 first start failure after a success, -1 later failures, -4 the
// speaker pulled nothing for 4000 ms while playing.
constexpr int kSpeakerErrorStalled = -4;

// Output ports of the device and of the proxy.
constexpr int kDevicePortCapture = 0;          // captured 10 ms PCM frames, format record first
constexpr int kDevicePortRenderReference = 1;  // played PCM as the echo reference
constexpr int kDevicePortRenderMonitor = 2;    // converted render blocks (the engine never binds it)
constexpr int kDeviceOutputPorts = 4;

// Device modes as the engine requests them (SetMode).
constexpr int kDeviceModePlay = 1;
constexpr int kDeviceModeRecord = 2;

using DeviceErrorDelegate = Delegate<const char*, int, int>;  // (kind, code, 0)
using DeviceEventDelegate = Delegate<int, int>;               // (notice, value)
using DeviceThirdDelegate = Delegate<>;                       // nothing binds it
using RouteChangedDelegate = Delegate<int, int>;              // (route, raw route)
using AgcEnableDelegate = Delegate<int, int, int>;            // (1, 1, on)
using PublishTraceDelegate = Delegate<int, int, int>;         // (0, 0, 0) on the first frame of a start
using TraceDelegate = Delegate<int, int, int>;
using CaptureLevelDelegate = ValueDelegate<float>;        // the capture level; the device never asks
using DeviceInitDelegate = Delegate<int, CDevice*, int>;  // (index, device or null, audio source)
using DeviceUninitDelegate = Delegate<int>;               // (index)
using SpareDelegate = Delegate<>;

// Notices on the device-event callback. The system paused the streams while they capture
// (value: the stream it paused): nothing is captured until the system resumes them.
constexpr int kDeviceNoticeSystemPause = 2;
constexpr int kDeviceNoticeMicrophone = 0;
constexpr int kDeviceNoticeSpeaker = 1;

// What a rate monitor returns: frames counted and frames per second.
struct FpsStats {
    int32_t count = 0;
    double rate = 0.0;
};

// Device events carried to the proxy thread: (event type, value).
using DeviceEventRelay = Delegate<int, int>;
// Their types. 0 to 10 come from the app state service, the helper and the platform's
// interruptions; the rest keep work that must not run beside the proxy thread off the threads
// that notice it.
constexpr int kDeviceEventAppState = 0;
constexpr int kDeviceEventRoute = 1;
constexpr int kDeviceEventResume = 4;
constexpr int kDeviceEventPauseKeepRender = 5;
constexpr int kDeviceEventPause = 6;
constexpr int kDeviceEventRestartRender = 9;
constexpr int kDeviceEventCallState = 10;
constexpr int kDeviceEventInitialRoute = 100;  // the helper's route at start
constexpr int kDeviceEventNotify = 101;        // a rate monitor's finding (0 stalled, 2 fine)
constexpr int kDeviceEventNativeError = 102;   // the platform's error callback (value: direction)
constexpr int kDeviceEventSystemPause = 103;   // a forced pause (value: direction)
constexpr int kDeviceEventSystemStop = 104;    // a forced stop (value: direction)
using DeviceCountGetter = Delegate<>;

}  // namespace VAV
