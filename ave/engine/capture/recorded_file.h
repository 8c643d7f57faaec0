// The file a recording writes. It is created under a temporary name in the directory of the
// path the caller gave, so a file already at that path is never truncated, and whatever the
// recording ends like, it is settled in one of two ways:
//  - Keep: flushed to disk and renamed onto the path, or, without `replace`, put there only
//    when the path is free;
//  - Discard: exactly the file written is removed, found by its identity (device and inode),
//    never by a name someone may have given to another file since.
// A kept file is still known by its identity until the next Create (or Forget), so that a late
// Discard removes it, and nothing else.
// Not thread-safe: its owner serialises the calls.
#pragma once

#include <sys/types.h>

#include <string>

namespace VAV {

class CRecordedFile {
public:
    CRecordedFile() = default;
    ~CRecordedFile();  // a file neither kept nor discarded is discarded
    CRecordedFile(const CRecordedFile&) = delete;
    CRecordedFile& operator=(const CRecordedFile&) = delete;

    // Creates the temporary file beside `path` and returns a descriptor for writing it (the
    // caller closes it) in `fd`. 0, or an errno: the directory cannot be opened, or what is at
    // the path is no regular file (EINVAL: a symbolic link, directory, FIFO or device) or is a
    // file that may not be written (EACCES).
    int Create(const std::string& path, int* fd);
    // Written and not yet settled.
    bool Pending() const { return fileFd_ >= 0 && !kept_; }
    // Kept at its path and still known.
    bool Kept() const { return fileFd_ >= 0 && kept_; }
    const std::string& Path() const { return path_; }
    const std::string& TempName() const { return tempName_; }
    // Bytes written so far, -1 when none is pending.
    off_t Size() const;

    // 0, or an errno (EEXIST: without `replace` the path was taken; the written file is gone).
    int Keep(bool replace);
    // Removes the file written, pending or kept: 0 when it is gone (or there was none), or an
    // errno when it could not be removed; its content is then cut to nothing where possible.
    int Discard();
    // Lets go of a kept file (it stays); a pending one is discarded.
    void Forget();

private:
    bool NameIsOurs() const;
    void Close();

    int dirFd_ = -1;
    int fileFd_ = -1;  // held until settled: tells the written file by its identity
    std::string path_;
    std::string name_;
    std::string tempName_;  // its name in the directory: temporary, or the path's once kept
    bool kept_ = false;
};

}  // namespace VAV
