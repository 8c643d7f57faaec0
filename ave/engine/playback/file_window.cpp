/*
 * Serves small pieces of a regular file from one 128 KiB buffer, refilled by pread at the offset
 * asked for. Open or Use must succeed first, and only once per object; FindSync and SkipId3v2 then
 * work through At. A pointer from At is good only until a later call refills the buffer, so its
 * bytes must be used before asking again.
 */
#include "ave/engine/playback/file_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace VAV {

namespace {

constexpr size_t kWindowBytes = 128 * 1024;
constexpr size_t kMaxRequest = 64 * 1024;

}  // namespace

CFileWindow::~CFileWindow()
{
    if (ownsFd_) close(fd_);
}

int CFileWindow::Open(const char* path)
{
    if (path == nullptr || fd_ >= 0) return -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    if (Use(fd) != 0) {
        close(fd);
        return -1;
    }
    // Set only after Use has succeeded: on failure Open closes the descriptor itself, and the
    // destructor must not close it again.
    ownsFd_ = true;
    return 0;
}

int CFileWindow::Use(int fd)
{
    if (fd < 0 || fd_ >= 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    fd_ = fd;
    size_ = st.st_size;
    buffer_.resize(kWindowBytes);
    return 0;
}

const uint8_t* CFileWindow::At(int64_t offset, size_t n)
{
    // Neither flag is set here, so a request past the end can be told from a stop, a read error or
    // a spent limit.
    if (fd_ < 0 || offset < 0 || n > kMaxRequest || offset + static_cast<int64_t>(n) > size_) return nullptr;
    if (offset >= start_ && offset + static_cast<int64_t>(n) <= start_ + static_cast<int64_t>(length_))
        return buffer_.data() + (offset - start_);
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) {
        failed_ = true;
        return nullptr;
    }
    // Checked only before a refill: bytes already in the window are still served, and the last
    // refill may pass the limit by less than one window.
    if (bytesRead_ >= limit_) {
        exhausted_ = true;
        return nullptr;
    }
    size_t done = 0;
    while (done < buffer_.size()) {
        const ssize_t r =
            pread(fd_, buffer_.data() + done, buffer_.size() - done, static_cast<off_t>(offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            failed_ = true;
            // The failed refill may have overwritten part of the old window, so nothing in it may
            // be served again.
            length_ = 0;
            return nullptr;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    bytesRead_ += static_cast<int64_t>(done);
    start_ = offset;
    length_ = done;
    return done >= n ? buffer_.data() : nullptr;
}

int64_t CFileWindow::FindSync(int64_t from, int64_t end, uint8_t mask, uint8_t value)
{
    // Where 0xFF cannot follow a sync's first byte, only the last 0xFF of a run can start one:
    // a run (padding) is passed in one go, not sync by sync.
    const bool runsSkip = (0xFF & mask) != value;
    if (end > size_) end = size_;
    while (from + 1 < end) {
        const size_t want =
            static_cast<size_t>(end - from < static_cast<int64_t>(kMaxRequest) ? end - from : kMaxRequest);
        const uint8_t* p = At(from, want);
        // This -1 looks the same as finding no sync; Failed() and Exhausted() tell them apart.
        if (p == nullptr) return -1;
        // The last byte of the piece is looked at again as the first of the next.
        const uint8_t* q = p;
        const uint8_t* last = p + want - 1;
        while (q < last) {
            // The search stops short of the last byte, so q[1] is always inside the piece.
            q = static_cast<const uint8_t*>(std::memchr(q, 0xFF, static_cast<size_t>(last - q)));
            if (q == nullptr) break;
            if (runsSkip)
                while (q + 1 < last && q[1] == 0xFF) ++q;
            if ((q[1] & mask) == value) return from + (q - p);
            ++q;
        }
        from += static_cast<int64_t>(want) - 1;
    }
    return -1;
}

int64_t CFileWindow::SkipId3v2(int64_t offset)
{
    const uint8_t* tag = At(offset, 10);
    if (tag == nullptr || tag[0] != 'I' || tag[1] != 'D' || tag[2] != '3') return offset;
    if (((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80) != 0) return offset;  // sizes are 7-bit bytes
    // Seven bits per byte: 0, 0, 2, 1 gives 2 * 128 + 1 = 257, so a tag at offset 0 without a
    // footer ends at 267.
    const int64_t size = (int64_t{tag[6]} << 21) | (tag[7] << 14) | (tag[8] << 7) | tag[9];
    const bool footer = (tag[5] & 0x10) != 0;
    return offset + 10 + size + (footer ? 10 : 0);
}

}  // namespace VAV
