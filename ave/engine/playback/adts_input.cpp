#include "ave/engine/playback/adts_input.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstring>

namespace VAV {

int CAdtsInput::Open(int fd, const std::atomic<bool>* stop)
{
    if (file_.Use(fd) != 0) return -1;
    fd_ = fd;
    stop_ = stop;
    file_.SetStopFlag(stop);
    file_.SetUnbounded();
    start_ = file_.SkipId3v2(0);
    reader_ = std::make_unique<CAdtsFrameReader>(&file_, start_);
    return 0;
}

int CAdtsInput::Read(AVPacket* packet, int streamIndex)
{
    AdtsFrame frame;
    const int r = reader_->Next(&frame);
    if (r == 0) return AVERROR_EOF;
    const uint8_t* bytes = r > 0 ? file_.At(frame.offset, static_cast<size_t>(frame.bytes)) : nullptr;
    if (bytes == nullptr) return stop_ != nullptr && stop_->load() ? AVERROR_EXIT : AVERROR(EIO);
    av_packet_unref(packet);
    if (av_new_packet(packet, frame.bytes) < 0) return AVERROR(ENOMEM);
    std::memcpy(packet->data, bytes, static_cast<size_t>(frame.bytes));
    std::memcpy(packet->data, frame.head, sizeof(frame.head));
    packet->stream_index = streamIndex;
    packet->pos = frame.offset;
    return 0;
}

int CAdtsInput::Seek(int64_t ms)
{
    reader_->Restart(start_);
    double elapsedMs = 0;
    for (;;) {
        AdtsFrame frame;
        const int r = reader_->Next(&frame);
        if (r == 0) return 0;
        if (r < 0) return AVERROR(EIO);
        elapsedMs += 1000.0 * frame.header.samples / frame.header.sampleRate;
        if (elapsedMs > static_cast<double>(ms)) {
            // This frame plays the target: it is read next.
            reader_->Restart(frame.offset);
            return 0;
        }
    }
}

int CAdtsInput::Measure(AdtsLength* out)
{
    const int r = MeasureAdtsLength(fd_, &measured_, stop_);
    *out = measured_;
    return r;
}

}  // namespace VAV
