// Drives an engine module's input pin the way the capture chain does: a PCM format record,
// then 10 ms frames of 16-bit PCM stamped like the capture clock (100000 per 10 ms).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ave/framework/sink_record.h"

namespace qeptest {

struct PcmFeed {
    int rate = 32000;
    int channels = 1;
    int64_t nextPts = 0;
    int voiceMark = 1;

    // Sends the PCM format record (codec 4097, rate / 100 samples per frame).
    void SendFormat(const VAV::SinkRecord& sink) const;
    // Sends `pcm` (interleaved) as 10 ms frames; a short last frame is sent as it is.
    // Returns the number of frames.
    int Send(const VAV::SinkRecord& sink, const std::vector<int16_t>& pcm);
};

// Sends an event record whose first word is `type` to the sink's event delegate.
int SendEvent(const VAV::SinkRecord& sink, int32_t type);

// Names of the threads of this process (/proc/self/task/*/comm).
std::vector<std::string> ThreadNames();

}  // namespace qeptest
