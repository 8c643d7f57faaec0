// A whole file through the decode channel's pipeline without its pacing: our demuxer and reader
// to 16 kHz mono PCM, counted, and kept when asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ave/engine/playback/audio_demuxer.h"
#include "ave/engine/playback/audio_reader.h"
#include "ave/framework/data_buffer.h"
#include "ave/framework/sink_record.h"

namespace qepbench {

// Links a demuxer to a reader whose output delegate is a local counter, and drives them from the
// calling thread. Each read may queue packets, which are then delivered through the reader to the
// counter. The byte total becomes seconds; samples are copied only when the caller gives a vector.
struct PipelineDecode {
    double seconds = 0;   // of PCM
    int64_t headers = 0;  // frame headers the ADTS reader parsed (open and reading)
};

inline PipelineDecode DecodeThroughPipeline(const std::string& path, std::vector<int16_t>* pcm = nullptr)
{
    struct Counter {
        int64_t bytes = 0;
        std::vector<int16_t>* pcm = nullptr;
        int OnData(VAV::IDataBuffer* f, intptr_t)
        {
            bytes += f->planeLength[0];
            if (pcm != nullptr && f->plane[0] != nullptr) {
                const int16_t* s = reinterpret_cast<const int16_t*>(f->plane[0]);
                pcm->insert(pcm->end(), s, s + f->planeLength[0] / 2);
            }
            return 0;
        }
    } counter;
    counter.pcm = pcm;
    if (pcm != nullptr) pcm->clear();
    VAV::CAudioDemuxer demuxer;
    VAV::CAudioReader reader;
    VAV::SinkRecord out;
    out.data = VAV::DataDelegate::Bind(&counter, &Counter::OnData);
    reader.SetSink(0, out);
    reader.SetOutputSampleRate(16000);
    reader.SetOutputChannels(1);
    demuxer.SetSink(0, reader.GetSink(0));
    reader.StartModule();
    demuxer.StartModule();
    if (demuxer.Open(path.c_str()) == 0) {
        for (;;) {
            const int r = demuxer.ReadPacket();
            // Drains the queue before r is checked, so packets already queued still go out when r
            // ends the loop, and a full queue gets room for the next read.
            while (demuxer.DeliverPacket() == VAV::CAudioDemuxer::kDelivered) {}
            if (r != VAV::CAudioDemuxer::kReadQueued && r != VAV::CAudioDemuxer::kReadQueueFull) break;
        }
    }
    PipelineDecode decoded;
    decoded.headers = demuxer.FrameHeadersRead();
    demuxer.Close();
    reader.Flush();
    demuxer.DeliverPacket();
    demuxer.StopModule();
    reader.StopModule();
    // Two bytes per mono sample: 32000 bytes are 16000 samples, 1.0 s. This holds only for the
    // rate and channel count set on the reader above.
    decoded.seconds = counter.bytes / 2 / 16000.0;
    return decoded;
}

}  // namespace qepbench
