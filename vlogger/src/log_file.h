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

    // Up to 5 tries 20 ms apart, creating missing directories (0700). The file is private to
    // the user (0600) and a symbolic link in its place is refused.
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
    void close();
    void flush();
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string name_;
    bool broken_line_ = false;
};

// Creates missing directories along `path` (mode 0700: logs are private); true when the
// whole path exists.
bool MakeDirectories(const std::string& path);
// Text before the last '/', or "".
std::string DirectoryOf(const std::string& path);
// ("d/log.txt") -> ("d/log", ".txt"); a dot that starts the last component or ends the
// name is no extension.
std::pair<std::string, std::string> SplitExtension(const std::string& name);
// Stem, index + 1, extension: index 0 is the newest file, "log1.txt".
std::string FileNameForIndex(const std::string& base, uint64_t index);
// 4 attempts, each removing `target` first, 100 ms apart; 0 or -1.
int RenameWithRetries(const std::string& source, const std::string& target);
bool PathExists(const std::string& path);

}  // namespace vlogger
