// Where the demuxer's packets come from: FFmpeg's reader (`CFfmpegInput`) or, for an ADTS
// stream, the project's own frame reader (`CAdtsInput`). Chosen once at the open, so reading,
// seeking and the end of the file are the same steps for either.
#pragma once

#include <cstdint>
#include <string>

struct AVPacket;

namespace VAV {

class CPacketInput {
public:
    virtual ~CPacketInput() = default;

    // The next packet into `packet`: 0, AVERROR_EOF at the end, AVERROR(EIO) when the file
    // cannot be read, or another negative error.
    virtual int Read(AVPacket* packet) = 0;
    // Moves reading to `ms`: 0, or a negative error.
    virtual int Seek(int64_t ms) = 0;
    // What the stream plays, counted from its frames: 0, or -1 when this input cannot tell
    // (the container's own figures then stand).
    virtual int MeasureMs(int64_t* /*ms*/) { return -1; }
    // Whether the failed read `err` is the end of the file.
    virtual bool AtEnd(int err) const = 0;
    // A packet the header filter refused. The number of packets refused so far, this one
    // included, each one frame that does not decode; 0 when a refused packet ends reading.
    virtual int64_t Refuse() { return 0; }
    // What the damage read so far cost, for the log at the end; empty for an undamaged stream.
    virtual std::string DamageSummary() const { return {}; }
    // Frame headers parsed so far: what reading a damaged or crafted stream costs.
    virtual int64_t HeadersRead() const { return 0; }
};

}  // namespace VAV
