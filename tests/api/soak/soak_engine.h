// The real engine behind the C interface, over the simulated device with a 1 kHz tone at the
// microphone, for the soak programs (each defines QEP_TEST_DEFINE_PASSWORD_LOOKUP itself).
#pragma once

#include "api/engine_factory.h"
#include "ave/engine/audio_tool_box_impl.h"
#include "qepsim/qepsim.h"
#include "tests/api/api_events.h"

namespace qeptest {

inline VAV::CAudioToolBox* CreateSoakEngine()
{
    return ::CreateInstance();
}

inline void DestroySoakEngine(VAV::CAudioToolBox* engine)
{
    ::DestroyInstance(engine);
}

// Real engine, every callback registered, the simulator reset to 10 ms capture of the tone at
// `pacing` times real time; the library is not initialised yet.
inline void SetUpSoakEngine(double pacing)
{
    SetEngineFactoryForTest(EngineFactory{&CreateSoakEngine, &DestroySoakEngine});
    RegisterAllCallbacks();
    qepsim_reset();
    qepsim_set_chunk_ms(QEPSIM_CAPTURER, 10);
    qepsim_capture_signal_clear(0);
    qepsim_capture_add_sine(1000.0, -20.0);
    qepsim_set_pacing(pacing);
}

}  // namespace qeptest
