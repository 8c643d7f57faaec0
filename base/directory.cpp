/*
 * Creates the missing ancestors of a path from the top down by recursion, then the directory
 * itself, and keeps errno meaningful on the failure paths.
 */
#include "base/directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/base_log.h"

namespace {
constexpr const char* kModule = "vostfile";

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// 1 exists, 0 missing, -1 the check failed otherwise.
int Exists(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        return 1;
    }
    return errno == ENOENT ? 0 : -1;
}
}  // namespace

bool CreateDirectoryPath(const char* path, mode_t mode)
{
    if (path == nullptr || path[0] == '\0') {
        BaseLog(kBaseLogError, kModule, __LINE__, "illegal agurment!");
        errno = EINVAL;
        return false;
    }
    std::string full(path);
    size_t end = full.size();
    while (end > 1 && IsSeparator(full[end - 1])) {
        --end;
    }
    size_t sep = end;
    while (sep > 1 && !IsSeparator(full[sep - 1])) {
        --sep;
    }
    // For "/a/b/" the trailing separator is dropped, sep stops at 3 and the parent is "/a". For
    // "/a" or "ab" sep ends at 1, which ends the recursion.
    if (sep > 1) {
        std::string parent = full.substr(0, sep - 1);
        // Only a parent known to be missing is created; if the check itself failed, mkdir below
        // reports the reason.
        if (Exists(parent) == 0 && !CreateDirectoryPath(parent.c_str(), mode)) {
            int saved = errno;
            BaseLog(kBaseLogWarn, kModule, __LINE__, "failed to create path [%s]!", parent.c_str());
            errno = saved;
            return false;
        }
    }
    // Any kind of entry counts here, a regular file included.
    if (Exists(full) == 1) {
        BaseLog(kBaseLogWarn, kModule, __LINE__, "path [%s] is aready existed!", path);
        errno = EEXIST;
        return false;
    }
    if (mkdir(path, mode) != 0) {
        return false;
    }
    // The mode asked for, whatever the umask: one that takes write permission away would leave
    // the directory unusable to the library itself.
    chmod(path, mode);
    return true;
}
