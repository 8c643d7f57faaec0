/*
 * Turns an ADTS stream into demuxer packets. Open builds the frame reader, and reader_ is null
 * until it succeeds, so it must come before Read, Seek or the damage counts. Read keeps the last
 * frame in frame_ and hands on its blocks, tracked by nextBlock_, before it asks the reader for
 * another. Seek finds its target by walking frames from start_ and adding up their durations.
 */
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
    if (nextBlock_ < frame_.blocks) return ReadBlock(nextBlock_++, packet);
    const int r = reader_->Next(&frame_);
    nextBlock_ = 0;
    if (r == 0) {
        // An empty frame has zero blocks, so a later Read goes back to the reader instead of
        // handing on stale blocks.
        frame_ = AdtsFrame();
        return AVERROR_EOF;
    }
    if (r > 0 && frame_.blocks > 0) return ReadBlock(nextBlock_++, packet);
    const uint8_t* bytes = r > 0 ? file_.At(frame_.offset, static_cast<size_t>(frame_.bytes)) : nullptr;
    if (bytes == nullptr) {
        frame_ = AdtsFrame();
        return stop_ != nullptr && stop_->load() ? AVERROR_EXIT : AVERROR(EIO);
    }
    av_packet_unref(packet);
    if (av_new_packet(packet, frame_.bytes) < 0) return AVERROR(ENOMEM);
    std::memcpy(packet->data, bytes, static_cast<size_t>(frame_.bytes));
    // The reader may have repaired the header, so its four bytes replace those copied from the
    // file.
    std::memcpy(packet->data, frame_.head, sizeof(frame_.head));
    packet->stream_index = streamIndex_;
    packet->pos = frame_.offset;
    return 0;
}

int CAdtsInput::ReadBlock(int32_t index, AVPacket* packet)
{
    const int32_t start = frame_.blockStart[index];
    const int32_t length = frame_.blockEnd[index] - start;
    const uint8_t* bytes = file_.At(frame_.offset + start, static_cast<size_t>(length));
    if (bytes == nullptr) {
        frame_ = AdtsFrame();
        return stop_ != nullptr && stop_->load() ? AVERROR_EXIT : AVERROR(EIO);
    }
    av_packet_unref(packet);
    if (av_new_packet(packet, kAdtsHeaderBytes + length) < 0) return AVERROR(ENOMEM);
    // The frame's fixed header with no CRC field, this block's length, the buffer fullness of
    // a variable rate, one block.
    const int32_t total = kAdtsHeaderBytes + length;
    uint8_t* h = packet->data;
    std::memcpy(h, frame_.head, sizeof(frame_.head));
    h[1] = static_cast<uint8_t>(h[1] | 0x01);
    // The 13-bit length spans three bytes: a block of 300 bytes gives a total of 307, so 0 here,
    // 38 in h[4] and 3 in the top bits of h[5] (38 * 8 + 3).
    h[3] = static_cast<uint8_t>((h[3] & 0xFC) | ((total >> 11) & 0x03));
    h[4] = static_cast<uint8_t>(total >> 3);
    h[5] = static_cast<uint8_t>((total & 0x07) << 5 | 0x1F);
    h[6] = 0xFC;
    std::memcpy(h + kAdtsHeaderBytes, bytes, static_cast<size_t>(length));
    packet->stream_index = streamIndex_;
    // Packets cut from one frame all carry that frame's offset.
    packet->pos = frame_.offset;
    return 0;
}

int CAdtsInput::Seek(int64_t ms)
{
    // Blocks left over from the old position must not be handed on after the move.
    frame_ = AdtsFrame();
    nextBlock_ = 0;
    reader_->Restart(start_);
    double elapsedMs = 0;
    for (;;) {
        AdtsFrame frame;
        const int r = reader_->Next(&frame);
        if (r == 0) return 0;
        if (r < 0) return AVERROR(EIO);
        elapsedMs += 1000.0 * frame.header.samples / frame.header.sampleRate;
        // With 1024 samples at 48000 Hz a frame lasts 21.3 ms, so a target of 50 stops at the
        // third frame, which ends at 64.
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
    // On failure the caller's value stays untouched.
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
