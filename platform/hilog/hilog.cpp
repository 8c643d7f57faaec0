#include <hilog/log.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace hilog_sim {
namespace {

std::mutex g_captureMutex;
CaptureFn g_capture = nullptr;
void* g_captureUser = nullptr;

char LevelLetter(int level)
{
    switch (level) {
        case LOG_DEBUG: return 'D';
        case LOG_INFO: return 'I';
        case LOG_WARN: return 'W';
        case LOG_ERROR: return 'E';
        case LOG_FATAL: return 'F';
        default: return '?';
    }
}

}  // namespace

void SetCapture(CaptureFn fn, void* user)
{
    std::lock_guard<std::mutex> lock(g_captureMutex);
    g_capture = fn;
    g_captureUser = user;
}

std::string StripPrivacyFlags(const char* fmt)
{
    std::string out;
    if (fmt == nullptr) {
        return out;
    }
    for (const char* p = fmt; *p != '\0'; ++p) {
        out.push_back(*p);
        if (*p != '%') {
            continue;
        }
        if (p[1] == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        if (p[1] == '{') {
            const char* close = p + 2;
            while (*close != '\0' && *close != '}') {
                ++close;
            }
            if (*close == '}') {
                p = close;
            }
        }
    }
    return out;
}

}  // namespace hilog_sim

extern "C" int OH_LOG_Print(LogType type, LogLevel level, unsigned int domain, const char* tag,
                            const char* fmt, ...)
{
    const std::string plain = hilog_sim::StripPrivacyFlags(fmt);
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, plain.c_str(), copy);
    va_end(copy);
    std::string text;
    if (needed > 0) {
        std::vector<char> buf(static_cast<size_t>(needed) + 1);
        std::vsnprintf(buf.data(), buf.size(), plain.c_str(), args);
        text.assign(buf.data(), static_cast<size_t>(needed));
    }
    va_end(args);

    {
        std::lock_guard<std::mutex> lock(hilog_sim::g_captureMutex);
        if (hilog_sim::g_capture != nullptr) {
            hilog_sim::Record rec{static_cast<int>(type), static_cast<int>(level), domain, tag ? tag : "",
                                  text};
            hilog_sim::g_capture(rec, hilog_sim::g_captureUser);
            return 0;
        }
    }
    // The system log shows one line per record; trailing newlines are not part of it.
    size_t len = text.size();
    while (len > 0 && text[len - 1] == '\n') {
        --len;
    }
    std::fprintf(stderr, "%c %s: %.*s\n", hilog_sim::LevelLetter(level), tag ? tag : "",
                 static_cast<int>(len), text.c_str());
    return 0;
}
