// The packets of a file as FFmpeg's demuxer reads them.
#pragma once

#include "ave/engine/playback/packet_input.h"

struct AVFormatContext;

namespace VAV {

class CFfmpegInput : public CPacketInput {
public:
    // `context`, open, is the caller's and outlives this input.
    explicit CFfmpegInput(AVFormatContext* context) : context_(context) {}

    int Read(AVPacket* packet) override;
    int Seek(int64_t ms) override;
    // The end of the file, or of FFmpeg's I/O context, which some of its readers report as
    // another error.
    bool AtEnd(int err) const override;

private:
    AVFormatContext* context_;
};

}  // namespace VAV
