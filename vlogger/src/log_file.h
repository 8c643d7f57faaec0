// The open log file and the file-name rules of the rotating sink.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vlogger {

// Failures throw vlogger_ex. Unbuffered: each write goes to the file at once, so a failing
// write is seen (and repaired) with the line it belongs to.
class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Creates missing directories (0700) and opens, tried again at once (up to 5 times) only when
    // the folder is removed in between; never sleeps. The file is private to the user (made
    // 0600, whatever the umask); a symbolic link in its place is refused, and so is anything
    // that is not a regular file (a FIFO, a device), without waiting on it. The exception says
    // why it failed ("... a directory is in its place, not a regular file").
    void open(const std::string& name, bool truncate);
    void reopen(bool truncate);
    // All bytes in one write; nothing when closed. A write that fails part-way leaves no part
    // of the line behind: the file is cut back, or, when it cannot be, the next write starts
    // on a fresh line.
    void write(const char* data, size_t size);
    uint64_t size() const;
    // The open file as it stands on disk: whether it was removed (its link count is 0: lines
    // written to it are lost) and its size, which other processes logging to the same file
    // grow too. False when it cannot be read.
    bool disk_state(bool& unlinked, uint64_t& size) const;
    enum class NameState {
        kSame,     // the name is still the open file's
        kMoved,    // it names another file now (another process rotated this one away)
        kGone,     // nothing has the name (the file or its directory was removed)
        kUnknown,  // it cannot be looked up
    };
    // Where the file's name points now. With kSame, `size` is the file's size, which other
    // processes logging to the same file grow too.
    NameState name_state(uint64_t& size) const;
    void close();
    void flush();
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string name_;
    bool broken_line_ = false;
    bool identity_known_ = false;
    uint64_t device_ = 0;  // identity of the open file
    uint64_t inode_ = 0;
};

// An advisory lock (flock) on a file beside the logs, which every process writing them takes to
// rotate them or to follow a rotation: two processes never rotate the same files at once, and a
// process that finds its file rotated away follows the rotation instead of making another.
// Held only for that, never per line; its file is open only while it is held.
class RotationLock {
public:
    RotationLock() = default;
    ~RotationLock();
    RotationLock(const RotationLock&) = delete;
    RotationLock& operator=(const RotationLock&) = delete;

    // The lock file (made 0600, with its directory, when first locked).
    void set_path(const std::string& path);
    // True when held. False when it could not be had: no lock file can be made there, or
    // another process held it longer than kWaitMs (stopped in a debugger, say). The caller then
    // goes on without it, as a lone process would.
    bool lock();
    void unlock();

    static constexpr int kWaitMs = 5000;

private:
    bool open_file();
    void close_file();

    std::string path_;
    int fd_ = -1;
    bool held_ = false;
};

// Holds a RotationLock for a scope.
class RotationLockHold {
public:
    explicit RotationLockHold(RotationLock& lock) : lock_(lock) { lock_.lock(); }
    ~RotationLockHold() { lock_.unlock(); }
    RotationLockHold(const RotationLockHold&) = delete;
    RotationLockHold& operator=(const RotationLockHold&) = delete;

private:
    RotationLock& lock_;
};

// Creates missing directories along `path` (mode 0700 whatever the umask: logs are private,
// and open to every later writer of their user); true when the whole path exists.
bool MakeDirectories(const std::string& path);
// Text before the last '/', or "".
std::string DirectoryOf(const std::string& path);
// ("d/log.txt") -> ("d/log", ".txt"); a dot that starts the last component or ends the
// name is no extension.
std::pair<std::string, std::string> SplitExtension(const std::string& name);
// Stem, index + 1, extension: index 0 is the newest file, "log1.txt".
std::string FileNameForIndex(const std::string& base, uint64_t index);
// The rotation lock beside the files of `base`: stem and ".lock", "d/log.txt" -> "d/log.lock".
std::string LockFileName(const std::string& base);
// 4 attempts, each removing `target` first, 100 ms apart; 0 or -1.
int RenameWithRetries(const std::string& source, const std::string& target);
bool PathExists(const std::string& path);

}  // namespace vlogger
