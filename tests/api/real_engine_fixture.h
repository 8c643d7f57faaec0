// The real-engine fixture with a tone for the microphone, and a message recorded until its
// progress reaches a given length and then completed.
#pragma once

#include <string>

#include "tests/api/sim_engine_fixture.h"

namespace qeptest {

class RealEngineApiTest : public SimEngineApiTest {
protected:
    // A tone of `seconds` at the microphone, then silence; the simulator as fast as `pacing`.
    static void ToneMicrophone(double pacing = 20.0)
    {
        qepsim_capture_signal_clear(0);
        qepsim_capture_add_sine(1000.0, -20.0);
        qepsim_set_pacing(pacing);
    }
    // Records a message of at least `ms` into `path` and completes it; the events are cleared.
    void RecordMessage(const std::string& path, int ms)
    {
        ToneMicrophone();
        qep_audio_start_record(path.c_str(), 60000);
        ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderStarted"));
        for (size_t n = 1;; ++n) {
            ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderProgress", n));
            if (ApiEvents::Get().Named("recorderProgress").back().args[0] >= ms) break;
        }
        qep_audio_complete_record();
        ASSERT_TRUE(ApiEvents::Get().WaitFor("recorderCompleted"));
        ApiEvents::Get().Clear();
    }
};

}  // namespace qeptest
