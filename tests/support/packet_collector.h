// Keeps what an encoder hands on: its last format record and every packet with its time.
#pragma once

#include <cstdint>
#include <vector>

#include "ave/framework/audio_format_record.h"
#include "ave/framework/data_buffer.h"

namespace qeptest {

struct PacketCollector {
    VAV::AudioFormatRecord format;
    std::vector<std::vector<uint8_t>> packets;
    std::vector<int64_t> pts;

    int OnPacket(VAV::IDataBuffer* p, intptr_t)
    {
        packets.emplace_back(p->plane[0], p->plane[0] + p->planeLength[0]);
        pts.push_back(p->pts);
        return 0;
    }
    int OnFormat(VAV::AudioFormatRecord* f)
    {
        format = *f;
        return 0;
    }
};

}  // namespace qeptest
