#include "vlogger/src/log_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "vlogger/src/vlogger_ex.h"

namespace vlogger {

namespace {
constexpr int kOpenTries = 5;
constexpr int kRenameTries = 4;
constexpr int kRenameRetryMs = 100;

void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string ErrnoText(int number)
{
    fmt::memory_buffer out;
    fmt::format_system_error(out, number, "");
    // "": the text follows ": ".
    std::string text(out.data(), out.size());
    return text.rfind(": ", 0) == 0 ? text.substr(2) : text;
}

// What is in the log file's place, for the message of error 15.
std::string NotARegularFile(mode_t mode)
{
    if (S_ISDIR(mode)) return "a directory is in its place, not a regular file";
    if (S_ISFIFO(mode)) return "a FIFO is in its place, not a regular file";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device is in its place, not a regular file";
    if (S_ISSOCK(mode)) return "a socket is in its place, not a regular file";
    return "not a regular file";
}

// Why the open failed, in the words of the message of error 15.
std::string OpenFailure(int open_errno, int directory_errno)
{
    if (directory_errno != 0) return "its directory cannot be made: " + ErrnoText(directory_errno);
    switch (open_errno) {
        case EISDIR: return NotARegularFile(S_IFDIR);
        case ELOOP: return "a symbolic link is in its place, which the log never follows";
        case ENXIO: return "a FIFO or a device is in its place, not a regular file";
        case ENOTDIR: return "a part of its directory path is not a directory";
        case EACCES:
        case EPERM: return "no permission (" + ErrnoText(open_errno) + ")";
        default: return ErrnoText(open_errno);
    }
}

// Opens `path` with `flags`, which create it when missing; a file made here gets `mode` whatever
// the process's umask, which could leave it unwritable for every later writer of the folder.
int OpenCreating(const std::string& path, int flags, mode_t mode)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), flags | O_EXCL, mode);
        if (fd >= 0) {
            ::fchmod(fd, mode);
            return fd;
        }
        if (errno != EEXIST) return -1;
        fd = ::open(path.c_str(), flags & ~O_CREAT);
        // Removed between the two opens: made again.
        if (fd >= 0 || errno != ENOENT) return fd;
    }
    return -1;
}
}  // namespace

LogFile::~LogFile()
{
    close();
}

void LogFile::open(const std::string& name, bool truncate)
{
    close();
    name_ = name;
    broken_line_ = false;
    // Non-blocking: a FIFO (or a device) in the file's place must neither hold the opening
    // thread, a caller's at the first log line, nor take the lines.
    const int flags =
        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : 0);
    int last_errno = 0;
    int directory_errno = 0;
    // Tried again at once only when the folder went between its making and the open; never after
    // a pause, which would be the first caller's (and the worker's next lines wait their turn).
    for (int attempt = 0; attempt < kOpenTries; ++attempt) {
        const std::string directory = DirectoryOf(name_);
        errno = 0;
        directory_errno = directory.empty() || MakeDirectories(directory) ? 0 : errno;
        const int fd = OpenCreating(name_, flags, 0600);
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                ::close(fd);
                throw vlogger_ex("cannot open " + name_ + " for writing: " + NotARegularFile(st.st_mode));
            }
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            fd_ = fd;
            identity_known_ = true;
            device_ = static_cast<uint64_t>(st.st_dev);
            inode_ = static_cast<uint64_t>(st.st_ino);
            return;
        }
        last_errno = errno;
        if (last_errno != EINTR && (last_errno != ENOENT || directory_errno != 0)) break;
    }
    throw vlogger_ex("cannot open " + name_ + " for writing: " + OpenFailure(last_errno, directory_errno));
}

void LogFile::reopen(bool truncate)
{
    const std::string name = name_;
    open(name, truncate);
}

void LogFile::write(const char* data, size_t size)
{
    if (fd_ < 0) return;
    if (broken_line_) {
        if (::write(fd_, "\n", 1) != 1) throw vlogger_ex("Failed writing to file " + name_, errno);
        broken_line_ = false;
    }
    errno = 0;
    const ssize_t n = ::write(fd_, data, size);
    if (n >= 0 && static_cast<size_t>(n) == size) return;
    size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    int err = errno;
    if (n >= 0) {
        // A short write says nothing of its cause: the rest, tried once, either lands (the
        // line is whole after all) or tells it.
        errno = 0;
        const ssize_t more = ::write(fd_, data + done, size - done);
        if (more >= 0 && static_cast<size_t>(more) == size - done) return;
        if (more > 0) done += static_cast<size_t>(more);
        err = errno;
    }
    if (done > 0) {
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || st.st_size < static_cast<off_t>(done) ||
            ::ftruncate(fd_, st.st_size - static_cast<off_t>(done)) != 0) {
            broken_line_ = true;
        }
    }
    throw vlogger_ex("Failed writing to file " + name_, err);
}

