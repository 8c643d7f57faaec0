// A module output pin for tests: collects what a module delivers on its sink (format records,
// 16-bit PCM frames with their properties, events) so audio and ordering can be checked.
#pragma once

#include <cstdint>
#include <vector>

#include "ave/framework/audio_format_record.h"
#include "ave/framework/sink_record.h"

namespace qeptest {

class PcmTap {
public:
    struct Format {
        int codec = 0, rate = 0, channels = 0, samplesPerFrame = 0, api = 0;
        size_t beforeFrame = 0;  // number of frames received before this record
    };
    struct FrameInfo {
        int64_t pts = 0;
        int32_t voiceMark = 0;
        uint32_t flags = 0;
        int bytes = 0;
    };

    VAV::SinkRecord Sink();

    std::vector<int16_t> pcm;  // interleaved samples of every frame, in order
    std::vector<Format> formats;
    std::vector<FrameInfo> frames;
    std::vector<int32_t> events;  // first word of every event record

    void Clear();

private:
    int OnData(VAV::IDataBuffer* frame, intptr_t arg);
    int OnFormat(VAV::AudioFormatRecord* format);
    int OnEvent(VAV::EventRecord* event, intptr_t arg);
};

}  // namespace qeptest
