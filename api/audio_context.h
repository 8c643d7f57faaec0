// The process context: the one engine wrapper and the one logger of the process, both made on
// first use, the log call of the public interface, and logger errors held back until the
// wrapper can report them. Released by an at-exit handler; calls arriving after that find no
// wrapper and no logger and do nothing. The wrapper's layer sits above this one: the context
// knows the wrapper only through ContextEngine.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vlogger/src/async_logger.h"
#include "vlogger/src/log_format.h"

// What the context needs of the engine wrapper it holds.
class ContextEngine {
public:
    virtual ~ContextEngine() = default;
    // At exit: false when the wrapper's thread did not answer; the wrapper must then be kept.
    virtual bool ShutdownForExit() = 0;
    // An error to the application now.
    virtual void RaiseError(int32_t code, const std::string& message) = 0;
    // Reports the logger errors waiting (FlushLoggerErrors) on the wrapper's own thread.
    virtual void PostLoggerErrors() = 0;
};

constexpr int32_t kLogInfo = 1;
constexpr int32_t kLogWarning = 2;
constexpr int32_t kLogError = 3;

constexpr uint64_t kLogSizeLimit = 10485760;
constexpr const char* kLogFileName = "qepaudiolog.txt";
constexpr uint16_t kLogFileCount = 3;
// Used when the process's user has no home directory.
constexpr const char* kFallbackLogBase = "/data/storage/el2/base/qep";

struct LoggerSettings {
    // Written once under the logger mutex, read by every log call: accessed atomically.
    std::shared_ptr<vlogger::AsyncLogger> logger;
    std::string directory;
    uint64_t size = 0;
    std::string file_name = kLogFileName;
    std::string scramble_key;
    uint16_t file_count = kLogFileCount;

    std::shared_ptr<vlogger::AsyncLogger> Logger() const { return std::atomic_load(&logger); }
};

struct AudioContext {
    std::string log_directory;
    uint64_t log_size_limit = 0;
    std::shared_ptr<LoggerSettings> settings;  // atomic access
    std::vector<std::string> pending_errors;   // under pending_mutex
    std::mutex pending_mutex;
    std::mutex engine_mutex;
    std::mutex logger_mutex;
    std::shared_ptr<ContextEngine> engine;  // written under engine_mutex, read atomically
    bool released = false;                  // under engine_mutex
    // A wrapper whose "qep_audio_mt" did not answer at exit: kept for that thread, never destroyed.
    std::shared_ptr<ContextEngine> stuck_engine;
    // A logger whose writer did not finish at exit: kept for that thread, never destroyed.
    std::shared_ptr<vlogger::AsyncLogger> stuck_logger;
};

// The process's context, made on the first call.
AudioContext& GetAudioContext();
// What is left of the 4.5 s the exit waits for the library in all (the engine's thread, then
// the log writer, which gets the rest); the first call starts the clock.
std::chrono::milliseconds ExitWaitLeft();
// The engine thread's part of what is left: all but the writer's last 2 s.
std::chrono::milliseconds EngineExitWaitLeft();
// The wrapper, made by `make` on first use; null once released at exit.
std::shared_ptr<ContextEngine> GetContextEngine(std::shared_ptr<ContextEngine> (*make)());
// The wrapper if it exists; never makes one.
std::shared_ptr<ContextEngine> PeekContextEngine();
// The logger settings, setting up the logger on first use.
std::shared_ptr<LoggerSettings> GetLogger();
// One line through the logger; nothing without a logger.
// The text of one log line is cut after this many bytes (escaping may make it up to four times
// longer), with its length noted: no input makes a line, or a log file, longer than its limit.
constexpr size_t kMaxLogTextBytes = 4096;
std::string CapLogText(const std::string& text);
void LogFront(const vlogger::LogTags& tags, int32_t level, const char* file_tag, int32_t line,
              const std::string& text);
// Error 15 with `text` to the application now, or after qep_audio_init when no wrapper exists yet.
void ReportLoggerError(const std::string& text);
void FlushLoggerErrors();
void InitLogger(LoggerSettings& settings, AudioContext& context, uint64_t size);

// Backslashes become slashes and one trailing slash goes.
std::string NormaliseLogDirectory(std::string directory);
// `home`/QEPLogs, or `fallback_base`/QEPLogs (the base made 0700 when missing) without a home.
std::string LogDirectoryFor(const char* home, const std::string& fallback_base);
// The home of the process's real user from the password database, else the fallback.
std::string DefaultLogDirectory();

const char* GetVersion();
const char* GetFullVersion();
