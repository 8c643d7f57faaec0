#include "ave/engine/playback/adts_input.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace VAV {

int CAdtsInput::Open(int fd, int streamIndex, const std::atomic<bool>* stop)
{
    if (file_.Use(fd) != 0) return -1;
    fd_ = fd;
    streamIndex_ = streamIndex;
    stop_ = stop;
    file_.SetStopFlag(stop);
    file_.SetUnbounded();
    start_ = file_.SkipId3v2(0);
    reader_ = std::make_unique<CAdtsFrameReader>(&file_, start_);
    return 0;
}

int CAdtsInput::Read(AVPacket* packet)
{
    AdtsFrame frame;
    lastMayHoldCrc_ = false;
    const int r = reader_->Next(&frame);
    if (r == 0) return AVERROR_EOF;
    const uint8_t* bytes = r > 0 ? file_.At(frame.offset, static_cast<size_t>(frame.bytes)) : nullptr;
    if (bytes == nullptr) return stop_ != nullptr && stop_->load() ? AVERROR_EXIT : AVERROR(EIO);
    av_packet_unref(packet);
    if (av_new_packet(packet, frame.bytes) < 0) return AVERROR(ENOMEM);
    std::memcpy(packet->data, bytes, static_cast<size_t>(frame.bytes));
    std::memcpy(packet->data, frame.head, sizeof(frame.head));
    packet->stream_index = streamIndex_;
    packet->pos = frame.offset;
    lastMayHoldCrc_ = frame.mayHoldCrc;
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

int CAdtsInput::MeasureMs(int64_t* ms)
{
    const int r = MeasureAdtsLength(fd_, &measured_, stop_);
    if (r == 0) *ms = measured_.ms;
    return r;
}

bool CAdtsInput::AtEnd(int err) const
{
    // FFmpeg's I/O context is not what the frames are read through: only the reader's own end.
    return err == AVERROR_EOF;
}

std::string CAdtsInput::DamageSummary() const
{
    if (Skipped() == 0 && Mended() == 0 && Refused() == 0) return {};
    char text[96];
    std::snprintf(text, sizeof(text), "%ld skipped, %ld mended, %ld refused", static_cast<long>(Skipped()),
                  static_cast<long>(Mended()), static_cast<long>(Refused()));
    return text;
}

}  // namespace VAV
