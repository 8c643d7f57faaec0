#include "ave/engine/capture/recorded_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace VAV {

namespace {

constexpr int kNameAttempts = 100;
constexpr size_t kSuffixLength = 8;
constexpr char kSuffixChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char kLongNameBase[] = ".qeprec.";

int Errno()
{
    return errno != 0 ? errno : EIO;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string RandomSuffix()
{
    std::random_device device;
    std::string out(kSuffixLength, 'x');
    for (char& c : out) c = kSuffixChars[device() % (sizeof(kSuffixChars) - 1)];
    return out;
}

bool EndsWith(const std::string& s, const char* tail)
{
    const std::string t = tail;
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// A name a recording writes under: "." + a message's name + "." + the random suffix, or the
// stand-in base for names too long to carry.
bool IsRecordingTempName(const std::string& n)
{
    if (n.size() < 2 + kSuffixLength || n[0] != '.' || n[n.size() - kSuffixLength - 1] != '.') return false;
    for (size_t i = n.size() - kSuffixLength; i < n.size(); ++i) {
        if (std::string(kSuffixChars).find(n[i]) == std::string::npos) return false;
    }
    const std::string base = n.substr(0, n.size() - kSuffixLength);
    if (base == kLongNameBase) return true;
    const std::string message = base.substr(1, base.size() - 2);
    return EndsWith(message, ".m4a") || EndsWith(message, ".aac") || EndsWith(message, ".mp3");
}

// Removes what recordings in processes that died left in the directory. A live recording holds
// a lock on its file for as long as it writes it, so a file whose lock can be taken was left
// by a process that is gone. The name must still be the file locked when it is removed.
void RemoveDeadRecordings(int dirFd)
{
    const int scanFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scanFd < 0) return;
    DIR* dir = fdopendir(scanFd);
    if (dir == nullptr) {
        close(scanFd);
        return;
    }
    while (const dirent* e = readdir(dir)) {
        const std::string n = e->d_name;
        if (!IsRecordingTempName(n)) continue;
        const int fd = openat(dirFd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held {};
        struct stat named {};
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirFd, n.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(held, named)) {
            unlinkat(dirFd, n.c_str(), 0);
        }
        close(fd);  // releases the lock
    }
    closedir(dir);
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
    // Refused before anything is written: such a name could never be given to the message.
    const long nameMax = fpathconf(dirFd, _PC_NAME_MAX);
    if (name.size() > static_cast<size_t>(nameMax > 0 ? nameMax : NAME_MAX)) {
        close(dirFd);
        return ENAMETOOLONG;
    }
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
    RemoveDeadRecordings(dirFd);
    // A hidden name beside the target, so the rename stays within one directory.
    const std::string base = name.size() + 2 + kSuffixLength <= NAME_MAX ? "." + name + "." : kLongNameBase;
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
        // Locked for as long as it is written, so that no other recording takes it for one a
        // dead process left. Another recording may have taken it for that between its creation
        // and the lock: then the name is no longer this file's, and another name is tried.
        // A file system without locks: no one can take it for a dead one's either.
        const bool locked = flock(file, LOCK_EX | LOCK_NB) == 0;
        struct stat created {};
        struct stat named {};
        if ((!locked && errno == EWOULDBLOCK) || fstat(file, &created) != 0 ||
            fstatat(dirFd, temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(created, named)) {
            close(file);
            continue;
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
