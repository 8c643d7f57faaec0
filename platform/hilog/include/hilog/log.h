// Linux stand-in for OpenHarmony's hilog: the calls the library makes, written to stderr.
// Quiet by default: stderr shows warnings, errors and fatal records; QEP_HILOG_LEVEL=debug,
// info, warn or error (read once, at the first record) sets the lowest level shown; another
// value is named on stderr then, and the default stays.
#pragma once

#include <string>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { LOG_APP = 0 } LogType;

typedef enum {
    LOG_DEBUG = 3,
    LOG_INFO = 4,
    LOG_WARN = 5,
    LOG_ERROR = 6,
    LOG_FATAL = 7,
} LogLevel;

// Privacy flags such as "%{public}s" are accepted and stripped before formatting.
int OH_LOG_Print(LogType type, LogLevel level, unsigned int domain, const char* tag, const char* fmt, ...);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
namespace hilog_sim {

struct Record {
    int type;
    int level;
    unsigned int domain;
    std::string tag;
    std::string text;
};

// Test hook: called for every line, whatever its level, instead of writing to stderr; null
// restores stderr.
using CaptureFn = void (*)(const Record& record, void* user);
void SetCapture(CaptureFn fn, void* user);

// The level a QEP_HILOG_LEVEL value names (case-insensitive; "warning" and "fatal" too), or
// fallback for null or an unknown name.
int ParseLevel(const char* name, int fallback);

// Rewrites "%{public}s"-style specifiers to plain printf ones.
std::string StripPrivacyFlags(const char* fmt);

// Writes a whole line to stderr; a reader that has gone costs the line, never the process.
void WriteToStderr(const std::string& line);

}  // namespace hilog_sim
#endif
