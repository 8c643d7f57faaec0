// The objects behind the OHAudio handles of the simulated device.
#pragma once

#include <memory>

#include "ohaudio/native_audiostream_base.h"
#include "platform/ohaudio/sim_state.h"
#include "platform/ohaudio/sim_stream.h"

struct OH_AudioStreamBuilderStruct {
    int id = 0;
    ohsim::StreamSettings settings;
    std::shared_ptr<ohsim::Record> record;
};

struct OH_AudioRendererStruct {
    std::shared_ptr<ohsim::Stream> stream;
};

struct OH_AudioCapturerStruct {
    std::shared_ptr<ohsim::Stream> stream;
};
