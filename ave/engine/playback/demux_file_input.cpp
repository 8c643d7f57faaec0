/*
 * Feeds FFmpeg from a regular local file through a custom AVIOContext whose callbacks read and
 * seek a descriptor owned by this object. Open must succeed before FFmpeg uses the context, and
 * Close ends its life. The callbacks test Stopped() first, so a stop request makes FFmpeg's next
 * read or seek fail with AVERROR_EXIT.
 */
#include "ave/engine/playback/demux_file_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace VAV {

CDemuxFileInput::~CDemuxFileInput()
{
    Close();
}

int CDemuxFileInput::Open(const char* path)
{
    Close();
    if (path == nullptr || path[0] == '\0') return AVERROR(ENOENT);
    // Non-blocking: opening a FIFO that no one writes returns at once, and is refused below.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return AVERROR(errno != 0 ? errno : EIO);
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return AVERROR(EINVAL);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    AVIOContext* io = buffer != nullptr
                          ? avio_alloc_context(buffer, kIoBufferSize, 0, this, &CDemuxFileInput::Read,
                                               nullptr, &CDemuxFileInput::Seek)
                          : nullptr;
    // Covers both failed allocations: av_free accepts null, and the members are still unset, so
    // the object stays closed.
    if (io == nullptr) {
        av_free(buffer);
        close(fd);
        return AVERROR(ENOMEM);
    }
    fd_ = fd;
    io_ = io;
    return 0;
}

void CDemuxFileInput::Close()
{
    if (io_ != nullptr) {
        // FFmpeg may have replaced the buffer it was given; free the one it holds now.
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

int CDemuxFileInput::Interrupted(void* opaque)
{
    // Nonzero tells FFmpeg to abort a blocking operation; a null opaque never interrupts.
    return opaque != nullptr && static_cast<CDemuxFileInput*>(opaque)->Stopped() ? 1 : 0;
}

int CDemuxFileInput::Read(void* opaque, uint8_t* buffer, int size)
{
    auto* self = static_cast<CDemuxFileInput*>(opaque);
    if (self->Stopped()) return AVERROR_EXIT;
    for (;;) {
        const ssize_t n = read(self->fd_, buffer, static_cast<size_t>(size));
        if (n > 0) return static_cast<int>(n);
        // FFmpeg expects end of file as AVERROR_EOF, not as a zero count.
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
        // A signal restarts the read unless a stop arrived meanwhile.
        if (self->Stopped()) return AVERROR_EXIT;
    }
}

int64_t CDemuxFileInput::Seek(void* opaque, int64_t offset, int whence)
{
    auto* self = static_cast<CDemuxFileInput*>(opaque);
    if (self->Stopped()) return AVERROR_EXIT;
    // AVSEEK_SIZE asks for the file's length and must leave the read position alone.
    if ((whence & AVSEEK_SIZE) != 0) {
        struct stat st {};
        return fstat(self->fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is FFmpeg's own flag, which lseek would not recognise as part of whence.
    const off_t r = lseek(self->fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return r >= 0 ? static_cast<int64_t>(r) : AVERROR(errno);
}

}  // namespace VAV
