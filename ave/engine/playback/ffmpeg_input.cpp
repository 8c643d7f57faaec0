/*
 * Forwards packet reads, seeks and the end-of-file test to FFmpeg, on a format context it neither
 * opens nor frees.
 */
#include "ave/engine/playback/ffmpeg_input.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace VAV {

int CFfmpegInput::Read(AVPacket* packet)
{
    return av_read_frame(context_, packet);
}

int CFfmpegInput::Seek(int64_t ms)
{
    // Stream index -1 makes FFmpeg count in microseconds.
    const int64_t t = ms * 1000;
    return avformat_seek_file(context_, -1, t, t, t, 0);
}

bool CFfmpegInput::AtEnd(int err) const
{
    return err == AVERROR_EOF || (context_->pb != nullptr && avio_feof(context_->pb));
}

}  // namespace VAV
