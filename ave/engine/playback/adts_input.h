// An ADTS (".aac") stream as the demuxer reads it: frame by frame by our own reader rather than
// FFmpeg's, which takes a damaged header's length as it stands and resyncs on the first sync
// pattern, so that one changed byte loses good frames or feeds the decoder a run of them as
// one. It reads the file the demuxer opened, through the same descriptor. A frame of several
// raw data blocks is handed on as one packet a block, each under a header of its own that
// declares it alone, so that the decoder takes each block once as an access unit.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ave/engine/playback/adts_duration.h"
#include "ave/engine/playback/file_window.h"
#include "ave/engine/playback/packet_input.h"

namespace VAV {

class CAdtsInput : public CPacketInput {
public:
    // Reads the regular file open at `fd` (the caller's, open as long as this input is) from
    // its start, behind an ID3v2 tag, as the stream `streamIndex`; `stop` ends every read. 0,
    // or -1 when it cannot be read.
    int Open(int fd, int streamIndex, const std::atomic<bool>* stop);
    // The next frame, or block of a frame, into `packet`, its header as it decodes: 0,
    // AVERROR_EOF at the end, AVERROR_EXIT on a stop, or another negative error.
    int Read(AVPacket* packet) override;
    // Moves reading to the frame playing at `ms`. 0 (past the end: reading ends at once), or a
    // negative error.
    int Seek(int64_t ms) override;
    // What the frames play, walked from the start (a bounded walk of its own). 0, or -1 when no
    // frame can be read.
    int MeasureMs(int64_t* ms) override;
    bool AtEnd(int err) const override;
    // A frame read that the decoder's header filter refused: dropped, one frame that does not
    // decode.
    int64_t Refuse() override { return ++refused_; }
    std::string DamageSummary() const override;
    // Frames skipped, mended and refused so far; all 0 for an undamaged stream.
    int64_t Skipped() const { return reader_->Skipped(); }
    int64_t Mended() const { return reader_->Mended(); }
    int64_t Refused() const { return refused_; }
    // Frame headers parsed so far, by reading and by the last length walk.
    int64_t HeadersRead() const override { return reader_->HeadersRead() + measured_.headersRead; }

private:
    // Block `index` of frame_ into `packet`.
    int ReadBlock(int32_t index, AVPacket* packet);

    int fd_ = -1;
    int streamIndex_ = 0;
    const std::atomic<bool>* stop_ = nullptr;
    CFileWindow file_;
    std::unique_ptr<CAdtsFrameReader> reader_;
    int64_t start_ = 0;
    int64_t refused_ = 0;
    AdtsFrame frame_;        // the last frame read
    int32_t nextBlock_ = 0;  // of its blocks, the next to hand on
    AdtsLength measured_;
};

}  // namespace VAV
