// Audio device base.
#include "ave/engine/device/device.h"

namespace VAV {

CDevice::CDevice() : CModuleBase("dev"), captureTraceTimer_("CTimerTrace"), renderTraceTimer_("CTimerTrace")
{
    // Both timers get the same settings here; neither is started.
    for (EngineTimer* t : {&captureTraceTimer_, &renderTraceTimer_}) {
        t->intervalMs = 20;
        t->durationMs = 3000;
        t->once = true;
    }
}

// Repeats the stops of StopModule, for an owner that did not call it.
CDevice::~CDevice()
{
    captureTraceTimer_.Stop();
    renderTraceTimer_.Stop();
}

// Replaces the port's whole record; a port outside 0 to 3 gives -1 and changes nothing.
int CDevice::SetSink(int outputPort, SinkRecord record)
{
    if (outputPort < 0 || outputPort >= kDeviceOutputPorts) {
        return -1;
    }
    settings_.outputs[outputPort] = record;
    return 0;
}

int CDevice::StopModule()
{
    captureTraceTimer_.Stop();
    renderTraceTimer_.Stop();
    return 0;
}

}  // namespace VAV
