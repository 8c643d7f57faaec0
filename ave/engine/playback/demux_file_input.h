// The file a demuxer reads, as FFmpeg's I/O context over a descriptor of our own. Only a
// regular file is opened (a FIFO without a writer, a device such as /dev/zero or a directory
// would block or never end), the open itself never blocks, and every read ends as soon as the
// owner's stop flag is set, so a stop always takes effect, however early.
#pragma once

#include <atomic>
#include <cstdint>

struct AVIOContext;

namespace VAV {

class CDemuxFileInput {
public:
    static constexpr int kIoBufferSize = 32768;

    CDemuxFileInput() = default;
    ~CDemuxFileInput();
    CDemuxFileInput(const CDemuxFileInput&) = delete;
    CDemuxFileInput& operator=(const CDemuxFileInput&) = delete;

    // The flag whose setting ends every read (null: reads are never ended early).
    void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }

    // 0, AVERROR(ENOENT) when there is no such file, AVERROR(EINVAL) when it is not a regular
    // file, or another FFmpeg error.
    int Open(const char* path);
    // FFmpeg's I/O context over the open file (null when none is open). It stays ours: the
    // format context that uses it must carry AVFMT_FLAG_CUSTOM_IO.
    AVIOContext* Io() const { return io_; }
    // The open file's descriptor (-1 when none is open), for walks of its frames that read it at
    // offsets: the file read is the file FFmpeg checked.
    int Fd() const { return fd_; }
    void Close();

    // FFmpeg's interrupt callback: nonzero once the stop flag is set (opaque: this object).
    static int Interrupted(void* opaque);

private:
    static int Read(void* opaque, uint8_t* buffer, int size);
    static int64_t Seek(void* opaque, int64_t offset, int whence);
    bool Stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_relaxed); }

    int fd_ = -1;
    AVIOContext* io_ = nullptr;
    const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace VAV
