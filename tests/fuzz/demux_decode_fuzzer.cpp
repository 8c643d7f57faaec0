// libFuzzer target: any bytes as an audio file through the demuxer, the reader and the
// decoders (AAC, MP3) with conversion to 16 kHz mono, as a decode channel runs them, minus the
// pacing. Build with -DQEP_FUZZ=ON and clang; tools/run-tests.sh runs it for a bounded time.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "ave/engine/playback/audio_demuxer.h"
#include "ave/engine/playback/audio_reader.h"
#include "ave/framework/ave_log.h"
#include "ave/framework/data_buffer.h"

namespace {

// Swallows the reader's PCM; touches every byte so ASan sees reads past the block.
struct PcmSink {
    uint32_t checksum = 0;
    int OnData(VAV::IDataBuffer* frame, intptr_t)
    {
        for (int i = 0; i < frame->planeLength[0]; ++i) checksum += frame->plane[0][i];
        return 0;
    }
    int OnFormat(VAV::AudioFormatRecord*) { return 0; }
    int OnEvent(VAV::EventRecord*, intptr_t) { return 0; }
};

void Quiet(unsigned, const char*) {}

int g_fd = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    av_log_set_level(AV_LOG_QUIET);
    SetAveLogCallback(&Quiet);
    g_fd = memfd_create("fuzz_input", 0);
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_fd < 0 || ftruncate(g_fd, 0) != 0) return 0;
    if (size > 0 && pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;

    PcmSink sink;
    VAV::CAudioDemuxer demuxer;
    VAV::CAudioReader reader;
    VAV::SinkRecord out;
    out.data = VAV::DataDelegate::Bind(&sink, &PcmSink::OnData);
    out.format = VAV::FormatDelegate::Bind(&sink, &PcmSink::OnFormat);
    out.event = VAV::EventDelegate::Bind(&sink, &PcmSink::OnEvent);
    reader.SetSink(0, out);
    demuxer.SetSink(0, reader.GetSink(0));
    // Play-channel shape (file's own format) or decode-channel shape (16 kHz mono).
    const bool convert = size > 0 && (data[size - 1] & 1) != 0;
    reader.SetOutputSampleRate(convert ? 16000 : 0);
    reader.SetOutputChannels(convert ? 1 : 0);
    reader.InitModule();
    reader.StartModule();
    demuxer.StartModule();
    if (demuxer.Open(g_path.c_str()) == 0) {
        // Bounded: a file of any size yields at most this many packets here.
        for (int i = 0; i < 4000; ++i) {
            const int r = demuxer.ReadPacket();
            while (demuxer.DeliverPacket() == VAV::CAudioDemuxer::kDelivered) {}
            if (r != VAV::CAudioDemuxer::kReadQueued && r != VAV::CAudioDemuxer::kReadQueueFull) break;
        }
        demuxer.Close();
        reader.Flush();
        while (demuxer.DeliverPacket() == VAV::CAudioDemuxer::kDelivered) {}
    }
    demuxer.StopModule();
    demuxer.UninitModule();
    reader.StopModule();
    return 0;
}
