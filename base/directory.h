// Creating a directory together with its missing parents.
#pragma once

#include <sys/types.h>

// Directories the library makes for itself are private to the process's user.
constexpr mode_t kPrivateDirectoryMode = 0700;

// Each directory made gets `mode` whatever the umask.
// True only when this call created the last directory of the path. Separators are '/' and
// '\\'. False with errno set on failure; an existing path gives false with errno EEXIST.
bool CreateDirectoryPath(const char* path, mode_t mode = kPrivateDirectoryMode);
