// One container output: the target file, FFmpeg's format context over custom I/O on it, and
// the error state its I/O callbacks record. Used by the muxer on its own thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "ave/framework/delegate.h"
#include "ave/framework/event_codes.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace VAV {

// What the audio stream of a new container is built with.
struct MuxAudioParams {
    int codec = kCodecAac;             // format code: AAC, Opus or MP3
    int audioKind = kAudioCodecAacLc;  // encoder codec id, or kAudioCodecOpus
    int channels = 1;
    int sampleRate = 44100;
    int samplesPerFrame = 1024;
    int timeBaseDen = 1000;
    int bitrate = 0;         // declared bitrate, 0 = none
    int initialPadding = 0;  // leading decoded samples that are codec delay
};

// Errno of a failed write mapped to the muxer's reason: every failure ends the recording.
int MuxReasonForErrno(int err);

// The audio time-base denominator a mux type uses.
int MuxTimeBaseDen(int muxType, int sampleRate);

class CMuxOutput {
public:
    explicit CMuxOutput(int id = 0) : id_(id) {}
    ~CMuxOutput();
    CMuxOutput(const CMuxOutput&) = delete;
    CMuxOutput& operator=(const CMuxOutput&) = delete;

    void SetId(int id) { id_ = id; }

    // The container's bytes for out type 2: handed over in order, each run once.
    using WriteDelegate = Delegate<const uint8_t*, int>;
    // (offset, whence as for fseeko) -> the new position, or negative when it cannot seek.
    using SeekDelegate = ValueDelegate<int64_t, int64_t, int>;
    // 1: the file (the default); 2: the write delegate, seeking through the seek delegate. Set
    // before OpenOutput. Type 2 without a write delegate fails at its first write (reason 9).
    void SetOutType(int type, WriteDelegate write = {}, SeekDelegate seek = {});
    int OutType() const { return outType_; }
    // For the next header: MP4 fragments of this many seconds (below 1: one index at the end),
    // and the configuration text whose "episode_id=" becomes the file's episode id.
    void SetHeaderOptions(int fragmentSeconds, const std::string& configText);

    // Creates or truncates the file; errno on failure, 0 on success. Only a regular file is
    // accepted (EINVAL otherwise, without truncating or blocking): a FIFO no one reads or a
    // device would block the muxer or swallow the recording. `regularOnly` false lets tests
    // drive the write path into a device such as /dev/full.
    int OpenFile(const char* path, const char* mode, bool regularOnly = true);
    // Writes into `fd`, a file opened for writing by the caller (taken over: Close closes it).
    // 0, or an errno.
    int AttachFile(int fd);
    bool HasFile() const { return file_ != nullptr; }
    // After Close: the file was regular and held no byte.
    bool ClosedEmpty() const { return closedEmpty_; }

    // Format context, I/O context and the audio stream; 0 or -1 (with the log line).
    int OpenOutput(int muxType, const MuxAudioParams& params);
    bool IsOpen() const { return fmt_ != nullptr; }

    // Sets the extradata and writes the container header; 0 or the FFmpeg error.
    int WriteHeader(const uint8_t* config, int configLength, bool mp4);
    bool HeaderWritten() const { return headerWritten_; }

    // Replaces the stream's codec configuration (mid-stream update).
    void UpdateStream(const MuxAudioParams& params, const uint8_t* config, int configLength,
                      bool replaceExtradata);

    // Writes one packet; t and duration in the stream's time base. `endPadding` (0 or more on
    // the last packet: its decoded samples that are not audio) reaches the MP3 Info frame.
    // Returns av_write_frame's result.
    int WritePacket(const uint8_t* data, int size, int64_t t, int64_t duration, const uint8_t* newExtradata,
                    int newExtradataLength, int endPadding = -1);

    // Stream time base read back from FFmpeg (the muxer may change it in the header).
    int TimeBaseNum() const;
    int TimeBaseDen() const;

    // Trailer (when the header exists), frees the contexts and closes the file.
    void Close();
    // After Close: header, trailer and every write in between reached the file.
    bool ClosedWhole() const { return closedWhole_; }

    // Error recorded by the I/O callbacks or the close.
    bool HasError() const { return errorFlag_; }
    int ErrorReason() const { return errorReason_; }
    void ClearError()
    {
        errorFlag_ = false;
        errorReason_ = 0;
    }
    int64_t BytesWritten() const { return written_; }

private:
    static int IoWrite(void* opaque, uint8_t* data, int length);
    static int64_t IoSeek(void* opaque, int64_t offset, int whence);
    void SetError(int reason);
    void FreeContexts();
    // Flushes and closes the file, recording what went wrong.
    void CloseFile();

    // Each one frees its handle the one way FFmpeg or stdio wants it freed.
    struct FileClose {
        void operator()(FILE* file) const;
    };
    struct FormatContextFree {
        void operator()(AVFormatContext* fmt) const;
    };
    struct IoContextFree {
        void operator()(AVIOContext* io) const;  // with the buffer it holds now
    };
    struct PacketFree {
        void operator()(AVPacket* packet) const;
    };

    int id_;
    int outType_ = 1;
    WriteDelegate writeDelegate_;
    SeekDelegate seekDelegate_;
    int fragmentSeconds_ = 0;
    std::string episodeId_;
    bool hasEpisodeId_ = false;
    std::unique_ptr<FILE, FileClose> file_;
    std::unique_ptr<AVFormatContext, FormatContextFree> fmt_;
    std::unique_ptr<AVIOContext, IoContextFree> io_;  // freed before fmt_, which points to it
    std::unique_ptr<AVPacket, PacketFree> packet_;
    bool headerWritten_ = false;
    bool firstPacket_ = true;
    bool errorFlag_ = false;
    int errorReason_ = 0;
    int64_t written_ = 0;
    bool closedEmpty_ = false;
    bool closedWhole_ = false;
    // A stream of frames without an index plays up to its last whole frame: each packet is
    // handed to the file as it is written, and a failed write cuts the file back to the end of
    // the last packet that reached it whole.
    bool cutToWholePackets_ = false;
    int64_t wholeBytes_ = 0;
};

}  // namespace VAV