uint64_t LogFile::size() const
{
    if (fd_ < 0) throw vlogger_ex("Cannot use size() on closed file " + name_);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw vlogger_ex("Failed getting file size from fd", errno);
    return static_cast<uint64_t>(st.st_size);
}

bool LogFile::disk_state(bool& unlinked, uint64_t& size) const
{
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
    unlinked = st.st_nlink == 0;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

LogFile::NameState LogFile::name_state(uint64_t& size) const
{
    struct stat st {};
    if (::stat(name_.c_str(), &st) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? NameState::kGone : NameState::kUnknown;
    }
    if (fd_ < 0 || !identity_known_) return NameState::kUnknown;
    if (static_cast<uint64_t>(st.st_dev) != device_ || static_cast<uint64_t>(st.st_ino) != inode_)
        return NameState::kMoved;
    size = static_cast<uint64_t>(st.st_size);
    return NameState::kSame;
}

void LogFile::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void LogFile::flush() {}

bool PathExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool MakeDirectories(const std::string& path)
{
    if (PathExists(path)) return true;
    if (path.empty()) return false;
    size_t pos = 0;
    while (true) {
        const size_t slash = path.find('/', pos);
        const std::string prefix = path.substr(0, slash);
        if (!prefix.empty() && !PathExists(prefix)) {
            if (::mkdir(prefix.c_str(), 0700) == 0) {
                // Whatever the umask: a folder without write permission would lock every
                // writer out of it.
                ::chmod(prefix.c_str(), 0700);
            } else if (errno != EEXIST) {
                return false;
            }
        }
        if (slash == std::string::npos) return true;
        pos = slash + 1;
    }
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::pair<std::string, std::string> SplitExtension(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot == name.size() - 1) return {name, std::string()};
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos && (slash > dot || slash + 1 == dot)) return {name, std::string()};
    return {name.substr(0, dot), name.substr(dot)};
}

std::string FileNameForIndex(const std::string& base, uint64_t index)
{
    const auto parts = SplitExtension(base);
    return fmt::format("{}{}{}", parts.first, index + 1, parts.second);
}

std::string LockFileName(const std::string& base)
{
    return SplitExtension(base).first + ".lock";
}

RotationLock::~RotationLock()
{
    close_file();
}

void RotationLock::set_path(const std::string& path)
{
    close_file();
    path_ = path;
}

bool RotationLock::open_file()
{
    MakeDirectories(DirectoryOf(path_));
    fd_ = OpenCreating(path_, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd_ >= 0;
}

void RotationLock::close_file()
{
    if (fd_ >= 0) ::close(fd_);  // releases the lock with it
    fd_ = -1;
    held_ = false;
}

bool RotationLock::lock()
{
    if (held_) return true;
    // A lock file removed (with the folder) and made again by another process: a lock on the old
    // one excludes no one, so the one the name has now is taken.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (fd_ < 0 && !open_file()) return false;
        int waited = 0;
        int pause = 1;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || waited >= kWaitMs) return false;
            // Another process rotates: a few renames, normally well under a millisecond.
            SleepMs(pause);
            waited += pause;
            pause = std::min(pause * 2, 50);
        }
        struct stat mine {};
        struct stat named {};
        if (::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
            mine.st_ino == named.st_ino) {
            held_ = true;
            return true;
        }
        close_file();
    }
    return false;
}

void RotationLock::unlock()
{
    // Closed, not just unlocked: the lock is taken seldom (a rotation, a rotation to follow), and
    // a descriptor kept for it would outlive every engine of the process.
    if (!held_) return;
    close_file();
}

int RenameWithRetries(const std::string& source, const std::string& target)
{
    for (int attempt = 0; attempt < kRenameTries; ++attempt) {
        ::remove(target.c_str());
        if (::rename(source.c_str(), target.c_str()) == 0) return 0;
        SleepMs(kRenameRetryMs);
    }
    return -1;
}

}  // namespace vlogger
