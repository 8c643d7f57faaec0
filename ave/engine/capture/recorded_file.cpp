#include "ave/engine/capture/recorded_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace VAV {

namespace {

constexpr int kNameAttempts = 100;

int Errno()
{
    return errno != 0 ? errno : EIO;
}

std::string RandomSuffix()
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    std::string out(8, 'x');
    for (char& c : out) c = kChars[device() % (sizeof(kChars) - 1)];
    return out;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

CRecordedFile::~CRecordedFile()
{
    Forget();
}

int CRecordedFile::Create(const std::string& path, int* fd)
{
    Forget();
    *fd = -1;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return EINVAL;
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return Errno();
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A directory, FIFO or device is not replaced by a message, nor is a symbolic link
        // (written through, it would put the message, or a cancel, wherever it points); a file
        // the caller may not write is not either, as it would not have been opened for writing.
        int err = 0;
        if (!S_ISREG(st.st_mode)) {
            err = EINVAL;
        } else if (faccessat(dirFd, name.c_str(), W_OK, AT_EACCESS) != 0) {
            err = Errno();
        }
        if (err != 0) {
            close(dirFd);
            return err;
        }
    }
    // A hidden name beside the target, so the rename stays within one directory.
    const std::string base = name.size() + 10 <= NAME_MAX ? "." + name + "." : ".qeprec.";
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string temp = base + RandomSuffix();
        const int file =
            openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file < 0) {
            if (errno == EEXIST) continue;
            const int err = Errno();
            close(dirFd);
            return err;
        }
        const int held = fcntl(file, F_DUPFD_CLOEXEC, 0);
        if (held < 0) {
            const int err = Errno();
            unlinkat(dirFd, temp.c_str(), 0);
            close(file);
            close(dirFd);
            return err;
        }
        dirFd_ = dirFd;
        fileFd_ = held;
        path_ = path;
        name_ = name;
        tempName_ = temp;
        *fd = file;
        return 0;
    }
    close(dirFd);
    return EEXIST;
}

off_t CRecordedFile::Size() const
{
    struct stat st {};
    if (fileFd_ < 0 || fstat(fileFd_, &st) != 0) return -1;
    return st.st_size;
}

bool CRecordedFile::NameIsOurs() const
{
    struct stat ours {};
    struct stat named {};
    return fstat(fileFd_, &ours) == 0 &&
           fstatat(dirFd_, tempName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(ours, named);
}

int CRecordedFile::Keep(bool replace)
{
    if (!Pending()) return ENOENT;
    // On disk before it is given its name: a message reported complete survives a power cut.
    if (fsync(fileFd_) != 0) {
        const int err = Errno();
        Discard();
        return err;
    }
    if (!NameIsOurs()) {
        // Moved away or replaced while it was written: what is there now is not ours to publish.
        Close();
        return ENOENT;
    }
    int r = renameat2(dirFd_, tempName_.c_str(), dirFd_, name_.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (r != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without the no-replace rename: look, then rename.
        struct stat st {};
        if (fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            errno = EEXIST;
        } else {
            r = renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str());
        }
    }
    if (r != 0) {
        const int err = Errno();
        Discard();
        return err;
    }
    const int err = fsync(dirFd_) != 0 && errno != EINVAL ? Errno() : 0;  // the new name on disk too
    kept_ = true;
    tempName_ = name_;
    return err;
}

int CRecordedFile::Discard()
{
    if (fileFd_ < 0) return 0;
    int err = 0;
    if (NameIsOurs()) {
        if (unlinkat(dirFd_, tempName_.c_str(), 0) != 0) err = Errno();
    } else {
        struct stat ours {};
        // Still linked somewhere else: moved away while it was written, and not ours to find.
        if (fstat(fileFd_, &ours) != 0 || ours.st_nlink > 0) err = ENOENT;
    }
    if (err != 0) {
        // The name stays, the audio does not.
        if (ftruncate(fileFd_, 0) == 0) fsync(fileFd_);
    }
    Close();
    return err;
}

void CRecordedFile::Forget()
{
    if (Pending()) {
        Discard();
    } else {
        Close();
    }
}

void CRecordedFile::Close()
{
    if (fileFd_ >= 0) close(fileFd_);
    if (dirFd_ >= 0) close(dirFd_);
    fileFd_ = -1;
    dirFd_ = -1;
    kept_ = false;
    tempName_.clear();
    name_.clear();
    path_.clear();
}

}  // namespace VAV
