// The device's audio route: the route in use, the speakerphone choice between the built-in
// speaker and receiver, the work mode a requested mode takes on a route, and the helper's
// route at start, kept until the proxy thread applies it.
//
// Threads: set on the proxy thread; the stream threads read the route atomically.
#pragma once

#include <atomic>

#include "ave/framework/audio_route.h"

namespace VAV {

class COHAudioDev;

class DeviceRoutes {
public:
    int Current() const { return route_.load(); }
    void Set(int route) { route_.store(route); }

    // The route to take for a requested one (the built-in pair follows the speakerphone);
    // false when it is the route in use and the change is not forced.
    bool Choose(int* route, bool speakerphone, bool forced) const;
    // The work mode `mode` takes on `route`, and the capture channels it wants.
    static int AdaptMode(int route, int mode, int stereoCapture, int* wantedChannels);
    // Sends a voice stream's output to the built-in speaker or receiver as the route says.
    void SteerOutput(COHAudioDev* device) const;

    // The helper's route at start: applied on the proxy thread, or by a start that comes first.
    void SetPending(int route) { pendingInitialRoute_.store(route); }
    int TakePending() { return pendingInitialRoute_.exchange(-1); }

private:
    std::atomic<int> route_{0};
    std::atomic<int> pendingInitialRoute_{-1};
};

}  // namespace VAV
