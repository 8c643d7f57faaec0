// Reads a regular file through a sliding window, for walking a stream's frame headers from
// start to end without reading it whole into memory. A walk reads at most kMaxWalkBytes and
// ends at once when its owner stops.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace VAV {

// How much of a file a walk over its frame headers reads. A voice message is a few hundred
// kilobytes; a longer file is walked this far and the rest estimated.
constexpr int64_t kMaxWalkBytes = 64LL * 1024 * 1024;

class CFileWindow {
public:
    CFileWindow() = default;
    ~CFileWindow();
    CFileWindow(const CFileWindow&) = delete;
    CFileWindow& operator=(const CFileWindow&) = delete;

    // 0, or -1 when the path is not a regular file that opens (opened without waiting for a
    // writer).
    int Open(const char* path);
    // Reads the regular file open at `fd`, which stays its owner's (read at offsets, so its own
    // position is left where it is). 0, or -1 when it is not a regular file.
    int Use(int fd);
    // The flag whose setting ends the walk (null: never).
    void SetStopFlag(const std::atomic<bool>* stop) { stop_ = stop; }
    // Reads the whole file, however large (a reader of its frames rather than a walk).
    void SetUnbounded() { limit_ = INT64_MAX; }
    int64_t Size() const { return size_; }
    // `n` bytes at `offset` (n up to 64 KiB), or null past the end of the file, on a read
    // error or a stop (then Failed()), or once kMaxWalkBytes are read (then Exhausted(); never
    // when unbounded).
    const uint8_t* At(int64_t offset, size_t n);
    // The first offset in [from, end) whose byte is 0xFF and whose next byte has all bits of
    // `mask` set: a frame sync. -1 when there is none.
    int64_t FindSync(int64_t from, int64_t end, uint8_t mask) { return FindSync(from, end, mask, mask); }
    // The same for a next byte whose bits in `mask` are `value`.
    int64_t FindSync(int64_t from, int64_t end, uint8_t mask, uint8_t value);
    // Where the audio starts: behind an ID3v2 tag at `offset`, if one is there.
    int64_t SkipId3v2(int64_t offset);
    bool Failed() const { return failed_; }
    bool Exhausted() const { return exhausted_; }
    // Bytes read from the file so far.
    int64_t BytesRead() const { return bytesRead_; }

private:
    int fd_ = -1;
    bool ownsFd_ = false;
    int64_t size_ = 0;
    std::vector<uint8_t> buffer_;
    int64_t start_ = 0;
    size_t length_ = 0;
    int64_t bytesRead_ = 0;
    bool failed_ = false;
    bool exhausted_ = false;
    int64_t limit_ = kMaxWalkBytes;
    const std::atomic<bool>* stop_ = nullptr;
};

}  // namespace VAV
